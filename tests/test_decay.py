"""Decay-weighted unit accumulation with a Python decay callable."""

import numpy as np
import pytest

import _libqel as q

# ---------------------------------------------------------------------------
# NumPy model: ground = weighted sum of the rows before the response row, summed per
# column over even and odd rows separately (the library's column-sum order).


def weighted_ground(codes, w, r):
    p = codes.shape[1]
    even, odd = np.zeros(p), np.zeros(p)
    for k in range(r):
        term = codes[k] * w[k]
        if k % 2 == 0:
            even = even + term
        else:
            odd = odd + term
    return even + odd


def directed_matrix(g, x):
    r = np.outer(x, x)
    np.fill_diagonal(r, 0.0)
    return r * 0.5 + np.outer(g, x)


def fold(a):
    p = a.shape[0]
    return np.array([a[i, j] + a[j, i] for j in range(1, p) for i in range(j)])


def unit_model(codes, unit_rows, weights_of, ordered, skip_row_zero):
    """weights_of(r) -> the r + 1 weights of rows 0..r. Returns (networks, row_networks)."""
    p = codes.shape[1]
    total = np.zeros((p, p))
    rows = []
    for r in unit_rows:
        if r == 0 and skip_row_zero:
            continue
        m = directed_matrix(weighted_ground(codes, weights_of(r), r), codes[r])
        total = total + m
        rows.append(m.ravel(order="F"))
    networks = total.ravel(order="F") if ordered else fold(total)
    return networks, np.array(rows).reshape(len(rows), p * p)


def by_distance(weights_of):
    """A distance callable whose weights come from weights_of(r)."""
    return lambda d: weights_of(len(d) - 1)


def by_index(weights_of):
    """A row callable whose weights come from weights_of(l)."""
    return lambda k, idx: weights_of(k)


def run_unit(codes, unit_rows, weights_of, ordered):
    return q.accumulate_unit(codes, unit_rows, by_distance(weights_of), ordered)


def run_rows(codes, unit_rows, weights_of, ordered):
    return q.accumulate_unit_with_rows(codes, unit_rows, by_index(weights_of), ordered)


def ones(r):
    return np.ones(r + 1)


# ---------------------------------------------------------------------------
# Worked examples


@pytest.mark.parametrize(
    "ordered, expected", [(True, [1, 1.5, 1.5, 1]), (False, [3])], ids=["directed", "undirected"]
)
def test_accumulate_unit_example(ordered, expected):
    codes = np.array([[1, 0], [0, 1], [1, 1]], dtype=float)
    np.testing.assert_array_equal(run_unit(codes, [2], ones, ordered), expected)


@pytest.mark.parametrize(
    "ordered, networks", [(True, [1, 1.5, 0.5, 0]), (False, [2])], ids=["directed", "undirected"]
)
def test_accumulate_unit_with_rows_example(ordered, networks):
    codes = np.array([[1, 1], [1, 0]], dtype=float)
    out = run_rows(codes, [0, 1], ones, ordered)
    assert list(out) == ["networks", "row_networks"]
    np.testing.assert_array_equal(out["networks"], networks)
    np.testing.assert_array_equal(out["row_networks"], [[0, 0.5, 0.5, 0], [1, 1, 0, 0]])
    # Row 0 has no earlier rows: the distance form skips it.
    np.testing.assert_array_equal(run_unit(codes, [0, 1], ones, True), [1, 1, 0, 0])


# ---------------------------------------------------------------------------
# Against the model


@pytest.fixture
def unit(rng):
    """Real-valued codes with zeros, a table of weights, unsorted rows with repeats."""
    codes = rng.normal(size=(12, 4)) * rng.integers(0, 2, size=(12, 4))
    table = rng.uniform(-1.0, 2.0, size=12)
    return codes, [7, 0, 3, 11, 3, 1, 0, 11], lambda r: table[: r + 1].copy()


@pytest.mark.parametrize("ordered", [True, False], ids=["directed", "undirected"])
def test_accumulate_unit_matches_model(unit, ordered):
    codes, unit_rows, weights_of = unit
    expected, _ = unit_model(codes, unit_rows, weights_of, ordered, skip_row_zero=True)
    np.testing.assert_array_equal(run_unit(codes, unit_rows, weights_of, ordered), expected)


@pytest.mark.parametrize("ordered", [True, False], ids=["directed", "undirected"])
def test_accumulate_unit_with_rows_matches_model(unit, ordered):
    codes, unit_rows, weights_of = unit
    networks, rows = unit_model(codes, unit_rows, weights_of, ordered, skip_row_zero=False)
    out = run_rows(codes, unit_rows, weights_of, ordered)
    np.testing.assert_array_equal(out["networks"], networks)
    np.testing.assert_array_equal(out["row_networks"], rows)


def assert_same(actual, expected):
    """Same shape and values, NaN matching NaN, and every zero of the same sign."""
    actual, expected = np.asarray(actual), np.asarray(expected)
    np.testing.assert_array_equal(actual, expected)
    numbers = ~np.isnan(expected)
    np.testing.assert_array_equal(np.signbit(actual[numbers]), np.signbit(expected[numbers]))


@pytest.fixture(params=["finite", "nan", "inf", "negative-zero"])
def far(request, rng):
    """Counts, then a NaN early or an infinity midway (rows whose weight is 0 can be left out
    of a ground only when their codes are finite: 0 * inf is NaN), or every zero as -0.0."""
    codes = rng.integers(-1, 3, size=(80, 4)).astype(float)
    if request.param == "nan":
        codes[5, 1] = np.nan
    elif request.param == "inf":
        codes[40, 2] = -np.inf
    elif request.param == "negative-zero":
        codes[codes == 0] = -0.0
    return codes


# Weights by distance that are exactly +-0 beyond a few rows, as a decay that underflows
# gives them, with NaN and -0.0 among them.
FAR_WEIGHTS = {
    "underflow": lambda d: np.where(d > 6, 0.0, np.exp(-d / 5.0)),
    "zeros": lambda d: np.zeros_like(d),
    "nan-and-negative-zero": lambda d: np.where(
        d > 6, np.where(d % 5 == 0, -0.0, 0.0), np.where(d == 3, np.nan, 1.0 / (d + 1))
    ),
}


@pytest.mark.parametrize("ordered", [True, False], ids=["directed", "undirected"])
@pytest.mark.parametrize("weights", FAR_WEIGHTS.values(), ids=FAR_WEIGHTS.keys())
def test_zero_weights_keep_every_bit(far, weights, ordered):
    unit_rows = [79, 3, 50, 0, 79, 12, 61, 6]
    weights_of = lambda r: weights(np.arange(r, -1, -1, dtype=float))  # noqa: E731
    with np.errstate(all="ignore"):
        expected, _ = unit_model(far, unit_rows, weights_of, ordered, skip_row_zero=True)
        networks, rows = unit_model(far, unit_rows, weights_of, ordered, skip_row_zero=False)
        got = q.accumulate_unit(far, unit_rows, weights, ordered)
        out = q.accumulate_unit_with_rows(
            far, unit_rows, lambda k, idx: weights((k - idx).astype(float)), ordered
        )
    assert_same(got, expected)
    assert_same(out["networks"], networks)
    assert_same(out["row_networks"], rows)


def code_layouts(a):
    """The code matrix as a caller may hand it over, beside its own array."""
    big = np.zeros((a.shape[0] + 5, a.shape[1]))
    big[3 : 3 + a.shape[0]] = a
    raw = np.zeros(a.nbytes + 1, dtype=np.uint8)
    misaligned = np.frombuffer(raw, dtype=float, count=a.size, offset=1).reshape(a.shape)
    misaligned[...] = a
    return {
        "view": big[3 : 3 + a.shape[0]],
        "fortran": np.asfortranarray(a),
        "float32": a.astype(np.float32),
        "misaligned": misaligned,
    }


@pytest.mark.parametrize("layout", ["view", "fortran", "float32", "misaligned"])
def test_codes_in_every_layout(unit, layout):
    codes, unit_rows, weights_of = unit
    codes = codes.astype(np.float32).astype(float)  # exact in every layout
    given = code_layouts(codes)[layout]
    for run in (run_unit, run_rows):
        for ordered in (True, False):
            got, want = (
                run(given, unit_rows, weights_of, ordered),
                run(codes, unit_rows, weights_of, ordered),
            )
            for key in want if isinstance(want, dict) else [None]:
                assert_same(got[key] if key else got, want[key] if key else want)


@pytest.mark.parametrize("layout", ["own", "view"])
def test_callable_changing_the_codes_changes_nothing(layout):
    # The codes are read from the library's own copy, taken when the call starts.
    big = np.zeros((CODES.shape[0] + 2, 3))
    codes = CODES.copy() if layout == "own" else big[1:-1]
    codes[...] = CODES

    def decay(*args):
        codes[...] = 100.0 * len(args[-1])
        return np.ones(len(args[-1]))

    want = q.accumulate_unit(CODES, [4, 2, 3], lambda d: np.ones_like(d), True)
    assert_same(q.accumulate_unit(codes, [4, 2, 3], decay, True), want)
    codes[...] = CODES
    want = q.accumulate_unit_with_rows(CODES, [4, 2, 3], lambda k, i: np.ones(k + 1), True)
    got = q.accumulate_unit_with_rows(codes, [4, 2, 3], decay, True)
    for key in want:
        assert_same(got[key], want[key])


# ---------------------------------------------------------------------------
# The callable's arguments


def test_distance_callable_arguments():
    codes = np.eye(5)
    seen, kept = [], []

    def decay(d):
        seen.append(d.tolist())
        kept.append(d)
        w = np.ones_like(d)
        d[:] = -7.0  # the array is the callable's own: changing it has no effect
        return w

    out = q.accumulate_unit(codes, [3, 1, 0, 3, 4], decay, True)
    assert seen == [[3, 2, 1, 0], [1, 0], [3, 2, 1, 0], [4, 3, 2, 1, 0]]
    assert all(d.dtype == np.float64 and d.ndim == 1 for d in kept)
    assert len({id(d) for d in kept}) == 4
    expected, _ = unit_model(codes, [3, 1, 0, 3, 4], ones, True, skip_row_zero=True)
    np.testing.assert_array_equal(out, expected)


def test_row_callable_arguments():
    seen = []

    def decay(unit_row, indices):
        seen.append((type(unit_row), unit_row, indices.dtype, indices.tolist()))
        w = np.ones(len(indices))
        indices[:] = 99  # the array is the callable's own
        return w

    codes = np.eye(4)
    out = q.accumulate_unit_with_rows(codes, [3, 1, 0, 3], decay, True)
    assert seen == [
        (int, 3, np.int64, [0, 1, 2, 3]),
        (int, 1, np.int64, [0, 1]),
        (int, 0, np.int64, [0]),
        (int, 3, np.int64, [0, 1, 2, 3]),
    ]
    networks, rows = unit_model(codes, [3, 1, 0, 3], ones, True, skip_row_zero=False)
    np.testing.assert_array_equal(out["networks"], networks)
    np.testing.assert_array_equal(out["row_networks"], rows)
    np.testing.assert_array_equal(out["row_networks"][0], out["row_networks"][3])


def test_callable_may_call_into_the_module():
    codes = np.eye(3)

    def decay(d):
        return q.rolling_window_sum(np.ones((len(d), 1)), 2)[:, 0]

    expected, _ = unit_model(codes, [2], lambda r: np.array([1.0, 2.0, 2.0]), True, True)
    np.testing.assert_array_equal(q.accumulate_unit(codes, [2], decay, True), expected)


# ---------------------------------------------------------------------------
# The response row's own weight is required but never used


def inverse_distance(d):
    with np.errstate(divide="ignore"):
        return 1.0 / d


def test_inverse_distance_decay_is_finite(unit):
    codes, unit_rows, _ = unit
    out = q.accumulate_unit(codes, unit_rows, inverse_distance, True)
    by_rows = q.accumulate_unit_with_rows(
        codes, unit_rows, lambda k, idx: inverse_distance((k - idx).astype(float)), True
    )
    assert np.isfinite(out).all()
    assert np.isfinite(by_rows["networks"]).all() and np.isfinite(by_rows["row_networks"]).all()

    def weights_of(r):  # 1/r, ..., 1/1 for the earlier rows; the model never reads the last
        return np.append(1.0 / np.arange(r, 0, -1), np.nan)

    expected, _ = unit_model(codes, unit_rows, weights_of, True, skip_row_zero=True)
    np.testing.assert_array_equal(out, expected)
    networks, rows = unit_model(codes, unit_rows, weights_of, True, skip_row_zero=False)
    np.testing.assert_array_equal(by_rows["networks"], networks)
    np.testing.assert_array_equal(by_rows["row_networks"], rows)


@pytest.mark.parametrize(
    "own", [np.inf, -np.inf, np.nan, 0.0, 1e300], ids=["inf", "-inf", "nan", "zero", "huge"]
)
def test_own_weight_never_enters(unit, own):
    codes, unit_rows, weights_of = unit

    def with_own(r):
        w = weights_of(r)
        w[r] = own
        return w

    for run in (run_unit, run_rows):
        for ordered in (True, False):
            got = run(codes, unit_rows, with_own, ordered)
            want = run(codes, unit_rows, weights_of, ordered)
            if isinstance(got, dict):
                for key in want:
                    np.testing.assert_array_equal(got[key], want[key])
            else:
                np.testing.assert_array_equal(got, want)


# ---------------------------------------------------------------------------
# What the callable returns or raises

CODES = np.array([[1, 0, 1], [0, 1, 1], [1, 1, 0], [0, 0, 1], [1, 1, 1]], dtype=float)
BOTH = {
    "distance": lambda fn: q.accumulate_unit(CODES, [4], fn),
    "rows": lambda fn: q.accumulate_unit_with_rows(CODES, [4], fn),
}


class Boom(Exception):
    pass


@pytest.mark.parametrize("run", BOTH.values(), ids=BOTH.keys())
def test_callable_exception_propagates_unchanged(run):
    err = Boom("from the decay")

    def decay(*args):
        raise err

    with pytest.raises(Boom) as info:
        run(decay)
    assert info.value is err


@pytest.mark.parametrize(
    "result, exc, message",
    [
        (None, RuntimeError, "bad.cast"),
        ([1.0] * 5, RuntimeError, "bad.cast"),
        ("11111", RuntimeError, "bad.cast"),
        (np.ones((5, 1)), RuntimeError, "bad.cast"),
        (np.ones(3), RuntimeError, r"^each_col\(\): incompatible size; expected 5x1, got 3x1$"),
        (np.ones(6), RuntimeError, r"^each_col\(\): incompatible size; expected 5x1, got 6x1$"),
    ],
    ids=["none", "list", "str", "2-d", "short", "long"],
)
@pytest.mark.parametrize("run", BOTH.values(), ids=BOTH.keys())
def test_callable_results_rejected(run, result, exc, message):
    with pytest.raises(exc, match=message):
        run(lambda *args: result)


def misaligned_ones(n):
    raw = np.zeros(8 * n + 1, dtype=np.uint8)
    out = np.frombuffer(raw, dtype=float, count=n, offset=1)
    out[...] = 1.0
    return out


@pytest.mark.parametrize(
    "result",
    [
        np.ones(5, dtype=np.int64),
        np.ones(5, dtype=np.float32),
        np.ones(10)[::2],
        np.ones(8)[3:],
        misaligned_ones(5),
    ],
    ids=["int64", "float32", "strided", "view", "misaligned"],
)
@pytest.mark.parametrize("run", BOTH.values(), ids=BOTH.keys())
def test_callable_results_converted(run, result):
    out = run(lambda *args: result)
    ref = run(lambda *args: np.ones(5))
    if isinstance(out, dict):
        out, ref = out["row_networks"], ref["row_networks"]
    np.testing.assert_array_equal(out, ref)


@pytest.mark.parametrize("run", BOTH.values(), ids=BOTH.keys())
def test_non_callable_fails_when_called(run):
    with pytest.raises(TypeError, match="'int' object is not callable"):
        run(42)


@pytest.mark.parametrize("ordered, width", [(True, 9), (False, 3)], ids=["directed", "undirected"])
def test_never_called_decay_may_be_anything(ordered, width):
    for codes, unit_rows in ((CODES, []), (CODES, [0, 0]), (np.zeros((0, 3)), [0])):
        np.testing.assert_array_equal(
            q.accumulate_unit(codes, unit_rows, 42, ordered), np.zeros(width)
        )
    out = q.accumulate_unit_with_rows(CODES, [], "not callable", ordered)
    np.testing.assert_array_equal(out["networks"], np.zeros(width))
    assert out["row_networks"].shape == (0, 9)


@pytest.mark.parametrize("function", [q.accumulate_unit, q.accumulate_unit_with_rows])
def test_none_decay_does_not_match(function):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        function(CODES, [], None)


# ---------------------------------------------------------------------------
# Failures in their order around the callable


class Recorder:
    """A decay callable returning n + 1 ones (or `count` values) and counting its calls."""

    def __init__(self, count=None):
        self.calls, self.count = [], count

    def __call__(self, *args):
        self.calls.append(args[0] if len(args) == 2 else len(args[0]) - 1)
        return np.ones(self.count if self.count is not None else len(args[-1]))


@pytest.mark.parametrize(
    "codes, unit_rows, ordered, exc, message, calls",
    [
        (CODES, [2, 5], True, IndexError, "Mat::row(): index out of bounds", [2]),
        (CODES, [-1], True, IndexError, "Mat::row(): index out of bounds", []),
        (np.zeros((0, 3)), [1], True, IndexError, "Mat::row(): index out of bounds", []),
        (
            CODES[:, :1],
            [1, 2],
            False,
            IndexError,
            "trimatu_ind(): requested diagonal is out of bounds",
            [1, 2],
        ),
    ],
    ids=["past-end", "negative", "no-rows", "undirected-one-code"],
)
def test_accumulate_unit_failures(codes, unit_rows, ordered, exc, message, calls):
    decay = Recorder()
    with pytest.raises(exc) as info:
        q.accumulate_unit(codes, unit_rows, decay, ordered)
    assert str(info.value) == message
    assert decay.calls == calls


@pytest.mark.parametrize(
    "codes, unit_rows, count, ordered, exc, message, calls",
    [
        (
            CODES,
            [-2],
            None,
            True,
            RuntimeError,
            "arma::memory::acquire(): requested size is too large",
            [],
        ),
        (
            CODES,
            [1, -(2**31)],
            None,
            True,
            RuntimeError,
            "arma::memory::acquire(): requested size is too large",
            [1],
        ),
        (CODES, [-1], None, True, IndexError, "Mat::tail_rows(): size out of bounds", [-1]),
        (
            CODES,
            [-1],
            1,
            True,
            RuntimeError,
            "each_col(): incompatible size; expected 0x1, got 1x1",
            [-1],
        ),
        (CODES, [5], None, True, IndexError, "Mat::elem(): index out of bounds", []),
        (CODES, [1, 5], 2, True, IndexError, "Mat::elem(): index out of bounds", [1]),
        (CODES, [2**31 - 1], None, True, IndexError, "Mat::elem(): index out of bounds", []),
        (
            CODES,
            [3],
            2,
            True,
            RuntimeError,
            "each_col(): incompatible size; expected 4x1, got 2x1",
            [3],
        ),
        (np.zeros((3, 0)), [3], None, True, IndexError, "Mat::row(): index out of bounds", []),
        (
            np.zeros((3, 0)),
            [2],
            1,
            True,
            RuntimeError,
            "each_col(): incompatible size; expected 3x1, got 1x1",
            [2],
        ),
        (
            CODES[:, :1],
            [0, 4],
            None,
            False,
            IndexError,
            "trimatu_ind(): requested diagonal is out of bounds",
            [0, 4],
        ),
    ],
    ids=[
        "minus-two",
        "int-min-after-a-row",
        "minus-one",
        "minus-one-weights",
        "past-end",
        "past-end-after-a-row",
        "huge-row",
        "short-weights",
        "no-codes-past-end",
        "no-codes-short-weights",
        "undirected-one-code",
    ],
)
def test_accumulate_unit_with_rows_failures(codes, unit_rows, count, ordered, exc, message, calls):
    decay = Recorder(count)
    with pytest.raises(exc) as info:
        q.accumulate_unit_with_rows(codes, unit_rows, decay, ordered)
    assert str(info.value) == message
    assert decay.calls == calls


def test_minus_one_sees_an_empty_index_array():
    seen = []

    def decay(unit_row, indices):
        seen.append((unit_row, indices.dtype, indices.shape))
        return np.ones(0)

    with pytest.raises(IndexError):
        q.accumulate_unit_with_rows(CODES, [-1], decay)
    assert seen == [(-1, np.int64, (0,))]


def test_single_code_directed():
    # p = 1: only g_0 * x_0 remains, summed over the response rows.
    codes = np.array([[1.0], [2.0], [1.0]])
    out = q.accumulate_unit(codes, [1, 2], lambda d: np.ones_like(d), True)
    np.testing.assert_array_equal(out, [1 * 2 + (1 + 2) * 1])
