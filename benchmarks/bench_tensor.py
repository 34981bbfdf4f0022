"""Timings of apply_tensor_unit on meeting-sized and corpus-sized inputs.

Run on demand:  .venv/bin/python benchmarks/bench_tensor.py [--repeat N]

Reads the meetings corpus (located by tests/real_corpus.py) when it
is there, and otherwise makes synthetic data of the same shape (17 codes, speakers as
units, sorted segment times).
"""

import argparse
import csv
import gzip
import sys
import time
from pathlib import Path

import numpy as np

import _libqel

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
from real_corpus import CORPUS


def load_corpus():
    """codes (N x 17), times, speaker id per row, speaker sex per row, meeting per row."""
    if CORPUS.exists():
        with gzip.open(CORPUS, "rt", newline="") as f:
            reader = csv.reader(f)
            header = next(reader)
            rows = list(reader)
        first_code = header.index("end") + 1
        meeting = np.array([r[0] for r in rows])
        speaker = np.array([r[0] + r[2] for r in rows])
        sex = np.array([r[3] == "f" for r in rows], dtype=np.int32)
        start = np.array([float(r[4]) for r in rows])
        codes = np.array([r[first_code:] for r in rows], dtype=float)
        return codes, start, speaker, sex, meeting, "meetings corpus"
    rng = np.random.default_rng(7)
    n = 108_000
    meeting = np.repeat(np.arange(75), n // 75 + 1)[:n].astype(str)
    speaker = np.char.add(meeting, rng.integers(0, 6, n).astype(str))
    sex = rng.integers(0, 2, n).astype(np.int32)
    start = np.concatenate(
        [np.cumsum(rng.uniform(0.1, 3.0, (meeting == m).sum())) for m in np.unique(meeting)]
    )
    codes = (rng.random((n, 17)) < 0.12).astype(float)
    return codes, start, speaker, sex, meeting, "synthetic corpus"


def context(speaker, sex):
    """Two factors: speaker (index within the rows given) and sex."""
    _, spk = np.unique(speaker, return_inverse=True)
    return np.column_stack([spk, sex]).astype(np.int32), int(spk.max()) + 1


def general_tensor(n_speakers, rng):
    """dims [speakers, 2, 2]: weights in [0.5, 1.5], windows of 5..30 time units."""
    dims = [n_speakers, 2, 2]
    stride = n_speakers * 2
    tensor = np.empty(stride * 2)
    tensor[:stride] = rng.uniform(0.5, 1.5, stride)
    tensor[stride:] = rng.uniform(5.0, 30.0, stride)
    return tensor, dims


def timed(repeat, fn):
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best


def units_of(speaker):
    return [np.flatnonzero(speaker == s).tolist() for s in np.unique(speaker)]


def bench(label, codes, times, ctx, tensor, dims, units, receiver, repeat):
    n_rows = len(codes)
    modes = (("default", np.array([1.0, 15.0]), [2], []), ("general", tensor, dims, receiver))
    for name, t, d, rec in modes:
        for misses in (False, True):

            def run():
                for rows in units:
                    _libqel.apply_tensor_unit(
                        t, d, [], rec, [], ctx, rows, codes, times, True, misses
                    )

            sec = timed(repeat, run)
            visited = sum(sum(rows) for rows in units)
            print(
                f"{label:34s} {name:8s} misses={misses!s:5s} {n_rows:7d} rows "
                f"{len(units):3d} units {sec * 1e3:9.2f} ms  "
                f"{visited / sec / 1e6:8.1f} M candidates/s"
            )


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()
    rng = np.random.default_rng(11)
    codes, start, speaker, sex, meeting, source = load_corpus()
    print(f"data: {source}, {len(codes)} rows x {codes.shape[1]} codes")

    # One meeting of about 1500 lines, every speaker a unit.
    sizes = {m: int((meeting == m).sum()) for m in np.unique(meeting)}
    m = min(sizes, key=lambda k: abs(sizes[k] - 1500))
    rows = meeting == m
    ctx, n_spk = context(speaker[rows], sex[rows])
    tensor, dims = general_tensor(n_spk, rng)
    bench(
        f"one meeting ({m})",
        codes[rows],
        start[rows],
        ctx,
        tensor,
        dims,
        units_of(speaker[rows]),
        [1],
        args.repeat,
    )

    # The whole corpus on one time line (meetings laid end to end), and the speaker
    # units of the last meeting: each of their rows scans every earlier line of the corpus.
    offsets = np.zeros(len(start))
    shift = 0.0
    for mm in dict.fromkeys(meeting):
        sel = meeting == mm
        offsets[sel] = shift
        shift += start[sel].max() + 100.0
    ctx, n_spk = context(speaker, sex)
    tensor, dims = general_tensor(n_spk, rng)
    first = int(np.flatnonzero(meeting == meeting[-1])[0])
    units = [[first + r for r in rows] for rows in units_of(speaker[first:])]
    bench(
        "whole corpus, last meeting's units",
        codes,
        start + offsets,
        ctx,
        tensor,
        dims,
        units,
        [1],
        args.repeat,
    )


if __name__ == "__main__":
    main()
