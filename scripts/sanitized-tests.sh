#!/usr/bin/env bash
# Builds the extension itself with AddressSanitizer and UndefinedBehaviorSanitizer and runs
# the Python test suite with it, including the seeded, bounded fuzz run (tests/test_fuzz.py):
#   bash scripts/sanitized-tests.sh [PYTEST ARGS...]
#   bash scripts/sanitized-tests.sh --build-only    # the instrumented modules alone
# Needs what `bash scripts/dev.sh setup` installs. The instrumented module is built in
# build/sanitize (not installed: PYTHONPATH puts it ahead of the normal build), so the
# normal build is not disturbed; `libqel._native` too, inside an overlay of the package.
# The interpreter is not instrumented, so the sanitizer
# runtime is preloaded, with the C++ runtime (without it, the first C++ exception fails).
# Any sanitizer report stops the process that hits it and fails the run. The stub tests
# are left out: they check the installed build (the instrumented module is not installed,
# and has no stubs beside it).
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/tools.sh"
build="$root/build/sanitize"

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DPython_EXECUTABLE="$bin/python" -DQEL_SANITIZE=ON -DQEL_WERROR=ON >/dev/null
# Only the modules: the stub target would import them without the preloaded runtime.
cmake --build "$build" --target _libqel _native
[ "${1:-}" = --build-only ] && exit 0
# The private module lives inside the package: the tests import the package from an
# overlay of the sources beside the instrumented module, ahead of the installed one.
overlay="$(bash "$root/scripts/package-overlay.sh" "$build")"

runtime() { readlink -f "$(g++ -print-file-name="$1")"; }
preload="$(runtime libasan.so) $(runtime libstdc++.so)"
log="$build/pytest.log"
status=0
env LD_PRELOAD="$preload" PYTHONMALLOC=malloc \
    ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    PYTHONPATH="$overlay:$build${PYTHONPATH:+:$PYTHONPATH}" QEL_SANITIZED=1 \
    "$bin/python" -m pytest -p no:cacheprovider -m "not unsanitized" "$@" 2>&1 \
    | tee "$log" || status=$?
# A report in a subprocess whose failure a test expected still fails the run.
if grep -qE 'ERROR: AddressSanitizer|runtime error:|ERROR: LeakSanitizer' "$log"; then
    echo "sanitizer report in the output above" >&2
    status=1
fi
exit "$status"
