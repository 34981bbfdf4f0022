"""The connection matrix of one ground vector and one response row."""

import numpy as np
import pytest

from _libqel import connection_matrix


def model(g, r, w, ordered):
    """Entry (i, j): ground code i meets response code j."""
    rr = np.outer(r, r)
    if ordered:
        np.fill_diagonal(rr, 0.0)
        return rr * (w * 0.5) + np.outer(g, r)
    return (rr * w + np.outer(g, r)) + np.outer(r, g)


@pytest.mark.parametrize(
    "g, r, w, ordered, expected",
    [
        ([1, 0, 1], [0, 1, 1], 1.0, True, [[0, 1, 1], [0, 0, 0.5], [0, 1.5, 1]]),
        ([1, 0, 1], [0, 1, 1], 2.0, True, [[0, 1, 1], [0, 0, 1], [0, 2, 1]]),
        ([1, 0, 1], [0, 1, 1], 1.0, False, [[0, 1, 1], [1, 1, 2], [1, 2, 3]]),
        ([2, 1], [1, 3], 1.0, True, [[2, 7.5], [2.5, 3]]),
        ([2, 1], [1, 3], 1.0, False, [[5, 10], [10, 15]]),
        ([3], [2], 5.0, True, [[6]]),
        ([3], [2], 5.0, False, [[2 * 2 * 5 + 2 * 3 * 2]]),
        ([0, 0, 0], [1, 1, 0], 1.0, True, [[0, 0.5, 0], [0.5, 0, 0], [0, 0, 0]]),
        ([1, 2, 0], [1, 1, 0], 0.0, True, [[1, 1, 0], [2, 2, 0], [0, 0, 0]]),
    ],
    ids=[
        "directed",
        "directed-w2",
        "undirected",
        "counts-directed",
        "counts-undirected",
        "p1-directed",
        "p1-undirected",
        "zero-ground",
        "zero-weight",
    ],
)
def test_worked_values(g, r, w, ordered, expected):
    out = connection_matrix(np.array(g, float), np.array(r, float), w, ordered)
    np.testing.assert_array_equal(out, np.array(expected, float))


@pytest.mark.parametrize("ordered", [True, False], ids=["directed", "undirected"])
def test_matches_model_on_random_inputs(rng, ordered):
    for p in (1, 2, 5, 17):
        g = rng.normal(size=p) * rng.integers(0, 2, size=p)
        r = rng.integers(0, 3, size=p).astype(float)
        w = float(rng.normal())
        out = connection_matrix(g, r, w, ordered)
        np.testing.assert_array_equal(out, model(g, r, w, ordered))
        if not ordered:
            np.testing.assert_allclose(out, out.T, rtol=1e-15)


def test_infinite_weight_makes_directed_diagonal_nan():
    out = connection_matrix(np.array([1.0, 0.0]), np.array([1.0, 1.0]), np.inf, True)
    assert np.isnan(out[0, 0]) and np.isnan(out[1, 1])
    assert np.isinf(out[0, 1])
