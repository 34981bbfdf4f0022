"""Per-call cost of the smallest kernel, against the same arithmetic in NumPy."""

import timeit

import numpy as np

from _libqel import connection_matrix

rng = np.random.default_rng(1)
for p in (4, 17, 64):
    g = rng.random(p)
    r = rng.integers(0, 2, p).astype(float)
    n = 20000
    native = min(timeit.repeat(lambda: connection_matrix(g, r, 1.0, True), number=n, repeat=3)) / n

    def numpy_version():
        rr = np.outer(r, r)
        np.fill_diagonal(rr, 0.0)
        return rr * 0.5 + np.outer(g, r)

    ref = min(timeit.repeat(numpy_version, number=n, repeat=3)) / n
    print(
        f"p={p:3d}  connection_matrix {native * 1e6:7.2f} us/call"
        f"   numpy {ref * 1e6:7.2f} us/call   ratio {ref / native:5.2f}x"
    )
