#!/usr/bin/env bash
# The package as the tests of an instrumented build import it: BUILD/python/libqel, links to
# the sources' Python files and data beside BUILD's private module (which lives inside the
# package), so that BUILD/python ahead of the installed package on the path gives the
# instrumented `libqel._native` with everything else from the sources:
#   bash scripts/package-overlay.sh BUILD     # prints BUILD/python
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(cd "$1" && pwd)"
overlay="$build/python/libqel"
rm -rf "$build/python"
mkdir -p "$overlay"
for f in "$root"/src/libqel/*.py "$root"/src/libqel/*.pyi "$root"/src/libqel/py.typed \
    "$root"/src/libqel/data; do
    ln -s "$f" "$overlay/"
done
ln -s "$build"/_native.*.so "$overlay/"
echo "$build/python"
