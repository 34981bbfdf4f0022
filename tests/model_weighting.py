"""NumPy model of weighting, folding and finalisation, shared by the tests."""

import math
import re

import numpy as np
import pytest

UNKNOWN = "Unknown weight model '{}'; expected one of 'binary', 'product', 'sqrt', 'log1p'."
COLUMNS = "row_conn must have n_codes^2 columns"
NEGATIVE = "n_codes must not be negative"
NO_PAIRS = "trimatu_ind(): requested diagonal is out of bounds"

WEIGHTS = ["binary", "product", "sqrt", "log1p"]


def log1p(x):
    """log1p as the module computes it: the C library's, value by value. NumPy's own may
    differ in the last bit (its vectorised log1p on processors with AVX-512); below -1,
    where the C library's raises, NumPy's value."""
    x = np.asarray(x, dtype=np.float64)
    with np.errstate(invalid="ignore", divide="ignore"):
        edge = np.log1p(x)
    return np.array(
        [math.log1p(v) if v > -1 else e for v, e in zip(x.ravel(), edge.ravel())],
        dtype=np.float64,
    ).reshape(x.shape)


def model_weight(x, ordered, weight):
    with np.errstate(invalid="ignore", divide="ignore"):
        if weight == "binary":
            return x.copy() if ordered else np.where(x > 0, 1.0, x)
        if weight == "product":
            return x.copy()
        return np.sqrt(x) if weight == "sqrt" else log1p(x)


def model_fold(rows, p, diagonal):
    """Pair (i, j), j-major: (i -> j) + (j -> i); a self-pair i -> i is taken once."""
    cols = []
    for j in range(p):
        for i in range(j):
            cols.append(rows[:, i + j * p] + rows[:, j + i * p])
        if diagonal:
            cols.append(rows[:, j + j * p])
    return np.stack(cols, axis=1) if cols else np.zeros((len(rows), 0))


def model_finalize(rows, p, ordered, weight, diagonal):
    lines = rows if ordered else model_fold(rows, p, diagonal)
    return model_weight(lines, ordered, weight)


def model_self(rows, p, ordered, weight):
    return model_weight(rows[:, [j * (p + 1) for j in range(p)]], ordered, weight)


def random_lines(rng, n, p):
    """Counts with many zeros, some fractions and a few negative values."""
    rows = rng.integers(0, 4, size=(n, p * p)).astype(float)
    rows[rng.random(rows.shape) < 0.2] = 0.25
    rows[rng.random(rows.shape) < 0.05] = -1.5
    return rows


def raises(kind, message):
    """pytest.raises for exactly this message."""
    return pytest.raises(kind, match=f"^{re.escape(message)}$")
