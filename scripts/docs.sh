#!/usr/bin/env bash
# Builds the documentation site into build/docs/html with warnings as errors: every
# reference must resolve and every example in examples/ must run (the gallery).
#   bash scripts/docs.sh [SPHINX-BUILD ARGS...]
# Needs .venv from `bash scripts/dev.sh setup` (the pinned Sphinx packages and the
# built extension). Open build/docs/html/index.html afterwards.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
py="$root/.venv/bin/python"
if [ ! -x "$py" ]; then
    echo ".venv not found; run 'bash scripts/dev.sh setup' first" >&2
    exit 2
fi
exec "$py" -m sphinx -W --keep-going -q -b html -d build/docs/doctrees "$@" docs build/docs/html
