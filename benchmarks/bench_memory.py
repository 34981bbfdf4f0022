"""Peak memory of unit_networks above its table, for a table in conversation and time
order and for the same table with its rows shuffled.

Run on demand:  .venv/bin/python benchmarks/bench_memory.py [--lines N] [--codes C]

A synthetic table (default 10 million lines, 20 codes as int8 columns, conversations of
100 lines among 1,000 speakers) is built in a fresh process for each run; the peak
resident memory of one unit_networks call above the loaded table is shown per line, and
as a ratio to a float64 copy of the code matrix (8 bytes per code and line), the yardstick
of the target: a shuffled table at most that copy plus the results (Linux only).
"""

import argparse
import subprocess
import sys

CHILD = """
import gc, sys
import numpy as np, pandas as pd
import libqel

n, n_codes, shuffled = {lines}, {codes}, {shuffled}
rng = np.random.default_rng(5)
rows = rng.permutation(n) if shuffled else np.arange(n)
columns = {{"speaker": rng.integers(0, 1_000, n)[rows], "chat": (np.arange(n) // 100)[rows],
            "t": (np.arange(n) % 100).astype(float)[rows]}}
codes = [f"c{{k}}" for k in range(n_codes)]
for c in codes:
    columns[c] = (rng.random(n) < 0.2).astype(np.int8)[rows]
data = pd.DataFrame(columns)
del columns, rows
gc.collect()

def status(key):
    for line in open("/proc/self/status"):
        if line.startswith(key):
            return int(line.split()[1]) * 1024

before = status("VmRSS:")
open("/proc/self/clear_refs", "w").write("5")  # the peak starts again from here
nets = libqel.unit_networks(data, units="speaker", codes=codes, conversation="chat", time="t",
                            window=3)
print((status("VmHWM:") - before) / n, nets.memory_usage().sum() / n)
"""


def peak(lines: int, codes: int, shuffled: bool) -> tuple[float, float]:
    """Peak resident bytes per line above the table, and the result's bytes per line."""
    script = CHILD.format(lines=lines, codes=codes, shuffled=shuffled)
    out = subprocess.run(
        [sys.executable, "-c", script], check=True, capture_output=True, text=True
    ).stdout.split()
    return float(out[0]), float(out[1])


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--lines", type=int, default=10_000_000)
    ap.add_argument("--codes", type=int, default=20)
    args = ap.parse_args()
    if not sys.platform.startswith("linux"):
        sys.exit("reads the peak from /proc (Linux)")
    matrix = 8 * args.codes
    in_order, result = peak(args.lines, args.codes, shuffled=False)
    shuffled, _ = peak(args.lines, args.codes, shuffled=True)
    print(
        f"{args.lines:,} lines, {args.codes} codes; peak memory above the table, bytes per "
        f"line (float64 code matrix: {matrix}, result: {result:.1f})"
    )
    print(f"  in order: {in_order:.0f} ({in_order / matrix:.2f} x the code matrix)")
    print(
        f"  rows shuffled: {shuffled:.0f} ({shuffled / matrix:.2f} x the code matrix; "
        f"target <= {(matrix + result) / matrix:.2f})"
    )


if __name__ == "__main__":
    main()
