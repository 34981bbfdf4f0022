"""Which lines of the native code (core/ and bindings/) a selection of tests reaches.

Builds the extension with gcov instrumentation in build/coverage, runs pytest with it
first on the path, and writes the executed lines of each source file as JSON:

    python scripts/native_coverage.py OUT.json [PYTEST ARGS...]
    python scripts/native_coverage.py --compare A.json B.json

The comparison lists the lines that A reaches and B does not. The test command's
sanitised pass leaves out the tests marked `unsanitized`; comparing
`-m "not unsanitized"` with the whole suite shows that this loses no native line.
Needs what `bash scripts/dev.sh setup` installs.
"""

from __future__ import annotations

import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
BUILD = ROOT / "build" / "coverage"
BIN = ROOT / ".venv" / "bin"
SOURCES = ("core/", "bindings/")


def build() -> None:
    env = {**os.environ, "PATH": f"{BIN}{os.pathsep}{os.environ['PATH']}"}
    subprocess.run(
        [
            "cmake",
            "-S",
            str(ROOT),
            "-B",
            str(BUILD),
            "-G",
            "Ninja",
            "-DCMAKE_BUILD_TYPE=Debug",
            f"-DPython_EXECUTABLE={BIN / 'python'}",
            "-DCMAKE_CXX_FLAGS=--coverage",
            "-DCMAKE_SHARED_LINKER_FLAGS=--coverage",
            "-DCMAKE_MODULE_LINKER_FLAGS=--coverage",
        ],
        check=True,
        env=env,
        stdout=subprocess.DEVNULL,
    )
    subprocess.run(["cmake", "--build", str(BUILD)], check=True, env=env)


def overlay() -> str:
    """The package with the instrumented private module (scripts/package-overlay.sh), to
    go ahead of the installed package on the path: without it, `libqel._native` would be
    the installed, uninstrumented one."""
    script = ROOT / "scripts" / "package-overlay.sh"
    made = subprocess.run(["bash", str(script), str(BUILD)], check=True, capture_output=True)
    return made.stdout.decode().strip()


def executed_lines() -> dict[str, list[int]]:
    """Executed lines per source file, from the counters the test run left."""
    lines: dict[str, set[int]] = {}
    for gcda in BUILD.rglob("*.gcda"):
        out = subprocess.run(
            ["gcov", "-t", "-o", str(gcda.parent), str(gcda)],
            capture_output=True,
            text=True,
            cwd=BUILD,
        ).stdout
        source = None
        for row in out.splitlines():
            count, _, rest = row.partition(":")
            number, _, text = rest.partition(":")
            if number.strip() == "0" and text.startswith("Source:"):
                path = Path(text.removeprefix("Source:")).resolve()
                rel = path.relative_to(ROOT).as_posix() if path.is_relative_to(ROOT) else ""
                source = rel if rel.startswith(SOURCES) else None
            elif source and number.strip().isdigit() and count.strip().rstrip("*").isdigit():
                lines.setdefault(source, set()).add(int(number))
    return {name: sorted(found) for name, found in sorted(lines.items())}


def main(argv: list[str]) -> int:
    if argv[:1] == ["--compare"]:
        a, b = (json.loads(Path(p).read_text()) for p in argv[1:3])
        missing = {f: sorted(set(n) - set(b.get(f, []))) for f, n in a.items()}
        missing = {f: n for f, n in missing.items() if n}
        total = sum(len(n) for n in a.values())
        print(
            f"{argv[1]}: {total} lines; not reached by {argv[2]}: "
            f"{sum(len(n) for n in missing.values())}"
        )
        for name, numbers in missing.items():
            print(f"  {name}: {numbers}")
        return 1 if missing else 0
    out, pytest_args = Path(argv[0]), argv[1:]
    build()
    for gcda in BUILD.rglob("*.gcda"):
        gcda.unlink()
    env = {
        **os.environ,
        "PYTHONPATH": os.pathsep.join(
            [overlay(), str(BUILD), *filter(None, [os.environ.get("PYTHONPATH")])]
        ),
    }
    subprocess.run(
        [str(BIN / "python"), "-m", "pytest", "-p", "no:cacheprovider", "-q", *pytest_args],
        cwd=ROOT,
        env=env,
    )
    out.write_text(json.dumps(executed_lines(), indent=0))
    print(f"{out}: {sum(map(len, executed_lines().values()))} native lines reached")
    return 0


if __name__ == "__main__":
    if shutil.which("gcov") is None:
        sys.exit("gcov not found (it comes with gcc)")
    sys.exit(main(sys.argv[1:]))
