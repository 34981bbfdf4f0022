"""Cost of libqel.unit_networks against the bare module calls it makes.

Run on demand:  .venv/bin/python benchmarks/bench_package.py [--repeat N]

On the meetings corpus (located by tests/real_corpus.py; synthetic data
of the same shape where it is absent): units meeting + speaker, conversation meeting,
time start, window 10, default mode and a general mode on speaker_sex. The baseline is
one `accumulate_unit_networks` call per unit and conversation on arrays prepared
beforehand (each conversation's code matrix, times, context and unit rows); the
package does that preparation itself from the DataFrame, and names the result.
"""

import argparse
import sys
import time
from pathlib import Path

import numpy as np
import pandas as pd

import _libqel
import libqel

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
from real_corpus import CORPUS

UNITS = ["meeting", "speaker"]


def load() -> tuple[pd.DataFrame, str]:
    if CORPUS.exists():
        return pd.read_csv(CORPUS), "meetings corpus"
    rng = np.random.default_rng(7)
    n = 108_000
    meeting = np.repeat(np.arange(75), n // 75 + 1)[:n]
    data = pd.DataFrame(
        {
            "meeting": [f"M{m:02d}" for m in meeting],
            "speaker": [f"s{s}" for s in rng.integers(0, 6, n)],
            "speaker_sex": rng.choice(["f", "m"], n),
            "start": np.concatenate(
                [np.cumsum(rng.uniform(0.1, 3.0, (meeting == m).sum())) for m in range(75)]
            ),
        }
    )
    for k in range(17):
        data[f"C{k}"] = (rng.random(n) < 0.12).astype(int)
    return data, "synthetic corpus"


def prepare(data, codes, model):
    """Per conversation: code matrix, times, context levels and each unit's rows."""
    unit = data.groupby(UNITS, sort=False).ngroup().to_numpy()
    parts = []
    for _, conv in data.groupby("meeting", sort=False):
        order = np.argsort(conv["start"].to_numpy(), kind="stable")
        conv = conv.iloc[order]
        lookup = np.column_stack(
            [pd.Index(lv).get_indexer(conv[c]) for c, lv in zip(model.context, model.levels)]
            or [np.zeros(len(conv), np.int32)]
        )[:, : len(model.context)]
        u = unit[conv.index.to_numpy()]
        rows = [np.flatnonzero(u == k).tolist() for k in np.unique(u)]
        parts.append(
            (
                np.ascontiguousarray(conv[codes].to_numpy(np.float64)),
                conv["start"].to_numpy(np.float64),
                np.ascontiguousarray(lookup, dtype=np.int32),
                rows,
            )
        )
    return parts


def bare(parts, model):
    for codes, times, lookup, rows in parts:
        for unit_rows in rows:
            _libqel.accumulate_unit_networks(
                model.tensor,
                model.dims,
                model.dims_sender,
                model.dims_receiver,
                model.dims_mode,
                lookup,
                unit_rows,
                codes,
                times,
            )


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--repeat", type=int, default=5)
    args = ap.parse_args()
    data, source = load()
    labels = UNITS + ["meeting_group", "speaker_sex", "start", "end"]
    codes = [c for c in data.columns if c not in labels]
    print(f"{source}: {len(data):,} lines, {len(codes)} codes, best of {args.repeat}")
    for name, options in [
        ("default mode", dict(window=10)),
        ("general mode", dict(window=10, context="speaker_sex", settings={"m": {"window": 5}})),
    ]:
        model = libqel.tensor_model(data, **options)
        parts = prepare(data, codes, model)
        t_bare, t_pkg = [], []
        for _ in range(args.repeat):  # interleaved, so both see the same machine load
            t0 = time.perf_counter()
            bare(parts, model)
            t1 = time.perf_counter()
            libqel.unit_networks(
                data, units=UNITS, codes=codes, conversation="meeting", time="start", **options
            )
            t2 = time.perf_counter()
            t_bare.append(t1 - t0)
            t_pkg.append(t2 - t1)
        print(
            f"  {name}: unit_networks / bare module calls = {min(t_pkg) / min(t_bare):.3f} "
            f"({sum(len(p[3]) for p in parts)} calls)"
        )


if __name__ == "__main__":
    main()
