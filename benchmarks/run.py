"""Runs every benchmark script in this folder (bench_*.py), or the ones named.

python benchmarks/run.py            # all of them
python benchmarks/run.py tensor     # bench_tensor.py only
python benchmarks/run.py dask -- --factor 5   # options after -- go to each script
"""

import pathlib
import subprocess
import sys


def main(argv):
    options = []
    if "--" in argv:
        argv, options = argv[: argv.index("--")], argv[argv.index("--") + 1 :]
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
        failed |= subprocess.call([sys.executable, str(script), *options])
    return failed


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
