"""Tensor indexing and one unit's tensor accumulation, against a small NumPy model."""

import math

import numpy as np
import pytest

import _libqel

I64_MAX = 2**63 - 1
BIG = 2**31 - 1
RANGE_MSG = "Tensor index out of range for its dimension."
COUNT_MSG = "Number of indices must match number of dimensions."


# --- flat_index -------------------------------------------------------------


@pytest.mark.parametrize(
    "indices, dims, expected",
    [
        pytest.param([], [], 0, id="empty"),
        pytest.param([1, 2], [3, 4], 7, id="two-axes"),
        pytest.param([2, 3], [3, 4], 11, id="last-element"),
        pytest.param([0, 0, 1], [5, 7, 2], 35, id="last-axis"),
        pytest.param((1, 2), range(3, 5), 7, id="tuple-and-range"),
        pytest.param([0, 0, 1], [65536, 65536, 2], 2**32, id="beyond-32-bits"),
        pytest.param([2**21 - 1] * 3, [2**21] * 3, I64_MAX, id="largest-64-bit"),
        # The stride after the last axis (and after an axis used with index 0) is beyond
        # 64 bits, but no index multiplies it.
        pytest.param([5, 7, 0, 0], [BIG] * 4, 5 + 7 * BIG, id="unused-huge-strides"),
        pytest.param([3], [3], IndexError(RANGE_MSG), id="index-at-size"),
        pytest.param([-1], [3], IndexError(RANGE_MSG), id="negative-index"),
        pytest.param([0], [0], IndexError(RANGE_MSG), id="zero-size"),
        pytest.param([0], [-2], IndexError(RANGE_MSG), id="negative-size"),
        pytest.param([0, 0], [2], ValueError(COUNT_MSG), id="more-indices"),
        pytest.param([], [2], ValueError(COUNT_MSG), id="fewer-indices"),
        pytest.param([5, 0], [2, 0], IndexError(RANGE_MSG), id="first-failing-axis"),
        pytest.param([0, 0, 2**21], [2**21, 2**21, 2**21 + 1], OverflowError, id="just-past-64"),
        pytest.param([0, 0, 0, 1], [BIG] * 4, OverflowError, id="used-huge-stride"),
        # A range failure anywhere wins over a position that would not fit.
        pytest.param(
            [0, 0, 3, 9], [BIG, BIG, BIG, 9], IndexError(RANGE_MSG), id="range-over-overflow"
        ),
    ],
)
def test_flat_index(indices, dims, expected):
    if isinstance(expected, int):
        assert _libqel.flat_index(indices, dims) == expected
        return
    kind = expected if isinstance(expected, type) else type(expected)
    with pytest.raises(kind) as err:
        _libqel.flat_index(indices, dims)
    if not isinstance(expected, type):
        assert str(err.value) == str(expected)


def test_flat_index_is_exact_column_major_position(rng):
    # Shapes up to 2^31 per axis: the exact position, or OverflowError past 2^63 - 1.
    for _ in range(500):
        m = int(rng.integers(1, 5))
        dims = [int(d) for d in rng.integers(1, [8, 2**16, 2**31][rng.integers(3)], m)]
        indices = [int(rng.integers(d)) for d in dims]
        exact = sum(i * math.prod(dims[:a]) for a, i in enumerate(indices))
        if exact > I64_MAX:
            with pytest.raises(OverflowError):
                _libqel.flat_index(indices, dims)
        else:
            assert _libqel.flat_index(indices, dims) == exact
    small = (3, 4, 2)
    for idx in np.ndindex(small):
        expected = np.ravel_multi_index(idx, small, order="F")
        assert _libqel.flat_index(list(idx), list(small)) == expected


# --- NumPy model of apply_tensor_unit ---------------------------------------


def trunc32(x):
    """Toward zero to a 32-bit int, saturating, NaN to 0."""
    if math.isnan(x):
        return 0
    return int(max(-(2**31), min(2**31 - 1, math.trunc(x) if math.isfinite(x) else x)))


def model(tensor, dims, receiver, ctx, unit_rows, codes, times, ordered, misses):
    """Straight from the definition: scan k = i-1 .. 0, look everything up per pair."""
    p = codes.shape[1]
    n = ctx.shape[1]
    default = list(dims) == [2]

    def at(index):
        return tensor[np.ravel_multi_index(tuple(index), tuple(dims), order="F")]

    hits, miss_rows = [], []
    for i in unit_rows:
        response = [int(f) for f in ctx[i]] + [1]
        v = np.zeros(p)
        for k in range(i - 1, -1, -1):
            if default:
                window, weight = trunc32(tensor[1]), trunc32(tensor[0])
            else:
                index = [int(f) for f in ctx[k]] + [1]
                for a in receiver:
                    index[a] = response[a]
                window = at(index)
                index[n] = 0
            if window + times[k] > times[i]:
                v = v + (weight if default else at(index)) * codes[k]
        rw = trunc32(tensor[0]) if default else trunc32(at(response[:n] + [0]))
        r = codes[i]
        if ordered:
            rr = np.multiply.outer(r, r)
            np.fill_diagonal(rr, 0.0)
            c = rr * (rw * 0.5) + np.multiply.outer(v, r)
        else:
            c = (np.multiply.outer(r, r) * rw + np.multiply.outer(v, r)) + np.multiply.outer(r, v)
        hits.append(c.ravel(order="F"))
        miss_rows.append(np.where(r[None, :] == 0.0, v[:, None], 0.0).ravel(order="F"))

    def stack(rows):
        out, total = np.zeros((len(rows), p * p)), np.zeros(p * p)
        for u, row in enumerate(rows):
            out[u] = row
            total = total + row
        return total, out

    result = dict(zip(["connection_counts", "row_connection_counts"], stack(hits)))
    if misses and p > 0:
        result.update(zip(["miss_counts", "row_miss_counts"], stack(miss_rows)))
    return result


def assert_same(got, expected):
    assert list(got) == list(expected)
    for key in expected:
        assert got[key].shape == expected[key].shape, key
        np.testing.assert_array_equal(got[key], expected[key], err_msg=key)


def run(tensor, dims, receiver, ctx, unit_rows, codes, times, ordered=True, misses=False):
    got = _libqel.apply_tensor_unit(
        tensor, dims, [], receiver, [], ctx, unit_rows, codes, times, ordered, misses
    )
    return got, model(tensor, dims, receiver, ctx, unit_rows, codes, times, ordered, misses)


# --- random inputs ------------------------------------------------------------

CASES = {
    # name: (rows, codes, factors, times, tensor values)
    "sorted-times": (200, 4, 2, "sorted", "plain"),
    "unsorted-ties": (150, 3, 2, "ties", "plain"),
    "no-factors": (90, 3, 0, "sorted", "plain"),
    "three-factors": (130, 5, 3, "unsorted", "plain"),
    "nan-and-inf": (140, 3, 1, "extreme", "extreme"),
    "one-code": (70, 1, 1, "ties", "plain"),
}


def random_inputs(rng, rows, p, n, times_kind, values_kind):
    dims = [int(d) for d in rng.integers(1, 4, n)] + [int(rng.integers(2, 4))]
    if dims == [2]:
        dims = [3]  # keep general mode
    tensor = rng.uniform(-0.5, 3.0, math.prod(dims))
    mode_stride = math.prod(dims[:-1])
    tensor[mode_stride : 2 * mode_stride] = rng.uniform(-2.0, 12.0, mode_stride)
    if values_kind == "extreme":
        picks = rng.integers(0, tensor.size, tensor.size // 2 + 1)
        tensor[picks] = rng.choice([np.nan, np.inf, -np.inf, 1e20, -1e20, 2.5e9], picks.size)
    ctx = np.zeros((rows, n), np.int32)
    for a, d in enumerate(dims[:-1]):
        ctx[:, a] = rng.integers(0, d, rows)
    codes = rng.integers(0, 3, (rows, p)).astype(float) * rng.choice([1.0, 0.5], (rows, p))
    if times_kind == "sorted":
        times = np.cumsum(rng.uniform(0.0, 1.0, rows))
    elif times_kind == "ties":
        times = rng.integers(0, 40, rows).astype(float)
    else:
        times = rng.uniform(0.0, 60.0, rows)
        if times_kind == "extreme":
            picks = rng.integers(0, rows, rows // 4)
            times[picks] = rng.choice([np.nan, np.inf, -np.inf], picks.size)
    receiver = [int(a) for a in rng.choice(n + 1, int(rng.integers(0, n + 2)))]
    units = [int(u) for u in rng.integers(0, rows, 25)]
    return tensor, dims, receiver, ctx, units, codes, times


@pytest.mark.parametrize("ordered", [True, False], ids=["directed", "undirected"])
@pytest.mark.parametrize("case", list(CASES))
def test_general_mode_matches_model(rng, case, ordered):
    args = random_inputs(rng, *CASES[case])
    before = [a.copy() if isinstance(a, np.ndarray) else list(a) for a in args]
    got, expected = run(*args, ordered=ordered, misses=True)
    assert_same(got, expected)
    for a, b in zip(args, before):
        np.testing.assert_array_equal(a, b)  # inputs untouched


@pytest.mark.parametrize("times_kind", ["sorted", "ties", "extreme"])
def test_default_mode_matches_model(rng, times_kind):
    _, _, _, ctx, units, codes, times = random_inputs(rng, 300, 3, 2, times_kind, "plain")
    units += [299, 0, 299]
    for tensor in ([1.0, 4.0], [2.5, 0.7], [-1.5, 30.9], [1.0, -3.0]):
        got, expected = run(np.array(tensor), [2], [], ctx, units, codes, times, misses=True)
        assert_same(got, expected)


# --- hand-computed cases ----------------------------------------------------


def ground_sets(result, units):
    """Ground rows of each response row, read off identity codes: entry (k, i) of row i's
    directed matrix is then the weight of ground row k."""
    rows = result["row_connection_counts"]
    p = math.isqrt(rows.shape[1])
    return [
        [k for k in range(p) if k != i and m.reshape(p, p, order="F")[k, i] != 0]
        for i, m in zip(units, rows)
    ]


def default_call(tensor, times, misses=False):
    n = len(times)
    return _libqel.apply_tensor_unit(
        np.array(tensor, float),
        [2],
        [],
        [],
        [],
        np.zeros((n, 0), np.int32),
        list(range(n)),
        np.eye(n),
        np.array(times, float),
        True,
        misses,
    )


def test_default_window_counts_three_rows_back():
    result = default_call([1.0, 4.0], np.arange(8.0))
    assert ground_sets(result, range(8)) == [list(range(max(0, i - 3), i)) for i in range(8)]


def test_default_fractions_behave_as_their_truncation():
    zero = default_call([0.5, 3.7], np.arange(6.0), misses=True)
    assert_same(zero, default_call([0.0, 3.0], np.arange(6.0), misses=True))
    assert not zero["row_connection_counts"].any()


@pytest.mark.parametrize(
    "times, window, expected",
    [
        pytest.param([0.0, 0.0, 0.0], 0.0, [[], [], []], id="ties-window-0"),
        pytest.param([0.0, 0.0, 0.0], 1.0, [[], [0], [0, 1]], id="ties-window-1"),
        pytest.param([5.0, 0.0, 2.0], 1.0, [[], [0], [0]], id="later-time-earlier-row"),
        pytest.param([0.0, 1.0, 2.0], 1.0, [[], [], []], id="difference-equal-window"),
        pytest.param([np.nan, 0.0, 0.5], 1.0, [[], [], [1]], id="nan-ground-time"),
        pytest.param([0.0, np.nan, 0.5], 1.0, [[], [], [0]], id="nan-response-time"),
        pytest.param([0.0, 1.0, 2.0, 3.0], -1.0, [[], [], [], []], id="negative-window"),
    ],
)
def test_window_is_strict_and_ignores_order_of_times(times, window, expected):
    assert ground_sets(default_call([1.0, window], times), range(len(times))) == expected


@pytest.mark.parametrize(
    "raw, weight, window",
    [
        pytest.param([0.5, 3.7], 0, 3, id="fractions"),
        pytest.param([1.9, 3.7], 1, 3, id="weight-1.9"),
        pytest.param([-1.5, 2.2], -1, 2, id="negative-weight"),
        pytest.param([2.0, -0.9], 2, 0, id="negative-window-fraction"),
        pytest.param([np.nan, np.nan], 0, 0, id="nan"),
        pytest.param([1e12, 1e12], BIG, BIG, id="saturate-high"),
        pytest.param([np.inf, -np.inf], BIG, -(2**31), id="infinities"),
        pytest.param([-1e12, 2147483647.9], -(2**31), BIG, id="saturate-low"),
    ],
)
def test_default_weight_and_window_are_truncated(rng, raw, weight, window):
    # Times with fractional gaps and gaps around 2^31, unsorted, so that a window that
    # was not truncated or saturated as stated selects other ground rows.
    times = np.array(
        [
            -3e9,
            -2147483648.5,
            0.0,
            0.5,
            1.5,
            2.2,
            3.1,
            3.8,
            4.0,
            2147483647.0,
            2147483648.5,
            3e9,
            1.0,
            0.0,
            -0.5,
            2147483646.5,
        ]
    )
    codes = rng.integers(0, 2, (times.size, 3)).astype(float)
    ctx = np.zeros((times.size, 0), np.int32)
    units = list(range(times.size))
    rest = ([2], [], [], [], ctx, units, codes, times, True, True)
    got = _libqel.apply_tensor_unit(np.array(raw), *rest)
    same = _libqel.apply_tensor_unit(np.array([weight, window], float), *rest)
    assert_same(got, same)
    assert_same(got, model(np.array(raw), [2], [], ctx, units, codes, times, True, True))


# One factor with two levels; tensor[f + 2 * mode]: weights [0.5, 2.0], windows [10, 1.5].
HAND_TENSOR = np.array([0.5, 2.0, 10.0, 1.5])
HAND_CODES = np.array([[1.0, 0.0], [0.0, 1.0], [1.0, 1.0]])
HAND_CTX = np.array([[0], [1], [1]], np.int32)


@pytest.mark.parametrize(
    "receiver, expected",
    [
        # Sender factors: row 1 (level 1) window 1.5 reaches, weight 2; row 0 (level 0)
        # window 10, weight 0.5: ground [0.5, 2]; response weight trunc(2.0) = 2.
        pytest.param([], [0.5, 3.0, 1.5, 2.0], id="sender"),
        pytest.param([1], [0.5, 3.0, 1.5, 2.0], id="mode-axis-listed"),
        # The response's level on axis 0: window 1.5 for both rows, only row 1 reaches.
        pytest.param([0], [0.0, 3.0, 1.0, 2.0], id="receiver"),
    ],
)
def test_general_mode_by_hand(receiver, expected):
    result = _libqel.apply_tensor_unit(
        HAND_TENSOR, [2, 2], [7, -3], receiver, [99], HAND_CTX, [2], HAND_CODES, np.arange(3.0)
    )
    np.testing.assert_array_equal(result["row_connection_counts"], [expected])
    np.testing.assert_array_equal(result["connection_counts"], expected)


def test_only_mode_axis_uses_full_precision_pair_values():
    # dims [3] without factors: window tensor[1] = 0.5 reaches back 0.25, weight
    # tensor[0] = 1.5, response weight trunc(1.5) = 1.
    codes = np.array([[1.0, 0.0], [1.0, 1.0]])
    result = _libqel.apply_tensor_unit(
        np.array([1.5, 0.5, 9.0]),
        [3],
        [],
        [],
        [],
        np.zeros((2, 0), np.int32),
        [1],
        codes,
        np.array([0.0, 0.25]),
    )
    # ground [1.5, 0]; off the diagonal the response pair adds 1 * 0.5.
    np.testing.assert_array_equal(result["row_connection_counts"], [[1.5, 0.5, 2.0, 0.0]])


# --- failures ---------------------------------------------------------------

N = 4


def base_args(**over):
    args = dict(
        tensor=np.arange(12.0),
        dims=[3, 2, 2],
        dims_sender=[],
        dims_receiver=[],
        dims_mode=[],
        context_lookup=np.zeros((N, 2), np.int32),
        unit_rows=[1, 3],
        codes=np.ones((N, 2)),
        times=np.arange(float(N)),
    )
    args.update(over)
    return args


@pytest.mark.parametrize(
    "over, error, message",
    [
        pytest.param(
            dict(dims=[0, 2, 2]), ValueError, "tensor dims must be positive", id="dims-zero"
        ),
        pytest.param(
            dict(dims=[3, -1, 2], tensor=np.ones(5)),
            ValueError,
            "tensor dims must be positive",
            id="dims-before-length",
        ),
        pytest.param(
            dict(tensor=np.ones(11), dims=[3, 2]),
            ValueError,
            "tensor length does not match the product of dims",
            id="length-before-rank",
        ),
        pytest.param(
            dict(tensor=np.ones(2), dims=[BIG, BIG, BIG]),
            ValueError,
            "tensor length does not match the product of dims",
            id="product-past-64-bits",
        ),
        pytest.param(
            dict(tensor=np.ones(6), dims=[3, 2], times=np.ones(1)),
            ValueError,
            "dims must have one entry per context column plus one",
            id="rank-before-cover",
        ),
        pytest.param(
            dict(tensor=np.ones(1), dims=[]),
            ValueError,
            "dims must have one entry per context column plus one",
            id="empty-dims",
        ),
        pytest.param(
            dict(times=np.ones(N - 1), unit_rows=[N]),
            ValueError,
            "times and context_lookup must cover every code row",
            id="times-before-rows",
        ),
        pytest.param(
            dict(context_lookup=np.zeros((N - 1, 2), np.int32), unit_rows=[-1]),
            ValueError,
            "times and context_lookup must cover every code row",
            id="lookup-rows",
        ),
        pytest.param(
            dict(tensor=np.ones(2), dims=[2], context_lookup=np.zeros((1, 5), np.int32)),
            ValueError,
            "times and context_lookup must cover every code row",
            id="default-mode-lookup-rows",
        ),
        pytest.param(
            dict(unit_rows=[0, N], dims_receiver=[9]),
            IndexError,
            "unit row index out of range",
            id="unit-row-before-receiver",
        ),
        pytest.param(
            dict(unit_rows=[-1]), IndexError, "unit row index out of range", id="negative-unit-row"
        ),
        pytest.param(
            dict(dims_receiver=[3], context_lookup=np.full((N, 2), 7, np.int32)),
            IndexError,
            "receiver dimension out of range",
            id="receiver-before-scan",
        ),
        pytest.param(
            dict(tensor=np.ones(2), dims=[2], dims_receiver=[-1]),
            IndexError,
            "receiver dimension out of range",
            id="default-mode-receiver",
        ),
        pytest.param(
            dict(tensor=np.ones(6), dims=[3, 2, 1]), IndexError, RANGE_MSG, id="mode-axis-of-one"
        ),
        pytest.param(
            dict(tensor=np.ones(6), dims=[3, 2, 1], unit_rows=[0]),
            IndexError,
            RANGE_MSG,
            id="mode-axis-of-one-row-0",
        ),
        pytest.param(
            dict(context_lookup=np.array([[0, 0], [0, 0], [3, 0], [0, 0]], np.int32)),
            IndexError,
            RANGE_MSG,
            id="bad-factor-outside-window",
        ),
        pytest.param(
            dict(
                context_lookup=np.array([[0, -1], [0, 0], [0, 0], [0, 0]], np.int32),
                times=np.array([0.0, 100.0, 200.0, 300.0]),
            ),
            IndexError,
            RANGE_MSG,
            id="negative-factor-far-back",
        ),
        pytest.param(
            dict(
                context_lookup=np.array([[0, 0], [0, 0], [0, 0], [0, 5]], np.int32),
                dims_receiver=[1],
            ),
            IndexError,
            RANGE_MSG,
            id="bad-receiver-factor-of-response",
        ),
    ],
)
def test_failures_and_their_order(over, error, message):
    with pytest.raises(error) as err:
        _libqel.apply_tensor_unit(**base_args(**over))
    assert str(err.value) == message


@pytest.mark.parametrize(
    "over",
    [
        pytest.param(
            dict(
                context_lookup=np.array([[0, 0], [0, 0], [0, 0], [9, 9]], np.int32),
                unit_rows=[2, 1],
            ),
            id="bad-factor-after-last-unit-row",
        ),
        pytest.param(
            dict(
                context_lookup=np.array([[0, 9], [0, 0], [0, 0], [0, 0]], np.int32),
                dims_receiver=[1],
            ),
            id="bad-factor-on-receiver-axis-of-ground",
        ),
        pytest.param(
            dict(tensor=np.ones(2), dims=[2], context_lookup=np.full((N, 3), -4, np.int32)),
            id="default-mode-ignores-factors",
        ),
        pytest.param(dict(tensor=np.ones(6), dims=[3, 2, 1], unit_rows=[]), id="no-unit-rows"),
    ],
)
def test_inputs_that_do_not_fail(over):
    args = base_args(**over)
    got = _libqel.apply_tensor_unit(**args)
    expected = model(
        args["tensor"],
        args["dims"],
        args["dims_receiver"],
        args["context_lookup"],
        args["unit_rows"],
        args["codes"],
        args["times"],
        True,
        False,
    )
    assert_same(got, expected)


# --- shapes and keys ----------------------------------------------------------


@pytest.mark.parametrize(
    "p, units, misses, shapes",
    [
        pytest.param(3, [], True, [(9,), (0, 9), (9,), (0, 9)], id="no-unit-rows-misses"),
        pytest.param(3, [], False, [(9,), (0, 9)], id="no-unit-rows"),
        pytest.param(0, [1, 2], True, [(0,), (2, 0)], id="no-codes-misses"),
        pytest.param(2, [2, 2, 1], True, [(4,), (3, 4), (4,), (3, 4)], id="repeats"),
    ],
)
def test_result_keys_and_shapes(p, units, misses, shapes):
    result = _libqel.apply_tensor_unit(
        np.array([1.0, 5.0]),
        [2],
        [],
        [],
        [],
        np.zeros((3, 0), np.int32),
        units,
        np.ones((3, p)),
        np.arange(3.0),
        misses=misses,
    )
    names = ["connection_counts", "row_connection_counts", "miss_counts", "row_miss_counts"]
    assert list(result) == names[: len(shapes)]
    assert [result[k].shape for k in result] == shapes
    assert all(a.dtype == np.float64 for a in result.values())
    if not units:
        assert not any(a.any() for a in result.values())


def test_repeated_unit_rows_count_twice():
    codes = np.array([[1.0, 0.0], [1.0, 1.0], [0.0, 1.0]])
    args = (np.array([1.0, 5.0]), [2], [], [], [], np.zeros((3, 0), np.int32))
    once = _libqel.apply_tensor_unit(*args, [2], codes, np.arange(3.0))
    twice = _libqel.apply_tensor_unit(*args, [2, 1, 2], codes, np.arange(3.0))
    rows = twice["row_connection_counts"]
    np.testing.assert_array_equal(rows[0], rows[2])
    np.testing.assert_array_equal(rows[0], once["row_connection_counts"][0])
    np.testing.assert_array_equal(twice["connection_counts"], rows[0] + rows[1] + rows[2])


def test_defaults_are_directed_without_misses():
    args = base_args()
    np.testing.assert_equal(
        _libqel.apply_tensor_unit(**args),
        _libqel.apply_tensor_unit(**args, ordered=True, misses=False),
    )
    assert list(_libqel.apply_tensor_unit(**args)) == ["connection_counts", "row_connection_counts"]


@pytest.mark.parametrize(
    "indices, dims",
    [
        pytest.param("12", [1, 2], id="str"),
        pytest.param([0, 2**31], [1, 2**31], id="beyond-int32"),
        pytest.param([0.0], [1], id="float-element"),
        pytest.param(None, [1], id="none"),
    ],
)
def test_flat_index_arguments_that_do_not_match(indices, dims):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        _libqel.flat_index(indices, dims)
