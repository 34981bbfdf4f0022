"""Runs every benchmark script in this folder (bench_*.py), or the ones named.

    python benchmarks/run.py            # all of them
    python benchmarks/run.py tensor     # bench_tensor.py only
"""

import pathlib
import subprocess
import sys


def main(argv):
    here = pathlib.Path(__file__).resolve().parent
    scripts = sorted(here.glob("bench_*.py"))
    if argv:
        scripts = [s for s in scripts if s.stem.removeprefix("bench_") in argv]
    if not scripts:
        print("no benchmark matches", argv, file=sys.stderr)
        return 2
    failed = 0
    for script in scripts:
        print(f"## {script.stem}", flush=True)
        failed |= subprocess.call([sys.executable, str(script)])
    return failed


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
