"""The ground scan's shortcuts and the in-place reads give exactly the straightforward results.

The scan of a response row stops below the lowest row whose time can still reach it, and
the unit pipeline folds, weights and sums each line as it is made. Both are compared here,
bit for bit (NaN payloads aside), with a scan of every earlier row and with the pipeline's
parts, on inputs built to defeat a wrong bound: long sorted runs, an early row with a late
time, ties, NaN and infinite times and windows, repeated and unsorted unit rows.
"""

import numpy as np
import pytest

import _libqel as q
from model_weighting import WEIGHTS
from test_tensor import model


def bits(a):
    """The array's bytes with every NaN made the same NaN: equal bits, -0.0 apart from 0.0."""
    a = np.array(a, dtype=float, copy=True)
    a[np.isnan(a)] = np.nan
    return a.tobytes()


def assert_bits(got, expected):
    assert list(got) == list(expected)
    for key in expected:
        assert got[key].shape == expected[key].shape, key
        assert bits(got[key]) == bits(expected[key]), key


def scenario(rng, name):
    """(tensor, dims, receiver, ctx, unit_rows, codes, times) for one named layout."""
    n, p = 400, 3
    codes = rng.integers(0, 3, (n, p)) * rng.choice([1.0, 0.5, -1.0], (n, p))
    codes[rng.integers(0, n, 20), rng.integers(0, p, 20)] = -0.0
    times = np.cumsum(rng.uniform(0.0, 1.0, n))
    ctx = rng.integers(0, 2, (n, 1)).astype(np.int32)
    units = [int(u) for u in rng.integers(0, n, 30)] + [n - 1, 0, n - 1, 9, 8, 7]
    tensor, dims, receiver = np.array([1.0, 4.0]), [2], []
    general = np.array([1.0, 0.5, 3.0, 6.0])  # weights by sender, windows 3 and 6
    if name == "late-time-early":
        times[5] = times[-1] + 1.0  # reaches every later row from far below
    elif name == "ties":
        times = np.floor(times / 7.0)
    elif name == "unsorted":
        rng.shuffle(times)
    elif name == "nan-inf-times":
        picks = rng.integers(0, n, 40)
        times[picks] = rng.choice([np.nan, np.inf, -np.inf], 40)
        units += [int(k) for k in picks[:6]]
    elif name == "general-sender":
        tensor, dims = general, [2, 2]
    elif name == "general-receiver":
        tensor, dims, receiver = general, [2, 2], [0]
    elif name == "infinite-windows":
        # +inf windows meet -inf times (NaN sums), -inf and NaN windows reach nothing.
        tensor, dims = np.array([1.0, 2.0, np.inf, -np.inf]), [2, 2]
        times[rng.integers(0, n, 30)] = rng.choice([-np.inf, np.inf, np.nan], 30)
    elif name == "nan-window":
        tensor, dims = np.array([1.0, 2.0, np.nan, 5.0]), [2, 2]
    elif name == "counts":
        # Non-negative counts, the common case: most lines take the sparse fold; a few
        # lines with a negative or -0.0 code, or a negative weight, take the full one.
        codes = np.abs(codes)
        codes[rng.integers(0, n, 10), 0] = rng.choice([-0.0, -1.0, np.inf], 10)
        ctx[rng.integers(0, n, 10)] = 1
        tensor, dims = np.array([2.0, -1.0, 3.0, 6.0]), [2, 2]
    elif name == "huge-default-window":
        tensor = np.array([2.0, 1e300])  # saturates to 2^31 - 1
    return tensor, dims, receiver, ctx, units, codes, times


SCENARIOS = [
    "sorted",
    "late-time-early",
    "ties",
    "unsorted",
    "nan-inf-times",
    "general-sender",
    "general-receiver",
    "infinite-windows",
    "nan-window",
    "huge-default-window",
    "counts",
]


@pytest.mark.parametrize("name", SCENARIOS)
@pytest.mark.parametrize("ordered", [True, False], ids=["directed", "undirected"])
def test_scan_is_the_full_scan(rng, name, ordered):
    tensor, dims, receiver, ctx, units, codes, times = scenario(rng, name)
    got = q.apply_tensor_unit(
        tensor, dims, [], receiver, [], ctx, units, codes, times, ordered, True
    )
    with np.errstate(invalid="ignore"):  # inf - inf in the model's window sums
        expected = model(tensor, dims, receiver, ctx, units, codes, times, ordered, True)
    assert_bits(got, expected)


@pytest.mark.parametrize("name", ["sorted", "nan-inf-times", "general-receiver", "counts"])
@pytest.mark.parametrize("weight", WEIGHTS)
@pytest.mark.parametrize(
    "ordered, diagonal",
    [(False, False), (False, True), (True, False)],
    ids=["undirected", "diagonal", "directed"],
)
def test_pipeline_is_its_parts_bit_for_bit(rng, name, weight, ordered, diagonal):
    tensor, dims, receiver, ctx, units, codes, times = scenario(rng, name)
    args = (tensor, dims, [], receiver, [], ctx, units, codes, times)
    p = codes.shape[1]
    lines = q.apply_tensor_unit(*args, True, True)
    got = q.accumulate_unit_networks(*args, ordered=ordered, weight=weight, diagonal=diagonal)
    for kind, prefix in (("row_connection_counts", ""), ("row_miss_counts", "miss_")):
        directed = lines[kind]
        key = f"{prefix}counts" if prefix else "connection_counts"
        self_key = f"self_{prefix}counts" if prefix else "self_connection_counts"
        expected = {
            key: q.aggregate_row_connections(directed, p, ordered, weight, diagonal),
            f"row_{key}": q.finalize_row_connections(directed, p, ordered, "product", diagonal),
            self_key: q.aggregate_self_connections(directed, p, ordered, weight),
            f"row_{self_key}": q.finalize_self_connections(directed, p, ordered, "product"),
        }
        assert_bits({k: got[k] for k in expected}, expected)


def layouts(a):
    """The same values as arrays the module reads in place, and as ones it must convert."""
    buf = np.zeros(a.nbytes + 8, dtype=np.uint8)
    misaligned = np.frombuffer(buf.data, dtype=a.dtype, count=a.size, offset=1).reshape(a.shape)
    misaligned[...] = a
    readonly = a.copy()
    readonly.flags.writeable = False
    wide = np.zeros((a.shape[0] * 2,) + a.shape[1:], dtype=a.dtype)
    wide[::2] = a
    return {
        "c-order": a.copy(),
        "read-only": readonly,
        "fortran": np.asfortranarray(a),
        "every-second-row": wide[::2],
        "misaligned": misaligned,
        "other-dtype": a.astype(np.float32 if a.dtype == np.float64 else np.int64),
    }


@pytest.mark.parametrize(
    "layout", ["c-order", "read-only", "fortran", "every-second-row", "misaligned", "other-dtype"]
)
def test_every_layout_gives_the_same_result(rng, layout):
    tensor, dims, receiver, ctx, units, codes, times = scenario(rng, "general-receiver")
    codes = codes.astype(np.float32).astype(float)  # exact in float32 too
    expected = q.accumulate_unit_networks(tensor, dims, [], receiver, [], ctx, units, codes, times)
    args = [layouts(codes)[layout], layouts(ctx)[layout]]
    before = [(a.tobytes(), a.shape, a.strides, a.flags.writeable) for a in args]
    got = q.accumulate_unit_networks(tensor, dims, [], receiver, [], args[1], units, args[0], times)
    assert_bits(got, expected)
    assert [(a.tobytes(), a.shape, a.strides, a.flags.writeable) for a in args] == before
    directed = q.apply_tensor_unit(tensor, dims, [], receiver, [], ctx, units, codes, times)
    lines = directed["row_connection_counts"]
    rows = q.finalize_row_connections(layouts(lines)[layout], 3, weight="sqrt")
    assert bits(rows) == bits(q.finalize_row_connections(lines, 3, weight="sqrt"))


def test_results_own_fresh_writable_memory(rng):
    tensor, dims, receiver, ctx, units, codes, times = scenario(rng, "sorted")
    first = q.accumulate_unit_networks(tensor, dims, [], receiver, [], ctx, units, codes, times)
    for value in first.values():
        assert value.flags.c_contiguous and value.flags.writeable
        value[...] = 7.0
    again = q.accumulate_unit_networks(tensor, dims, [], receiver, [], ctx, units, codes, times)
    assert not any((v == 7.0).all() for v in again.values() if v.size)
