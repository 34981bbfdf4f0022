"""Whole-matrix kernels and the unit pipeline at corpus size, beside NumPy equivalents.

Run on demand:  .venv/bin/python benchmarks/bench_kernels.py

Uses the meetings corpus when it is beside the repository (else synthetic data of the
same shape). Each line times the library and, where one is cheap to write, the same
computation in vectorised NumPy, in the same run, and prints the ratio.
"""

import time

import numpy as np

import _libqel
from bench_tensor import load_corpus


def best(fn, repeat=3):
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def report(name, native, numpy_time=None):
    line = f"{name:52s} {native * 1e3:9.1f} ms"
    if numpy_time is not None:
        line += f"   numpy {numpy_time * 1e3:9.1f} ms   ratio {numpy_time / native:6.1f}x"
    print(line, flush=True)


def numpy_row_connections(codes):
    p = codes.shape[1]
    j, i = np.triu_indices(p, 1)[1], np.triu_indices(p, 1)[0]
    order = np.lexsort((i, j))
    out = codes[:, j[order]] * codes[:, i[order]]
    return np.where(out > 0, 1.0, out)


def numpy_rolling(codes, w):
    c = np.vstack([np.zeros((1, codes.shape[1])), np.cumsum(codes, axis=0)])
    k = np.arange(codes.shape[0])
    return c[k + 1] - c[np.maximum(k - w + 1, 0)]


def main():
    codes, start, speaker, _, meeting, source = load_corpus()
    n, p = codes.shape
    print(f"{source}: {n} lines x {p} codes")

    report(
        "row_connections",
        best(lambda: _libqel.row_connections(codes)),
        best(lambda: numpy_row_connections(codes)),
    )
    report(
        "rolling_window_sum, window 4",
        best(lambda: _libqel.rolling_window_sum(codes, 4)),
        best(lambda: numpy_rolling(codes, 4)),
    )
    report(
        "accumulate_stanza, window 4 (undirected)",
        best(lambda: _libqel.accumulate_stanza(codes, 4)),
    )
    report(
        "accumulate_stanza, window 4 (directed)",
        best(lambda: _libqel.accumulate_stanza(codes, 4, 0, True, True)),
    )

    # One network per speaker within a meeting, each meeting as its own code matrix.
    slices = []
    for m in np.unique(meeting):
        rows = np.flatnonzero(meeting == m)
        c, t = np.ascontiguousarray(codes[rows]), start[rows]
        ctx = np.zeros((len(rows), 0), dtype=np.int32)
        spk = speaker[rows]
        units = [np.flatnonzero(spk == s).tolist() for s in np.unique(spk)]
        slices.append((c, t, ctx, units))
    n_units = sum(len(u) for *_, u in slices)

    def pipeline():
        for c, t, ctx, units in slices:
            for u in units:
                _libqel.accumulate_unit_networks(
                    np.array([1.0, 10.0]), [2], [], [], [], ctx, u, c, t
                )

    report(f"accumulate_unit_networks, {n_units} units, window 10", best(pipeline, 1))

    def decay():
        for c, _, _, units in slices[:10]:
            for u in units:
                _libqel.accumulate_unit(c, u, lambda d: 1.0 / np.maximum(d, 1.0))

    report("accumulate_unit, 1/d decay, units of 10 meetings", best(decay, 1))


if __name__ == "__main__":
    main()
