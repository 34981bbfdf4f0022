"""Hostile input: sequences whose items change them, misaligned arrays, results that are
empty or cannot exist. Each case once brought a crash, undefined behaviour or a needless
huge allocation; the misaligned-array cases only fail under the sanitizers
(scripts/sanitized-tests.sh), the memory cases only where the memory is measured."""

import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import _libqel as q

SANITIZED = os.environ.get("QEL_SANITIZED") == "1"
caps_memory = pytest.mark.skipif(
    not sys.platform.startswith("linux"), reason="caps and measures a process's memory (Linux)"
)


def run_isolated(code, cap_gb=None):
    """Runs `code` in a fresh interpreter (with the sanitizers when this one has them) and
    returns its output, which ends with how much its peak memory grew during `code`, in
    MB; fails on any other exit. With cap_gb, an allocation beyond that fails (under
    AddressSanitizer, which reserves terabytes of address space, through its own cap)."""
    env = dict(os.environ)
    cap = ""
    if cap_gb and SANITIZED:
        env["ASAN_OPTIONS"] += f":max_allocation_size_mb={cap_gb << 10}"
    elif cap_gb:
        cap = f"resource.setrlimit(resource.RLIMIT_AS, ({cap_gb} << 30, {cap_gb} << 30))"
    prog = "\n".join(
        [
            "import resource",
            "import numpy as np",
            "import _libqel as q",
            cap,
            "peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss",
            textwrap.dedent(code),
            "print('grew', (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - peak) // 1024)",
        ]
    )
    run = subprocess.run([sys.executable, "-c", prog], capture_output=True, text=True, env=env)
    assert run.returncode == 0, run.stdout + run.stderr[-3000:]
    return run.stdout


# --- int lists converted from one snapshot ----------------------------------------------


class Changer:
    """An integer whose __index__ changes the list that holds it."""

    def __init__(self, seq, value, how):
        self.seq, self.value, self.how = seq, value, how

    def __index__(self):
        if self.how == "clear":
            self.seq.clear()
        elif self.how == "extend":
            self.seq.extend(range(100_000))
        elif self.how == "replace":
            self.seq[:] = [None] * len(self.seq)
        elif self.seq:
            del self.seq[0]
        return self.value

    def __repr__(self):
        return f"Changer({self.value}, {self.how!r})"


def hostile(values, how):
    seq = []
    seq.extend(Changer(seq, v, how) for v in values)
    return seq


CODES = np.array([[1.0, 0.0, 2.0], [0.0, 1.0, 1.0], [3.0, 1.0, 0.0], [1.0, 1.0, 1.0]])
TENSOR_UNIT = dict(
    tensor=np.arange(1.0, 9.0),
    dims=[2, 2, 2],
    dims_sender=[0],
    dims_receiver=[1],
    dims_mode=[2],
    context_lookup=np.array([[0, 1], [1, 0], [1, 1], [0, 0]], dtype=np.int32),
    unit_rows=[1, 3, 2],
    codes=CODES,
    times=np.array([0.0, 1.0, 1.5, 4.0]),
)
DECAY_UNIT = dict(codes=CODES, unit_rows=[3, 1, 2], ordered=True)
CALLS = {
    "flat_index": (q.flat_index, dict(indices=[1, 2], dims=[3, 4])),
    "apply_tensor_unit": (q.apply_tensor_unit, TENSOR_UNIT),
    "accumulate_unit_networks": (q.accumulate_unit_networks, TENSOR_UNIT),
    "accumulate_unit": (q.accumulate_unit, dict(DECAY_UNIT, decay_fn=lambda d: 1.0 / (1 + d))),
    "accumulate_unit_with_rows": (
        q.accumulate_unit_with_rows,
        dict(DECAY_UNIT, decay_fn=lambda r, i: 1.0 / (1 + r - i)),
    ),
}
INT_LIST_PARAMETERS = [
    (name, key)
    for name, (_, kwargs) in CALLS.items()
    for key in ("indices", "dims", "dims_sender", "dims_receiver", "dims_mode", "unit_rows")
    if key in kwargs
]


def same_result(got, expected):
    if isinstance(expected, dict):
        assert list(got) == list(expected)
        for key in expected:
            np.testing.assert_array_equal(got[key], expected[key])
    else:
        np.testing.assert_array_equal(got, expected)


@pytest.mark.parametrize("how", ["clear", "extend", "replace", "delete"])
@pytest.mark.parametrize(
    "function, parameter", INT_LIST_PARAMETERS, ids=[f"{f}-{p}" for f, p in INT_LIST_PARAMETERS]
)
def test_int_list_items_that_change_their_list(function, parameter, how):
    # Whatever an item's __index__ does to the list, the call sees the list as it was.
    call, kwargs = CALLS[function]
    expected = call(**kwargs)
    given = hostile(kwargs[parameter], how)
    same_result(call(**dict(kwargs, **{parameter: given})), expected)


def test_int_list_item_that_raises_does_not_convert():
    class Bad:
        def __index__(self):
            raise ZeroDivisionError

    with pytest.raises(TypeError, match="incompatible function arguments"):
        q.flat_index([1, Bad()], [3, 4])


# --- misaligned arrays -------------------------------------------------------------------

ALIGNED_CALLS = {
    "vector": "q.connection_matrix(x(np.array([1.0, 0.0, 2.0])), np.array([0.0, 1.0, 1.0]))",
    "matrix": "q.rolling_window_sum(x(np.array([[1.0, 0.0], [0.0, 1.0], [1.0, 1.0]])), 2)",
    "row-conn": "q.finalize_row_connections(x(np.arange(8.0).reshape(2, 4)), 2)",
    "tensor-arguments": (
        "q.accumulate_unit_networks(x(np.array([1.0, 2.0, 10.0, 3.0])), [2, 2], [], [0], [1], "
        "x(np.array([[0], [1], [1]], np.int32)), [1, 2], x(np.eye(3)), x(np.arange(3.0)))"
    ),
}


@pytest.mark.parametrize("dtype", ["float64", "float32", "int64"])
@pytest.mark.parametrize("kind", list(ALIGNED_CALLS))
def test_misaligned_arrays_give_the_aligned_result(kind, dtype):
    # A misaligned array is copied; under UBSan a read through a misaligned pointer stops
    # the process. Context factors stay int32.
    code = f"""
        def misaligned(a):
            a = a.astype({dtype!r}) if a.dtype.kind == "f" else a
            buf = bytearray(a.nbytes + 1)
            out = np.frombuffer(buf, dtype=a.dtype, offset=1, count=a.size).reshape(a.shape)
            out[...] = a
            assert not out.flags.aligned
            return out
        x = lambda a: a
        expected = {ALIGNED_CALLS[kind]}
        x = misaligned
        got = {ALIGNED_CALLS[kind]}
        pairs = zip(expected.values(), got.values()) if isinstance(got, dict) else [(expected, got)]
        for e, g in pairs:
            np.testing.assert_array_equal(g, e)
    """
    run_isolated(code)


# --- results that are empty or cannot exist ------------------------------------------------


@caps_memory
@pytest.mark.parametrize(
    "call, shape",
    [
        ("q.accumulate_stanza(np.empty((0, 20000)))", (0, 199990000)),
        ("q.accumulate_stanza(np.empty((0, 65536)), ordered=True)", (0, 2**32)),
        ("q.accumulate_stanza(np.empty((0, 20000)), 3, 2, False)", (0, 199990000)),
        ("q.rolling_window_sum(np.empty((0, 2**31 - 1)), 5)", (0, 2**31 - 1)),
        ("q.weight_rows(np.empty((0, 2**31 - 1)))", (0, 2**31 - 1)),
    ],
    ids=["stanza", "stanza-directed", "stanza-forward", "rolling-sum", "weight-rows"],
)
def test_empty_result_with_many_codes_needs_no_scratch(call, shape):
    # Nothing proportional to the number of codes (or its square) before there is a row.
    out = run_isolated(f"r = {call}\nassert r.shape == {shape}, r.shape", cap_gb=3)
    if not SANITIZED:  # whose shadow memory grows with every allocation
        assert int(out.split()[-1]) < 100, out


@caps_memory
@pytest.mark.parametrize(
    "call",
    [
        "q.finalize_row_connections(np.zeros((0, 0)), 2**31 - 1)",
        "q.finalize_row_connections(np.zeros((0, 0)), 2**31 - 1, False, 'binary', True)",
        "q.finalize_row_connections(np.zeros((0, 0)), 2**31 - 1, True)",
        "q.aggregate_row_connections(np.zeros((0, 0)), 2**31 - 1)",
        "q.aggregate_row_connections(np.zeros((0, 0)), 2**31 - 1, True)",
        "q.row_connections(np.zeros((0, 2**31 - 1)))",
        "q.accumulate_stanza(np.zeros((0, 2**31 - 1)))",
        "q.accumulate_stanza(np.zeros((0, 2**31 - 1)), ordered=True)",
    ],
    ids=[
        "finalize",
        "finalize-diagonal",
        "finalize-directed",
        "aggregate",
        "aggregate-directed",
        "row-connections",
        "stanza",
        "stanza-directed",
    ],
)
def test_result_that_cannot_exist_is_memory_error(call):
    # About 2.3e18 or 4.6e18 values per row: beyond any address space. Capped, so that
    # a large allocation on the way fails too.
    run_isolated(
        f"try:\n    {call}\nexcept MemoryError:\n    pass\nelse:\n    raise "
        "AssertionError('no MemoryError')",
        cap_gb=3,
    )


# --- the package's private module ------------------------------------------------------------

PRIVATE_SETUP = """
    from libqel import _native

    def misaligned(a):
        buf = bytearray(a.nbytes + 1)
        out = np.frombuffer(buf, dtype=a.dtype, offset=1, count=a.size).reshape(a.shape)
        out[...] = a
        assert not out.flags.aligned
        return out

    def sums(x, shared):
        return _native.conversation_sums(
            np.array([1.0, 2.0, 10.0, 3.0]), [2, 2], [], [0], [1],
            x(np.array([[0], [1], [1], [0]], np.int32)), x(np.array([0, 1, 0, 1])),
            x(np.array([0, 2, 4])), x(np.array([[1.0, 0.0], [0.0, 1.0], [1.0, 1.0], [1.0, 0.0]])),
            x(np.arange(4.0)), shared=shared)

    def add(x):
        values, lines = np.zeros((2, 2)), np.zeros(2, np.int64)
        _native.add_rows(values, lines, x(np.array([1, 0, 1])), x(np.array([1, 2, 3])),
                         x(np.arange(6.0).reshape(3, 2)))
        return values, lines
"""

PRIVATE_MISALIGNED = {
    "conversation_sums-in-place": "sums(x, shared=False)",
    "conversation_sums-copied": "sums(x, shared=True)",
    "add_rows": "add(x)",
    "pair_ids": "(_native.pair_ids(x(np.array([0, 1, 0])), x(np.array([2, 2, 2]))),)",
}


@pytest.mark.parametrize("call", PRIVATE_MISALIGNED.values(), ids=PRIVATE_MISALIGNED.keys())
def test_private_module_copies_misaligned_arrays(call):
    # Once read in place: under UBSan a misaligned load stops the process.
    code = (
        PRIVATE_SETUP
        + f"""
    x = lambda a: a
    expected = {call}
    x = misaligned
    got = {call}
    for e, g in zip(expected, got):
        np.testing.assert_array_equal(g, e)
    """
    )
    run_isolated(code)


def test_private_module_reads_no_tensor_that_an_index_resized():
    # The tensor was taken before the dims were converted: an item whose __index__ resized it
    # (refcheck=False) freed what the call then read (a use-after-free under ASan). Now the
    # call sees the tensor as the item left it, as a call given that tensor does.
    code = (
        PRIVATE_SETUP
        + """
    class Resizer:
        def __init__(self, array):
            self.array = array
        def __index__(self):
            self.array.resize(1 << 16, refcheck=False)
            return 2

    def outcome(tensor, dims):
        try:
            return _native.conversation_sums(
                tensor, dims, [], [], [], np.zeros((3, 0), np.int32), np.array([0, 1, 0]),
                np.array([0, 3]), np.eye(3), np.arange(3.0))
        except Exception as e:
            return type(e), str(e)

    tensor = np.array([1.0, 5.0])
    got = outcome(tensor, [Resizer(tensor)])
    assert tensor.size == 1 << 16
    expected = outcome(np.concatenate([[1.0, 5.0], np.zeros((1 << 16) - 2)]), [2])
    assert repr(got) == repr(expected), (got, expected)
    """
    )
    run_isolated(code)


def private_sums(**changes):
    """The private entry on a 3-line conversation of two units, with `changes`."""
    from libqel import _native

    args = dict(
        tensor=np.array([1.0, 2.0, 10.0, 3.0]),
        dims=[2, 2],
        dims_sender=[],
        dims_receiver=[0],
        dims_mode=[1],
        context_lookup=np.array([[0], [1], [1]]),
        units=np.array([0, 1, 0]),
        offsets=np.array([0, 3]),
        codes=np.eye(3),
        times=np.arange(3.0),
    )
    return lambda: _native.conversation_sums(**{**args, **changes})


def private_call(name, *args):
    from libqel import _native

    return lambda: getattr(_native, name)(*args)


U64_MAX = np.array([0, 2**64 - 1], np.uint64)


@pytest.mark.parametrize(
    "call, error, message",
    [
        pytest.param(
            private_sums(units=np.array([0.0, 1.0, 0.0])),
            TypeError,
            "units must hold integers, not float64 values",
            id="float-units",
        ),
        pytest.param(
            private_sums(offsets=np.array([0, 3], bool)),
            TypeError,
            "offsets must hold integers, not bool values",
            id="bool-offsets",
        ),
        pytest.param(
            private_sums(context_lookup=np.array([[0.0], [1.0], [1.0]])),
            TypeError,
            "context_lookup must hold integers, not float64 values",
            id="float-context",
        ),
        pytest.param(
            private_sums(context_lookup=np.array([[0], [1], [2**32]])),
            IndexError,
            "Tensor index out of range for its dimension.",
            id="context-2**32",
        ),
        pytest.param(
            private_sums(context_lookup=np.array([[0], [1], [-(2**32) + 1]])),
            IndexError,
            "Tensor index out of range for its dimension.",
            id="context-minus-2**32-plus-1",
        ),
        pytest.param(
            private_sums(units=np.array([0, 2**64 - 1, 0], np.uint64)),
            OverflowError,
            "units holds 18446744073709551615, beyond a signed 64-bit integer",
            id="uint64-units",
        ),
        pytest.param(
            private_call("pair_ids", np.array([0.0, 1.9]), np.array([1, 2])),
            TypeError,
            "first must hold integers, not float64 values",
            id="float-pair-ids",
        ),
        pytest.param(
            private_call("pair_ids", U64_MAX, U64_MAX[::-1]),
            OverflowError,
            "first holds 18446744073709551615, beyond a signed 64-bit integer",
            id="uint64-pair-ids",
        ),
        pytest.param(
            private_call(
                "add_rows",
                np.zeros((1, 1)),
                np.zeros(1, np.int64),
                np.array([0.0]),
                np.array([1]),
                np.ones((1, 1)),
            ),
            TypeError,
            "ids must hold integers, not float64 values",
            id="float-row-ids",
        ),
        pytest.param(
            private_call(
                "add_rows",
                np.zeros((1, 1)),
                np.zeros(1, np.int64),
                np.array([0]),
                U64_MAX[1:],
                np.ones((1, 1)),
            ),
            OverflowError,
            "counts holds 18446744073709551615, beyond a signed 64-bit integer",
            id="uint64-counts",
        ),
    ],
)
def test_private_module_checks_ids_in_their_own_type(call, error, message):
    # Once truncated (1.9 as 1), wrapped (2**32 as level 0) or read as negative.
    with pytest.raises(error) as raised:
        call()
    assert str(raised.value) == message


def test_private_row_adder_refuses_a_count_that_overflows_and_adds_nothing():
    from libqel import _native

    values, lines = np.zeros((2, 1)), np.array([5, 0])
    with pytest.raises(OverflowError, match="line count does not fit"):
        _native.add_rows(
            values, lines, np.array([1, 0, 0]), np.array([1, 1, 2**63 - 1]), np.ones((3, 1))
        )
    np.testing.assert_array_equal(lines, [5, 0])
    np.testing.assert_array_equal(values, [[0.0], [0.0]])
    # Counts of any integer dtype (the Dask path's uint16) are added as they are.
    _native.add_rows(
        values, lines, np.array([1, 0], np.uint8), np.array([7, 2], np.uint16), np.ones((2, 1))
    )
    np.testing.assert_array_equal(lines, [7, 7])
