"""Dask cluster time against the number of result columns, on the same lines.

Run:  bash scripts/dev.sh bench dask_width
      .venv/bin/python benchmarks/bench_dask_width.py --repeat 5

300 lines of 10 conversations, 4 speakers and 130 code columns, as 4 partitions of whole
conversations. The networks of the first 5 codes (31 result columns, with misses) and of
all 130 (17,031 columns) are computed from the same frame, on a LocalCluster of two
single-threaded workers (started with the package's recommended settings) and on the
synchronous scheduler, for units within conversations (meeting, speaker: the result keeps
the input's partitions) and units that span them (speaker: the units' rows are summed by
hash groups). Figures: the best wall time of --repeat runs after one untimed run, from the
call (which reads the conversations once, see docs/howto/dask.md) to the result on the
client, and the ratio of 17,031 to 31 columns in the same run:
the width should cost nothing (a ratio near 1).
"""

import argparse
import itertools
import sys
import time

import numpy as np
import pandas as pd

LINES, CONVERSATIONS, CODES = 300, 10, 130


def frame():
    rng = np.random.default_rng(0)
    meeting = np.sort(rng.integers(0, CONVERSATIONS, LINES))
    lines = pd.DataFrame(
        {
            "meeting": [f"m{k}" for k in meeting],
            "speaker": rng.choice(["ann", "bo", "cy", "eve"], LINES),
            "t": np.arange(LINES, dtype=float),
        }
    )
    codes = pd.DataFrame(
        rng.integers(0, 2, (LINES, CODES)), columns=[f"c{k}" for k in range(CODES)]
    )
    return pd.concat([lines, codes], axis=1), list(codes.columns)


def partitioned(lines, parts=4):
    """A Dask frame of `parts` partitions of whole conversations."""
    import dask.dataframe as dd

    starts = np.flatnonzero(lines["meeting"].ne(lines["meeting"].shift()))
    cuts = [0, *starts[np.linspace(0, len(starts), parts + 1).astype(int)[1:-1]], len(lines)]
    return dd.concat(
        [
            dd.from_pandas(lines.iloc[a:b], npartitions=1, sort=False)
            for a, b in itertools.pairwise(cuts)
        ]
    )


def timed(call, repeat):
    call()  # imports, first tasks
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        call()
        best = min(best, time.perf_counter() - start)
    return best


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=3, help="timed runs, the best shown (3)")
    args = parser.parse_args()

    import dask

    import libqel
    from libqel._dask import local_cluster

    lines, codes = frame()
    data = partitioned(lines)
    units = {"within conversations": ["meeting", "speaker"], "spanning them": "speaker"}
    widths = {}
    for p in (5, CODES):
        call = dict(codes=codes[:p], conversation="meeting", time="t", window=3)
        widths[p] = len(libqel.unit_networks(lines, units="speaker", **call).columns)
    print(f"{LINES} lines, {CODES} code columns, {data.npartitions} partitions")
    print(f"{'units':22} {'scheduler':10} " + " ".join(f"{w:>8,}" for w in widths.values()))
    with local_cluster(2):
        for label, unit in units.items():
            for scheduler in ("cluster", "sync"):
                row = []
                for p in widths:
                    call = dict(units=unit, codes=codes[:p], conversation="meeting", time="t")

                    def run(call=call):
                        return libqel.unit_networks(data, window=3, **call).compute()

                    if scheduler == "sync":
                        with dask.config.set(scheduler="sync"):
                            row.append(timed(run, args.repeat))
                    else:
                        row.append(timed(run, args.repeat))
                times = " ".join(f"{t:7.3f}s" for t in row)
                print(f"{label:22} {scheduler:10} {times}   ratio {row[1] / row[0]:.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
