import numpy as np
import pytest

import _libqel as q
from model_weighting import NO_PAIRS, UNKNOWN, WEIGHTS, model_finalize, raises

HIT_KEYS = [
    "connection_counts",
    "row_connection_counts",
    "self_connection_counts",
    "row_self_connection_counts",
]
MISS_KEYS = ["miss_counts", "row_miss_counts", "self_miss_counts", "row_self_miss_counts"]
TENSOR_ARGS = [
    "tensor",
    "dims",
    "dims_sender",
    "dims_receiver",
    "dims_mode",
    "context_lookup",
    "unit_rows",
    "codes",
    "times",
]


def default_mode(codes, unit_rows, weight=1.0, window=10.0):
    """One weight and one window for every pair, times 0, 1, 2, ..."""
    codes = np.asarray(codes, dtype=float)
    return dict(
        tensor=np.array([weight, window]),
        dims=[2],
        dims_sender=[],
        dims_receiver=[],
        dims_mode=[],
        context_lookup=np.zeros((len(codes), 0), dtype=np.int32),
        unit_rows=unit_rows,
        codes=codes,
        times=np.arange(len(codes), dtype=float),
    )


@pytest.fixture
def unit(rng):
    """A general-mode unit: two context factors (2 and 3 levels), receiver axis 1,
    fractional weights, windows of 0 to 4 time units, repeated unit rows."""
    n, p = 30, 4
    codes = (rng.random((n, p)) < 0.4) * rng.integers(1, 3, size=(n, p))
    dims = [2, 3, 2]
    tensor = np.empty(dims, order="F")
    tensor[..., 0] = rng.uniform(0.2, 2.5, size=(2, 3))
    tensor[..., 1] = rng.integers(0, 5, size=(2, 3))
    return dict(
        tensor=tensor.ravel(order="F"),
        dims=dims,
        dims_sender=[0],
        dims_receiver=[1],
        dims_mode=[2],
        context_lookup=np.stack(
            [rng.integers(0, 2, size=n), rng.integers(0, 3, size=n)], axis=1
        ).astype(np.int32),
        unit_rows=[int(i) for i in rng.choice(n, size=12)] + [7, 7],
        codes=codes.astype(float),
        times=np.cumsum(rng.uniform(0.0, 1.5, size=n)),
    )


def diagonal_positions(p):
    """Position of self-pair (j, j) in pair order with the diagonal: j(j+1)/2 + j."""
    return [j * (j + 1) // 2 + j for j in range(p)]


# --- worked unit ------------------------------------------------------------------
# Row 1 has ground row 0 (v = [1, 0, 1]) and codes r = [0, 1, 1]; row 0 has no
# ground. A pair a < b gets v_a r_b + v_b r_a + r_a r_b, a self-pair v_a r_a; the
# misses are v_a [r_b = 0] + v_b [r_a = 0] and v_a [r_a = 0].
WORKED = default_mode([[1, 0, 1], [0, 1, 1]], unit_rows=[1, 0])
WORKED_ROWS = [[1, 1, 2], [0, 1, 0]]


@pytest.mark.parametrize(
    "options, expected",
    [
        (
            dict(weight="product"),
            {
                "connection_counts": [1, 2, 2],
                "row_connection_counts": WORKED_ROWS,
                "self_connection_counts": [0, 0, 1],
                "row_self_connection_counts": [[0, 0, 1], [0, 0, 0]],
                "miss_counts": [0, 1, 0],
                "row_miss_counts": [[0, 1, 0], [0, 0, 0]],
                "self_miss_counts": [1, 0, 0],
                "row_self_miss_counts": [[1, 0, 0], [0, 0, 0]],
            },
        ),
        (
            dict(),
            {
                "connection_counts": [1, 2, 1],
                "row_connection_counts": WORKED_ROWS,
                "self_connection_counts": [0, 0, 1],
            },
        ),
        (
            dict(diagonal=True, misses=False),
            {
                "connection_counts": [0, 1, 0, 2, 1, 1],
                "row_connection_counts": [[0, 1, 0, 1, 2, 1], [0, 0, 0, 1, 0, 0]],
            },
        ),
    ],
    ids=["product", "binary", "diagonal"],
)
def test_worked_unit(options, expected):
    got = q.accumulate_unit_networks(**WORKED, **options)
    for key, value in expected.items():
        np.testing.assert_array_equal(got[key], value, err_msg=key)


# --- identities -------------------------------------------------------------------


@pytest.mark.parametrize("ordered", [False, True], ids=["unordered", "ordered"])
@pytest.mark.parametrize("weight", WEIGHTS)
@pytest.mark.parametrize("diagonal", [False, True], ids=["", "diagonal"])
def test_pipeline_is_its_parts(unit, ordered, weight, diagonal):
    p = unit["codes"].shape[1]
    tensor_unit = q.apply_tensor_unit(**unit, ordered=True, misses=True)
    got = q.accumulate_unit_networks(**unit, ordered=ordered, weight=weight, diagonal=diagonal)
    assert list(got) == HIT_KEYS + MISS_KEYS

    for kind, (total, rows, self_total, self_rows) in {
        "row_connection_counts": HIT_KEYS,
        "row_miss_counts": MISS_KEYS,
    }.items():
        directed = tensor_unit[kind]
        # Raw lines: folded when unordered, never weighted; the self-connections
        # are the directed diagonals ground j -> response j.
        np.testing.assert_array_equal(
            got[rows], model_finalize(directed, p, ordered, "product", diagonal)
        )
        np.testing.assert_array_equal(got[self_rows], directed[:, :: p + 1])
        # The weighted raw lines sum to the unit vectors.
        np.testing.assert_allclose(got[total], q.weight_rows(got[rows], ordered, weight).sum(0))
        np.testing.assert_allclose(
            got[self_total], q.weight_rows(got[self_rows], ordered, weight).sum(0)
        )
        np.testing.assert_allclose(
            got[total], q.aggregate_row_connections(directed, p, ordered, weight, diagonal)
        )
        np.testing.assert_allclose(
            got[self_total], q.aggregate_self_connections(directed, p, ordered, weight)
        )
        if diagonal and not ordered:
            np.testing.assert_array_equal(got[rows][:, diagonal_positions(p)], got[self_rows])


def test_product_ordered_is_the_tensor_unit(unit):
    tensor_unit = q.apply_tensor_unit(**unit, ordered=True, misses=True)
    got = q.accumulate_unit_networks(**unit, ordered=True, weight="product", diagonal=True)
    for key in ["connection_counts", "miss_counts"]:
        np.testing.assert_allclose(got[key], tensor_unit[key], rtol=1e-13)
    for key in ["row_connection_counts", "row_miss_counts"]:
        np.testing.assert_array_equal(got[key], tensor_unit[key])


def test_binary_counts_lines(unit):
    got = q.accumulate_unit_networks(**unit, diagonal=True)
    pairs = [("connection_counts", "row_connection_counts"), ("miss_counts", "row_miss_counts")]
    for total, rows in pairs:
        np.testing.assert_array_equal(got[total], (got[rows] > 0).sum(axis=0))
    np.testing.assert_array_equal(
        got["self_connection_counts"], (got["row_self_connection_counts"] > 0).sum(axis=0)
    )


def test_misses_off_gives_the_hit_keys_only(unit):
    got = q.accumulate_unit_networks(**unit, misses=False)
    assert list(got) == HIT_KEYS
    np.testing.assert_array_equal(
        got["row_connection_counts"], q.accumulate_unit_networks(**unit)["row_connection_counts"]
    )


@pytest.mark.parametrize(
    "p, ordered, diagonal, width, miss_keys",
    [
        (3, False, False, 3, True),
        (3, False, True, 6, True),
        (3, True, False, 9, True),
        (1, False, False, 0, False),
        (1, False, True, 1, True),
        (0, True, False, 0, False),
    ],
    ids=["unordered", "diagonal", "ordered", "one-code", "one-code-diagonal", "no-codes"],
)
def test_no_unit_rows(p, ordered, diagonal, width, miss_keys):
    got = q.accumulate_unit_networks(
        **default_mode(np.ones((4, p)), []), ordered=ordered, diagonal=diagonal
    )
    assert list(got) == HIT_KEYS + (MISS_KEYS if miss_keys else [])
    shapes = [(width,), (0, width), (p,), (0, p)]
    for key, value in got.items():
        assert value.shape == shapes[(HIT_KEYS + MISS_KEYS).index(key) % 4], key
        assert not value.any(), key


def test_fold_needs_two_codes():
    with raises(IndexError, NO_PAIRS):
        q.accumulate_unit_networks(**default_mode(np.ones((3, 1)), [2]))


# --- failures ---------------------------------------------------------------------


def test_weight_is_parsed_first():
    bad = default_mode(np.ones((3, 3)), [5])  # unit row out of range
    bad["dims"] = [0]
    with raises(ValueError, UNKNOWN.format("Sqrt2")):
        q.accumulate_unit_networks(**bad, weight="Sqrt2")
    with raises(ValueError, "tensor dims must be positive"):
        q.accumulate_unit_networks(**bad)


def test_tensor_failures_propagate():
    with raises(IndexError, "unit row index out of range"):
        q.accumulate_unit_networks(**default_mode(np.ones((3, 3)), [3]))
