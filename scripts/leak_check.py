#!/usr/bin/env python3
"""Leak check: resident memory over many successful and many failing calls of
representative functions of `_libqel` must stay flat.

    python scripts/leak_check.py [--calls 100000] [--tolerance-mb 2]

Each phase (successful calls, failing calls) first runs a tenth of its calls to warm up
(caches, allocator arenas), then measures resident memory before, during and after its
calls. Exit status 1 if memory grows by more than the tolerance in a phase. Linux (reads
/proc/self/statm).
"""

import argparse
import gc
import os
import sys
import time

import numpy as np

import _libqel as q

rng = np.random.default_rng(5)
CODES = (rng.random((60, 5)) < 0.4) * rng.integers(1, 3, (60, 5)).astype(float)
TIMES = np.cumsum(rng.uniform(0.0, 2.0, 60))
CTX = rng.integers(0, 2, (60, 1)).astype(np.int32)
TENSOR = np.array([1.0, 0.5, 4.0, 2.0])  # dims [2, 2]: receiver factor, mode
ROWS = [int(r) for r in rng.integers(0, 60, 12)]
ROW_CONN = rng.integers(0, 3, (12, 25)).astype(float)
CODES_RO = CODES.copy()
CODES_RO.flags.writeable = False


class Boom(Exception):
    pass


def boom(*args):
    raise Boom("decay")


class Clearing:
    def __init__(self, seq, v):
        self.seq, self.v = seq, v

    def __index__(self):
        self.seq.clear()
        return self.v


def clearing(values):
    seq = []
    seq.extend(Clearing(seq, v) for v in values)
    return seq


SUCCEEDING = [
    lambda: q.accumulate_unit_networks(TENSOR, [2, 2], [], [0], [1], CTX, ROWS, CODES, TIMES),
    lambda: q.accumulate_unit_networks(
        np.array([1.0, 3.0]), [2], [], [], [], CTX[:, :0], ROWS, CODES_RO, TIMES, True, "sqrt"
    ),
    lambda: q.apply_tensor_unit(TENSOR, [2, 2], [], [0], [1], CTX, ROWS, CODES, TIMES, True, True),
    lambda: q.accumulate_unit(CODES, ROWS, lambda d: 1.0 / (1.0 + d)),
    lambda: q.accumulate_unit_with_rows(CODES, ROWS, lambda r, i: np.ones(len(i)), True),
    lambda: q.accumulate_stanza(CODES.astype(np.float32), 3, 1),
    lambda: q.rolling_window_sum(np.asfortranarray(CODES), 4),
    lambda: q.finalize_row_connections(ROW_CONN, 5, False, "log1p", True),
    lambda: q.connection_matrix(CODES[0], CODES[1]),
    lambda: q.flat_index(clearing([1, 1, 2]), (2, 3, 4)),
]
FAILING = [
    lambda: q.accumulate_unit(CODES, ROWS, boom),  # the callable's exception
    lambda: q.accumulate_unit(CODES, ROWS, lambda d: None),  # RuntimeError
    lambda: q.accumulate_unit_with_rows(CODES, [1, 70], lambda r, i: np.ones(len(i))),
    lambda: q.apply_tensor_unit(TENSOR, [2, 2], [], [0], [1], CTX, [3, 60], CODES, TIMES),
    lambda: q.accumulate_unit_networks(TENSOR, [2, 3], [], [0], [1], CTX, ROWS, CODES, TIMES),
    lambda: q.flat_index([1] * 4, [2**31 - 1] * 4),  # OverflowError
    lambda: q.weight_rows(ROW_CONN, False, "log2"),  # ValueError
    lambda: q.finalize_row_connections(ROW_CONN, 4),  # ValueError: columns
    lambda: q.connection_matrix(CODES[0], None),  # TypeError: no conversion
    lambda: q.flat_index([1, 2.0], clearing([3, 4])),  # TypeError after a hostile list
]


def resident_mb():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20


def phase(name, calls, n, tolerance):
    def run(count):
        failures = 0
        for k in range(count):
            try:
                calls[k % len(calls)]()
            except Exception:
                failures += 1
        return failures

    run(n // 10)
    gc.collect()
    start = resident_mb()
    t0 = time.perf_counter()
    marks = []
    failures = 0
    for _ in range(10):
        failures += run(n // 10)
        marks.append(resident_mb())
    gc.collect()
    end = resident_mb()
    grew = end - start
    print(
        f"{name}: {n} calls ({failures} raised) in {time.perf_counter() - t0:.1f} s; "
        f"resident {start:.1f} MB -> {end:.1f} MB (growth {grew:+.2f} MB, "
        f"{grew * 2**20 / n:+.1f} bytes per call); every tenth: "
        + " ".join(f"{m:.1f}" for m in marks)
    )
    return grew <= tolerance


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--calls", type=int, default=100_000)
    ap.add_argument("--tolerance-mb", type=float, default=2.0)
    a = ap.parse_args()
    if not os.path.exists("/proc/self/statm"):
        print("needs /proc/self/statm (Linux)", file=sys.stderr)
        return 2
    ok = phase("successful calls", SUCCEEDING, a.calls, a.tolerance_mb)
    ok = phase("failing calls", FAILING, a.calls, a.tolerance_mb) and ok
    print("flat" if ok else f"memory grew by more than {a.tolerance_mb} MB")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
