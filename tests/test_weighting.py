import numpy as np
import pytest

import _libqel as q
from model_weighting import (
    COLUMNS,
    NEGATIVE,
    NO_PAIRS,
    UNKNOWN,
    WEIGHTS,
    log1p,
    model_finalize,
    model_fold,
    model_self,
    model_weight,
    raises,
    random_lines,
)

LINE = np.arange(1.0, 10.0)[None, :]  # one directed line of three codes
# Its fold into pair order: (0,1) = 2+4, (0,2) = 3+7, (1,2) = 6+8; with the
# self-pairs (0,0), (0,1), (1,1), (0,2), (1,2), (2,2).
FOLDED = np.array([6.0, 10.0, 14.0])
FOLDED_DIAG = np.array([1.0, 6.0, 5.0, 10.0, 14.0, 9.0])

# --- weight models -----------------------------------------------------------

PROBE = np.array([[0.0, 0.25, 3.0, 9.0]])


@pytest.mark.parametrize(
    "weight, model",
    [
        ("binary", "binary"),
        ("BINARY", "binary"),
        (True, "binary"),
        ("product", "product"),
        ("Product", "product"),
        (False, "product"),
        ("SQRT", "sqrt"),
        ("Log1P", "log1p"),
        ("log", "log1p"),
        ("LOG", "log1p"),
    ],
    ids=repr,
)
def test_weight_names_accepted(weight, model):
    got = q.weight_rows(PROBE, False, weight)
    np.testing.assert_array_equal(got, model_weight(PROBE, False, model))


@pytest.mark.parametrize(
    "weight", [" binary", "binary ", "log2", "", "Log 1p", "b\u00efnary"], ids=repr
)
def test_weight_names_rejected(weight):
    with raises(ValueError, UNKNOWN.format(weight)):
        q.weight_rows(PROBE, False, weight)


@pytest.mark.parametrize("weight", [1, 0, None, b"binary", np.True_, 1.0], ids=repr)
def test_weight_of_another_type_does_not_match(weight):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        q.weight_rows(PROBE, False, weight)


@pytest.mark.parametrize(
    "values, ordered, weight, expected",
    [
        ([0, 0.25, 3, -2], False, "binary", [0, 1, 1, -2]),
        ([0, 0.25, 3, -2], True, "binary", [0, 0.25, 3, -2]),
        ([np.nan, 2, -0.0], False, "binary", [np.nan, 1, -0.0]),
        ([0, 0.25, 3, -2], False, "product", [0, 0.25, 3, -2]),
        ([0, 4, 9, -1], True, "sqrt", [0, 2, 3, np.nan]),
        ([0, np.e - 1, -1, -2], False, "log1p", [0, 1, -np.inf, np.nan]),
    ],
    ids=["binary-unordered", "binary-ordered", "binary-nan", "product", "sqrt", "log1p"],
)
def test_weight_model_values(values, ordered, weight, expected):
    got = q.weight_rows(np.array([values], dtype=float), ordered, weight)
    np.testing.assert_array_equal(got[0], expected)


@pytest.mark.parametrize("shape", [(0, 0), (0, 5), (3, 0), (4, 7)], ids=str)
@pytest.mark.parametrize("ordered", [False, True], ids=["unordered", "ordered"])
@pytest.mark.parametrize("weight", WEIGHTS)
def test_weight_rows_matches_model(rng, shape, ordered, weight):
    rows = rng.integers(-1, 4, size=shape).astype(float)
    got = q.weight_rows(rows, ordered, weight)
    assert got.shape == shape
    np.testing.assert_array_equal(got, model_weight(rows, ordered, weight))


# --- worked values -----------------------------------------------------------


@pytest.mark.parametrize(
    "ordered, weight, diagonal, expected",
    [
        (False, "product", False, FOLDED),
        (False, "binary", False, [1, 1, 1]),
        (False, "product", True, FOLDED_DIAG),
        (False, "binary", True, np.ones(6)),
        (False, "sqrt", True, np.sqrt(FOLDED_DIAG)),
        (False, "log1p", False, log1p(FOLDED)),
        (True, "binary", False, LINE[0]),
        (True, "product", True, LINE[0]),
        (True, "sqrt", False, np.sqrt(LINE[0])),
        (True, "log1p", False, log1p(LINE[0])),
    ],
    ids=lambda v: v if isinstance(v, str) else None,
)
def test_worked_line(ordered, weight, diagonal, expected):
    got = q.finalize_row_connections(LINE, 3, ordered, weight, diagonal)
    np.testing.assert_array_equal(got, [expected])
    np.testing.assert_array_equal(
        q.aggregate_row_connections(LINE, 3, ordered, weight, diagonal), expected
    )


@pytest.mark.parametrize(
    "ordered, weight, expected",
    [
        (True, "binary", [1, 5, 9]),
        (False, "binary", [1, 1, 1]),
        (False, "product", [1, 5, 9]),
        (False, "sqrt", np.sqrt([1, 5, 9])),
        (True, "log", log1p([1, 5, 9])),
    ],
    ids=["ordered-binary", "binary", "product", "sqrt", "ordered-log"],
)
def test_worked_self_connections(ordered, weight, expected):
    np.testing.assert_array_equal(q.finalize_self_connections(LINE, 3, ordered, weight), [expected])
    np.testing.assert_array_equal(q.aggregate_self_connections(LINE, 3, ordered, weight), expected)


TWO_LINES = np.vstack([LINE, np.eye(1, 9, 3)])  # the second line: ground 1 -> response 0


@pytest.mark.parametrize(
    "function, ordered, weight, expected",
    [
        (q.aggregate_row_connections, False, "binary", [2, 1, 1]),
        (q.aggregate_row_connections, False, "product", [7, 10, 14]),
        (q.aggregate_row_connections, True, "binary", TWO_LINES.sum(axis=0)),
        (q.aggregate_self_connections, False, "binary", [1, 1, 1]),
        (q.aggregate_self_connections, True, "binary", [1, 5, 9]),
    ],
    ids=["binary", "product", "ordered", "self", "self-ordered"],
)
def test_worked_aggregate(function, ordered, weight, expected):
    np.testing.assert_array_equal(function(TWO_LINES, 3, ordered, weight), expected)


# --- against the model -------------------------------------------------------


@pytest.mark.parametrize("p", [2, 3, 6])
@pytest.mark.parametrize("ordered", [False, True], ids=["unordered", "ordered"])
@pytest.mark.parametrize("weight", WEIGHTS)
@pytest.mark.parametrize("diagonal", [False, True], ids=["", "diagonal"])
def test_finalisation_matches_model(rng, p, ordered, weight, diagonal):
    rows = random_lines(rng, 40, p)
    before = rows.copy()

    lines = q.finalize_row_connections(rows, p, ordered, weight, diagonal)
    np.testing.assert_array_equal(lines, model_finalize(rows, p, ordered, weight, diagonal))
    self_lines = q.finalize_self_connections(rows, p, ordered, weight)
    np.testing.assert_array_equal(self_lines, model_self(rows, p, ordered, weight))

    # Finalised lines sum to the aggregate: the weight acts on each line, not the sum.
    np.testing.assert_allclose(
        q.aggregate_row_connections(rows, p, ordered, weight, diagonal), lines.sum(axis=0)
    )
    np.testing.assert_allclose(
        q.aggregate_self_connections(rows, p, ordered, weight), self_lines.sum(axis=0)
    )
    np.testing.assert_array_equal(rows, before)


def test_binary_aggregate_counts_lines(rng):
    rows = rng.integers(0, 3, size=(30, 16)).astype(float)
    counts = (model_fold(rows, 4, True) > 0).sum(axis=0)
    np.testing.assert_array_equal(q.aggregate_row_connections(rows, 4, diagonal=True), counts)


def test_defaults(rng):
    rows = random_lines(rng, 5, 3)
    for f in (q.aggregate_row_connections, q.finalize_row_connections):
        np.testing.assert_array_equal(f(rows, 3), f(rows, 3, False, "binary", False))
    for f in (q.aggregate_self_connections, q.finalize_self_connections):
        np.testing.assert_array_equal(f(rows, 3), f(rows, 3, False, "binary"))
    np.testing.assert_array_equal(q.weight_rows(rows), q.weight_rows(rows, False, "binary"))


# --- sizes and failures --------------------------------------------------------


@pytest.mark.parametrize(
    "cols, ordered, diagonal, width",
    [(7, False, False, 3), (10, False, True, 6), (0, True, False, 9), (16, True, True, 9)],
    ids=["unordered", "diagonal", "ordered", "ordered-diagonal"],
)
def test_zero_lines(cols, ordered, diagonal, width):
    rows = np.zeros((0, cols))
    assert q.finalize_row_connections(rows, 3, ordered, "binary", diagonal).shape == (0, width)
    np.testing.assert_array_equal(
        q.aggregate_row_connections(rows, 3, ordered, "binary", diagonal), np.zeros(width)
    )
    # The self part skips its column check only when it sums.
    np.testing.assert_array_equal(q.aggregate_self_connections(rows, 3, ordered), np.zeros(3))
    assert q.finalize_self_connections(np.zeros((0, 9)), 3, ordered).shape == (0, 3)
    with raises(ValueError, COLUMNS):
        q.finalize_self_connections(np.zeros((0, 8)), 3, ordered)


@pytest.mark.parametrize(
    "function, cols, ordered, extra",
    [
        (q.finalize_row_connections, 7, False, (False,)),
        (q.finalize_row_connections, 10, False, (False,)),
        (q.finalize_row_connections, 16, False, (True,)),
        (q.finalize_row_connections, 8, True, (False,)),
        (q.aggregate_row_connections, 10, False, (True,)),
        (q.aggregate_row_connections, 4, True, (False,)),
        (q.finalize_self_connections, 10, True, ()),
        (q.aggregate_self_connections, 8, False, ()),
    ],
    ids=[
        "finalize-7",
        "finalize-10",
        "finalize-16-diagonal",
        "finalize-ordered-8",
        "aggregate-10",
        "aggregate-ordered-4",
        "self-10",
        "aggregate-self-8",
    ],
)
def test_column_count_must_be_square_of_codes(function, cols, ordered, extra):
    rows = np.ones((2, cols))
    with raises(ValueError, COLUMNS):
        function(rows, 3, ordered, "product", *extra)


@pytest.mark.parametrize("p", [0, 1])
def test_fold_needs_two_codes(p):
    rows = np.full((2, p * p), 5.0)
    for f in (q.finalize_row_connections, q.aggregate_row_connections):
        with raises(IndexError, NO_PAIRS):
            f(rows, p)
    # With the self-pairs there is something to fold into.
    np.testing.assert_array_equal(
        q.finalize_row_connections(rows, p, diagonal=True, weight="product"), rows
    )
    assert q.finalize_row_connections(rows[:0], p).shape == (0, 0)


@pytest.mark.parametrize(
    "function",
    [
        q.finalize_row_connections,
        q.finalize_self_connections,
        q.aggregate_row_connections,
        q.aggregate_self_connections,
    ],
    ids=lambda f: f.__name__,
)
@pytest.mark.parametrize(
    "rows",
    [np.zeros((0, 9)), np.zeros((0, 3)), np.ones((2, 9)), np.ones((2, 3))],
    ids=lambda rows: "x".join(map(str, rows.shape)),
)
def test_negative_code_count(function, rows):
    with raises(ValueError, NEGATIVE):
        function(rows, -3)
    # An unknown weight name is still reported first.
    with raises(ValueError, UNKNOWN.format("nope")):
        function(rows, -3, weight="nope")


@pytest.mark.parametrize(
    "call",
    [
        lambda w: q.finalize_row_connections(np.ones((2, 7)), 3, weight=w),
        lambda w: q.aggregate_row_connections(np.ones((2, 1)), 1, weight=w),
        lambda w: q.finalize_self_connections(np.zeros((0, 8)), 3, weight=w),
        lambda w: q.aggregate_self_connections(np.ones((1, 8)), 3, weight=w),
    ],
    ids=["finalize", "aggregate", "self", "aggregate-self"],
)
def test_weight_is_parsed_before_the_arrays(call):
    with raises(ValueError, UNKNOWN.format("Binary ")):
        call("Binary ")


@pytest.mark.parametrize(
    "call, shape",
    [
        (lambda: q.finalize_row_connections(np.zeros((0, 1)), 65536, True), (0, 2**32)),
        (lambda: q.finalize_row_connections(np.zeros((0, 1)), 65536), (0, 2147450880)),
        (
            lambda: q.finalize_row_connections(np.zeros((0, 1)), 65536, diagonal=True),
            (0, 2147516416),
        ),
        (lambda: q.finalize_self_connections(np.zeros((0, 2**32)), 65536), (0, 65536)),
    ],
    ids=["ordered", "unordered", "diagonal", "self"],
)
def test_widths_beyond_32_bits(call, shape):
    assert call().shape == shape


def test_square_of_codes_beyond_32_bits():
    # 65536^2 wraps to 0 in 32 bits, which would let an empty line through.
    with raises(ValueError, COLUMNS):
        q.finalize_self_connections(np.zeros((1, 0)), 65536)
    with raises(ValueError, COLUMNS):
        q.finalize_row_connections(np.zeros((1, 0)), 65536, True)
