#!/usr/bin/env bash
# One task per job, on a fresh Debian bookworm machine too: each task first sets up what it
# needs (Debian packages, a virtual environment .venv with the pinned Python packages, the
# extension build), then runs. `bash scripts/dev.sh help` lists the tasks.
# Idempotent: a second run only rebuilds what changed.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

usage() {
    cat <<'EOF'
usage: bash scripts/dev.sh TASK [ARGS...]

  setup                 Debian packages, .venv with the pinned Python packages, the
                        extension built and installed (every task does this first)
  example [ARGS...]     the main example (examples/unit_networks.py)
  lint                  ruff check, ruff format --check, clang-format --dry-run, mypy
                        (strict) and codespell over the tree; changes nothing
  format                applies what lint checks and its tools can fix: ruff check --fix,
                        ruff format, clang-format -i
  test [PYTEST ARGS]    the whole suite, as CI runs it: lint, then the C++ core tests and
                        pytest under the sanitizers (as sanitize), then pytest
  sanitize [PYTEST ARGS]
                        the C++ core tests under AddressSanitizer and UBSan, then pytest
                        with the extension built with both
  clang [CTEST ARGS]    the C++ core tests built with Clang and libc++
  docs [ARGS...]        the documentation site in build/docs/html (scripts/docs.sh)
  wheel [OUTDIR]        the sdist and a repaired, self-contained wheel in dist/
                        (scripts/wheel.sh)
  bench [ARGS...]       the benchmarks (benchmarks/run.py)
  help                  this list

QEL_SKIP_LINT=1 makes `test` leave out its lint step.
EOF
}

task="${1:-setup}"
[ $# -gt 0 ] && shift
case "$task" in
    help | -h | --help) usage; exit 0 ;;
    setup | example | lint | format | test | sanitize | clang | docs | wheel | bench) ;;
    *) printf "unknown task '%s'\n\n" "$task" >&2; usage >&2; exit 2 ;;
esac

# Each step is stamped with the seconds since the start, which shows what a run costs.
say() { printf '==> [%4ds] %s\n' "$SECONDS" "$*" >&2; }

# --- system packages -------------------------------------------------------
# The extension needs a C++17 compiler alone; Armadillo (with a BLAS) and doctest serve the
# C++ core tests only, so only the tasks that build those install them.
apt_packages=(g++)
python3 -c 'import venv, ensurepip' 2>/dev/null || apt_packages+=(python3-venv)
case "$task" in
    test | sanitize | clang) apt_packages+=(libarmadillo-dev libopenblas-dev doctest-dev) ;;
esac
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
    # Compiled to bytecode now, once: uv leaves that to the first import, which repeats it
    # in every test process and subprocess wherever Python may not write bytecode
    # (PYTHONDONTWRITEBYTECODE, a read-only tree); pandas alone then imports four times
    # slower.
    "$py" -m pip install -q "$(grep -E '^uv==' requirements-dev.txt)"
    "$py" -m uv pip install -q --compile-bytecode --python "$py" -r requirements-dev.txt
    echo "$want" > "$stamp"
fi

# --- build ------------------------------------------------------------------
say "building and installing the extension (a first build compiles for a minute or more; later ones only what changed)"
# Its own build directory: a plain `pip install .` (build/<tag>) or a wheel build
# (build/wheel/<tag>) leaves this one's cache alone.
"$py" -m pip install -q --no-build-isolation \
    -Cbuild-dir='build/dev/{wheel_tag}' -Ccmake.define.QEL_WERROR=ON .

# --- tasks ------------------------------------------------------------------
export PATH="$venv/bin:$PATH"

cxx_sources() {
    find core bindings tests/cpp -type f \( -name '*.cpp' -o -name '*.hpp' \) | sort
}

lint() {
    # Every check runs, so that one pass shows every finding; the settings live in
    # pyproject.toml and .clang-format.
    local failed=() sources
    mapfile -t sources < <(cxx_sources)
    say "lint: ruff check"
    ruff check . || failed+=("ruff check")
    say "lint: ruff format --check"
    ruff format --check --output-format concise . || failed+=("ruff format")
    say "lint: clang-format"
    clang-format --dry-run -Werror "${sources[@]}" || failed+=("clang-format")
    say "lint: mypy"
    "$py" -m mypy || failed+=("mypy")
    say "lint: codespell"
    codespell || failed+=("codespell")
    if [ ${#failed[@]} -gt 0 ]; then
        echo "lint failed: ${failed[*]}; 'bash scripts/dev.sh format' fixes what ruff and" \
            "clang-format can" >&2
        return 1
    fi
}

format() {
    local sources
    mapfile -t sources < <(cxx_sources)
    say "ruff check --fix, ruff format, clang-format -i"
    # Fixes first: they can leave code for the formatter to lay out.
    ruff check --fix --exit-zero .
    ruff format .
    clang-format -i "${sources[@]}"
}

# The instrumented extension compiles in the background, its output in a log, while the
# steps before its tests run: lint and the C++ core tests leave a core idle for much of
# their time. Its tests build again first, which then has nothing left to do, or shows
# what failed.
early_build=""
start_sanitized_build() {
    mkdir -p build
    bash scripts/sanitized-tests.sh --build-only >build/sanitize-build.log 2>&1 &
    early_build=$!
}

sanitize() {
    [ -n "$early_build" ] || start_sanitized_build
    say "C++ core tests (AddressSanitizer, UBSan)"
    bash scripts/core-tests.sh
    wait "$early_build" || true
    say "Python tests and the bounded fuzz run, the extension under ASan and UBSan"
    bash scripts/sanitized-tests.sh "$@"
}

# pytest on every core this process may use, a test file per worker (module fixtures such
# as the docs site or the wheel are built once), the files marked slow first (both in
# tests/conftest.py); `-n 0` after the command runs it in one process.
parallel=(-n auto --dist loadfile --no-loadscope-reorder)

case "$task" in
    setup) ;;
    example) exec "$py" examples/unit_networks.py "$@" ;;
    lint) lint ;;
    format) format ;;
    test)
        start_sanitized_build
        if [ "${QEL_SKIP_LINT:-0}" = 1 ]; then
            say "lint left out (QEL_SKIP_LINT=1)"
        else
            lint
        fi
        sanitize "${parallel[@]}" "$@"
        # What the sanitised pass alone needs to run (marked sanitized) is left out here.
        say "Python tests"
        "$py" -m pytest "${parallel[@]}" -m "not sanitized" "$@"
        say "done" ;;
    sanitize) sanitize "${parallel[@]}" "$@" ;;
    clang) exec bash scripts/clang-core-tests.sh "$@" ;;
    docs) exec bash scripts/docs.sh "$@" ;;
    wheel) exec bash scripts/wheel.sh "$@" ;;
    bench) exec "$py" benchmarks/run.py "$@" ;;
esac
