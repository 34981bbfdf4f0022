#!/usr/bin/env bash
# Sets up everything on a fresh Debian bookworm machine (system packages, a
# virtual environment with the pinned Python packages, the extension build) and
# then runs one task:
#   bash scripts/dev.sh example [ARGS...]   the main example
#   bash scripts/dev.sh test [PYTEST ARGS...] the test suite: the C++ core tests under
#                                           the sanitizers, pytest with the extension
#                                           built with the sanitizers, then pytest
#   bash scripts/dev.sh bench [ARGS...]     the benchmarks
#   bash scripts/dev.sh wheel [OUTDIR]      the sdist and a repaired, self-contained
#                                           wheel in dist/ (scripts/wheel.sh)
#   bash scripts/dev.sh docs [ARGS...]      the documentation site in build/docs/html
#                                           (scripts/docs.sh)
#   bash scripts/dev.sh setup               only the set-up
# Idempotent: a second run only rebuilds what changed.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
task="${1:-setup}"
[ $# -gt 0 ] && shift

say() { printf '==> %s\n' "$*" >&2; }

# --- system packages -------------------------------------------------------
apt_packages=(g++ libarmadillo-dev libopenblas-dev doctest-dev)
python3 -c 'import venv, ensurepip' 2>/dev/null || apt_packages+=(python3-venv)
missing=()
for pkg in "${apt_packages[@]}"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
done
if [ ${#missing[@]} -gt 0 ]; then
    say "installing system packages: ${missing[*]}"
    sudo_cmd=()
    [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
    "${sudo_cmd[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}"
fi

# --- Python environment ----------------------------------------------------
venv="$root/.venv"
if [ ! -x "$venv/bin/python" ]; then
    say "creating virtual environment in .venv"
    python3 -m venv "$venv"
fi
py="$venv/bin/python"
stamp="$venv/.requirements.sha"
want="$(sha256sum requirements-dev.txt | cut -d' ' -f1)"
if [ "$(cat "$stamp" 2>/dev/null)" != "$want" ]; then
    say "installing pinned Python packages"
    # uv (its pin from the same file) installs the rest several times faster than pip.
    "$py" -m pip install -q "$(grep -E '^uv==' requirements-dev.txt)"
    "$py" -m uv pip install -q --python "$py" -r requirements-dev.txt
    echo "$want" > "$stamp"
fi

# --- build ------------------------------------------------------------------
say "building and installing the extension (a first build compiles for a minute or more; later ones only what changed)"
# Its own build directory: a plain `pip install .` (build/<tag>) or a wheel build
# (build/wheel/<tag>) leaves this one's cache alone.
"$py" -m pip install -q --no-build-isolation \
    -Cbuild-dir='build/dev/{wheel_tag}' -Ccmake.define.QEL_WERROR=ON .

# --- task -------------------------------------------------------------------
export PATH="$venv/bin:$PATH"
case "$task" in
    setup) ;;
    example) exec "$py" examples/unit_networks.py "$@" ;;
    test)
        # pytest on every core, a test file per worker (module fixtures such as the docs
        # site or the wheel are built once), the files marked slow first (tests/conftest.py);
        # `-n 0` after the command runs it in one process.
        parallel=(-n auto --dist loadfile --no-loadscope-reorder)
        say "C++ core tests (AddressSanitizer, UBSan)"
        bash scripts/core-tests.sh
        say "Python tests and the bounded fuzz run, the extension under ASan and UBSan"
        bash scripts/sanitized-tests.sh "${parallel[@]}" "$@"
        say "Python tests and the bounded fuzz run"
        exec "$py" -m pytest "${parallel[@]}" "$@" ;;
    bench) exec "$py" benchmarks/run.py "$@" ;;
    wheel) exec bash scripts/wheel.sh "$@" ;;
    docs) exec bash scripts/docs.sh "$@" ;;
    *) echo "unknown task '$task' (expected setup, example, test, bench, wheel or docs)" >&2; exit 2 ;;
esac
