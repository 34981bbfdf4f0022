"""The module boundary: docstrings, signatures, argument matching and conversion."""

import gc
import importlib
import re
import subprocess
import sys
import weakref

import numpy as np
import pytest

import _libqel
from module_surface import FUNCTIONS, MODULE_DOC

CM_SIGNATURE = FUNCTIONS["connection_matrix"].signature


def test_module_docstring_and_identity():
    assert _libqel.__doc__ == MODULE_DOC
    assert importlib.import_module("_libqel") is sys.modules["_libqel"] is _libqel


def test_module_holds_only_the_table_functions_in_order():
    assert [k for k in vars(_libqel) if not k.startswith("__")] == list(FUNCTIONS)


# What any C++ module built by the system compiler loads (the sanitisers' runtimes in the
# sanitised pass): a library beyond these would have to be installed beside the package.
SYSTEM_LIBRARIES = re.compile(
    r"(linux-vdso|ld-linux[-\w.]*|lib(c|m|dl|pthread|rt|gcc_s|stdc\+\+|asan|ubsan))\.so"
)


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="ldd lists an ELF's libraries")
@pytest.mark.parametrize("name", ["_libqel", "libqel._native"])
def test_native_modules_need_no_library_beyond_the_compiler_s(name):
    """The extension builds with a C++17 compiler alone: no Armadillo, no BLAS at run time."""
    path = importlib.import_module(name).__file__
    listing = subprocess.run(["ldd", path], capture_output=True, text=True, check=True).stdout
    needed = [line.split()[0].rsplit("/", 1)[-1] for line in listing.splitlines() if line.strip()]
    assert needed and [n for n in needed if not SYSTEM_LIBRARIES.match(n)] == []


@pytest.mark.parametrize("name", FUNCTIONS)
def test_doc_is_signature_and_docstring(name):
    """Every function renders the table's signature, a blank line and its docstring."""
    function = FUNCTIONS[name]
    assert getattr(_libqel, name).__doc__ == function.signature + "\n\n" + function.doc


def test_type_error_message_lists_signature_and_types():
    with pytest.raises(TypeError) as err:
        _libqel.connection_matrix(np.ones(2), None, ordered=True)
    assert str(err.value) == (
        "connection_matrix(): incompatible function arguments. The following argument types "
        f"are supported:\n    1. {CM_SIGNATURE}\n\n"
        "Invoked with types: ndarray, NoneType, kwargs = { ordered: bool }"
    )


g, r = np.array([1.0, 0.0, 1.0]), np.array([0.0, 1.0, 1.0])


@pytest.mark.parametrize(
    "args, kwargs",
    [
        pytest.param((None, r), {}, id="none-array"),
        pytest.param((g, r, None), {}, id="none-float"),
        pytest.param((g, r, 1.0, None), {}, id="none-bool"),
        pytest.param((g,), {}, id="missing"),
        pytest.param((g, r), {"weight": 1.0}, id="unknown-keyword"),
        pytest.param((g, r), {"ground": g}, id="positional-and-keyword"),
        pytest.param((g, r, 1.0, True, 1), {}, id="too-many"),
        pytest.param(([1.0, 0.0, 1.0], r), {}, id="list-for-array"),
        pytest.param((g.reshape(1, 3), r), {}, id="2d-for-1d"),
        pytest.param((np.float64(1.0), r), {}, id="0d-for-1d"),
        pytest.param((g, r, "1.0"), {}, id="str-for-float"),
        pytest.param((g, r, 1.0, 1), {}, id="int-for-bool"),
        pytest.param((g, r, 1.0, np.True_), {}, id="numpy-bool-for-bool"),
        pytest.param((g.astype(complex), r), {}, id="complex-array"),
    ],
)
def test_arguments_that_do_not_match(args, kwargs):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        _libqel.connection_matrix(*args, **kwargs)


def test_defaults_and_keywords():
    expected = _libqel.connection_matrix(g, r, 1.0, True)
    np.testing.assert_array_equal(_libqel.connection_matrix(g, r), expected)
    np.testing.assert_array_equal(
        _libqel.connection_matrix(response=r, ground=g, ordered=False),
        _libqel.connection_matrix(g, r, 1.0, False),
    )
    # An int (or anything with __float__) is accepted for a float.
    np.testing.assert_array_equal(
        _libqel.connection_matrix(g, r, 2), _libqel.connection_matrix(g, r, 2.0)
    )


def _layouts(a):
    """The same 1-D values in memory that nanobind has to convert or read through."""
    wide = np.zeros(2 * a.size)
    wide[::2] = a
    ro = a.copy()
    ro.flags.writeable = False
    return {
        "c": a,
        "strided": wide[::2],
        "float32": a.astype(np.float32),
        "int64": a.astype(np.int64),
        "read-only": ro,
        "broadcast": np.broadcast_to(a, (2, a.size))[0],
    }


@pytest.mark.parametrize("layout", list(_layouts(g)))
def test_vector_conversions(layout):
    gg, rr = _layouts(g)[layout], _layouts(r)[layout]
    np.testing.assert_array_equal(
        _libqel.connection_matrix(gg, rr), _libqel.connection_matrix(g, r)
    )


def test_inputs_are_never_written():
    gg, rr = g.copy(), r.copy()
    _libqel.connection_matrix(gg, rr, 3.0, False)
    np.testing.assert_array_equal(gg, g)
    np.testing.assert_array_equal(rr, r)


def test_result_is_fresh_owned_c_ordered_float64():
    first = _libqel.connection_matrix(g, r)
    assert first.dtype == np.float64 and first.shape == (3, 3)
    assert first.flags.c_contiguous and first.flags.owndata is False and first.flags.writeable
    assert first.strides == (24, 8)
    first[:] = 99.0
    second = _libqel.connection_matrix(g, r)
    assert not np.any(second == 99.0)


def test_result_buffer_lives_as_long_as_a_view():
    out = _libqel.connection_matrix(g, r)
    expected = out.copy()
    view = out[1:]
    owner = weakref.ref(out.base)
    del out
    gc.collect()
    np.testing.assert_array_equal(view, expected[1:])
    assert owner() is not None
    del view
    gc.collect()
    assert owner() is None


@pytest.mark.parametrize("ordered", [True, False], ids=["directed", "undirected"])
def test_empty_vectors_give_empty_matrix(ordered):
    out = _libqel.connection_matrix(np.empty(0), np.empty(0), 1.0, ordered)
    assert out.shape == (0, 0) and out.dtype == np.float64


@pytest.mark.parametrize(
    "ordered, message",
    [
        (True, "addition: incompatible matrix dimensions: 2x3 and 3x3"),
        (False, "addition: incompatible matrix dimensions: 3x3 and 2x3"),
    ],
    ids=["directed", "undirected"],
)
def test_library_size_error_becomes_runtime_error(ordered, message):
    with pytest.raises(RuntimeError) as err:
        _libqel.connection_matrix(np.ones(2), np.ones(3), 1.0, ordered)
    assert str(err.value) == message


CODES = np.array([[1.0, 0.0, 2.0], [0.0, 1.0, 1.0], [3.0, 1.0, 0.0], [1.0, 1.0, 1.0]])


def _matrix_layouts(a):
    """The same 2-D values in the layouts and dtypes a caller may hand over."""
    tall = np.zeros((2 * a.shape[0], a.shape[1]))
    tall[::2] = a
    ro = a.copy()
    ro.flags.writeable = False
    return {
        "c": a,
        "fortran": np.asfortranarray(a),
        "every-second-row": tall[::2],
        "column-slice": np.hstack([a, a])[:, : a.shape[1]],
        "float32": a.astype(np.float32),
        "int64": a.astype(np.int64),
        "read-only": ro,
        "broadcast": np.broadcast_to(a[:1], a.shape),
    }


@pytest.mark.parametrize("layout", list(_matrix_layouts(CODES)))
def test_matrix_conversions(layout):
    # A window of one row returns the code matrix itself.
    given = _matrix_layouts(CODES)[layout]
    np.testing.assert_array_equal(_libqel.rolling_window_sum(given, 1), np.asarray(given, float))


@pytest.mark.parametrize("shape", [(0, 3), (0, 0), (4, 0)])
def test_empty_matrices_keep_their_shape(shape):
    out = _libqel.rolling_window_sum(np.zeros(shape))
    assert out.shape == shape and out.dtype == np.float64 and out.flags.c_contiguous


def _context_layouts(ctx):
    wide = np.zeros((ctx.shape[0], 2 * ctx.shape[1]), dtype=np.int32)
    wide[:, ::2] = ctx
    ro = ctx.copy()
    ro.flags.writeable = False
    return {
        "read-only": ro,
        "int32": ctx,
        "fortran": np.asfortranarray(ctx),
        "strided": wide[:, ::2],
        "int64": ctx.astype(np.int64),
        "uint8": ctx.astype(np.uint8),
    }


@pytest.mark.parametrize("layout", ["read-only", "fortran", "strided", "int64", "uint8"])
def test_int32_matrix_conversions(layout):
    ctx = np.array([[0, 1], [1, 0], [1, 1], [0, 0]], dtype=np.int32)
    dims = [2, 2, 2]
    tensor = np.arange(1.0, 9.0)
    args = (dims, [0], [1], [2])
    rows, times = [1, 2, 3], np.arange(4.0)
    expected = _libqel.apply_tensor_unit(tensor, *args, ctx, rows, CODES, times)
    given = _context_layouts(ctx)[layout]
    got = _libqel.apply_tensor_unit(tensor, *args, given, rows, CODES, times)
    for key in expected:
        np.testing.assert_array_equal(got[key], expected[key])


@pytest.mark.parametrize(
    "indices",
    [
        pytest.param([1, 2], id="list"),
        pytest.param((1, 2), id="tuple"),
        pytest.param(range(1, 3), id="range"),
        pytest.param(np.array([1, 2]), id="numpy-int64"),
        pytest.param([np.int32(1), np.int64(2)], id="numpy-scalars"),
        pytest.param([True, 2], id="bool-element"),
    ],
)
def test_int_list_conversions(indices):
    assert _libqel.flat_index(indices, [3, 4]) == 7


@pytest.mark.parametrize(
    "indices",
    [
        pytest.param("12", id="str"),
        pytest.param(b"\x01\x02", id="bytes"),
        pytest.param([1, 2**31], id="beyond-int32"),
        pytest.param([1, -(2**31) - 1], id="below-int32"),
        pytest.param([1.0, 2], id="float-element"),
        pytest.param([1, None], id="none-element"),
        pytest.param(None, id="none"),
        pytest.param(3, id="int"),
    ],
)
def test_int_lists_that_do_not_convert(indices):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        _libqel.flat_index(indices, [3, 4])


@pytest.mark.parametrize(
    "weight, ok",
    [(True, True), ("Product", True), (1, False), (b"binary", False), (None, False), (1.0, False)],
    ids=["bool", "str", "int", "bytes", "none", "float"],
)
def test_weight_argument_is_bool_or_str(weight, ok):
    rows = np.arange(9.0).reshape(1, 9)
    if ok:
        _libqel.weight_rows(rows, False, weight)
    else:
        with pytest.raises(TypeError, match="incompatible function arguments"):
            _libqel.weight_rows(rows, False, weight)


def test_int_parameter_takes_index_objects_but_not_floats():
    assert _libqel.rolling_window_sum(CODES, True).shape == CODES.shape  # True is 1
    np.testing.assert_array_equal(
        _libqel.rolling_window_sum(CODES, np.int64(2)), _libqel.rolling_window_sum(CODES, 2)
    )
    for bad in (2.0, 2**31, "2"):
        with pytest.raises(TypeError):
            _libqel.rolling_window_sum(CODES, bad)


class Boom(Exception):
    pass


def _raise_boom(distances):
    raise Boom("from the callable")


@pytest.mark.parametrize(
    "call, exc, message",
    [
        pytest.param(
            lambda: _libqel.flat_index([0, 0], [2]),
            ValueError,
            "Number of indices must match number of dimensions.",
            id="invalid-argument",
        ),
        pytest.param(
            lambda: _libqel.flat_index([3], [3]),
            IndexError,
            "Tensor index out of range for its dimension.",
            id="out-of-range",
        ),
        pytest.param(
            lambda: _libqel.flat_index([1, 1], [2**30, 2**30]), None, None, id="no-overflow"
        ),
        pytest.param(
            lambda: _libqel.flat_index([1] * 4, [2**31 - 1] * 4), OverflowError, None, id="overflow"
        ),
        pytest.param(
            lambda: _libqel.connection_matrix(np.ones(1), np.ones(2)),
            RuntimeError,
            "addition: incompatible matrix dimensions: 1x2 and 2x2",
            id="logic-error",
        ),
        pytest.param(
            lambda: _libqel.accumulate_unit(CODES, [1], _raise_boom),
            Boom,
            "from the callable",
            id="python-error",
        ),
        pytest.param(
            lambda: _libqel.accumulate_unit(CODES, [1], lambda d: None),
            RuntimeError,
            None,
            id="bad-cast",
        ),
        pytest.param(
            lambda: _libqel.weight_rows(CODES, False, "log2"),
            ValueError,
            "Unknown weight model 'log2'; expected one of 'binary', 'product', 'sqrt', 'log1p'.",
            id="weight-name",
        ),
    ],
)
def test_library_failures_reach_python_by_kind(call, exc, message):
    if exc is None:
        call()
        return
    with pytest.raises(exc) as err:
        call()
    assert type(err.value) is exc
    if message is not None:
        assert str(err.value) == message
