#!/usr/bin/env bash
# Builds the C++ core and its tests with Clang and libc++ (warnings as errors) and runs
# the tests: the portability check that GCC alone does not give (Clang's own warnings,
# another standard library). Installs Debian's clang and libc++ if they are missing.
#   bash scripts/clang-core-tests.sh [CTEST ARGS...]
# Needs what `bash scripts/dev.sh setup` installs; the build directory is build/core-clang.
set -euo pipefail

source "$(dirname "${BASH_SOURCE[0]}")/tools.sh"
build="$root/build/core-clang"

packages=(clang-14 libc++-14-dev libc++abi-14-dev)
missing=()
for pkg in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
done
if [ ${#missing[@]} -gt 0 ]; then
    sudo_cmd=()
    [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
    "${sudo_cmd[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "${missing[@]}"
fi

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_CXX_FLAGS=-stdlib=libc++ \
    -DCMAKE_EXE_LINKER_FLAGS=-stdlib=libc++ \
    -DQEL_BUILD_EXTENSION=OFF -DQEL_BUILD_CORE_TESTS=ON -DQEL_WERROR=ON >/dev/null
cmake --build "$build"
ctest --test-dir "$build" --output-on-failure "$@"
