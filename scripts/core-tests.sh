#!/usr/bin/env bash
# Builds the C++ core on its own, with AddressSanitizer and UndefinedBehaviorSanitizer
# and warnings as errors, and runs its tests (tests/cpp) through CTest.
#   bash scripts/core-tests.sh [CTEST ARGS...]
# Needs what `bash scripts/dev.sh setup` installs: g++, Armadillo and, in .venv,
# cmake and ninja. The build directory is build/core-sanitize; reruns only
# recompile what changed.
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/tools.sh"
build="$root/build/core-sanitize"

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DQEL_BUILD_EXTENSION=OFF -DQEL_BUILD_CORE_TESTS=ON -DQEL_SANITIZE=ON -DQEL_WERROR=ON
cmake --build "$build"
ctest --test-dir "$build" --output-on-failure "$@"
