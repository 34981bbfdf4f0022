"""Whole-matrix kernels: per-row co-occurrence, rolling window sums, stanza windows."""

import numpy as np
import pytest

import _libqel as q

MAXW = 2**31 - 1


# ---------------------------------------------------------------------------
# NumPy model of the kernels.


def column_sums(rows, p):
    """Column sums in the library's order: even rows, odd rows, the two lanes added last."""
    even, odd = np.zeros(p), np.zeros(p)
    for k, row in enumerate(rows):
        if k % 2 == 0:
            even = even + row
        else:
            odd = odd + row
    return even + odd


def pair_products(x):
    """x_a * x_b for every pair a < b, in pair order (0,1), (0,2), (1,2), (0,3), ..."""
    p = len(x)
    return np.array([x[b] * x[a] for b in range(1, p) for a in range(b)])


def directed_matrix(g, x):
    """Directed connection matrix of ground g and response x, response weight 1."""
    r = np.outer(x, x)
    np.fill_diagonal(r, 0.0)
    return r * 0.5 + np.outer(g, x)


def fold(directed, p):
    m = directed.reshape(p, p, order="F")
    return np.array([m[a, b] + m[b, a] for b in range(1, p) for a in range(b)])


def binarized(m):
    return np.where(m > 0, 1.0, m)


def window_start(i, wb):
    return 0 if wb == MAXW else i if wb == 0 else max(0, i - wb + 1)


def window_end(i, wf, n):
    return n - 1 if wf == MAXW else i if wf <= 0 else min(i + wf, n - 1)


def stanza_model(codes, wb, wf, binary, ordered):
    """Window sums, then pair products, then the subtractions (window_back >= 0)."""
    n, p = codes.shape
    rows = []
    for i in range(n):
        start = window_start(i, wb)
        if ordered:
            g = column_sums(codes[start:i], p)
            rows.append(directed_matrix(g, codes[i]).ravel(order="F"))
            continue
        end = window_end(i, wf, n)
        c = pair_products(column_sums(codes[start : end + 1], p))
        if start < i:
            c = c - pair_products(column_sums(codes[start:i], p))
        if end > i:
            c = c - pair_products(column_sums(codes[i + 1 : end + 1], p))
        rows.append(c)
    width = p * p if ordered else p * (p - 1) // 2
    out = np.array(rows).reshape(n, width)
    return binarized(out) if binary else out


@pytest.fixture(params=["counts", "reals", "huge_integers"])
def codes(request, rng):
    """Code matrices for exact comparisons. Small counts have exact sums in any order;
    real values and integers near 2^53 only match when summed in the library's order."""
    shape = (13, 5)
    if request.param == "counts":
        return rng.integers(-1, 4, size=shape).astype(float)
    if request.param == "reals":
        return rng.normal(size=shape) * rng.integers(0, 2, size=shape)
    m = rng.integers(0, 3, size=shape).astype(float)
    m[::3, 1] = 2.0**53
    return m


def assert_same(actual, expected):
    """Same shape and values, NaN matching NaN, and every zero of the same sign."""
    actual, expected = np.asarray(actual), np.asarray(expected)
    np.testing.assert_array_equal(actual, expected)
    numbers = ~np.isnan(expected)
    np.testing.assert_array_equal(np.signbit(actual[numbers]), np.signbit(expected[numbers]))


@pytest.fixture(params=["counts", "late-fraction", "specials", "past-exact"])
def tall(request, rng):
    """Code matrices long enough for the blocked and running sums: counts (with -0.0) that
    sum exactly throughout; the same with one fraction late, where running sums must give way
    to sums in the library's order; NaN and infinities among them; and integers near 2^50,
    whose long sums pass 2^53 and round differently in any other order."""
    m = rng.integers(-2, 4, size=(300, 5)).astype(float)
    m[:, 0][m[:, 0] == 0] = -0.0
    if request.param == "late-fraction":
        m[210, 2] = 0.5
    elif request.param == "specials":
        hit = rng.random(m.shape) < 0.03
        m[hit] = rng.choice([np.nan, np.inf, -np.inf], size=hit.sum())
    elif request.param == "past-exact":
        m[::3, 1] = 2.0**50 + rng.integers(0, 5, size=m[::3, 1].shape)
    return m


def layouts(a):
    """The same matrix as a caller may hand it over: its own array, a C-ordered view into a
    larger one (read in place), Fortran order, float32 and a misaligned address."""
    big = np.zeros((a.shape[0] + 5, a.shape[1]))
    big[3 : 3 + a.shape[0]] = a
    raw = np.zeros(a.nbytes + 1, dtype=np.uint8)
    misaligned = np.frombuffer(raw, dtype=float, count=a.size, offset=1).reshape(a.shape)
    misaligned[...] = a
    return {
        "own": a,
        "view": big[3 : 3 + a.shape[0]],
        "fortran": np.asfortranarray(a),
        "float32": a.astype(np.float32),
        "misaligned": misaligned,
    }


# ---------------------------------------------------------------------------
# row_connections


@pytest.mark.parametrize(
    "rows, binary, expected",
    [
        ([[1, 1, 0], [0, 2, 3]], False, [[1, 0, 0], [0, 0, 6]]),
        ([[1, 1, 0], [0, 2, 3]], True, [[1, 0, 0], [0, 0, 1]]),
        ([[-1, 2]], False, [[-2]]),
        ([[-1, 2]], True, [[-2]]),
        ([[0.5, 4]], False, [[2]]),
        ([[0.5, 4]], True, [[1]]),
        ([[np.nan, 1]], True, [[np.nan]]),
    ],
    ids=[
        "counts",
        "counts-binary",
        "negative",
        "negative-binary",
        "fraction",
        "fraction-binary",
        "nan-binary",
    ],
)
def test_row_connections_examples(rows, binary, expected):
    out = q.row_connections(np.array(rows, dtype=float), binary)
    np.testing.assert_array_equal(out, expected)


def test_row_connections_matches_model(codes):
    for binary in (False, True):
        expected = np.array([pair_products(x) for x in codes])
        expected = binarized(expected) if binary else expected
        np.testing.assert_array_equal(q.row_connections(codes, binary=binary), expected)


def test_row_connections_bits_on_tall_matrices(tall):
    with np.errstate(all="ignore"):  # NaN and infinities are the point
        expected = np.array([pair_products(x) for x in tall])
    assert_same(q.row_connections(tall, False), expected)
    assert_same(q.row_connections(tall, True), binarized(expected))


@pytest.mark.parametrize(
    "shape, out_shape",
    [((3, 0), (3, 0)), ((3, 1), (3, 0)), ((0, 4), (0, 6))],
    ids=["no-codes", "one-code", "no-rows"],
)
def test_row_connections_shapes(shape, out_shape):
    assert q.row_connections(np.zeros(shape)).shape == out_shape


# ---------------------------------------------------------------------------
# rolling_window_sum

ROLL = [[1, 0], [0, 1], [1, 1]]
RUNNING = [[1, 0], [1, 1], [2, 2]]


@pytest.mark.parametrize(
    "window_size, expected",
    [
        (2, [[1, 0], [1, 1], [1, 2]]),
        (1, ROLL),
        (0, ROLL),
        (-3, ROLL),
        (3, RUNNING),
        (100, RUNNING),
        (MAXW, RUNNING),
    ],
    ids=["two", "one", "zero", "negative", "n", "past-n", "maxw"],
)
def test_rolling_window_sum_examples(window_size, expected):
    out = q.rolling_window_sum(np.array(ROLL, dtype=float), window_size)
    np.testing.assert_array_equal(out, expected)


def test_rolling_window_sum_default_is_a_copy():
    codes = np.array(ROLL, dtype=float)
    np.testing.assert_array_equal(q.rolling_window_sum(codes), codes)


@pytest.mark.parametrize("window_size", [1, 2, 5, 12, 13, MAXW])
def test_rolling_window_sum_matches_model(codes, window_size):
    n, p = codes.shape
    expected = [column_sums(codes[window_start(k, window_size) : k + 1], p) for k in range(n)]
    np.testing.assert_array_equal(q.rolling_window_sum(codes, window_size), expected)


@pytest.mark.parametrize("window_size", [1, 2, 3, 4, 5, 6, 7, 8, 129, 299, 300, MAXW])
def test_rolling_window_sum_bits_on_tall_matrices(tall, window_size):
    # Windows of up to six rows are summed in full, longer ones run on while exact.
    n, p = tall.shape
    with np.errstate(all="ignore"):
        expected = [column_sums(tall[window_start(k, window_size) : k + 1], p) for k in range(n)]
    assert_same(q.rolling_window_sum(tall, window_size), expected)


@pytest.mark.parametrize("shape", [(0, 3), (4, 0)], ids=["no-rows", "no-codes"])
def test_rolling_window_sum_empty(shape):
    assert q.rolling_window_sum(np.zeros(shape), 3).shape == shape


# ---------------------------------------------------------------------------
# accumulate_stanza

EXAMPLE = np.array([[1, 1, 0], [0, 1, 1], [1, 0, 1]], dtype=float)


@pytest.mark.parametrize(
    "binary, ordered, expected",
    [
        (False, False, [[1, 0, 0], [1, 1, 2], [1, 2, 1]]),
        (True, False, [[1, 0, 0], [1, 1, 1], [1, 1, 1]]),
        (
            False,
            True,
            [
                [0, 0.5, 0, 0.5, 0, 0, 0, 0, 0],
                [0, 0, 0, 1, 1, 0.5, 1, 1.5, 0],
                [0, 1, 1.5, 0, 0, 0, 0.5, 1, 1],
            ],
        ),
        (
            True,
            True,
            [[0, 1, 0, 1, 0, 0, 0, 0, 0], [0, 0, 0, 1, 1, 1, 1, 1, 0], [0, 1, 1, 0, 0, 0, 1, 1, 1]],
        ),
    ],
    ids=["undirected", "undirected-binary", "directed", "directed-binary"],
)
def test_stanza_worked_example(binary, ordered, expected):
    out = q.accumulate_stanza(
        EXAMPLE, window_back=2, window_forward=0, binary=binary, ordered=ordered
    )
    np.testing.assert_array_equal(out, expected)


WINDOWS = [(1, 0), (0, 0), (2, 0), (4, 2), (3, 100), (1, MAXW), (MAXW, 0), (MAXW, MAXW), (20, 1)]


@pytest.mark.parametrize("binary", [False, True], ids=["counts", "binary"])
@pytest.mark.parametrize("ordered", [False, True], ids=["undirected", "directed"])
@pytest.mark.parametrize("wb, wf", WINDOWS, ids=[f"back{b}-fwd{f}" for b, f in WINDOWS])
def test_stanza_matches_model(codes, wb, wf, binary, ordered):
    out = q.accumulate_stanza(codes, wb, wf, binary, ordered)
    np.testing.assert_array_equal(out, stanza_model(codes, wb, wf, binary, ordered))


@pytest.mark.parametrize("ordered", [False, True], ids=["undirected", "directed"])
@pytest.mark.parametrize("wb, wf", [(4, 0), (9, 2), (MAXW, 0), (3, MAXW), (0, 5)])
def test_stanza_bits_on_tall_matrices(tall, wb, wf, ordered):
    with np.errstate(all="ignore"):
        expected = stanza_model(tall, wb, wf, False, ordered)
    assert_same(q.accumulate_stanza(tall, wb, wf, False, ordered), expected)
    assert_same(q.accumulate_stanza(tall, wb, wf, True, ordered), binarized(expected))


@pytest.mark.parametrize("wb, wf", [(2, 0), (4, 3), (MAXW, MAXW), (3, 100)])
def test_stanza_removes_pairs_only_before_or_only_after(rng, wb, wf):
    # Row i keeps its own pairs, its pairs with every other window row, and the pairs
    # between the rows before and the rows after it.
    codes = rng.integers(0, 3, size=(9, 4)).astype(float)
    n, p = codes.shape
    out = q.accumulate_stanza(codes, wb, wf, binary=False)
    for i in range(n):
        x = codes[i]
        b = codes[window_start(i, wb) : i].sum(0)
        f = codes[i + 1 : window_end(i, wf, n) + 1].sum(0)
        expected = [
            x[a] * x[c] + x[a] * (b[c] + f[c]) + (b[a] + f[a]) * x[c] + b[a] * f[c] + f[a] * b[c]
            for c in range(1, p)
            for a in range(c)
        ]
        np.testing.assert_array_equal(out[i], expected)


def test_stanza_products_are_rounded_as_written(rng):
    """An empty focal row with nothing after it has no pairs: the window's pair sums less
    those of the rows before it cancel exactly, product for product. A build that fuses a
    product and a sum into one multiply-add (FMA contraction) leaves a rounding error of
    about 1e-16 there, which binary weighting turns into a 1."""
    codes = rng.random((30, 6)) * 3
    codes[-1] = 0.0
    for binary in (False, True):
        last = q.accumulate_stanza(codes, MAXW, 0, binary=binary)[-1]
        np.testing.assert_array_equal(last, np.zeros(15))


def test_stanza_defaults_equal_binary_row_connections(codes):
    np.testing.assert_array_equal(q.accumulate_stanza(codes), q.row_connections(codes, True))


@pytest.mark.parametrize("wb", [0, 1, 3, MAXW])
def test_stanza_directed_folds_to_undirected(rng, wb):
    codes = rng.integers(0, 3, size=(10, 4)).astype(float)
    directed = q.accumulate_stanza(codes, wb, 0, binary=False, ordered=True)
    undirected = q.accumulate_stanza(codes, wb, 0, binary=False, ordered=False)
    np.testing.assert_array_equal([fold(row, 4) for row in directed], undirected)


@pytest.mark.parametrize("wf", [-5, 0, 3, MAXW])
def test_stanza_directed_ignores_window_forward(codes, wf):
    np.testing.assert_array_equal(
        q.accumulate_stanza(codes, 3, wf, ordered=True),
        q.accumulate_stanza(codes, 3, 0, ordered=True),
    )


@pytest.mark.parametrize(
    "wb, wf, message",
    [
        (-1, 0, "Mat::rows(): indices out of bounds or incorrectly used"),
        (-1, 1, "Mat::rows(): indices out of bounds or incorrectly used"),
        (-1, 2, "Mat::tail_rows(): size out of bounds"),
        (-1, MAXW, "Mat::tail_rows(): size out of bounds"),
        (-(2**31), MAXW, "Mat::rows(): indices out of bounds or incorrectly used"),
    ],
    ids=["start-after-end", "start-after-short-end", "tail-too-long", "tail-maxw", "int-min"],
)
def test_stanza_negative_window_back_fails_undirected(wb, wf, message):
    with pytest.raises(IndexError) as info:
        q.accumulate_stanza(EXAMPLE, wb, wf)
    assert str(info.value) == message


def test_stanza_negative_window_back_directed_has_no_ground():
    for wb in (-1, -(2**31)):
        np.testing.assert_array_equal(
            q.accumulate_stanza(EXAMPLE, wb, binary=False, ordered=True),
            q.accumulate_stanza(EXAMPLE, 1, binary=False, ordered=True),
        )


@pytest.mark.parametrize(
    "shape, ordered, out_shape",
    [
        ((0, 4), False, (0, 6)),
        ((0, 4), True, (0, 16)),
        ((3, 1), False, (3, 0)),
        ((3, 0), False, (3, 0)),
        ((3, 1), True, (3, 1)),
    ],
    ids=["no-rows", "no-rows-directed", "one-code", "no-codes", "one-code-directed"],
)
def test_stanza_shapes(shape, ordered, out_shape):
    assert q.accumulate_stanza(np.ones(shape), 3, 2, ordered=ordered).shape == out_shape


@pytest.mark.parametrize(
    "p, ordered, width",
    [(20000, False, 199990000), (65536, True, 65536**2)],
    ids=["undirected", "directed"],
)
def test_stanza_without_rows_needs_no_scratch(p, ordered, width):
    # Nothing the size of a result row is set aside before there is a row.
    assert q.accumulate_stanza(np.empty((0, p)), ordered=ordered).shape == (0, width)


def test_stanza_no_rows_never_fails_on_windows():
    assert q.accumulate_stanza(np.zeros((0, 3)), -1, 5).shape == (0, 3)


# ---------------------------------------------------------------------------
# Arguments read in place or converted

KERNELS = {
    "row_connections": lambda c: q.row_connections(c, False),
    "rolling_window_sum": lambda c: q.rolling_window_sum(c, 3),
    "rolling_window_sum-long": lambda c: q.rolling_window_sum(c, 9),
    "accumulate_stanza": lambda c: q.accumulate_stanza(c, 4, 2, False),
    "accumulate_stanza-directed": lambda c: q.accumulate_stanza(c, 3, 0, False, True),
}


@pytest.mark.parametrize("layout", ["view", "fortran", "float32", "misaligned"])
@pytest.mark.parametrize("kernel", KERNELS.values(), ids=KERNELS.keys())
def test_kernels_read_every_layout_alike(rng, kernel, layout):
    codes = rng.integers(0, 3, size=(40, 4)).astype(float)
    given = layouts(codes)[layout]
    before = given.copy()
    assert_same(kernel(given), kernel(codes))
    assert_same(given, before)


def test_connection_matrix_reads_views_and_misaligned_vectors(rng):
    g, r = rng.normal(size=6), rng.integers(0, 3, size=6).astype(float)
    gg, rr = layouts(g[None, :])["misaligned"][0], np.zeros(9)[2:8]
    rr[...] = r
    for ordered in (True, False):
        assert_same(
            q.connection_matrix(gg, rr, 0.5, ordered), q.connection_matrix(g, r, 0.5, ordered)
        )


# ---------------------------------------------------------------------------
# Python surface


@pytest.mark.parametrize(
    "call",
    [
        lambda c: q.accumulate_stanza(c, 1, 0, 1),
        lambda c: q.accumulate_stanza(c, 2**31),
        lambda c: q.accumulate_stanza(c, 1.5),
        lambda c: q.row_connections(c, None),
        lambda c: q.rolling_window_sum(c, -(2**31) - 1),
        lambda c: q.rolling_window_sum(c[0]),
    ],
    ids=[
        "int-for-bool",
        "int-overflow",
        "float-for-int",
        "none",
        "int-underflow",
        "vector-for-matrix",
    ],
)
def test_kernel_arguments_that_do_not_convert(call):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        call(EXAMPLE)


@pytest.mark.parametrize(
    "ordered, width",
    [(False, 10**8 * (10**8 - 1) // 2), (True, 10**16)],
    ids=["undirected", "directed"],
)
def test_stanza_without_rows_needs_no_memory_for_its_codes(ordered, width):
    """No row, 10^8 codes: the empty result at once, nothing of p values allocated first."""
    out = q.accumulate_stanza(np.zeros((0, 10**8)), 4, ordered=ordered)
    assert out.shape == (0, width)
