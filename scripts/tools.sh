# Sourced by the scripts that build with CMake themselves: the repository root as the
# working directory, and .venv's cmake and ninja first on PATH (`bin` names that folder).
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bin="$root/.venv/bin"
if [ ! -x "$bin/cmake" ] || [ ! -x "$bin/ninja" ]; then
    echo "cmake and ninja not found in .venv/bin; run 'bash scripts/dev.sh setup' first" >&2
    exit 2
fi
export PATH="$bin:$PATH"
