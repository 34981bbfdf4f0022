#!/usr/bin/env python3
"""Fuzzing harness of the `_libqel` module and the package's private module
`libqel._native`: randomised valid and malformed calls of all fourteen functions and of
the private entries, run in batches in subprocesses.

    python scripts/fuzz.py                          # bounded run: 27,000 calls, seed 1
    python scripts/fuzz.py --calls 1000000 --seed 2 --jobs 2   # the long run
    python scripts/fuzz.py --seed 1 --call 1234     # replay one call in this process

Call i of a run with seed s is drawn from its own generator (seeded with [s, i]), so any
call can be replayed alone. Every call must return or raise an ordinary Python
exception, leave its inputs unchanged (bytes, dtype, shape, strides, flags) and, when it
is valid, agree with the NumPy models of the tests. A crash or a hang stops the batch's
subprocess; the parent saves a reproducer of the call that was running and continues with
the next call. Findings are written to fuzz-findings/ (--out); the exit status is 1 if
there is any.

Valid calls read float64 C-contiguous aligned arrays (read in place by the module where
it can), read-only arrays, views into larger buffers, Fortran, strided, negatively
strided, broadcast and misaligned views and other dtypes with the same values; malformed
calls change one or more arguments to something out of range, of another type or shape,
or hostile: sequences whose items change the sequence, callables that raise, return
wrong results, change the caller's arrays, keep references or call back into the module.
"""

import argparse
import itertools
import json
import math
import os
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests"))

import _libqel as q  # noqa: E402
from libqel import _native as native  # noqa: E402
from model_weighting import model_finalize, model_self, model_weight  # noqa: E402
from test_connection_matrix import model as cm_model  # noqa: E402
from test_decay import unit_model as decay_model  # noqa: E402
from test_hostile import Changer  # noqa: E402  (items that change their own list)
from test_kernels import column_sums, pair_products, stanza_model, window_start  # noqa: E402
from test_tensor import model as tensor_model  # noqa: E402


# What a failing call may raise: what the module maps library failures to, and the
# exception that the fuzz callables raise on purpose.
class Boom(Exception):
    pass


ORDINARY = (TypeError, ValueError, IndexError, OverflowError, MemoryError, RuntimeError, Boom)
INT_EDGES = [
    0,
    1,
    -1,
    2,
    3,
    2**31 - 1,
    -(2**31),
    2**31,
    -(2**31) - 1,
    2**63 - 1,
    -(2**63),
    2**63,
    2**64,
]
WEIGHTS = {
    "binary": "binary",
    "product": "product",
    "sqrt": "sqrt",
    "log1p": "log1p",
    "LOG": "log1p",
    "Sqrt": "sqrt",
    "BINARY": "binary",
    True: "binary",
    False: "product",
}
BAD_WEIGHTS = ["log2", "", "binary ", 1, 0, 1.0, None, b"binary", ["binary"], np.True_]
JUNK = [
    None,
    0,
    1.5,
    "x",
    b"\x00",
    [],
    [1.0, 2.0],
    {"a": 1},
    object(),
    np.float64(2.0),
    np.zeros(()),
    np.zeros((2, 2, 2)),
    np.array([1 + 2j]),
    np.array(["a", "b"]),
    np.array([None, 1], dtype=object),
    float("nan"),
]


# --- values and layouts -------------------------------------------------------------


def values(rng, shape, extreme):
    """Small counts, halves and negatives; with `extreme` also NaN, infinities and -0.0."""
    a = rng.integers(0, 4, size=shape).astype(float)
    a[rng.random(shape) < 0.4] = 0.0
    a[rng.random(shape) < 0.1] = 0.5
    a[rng.random(shape) < 0.05] = -1.0
    if extreme:
        picks = rng.random(shape) < 0.15
        a[picks] = rng.choice([np.nan, np.inf, -np.inf, -0.0, 2.0**53], int(picks.sum()))
    return a


def misaligned(a):
    """The same values at an address that is not a multiple of the item size."""
    buf = bytearray(a.nbytes + a.itemsize + 1)
    out = np.frombuffer(buf, dtype=a.dtype, offset=1, count=a.size).reshape(a.shape)
    out[...] = a
    return out


EXCLUDED_LAYOUTS = set(filter(None, os.environ.get("QEL_FUZZ_EXCLUDE", "").split(",")))


def layout(rng, a):
    """`a`'s values in one of the layouts and dtypes a caller may hand over."""
    exact_int = bool(
        np.all(np.isfinite(a)) and np.all(a == np.round(a)) and np.all(np.abs(a) < 2**15)
    )
    kinds = [
        "c",
        "c",
        "read-only",
        "fortran",
        "strided",
        "reversed",
        "offset-view",
        "misaligned",
        "misaligned",
        "big-endian",
    ]
    if a.dtype.kind == "f" and np.array_equal(a.astype(np.float32), a, equal_nan=True):
        kinds += ["float32"]
    if exact_int:
        kinds += ["int64", "int32", "int8"]
    if a.ndim == 2 and a.shape[0] > 0 and np.all(a == a[:1]):
        kinds += ["broadcast"]
    kinds = [k for k in kinds if k not in EXCLUDED_LAYOUTS] or ["c"]
    kind = kinds[rng.integers(len(kinds))]
    if kind == "read-only":
        a = a.copy()
        a.flags.writeable = False
    elif kind == "fortran":
        a = np.asfortranarray(a)
    elif kind == "strided":
        step = int(rng.integers(2, 4))
        wide = np.full((a.shape[0] * step,) + a.shape[1:], 7.0, dtype=a.dtype)
        wide[::step] = a
        a = wide[::step]
    elif kind == "reversed":
        a = a[::-1].copy()[::-1]
    elif kind == "offset-view":
        # C-contiguous and aligned, but starting inside a larger buffer.
        big = np.full(a.size + 5, 9.0, dtype=a.dtype)
        view = big[3 : 3 + a.size].reshape(a.shape)
        view[...] = a
        a = view
    elif kind == "misaligned":
        a = misaligned(a)
    elif kind == "broadcast":
        a = np.broadcast_to(a[:1], a.shape)
    elif kind == "big-endian":
        a = a.astype(a.dtype.newbyteorder(">"))
    elif kind != "c":
        a = a.astype(kind)  # float32 and the integer kinds hold these values exactly
    return a


def arr(rng, v):
    return layout(rng, v)


def int_list(rng, items):
    """`items` as a list, tuple, range, NumPy array, or a list whose items change it."""
    items = [int(v) for v in items]
    kind = rng.integers(8)
    if kind == 0:
        return tuple(items)
    if kind == 1 and all(-(2**62) < v < 2**62 for v in items):
        return np.array(items, dtype=np.int64)
    if kind == 2 and len(items) and all(b - a == 1 for a, b in itertools.pairwise(items)):
        return range(items[0], items[-1] + 1) if items else range(0)
    if kind == 3 and items:
        seq = []
        how = ["clear", "extend", "replace", "delete"][rng.integers(4)]
        seq.extend(Changer(seq, v, how) for v in items)
        return seq
    if kind == 4:
        return [np.int32(v) if -(2**31) <= v < 2**31 else v for v in items]
    return items


# --- callables ----------------------------------------------------------------------

KEPT = []


def decay_fn(rng, codes, by_row, valid):
    """A decay callable and its weights_of(r) for the model (None if no model applies)."""
    forms = {
        "ones": lambda d: np.ones(len(d)),
        "inverse": lambda d: 1.0 / (1.0 + d),
        "halves": lambda d: 0.5 ** np.minimum(d, 60.0),
    }
    name = list(forms)[rng.integers(len(forms))]
    f = forms[name]
    if by_row:
        weights_of = lambda r: f(np.arange(r, -1, -1, dtype=float))  # noqa: E731
        good = lambda row, idx: f(float(row) - idx.astype(float))  # noqa: E731
    else:
        weights_of = lambda r: f(np.arange(r, -1, -1, dtype=float))  # noqa: E731
        good = f
    extra = rng.integers(10) if valid else rng.integers(3, 14)
    if extra == 3:

        def fn(*a):
            raise Boom("from the decay callable")

        return fn, None, name + "+raises"
    if extra == 4:
        return (lambda *a: None), None, name + "+none"
    if extra == 5:
        return (lambda *a: np.ones(len(a[-1]) + 1)), None, name + "+too-long"
    if extra == 6:
        return (lambda *a: np.ones((len(a[-1]), 1))), None, name + "+2d"
    if extra == 7:
        return (lambda *a: np.ones(len(a[-1]), dtype=complex)), None, name + "+complex"
    if extra == 8:
        return (lambda *a: [1.0] * len(a[-1])), None, name + "+list"
    if extra == 9:

        def fn(*a):  # changes the caller's codes: the module reads its own copy
            if codes.flags.writeable:
                codes[...] = 5.0
            return good(*a)

        return fn, "mutates-codes", name + "+mutates-codes"
    if extra == 10:
        return (lambda *a: np.full(len(a[-1]), np.nan)), None, name + "+nan"
    if extra == 11:
        return "not callable", None, "not-callable"
    if extra == 12:
        return (lambda *a: np.ones(len(a[-1]), dtype=object)), None, name + "+object"
    if extra == 13:
        return (lambda *a: good(*a).astype(np.float32)), None, name + "+float32"
    if extra == 1:

        def fn(*a):  # keeps what it is given and changes it
            KEPT.append(a[-1])
            w = good(*a)
            a[-1][...] = -3
            return w

        return fn, weights_of, name + "+keeps-and-changes"
    if extra == 2:

        def fn(*a):  # calls back into the module
            q.row_connections(np.ones((2, 3)))
            q.accumulate_unit(np.eye(3), [1, 2], lambda d: np.ones(len(d)))
            return good(*a)

        return fn, weights_of, name + "+reenters"
    return good, weights_of, name


# --- one call per function --------------------------------------------------------


def pick(rng, seq):
    return seq[rng.integers(len(seq))]


def small_int(rng, lo, hi, valid):
    if valid or rng.random() < 0.5:
        return int(rng.integers(lo, hi + 1))
    return pick(rng, INT_EDGES + [True, np.int64(2), 2.0, None, "1"])


def weight_arg(rng, valid):
    if valid or rng.random() < 0.5:
        return pick(rng, list(WEIGHTS))
    return pick(rng, BAD_WEIGHTS)


def gen_connection_matrix(rng, valid, extreme):
    p = int(rng.integers(0, 6))
    g, r = values(rng, p, extreme), values(rng, p, extreme)
    w = float(pick(rng, [1.0, 2.0, 0.5, 0.0, -1.0] + ([np.nan, np.inf] if extreme else [])))
    ordered = bool(rng.integers(2))
    args = [arr(rng, g), arr(rng, r), w, ordered]
    if not valid and rng.random() < 0.5:
        args[1] = arr(rng, values(rng, p + int(rng.integers(1, 3)), extreme))
    return args, lambda: cm_model(g, r, w, ordered)


def gen_matrix_kernel(name):
    def gen(rng, valid, extreme):
        n, p = int(rng.integers(0, 12)), int(rng.integers(0, 6))
        codes = values(rng, (n, p), extreme)
        if rng.random() < 0.1 and n:
            codes[:] = codes[:1]  # allows a broadcast layout
        binary = bool(rng.integers(2))
        if name == "accumulate_stanza":
            wb = pick(rng, [0, 1, 2, 3, 5, 2**31 - 1])
            wf = pick(rng, [0, 1, 2, 100, 2**31 - 1, -1])
            ordered = bool(rng.integers(2))
            args = [arr(rng, codes), wb, wf, binary, ordered]
            model = lambda: stanza_model(codes, wb, wf, binary, ordered)  # noqa: E731
            if not valid:
                args[1] = small_int(rng, -3, 3, False)
        elif name == "row_connections":
            args = [arr(rng, codes), binary]

            def model():
                out = np.array([pair_products(x) for x in codes]).reshape(n, p * (p - 1) // 2)
                return np.where(out > 0, 1.0, out) if binary else out
        else:
            ws = pick(rng, [1, 2, 3, 5, 0, -3, 2**31 - 1])
            args = [arr(rng, codes), ws]

            def model():
                w = max(ws, 1)  # a window below one line is one line
                return np.array(
                    [column_sums(codes[window_start(k, w) : k + 1], p) for k in range(n)]
                ).reshape(n, p)

            if not valid:
                args[1] = small_int(rng, -3, 3, False)
        return args, model

    return gen


def gen_flat_index(rng, valid, extreme):
    m = int(rng.integers(0, 5))
    dims = [int(pick(rng, [1, 2, 3, 7, 2**16, 2**31 - 1])) for _ in range(m)]
    idx = [int(rng.integers(0, d)) for d in dims]

    def model():
        exact = sum(i * math.prod(dims[:a]) for a, i in enumerate(idx))
        return exact if exact <= 2**63 - 1 else OverflowError

    if not valid:
        model = None
        if rng.random() < 0.5:
            idx = [pick(rng, INT_EDGES) for _ in range(int(rng.integers(0, 5)))]
        else:
            dims = [pick(rng, INT_EDGES) for _ in dims]
    return [int_list(rng, idx), int_list(rng, dims)], model


def gen_decay(by_row):
    def gen(rng, valid, extreme):
        n, p = int(rng.integers(0, 9)), int(rng.integers(1, 5))
        ordered = bool(rng.integers(2))
        if not ordered and p < 2:
            p = 2
        codes = values(rng, (n, p), extreme)
        rows = [int(r) for r in rng.integers(0, n, int(rng.integers(0, 6)))] if n else []
        given = arr(rng, codes)
        fn, weights_of, label = decay_fn(rng, given, by_row, valid)
        if not valid and rng.random() < 0.5:
            rows = rows + [pick(rng, [-1, -2, n, n + 1, 2**31 - 1, -(2**31)])]
            weights_of = None
        args = [given, int_list(rng, rows), fn, ordered]
        model = None
        if weights_of not in (None, "mutates-codes"):

            def model():
                nets, row_nets = decay_model(
                    codes, rows, weights_of, ordered, skip_row_zero=not by_row
                )
                return {"networks": nets, "row_networks": row_nets} if by_row else nets

        if weights_of == "mutates-codes":
            weights_of = None
        return args, model, label

    return gen


def tensor_inputs(rng, valid, extreme):
    n_rows, p, factors = int(rng.integers(0, 10)), int(rng.integers(0, 5)), int(rng.integers(0, 3))
    default = rng.random() < 0.3
    if default:
        dims, factors = [2], 0
        tensor = np.array([pick(rng, [1.0, 2.0, 0.5, 1.9]), pick(rng, [0.0, 1.0, 2.5, 10.0])])
    else:
        dims = [int(d) for d in rng.integers(1, 4, factors)] + [int(rng.integers(2, 4))]
        if dims == [2]:
            dims = [3]
        tensor = rng.choice([0.0, 0.5, 1.0, 2.0, 3.0], math.prod(dims))
    if extreme:
        picks = rng.random(tensor.size) < 0.3
        tensor[picks] = rng.choice([np.nan, np.inf, -np.inf, 1e20, 2.5e9, -0.0], int(picks.sum()))
    ctx = np.zeros((n_rows, factors), np.int32)
    for a, d in enumerate(dims[:factors]):
        ctx[:, a] = rng.integers(0, d, n_rows)
    codes = values(rng, (n_rows, p), extreme)
    kind = rng.integers(4)
    if kind == 0:
        times = np.cumsum(rng.integers(0, 8, n_rows) / 4.0)  # quarters: exact in float32
    elif kind == 1:
        times = rng.integers(0, 5, n_rows).astype(float)  # ties
    else:
        times = rng.integers(0, 80, n_rows) / 4.0  # unsorted
    if extreme and n_rows:
        picks = rng.random(n_rows) < 0.3
        times[picks] = rng.choice([np.nan, np.inf, -np.inf, -0.0], int(picks.sum()))
    receiver = [int(a) for a in rng.choice(factors + 1, int(rng.integers(0, factors + 2)))]
    sender = [int(a) for a in rng.choice(factors + 1, int(rng.integers(0, factors + 1)))]
    units = [int(u) for u in rng.integers(0, n_rows, int(rng.integers(0, 6)))] if n_rows else []
    plain = dict(
        tensor=tensor,
        dims=dims,
        dims_sender=sender,
        dims_receiver=receiver,
        dims_mode=[len(dims) - 1],
        context_lookup=ctx,
        unit_rows=units,
        codes=codes,
        times=times,
    )
    if not valid:
        plain = break_tensor_inputs(rng, plain)
    given = {}
    for key, v in plain.items():
        given[key] = arr(rng, v) if isinstance(v, np.ndarray) else int_list(rng, v)
    return plain, given


def break_tensor_inputs(rng, plain):
    plain = dict(plain)
    n_rows = len(plain["codes"])
    for _ in range(int(rng.integers(1, 3))):
        what = rng.integers(9)
        if what == 0:
            plain["unit_rows"] = list(plain["unit_rows"]) + [pick(rng, [-1, n_rows, 2**31 - 1])]
        elif what == 1 and plain["context_lookup"].size:
            ctx = plain["context_lookup"].copy()
            ctx.flat[rng.integers(ctx.size)] = pick(rng, [-1, 3, 2**31 - 1, -(2**31)])
            plain["context_lookup"] = ctx
        elif what == 2:
            plain["dims"] = [pick(rng, INT_EDGES[:9]) for _ in plain["dims"]]
        elif what == 3:
            plain["dims_receiver"] = [pick(rng, [-1, 5, 2**31 - 1])]
        elif what == 4:
            plain["times"] = plain["times"][: max(0, len(plain["times"]) - 1)]
        elif what == 5:
            plain["tensor"] = np.append(plain["tensor"], 1.0)
        elif what == 6:
            plain["context_lookup"] = np.zeros((n_rows, 5), np.int32)
        elif what == 7:
            plain["codes"] = np.zeros((0, 2))
        else:
            plain["dims"] = list(plain["dims"]) + [2]
    return plain


def plain_tensor_model(plain, ordered, misses):
    """tensor_model over the plain values of tensor_inputs."""
    return tensor_model(
        plain["tensor"],
        plain["dims"],
        plain["dims_receiver"],
        plain["context_lookup"],
        plain["unit_rows"],
        plain["codes"],
        plain["times"],
        ordered,
        misses,
    )


def gen_apply_tensor_unit(rng, valid, extreme):
    plain, given = tensor_inputs(rng, valid, extreme)
    ordered, misses = bool(rng.integers(2)), bool(rng.integers(2))
    args = list(given.values()) + [ordered, misses]

    def model():
        return plain_tensor_model(plain, ordered, misses)

    return args, model if valid else None


def gen_accumulate_unit_networks(rng, valid, extreme):
    plain, given = tensor_inputs(rng, valid, extreme)
    ordered, misses, diagonal = (bool(rng.integers(2)) for _ in range(3))
    if plain["codes"].shape[1] < 2 and valid:
        ordered = True  # folding needs two codes
    weight = weight_arg(rng, valid)
    args = list(given.values()) + [ordered, weight, misses, diagonal]

    def model():
        p = plain["codes"].shape[1]
        t = plain_tensor_model(plain, True, True)
        w = WEIGHTS[weight]
        out = {}
        names = [
            (
                "connection_counts",
                "row_connection_counts",
                "row_connection_counts",
                "self_connection_counts",
                "row_self_connection_counts",
            )
        ]
        if misses and p > 0:
            names.append(
                (
                    "miss_counts",
                    "row_miss_counts",
                    "row_miss_counts",
                    "self_miss_counts",
                    "row_self_miss_counts",
                )
            )
        for total, rows, src, self_total, self_rows in names:
            directed = t.get(src, np.zeros((len(plain["unit_rows"]), p * p)))
            out[total] = model_finalize(directed, p, ordered, w, diagonal).sum(0)
            out[rows] = model_finalize(directed, p, ordered, "product", diagonal)
            out[self_total] = model_self(directed, p, ordered, w).sum(0)
            out[self_rows] = directed[:, :: p + 1] if p else np.zeros((len(directed), 0))
        return {k: out[k] for k in ORDER_KEYS if k in out}

    return args, model if valid and weight in WEIGHTS else None


ORDER_KEYS = [
    "connection_counts",
    "row_connection_counts",
    "self_connection_counts",
    "row_self_connection_counts",
    "miss_counts",
    "row_miss_counts",
    "self_miss_counts",
    "row_self_miss_counts",
]


def gen_weighting(name):
    def gen(rng, valid, extreme):
        p = int(rng.integers(0, 5))
        c = int(rng.integers(0, 6))
        ordered = bool(rng.integers(2))
        weight = weight_arg(rng, valid)
        if name == "weight_rows":
            rows = values(rng, (c, int(rng.integers(0, 7))), extreme)
            args = [arr(rng, rows), ordered, weight]
            model = lambda: model_weight(rows, ordered, WEIGHTS[weight])  # noqa: E731
        else:
            rows = values(rng, (c, p * p), extreme)
            n_codes = p if valid else small_int(rng, 0, 4, False)
            args = [arr(rng, rows), n_codes, ordered, weight]
            if ordered is False and p < 2 and "self" not in name:
                p = 2
                rows = values(rng, (c, 4), extreme)
                args[0], args[1] = arr(rng, rows), (2 if valid else args[1])
            w = WEIGHTS.get(weight) if isinstance(weight, (bool, str)) else None
            if name.endswith("row_connections"):
                diagonal = bool(rng.integers(2))
                args.append(diagonal)
                fin = lambda: model_finalize(rows, p, ordered, w, diagonal)  # noqa: E731
            else:
                fin = lambda: model_self(rows, p, ordered, w)  # noqa: E731
            model = fin if name.startswith("finalize") else (lambda: fin().sum(0))
        ok = valid and isinstance(weight, (bool, str)) and weight in WEIGHTS
        return args, model if ok else None

    return gen


# --- the package's private module -------------------------------------------------------


def private_inputs(rng, valid, extreme):
    """The batch pass's arguments: tensor_inputs' model, its rows cut into conversations
    (times in order within each), unit ids of any integer dtype, and the per-unit calls of
    _libqel that give the same sums (None for a malformed call)."""
    plain, _ = tensor_inputs(rng, True, extreme)
    n = len(plain["codes"])
    offsets = np.unique(np.concatenate([[0, n], rng.integers(0, n + 1, int(rng.integers(0, 3)))]))
    times = plain["times"].copy()
    times[~np.isfinite(times)] = 0.0
    for a, b in itertools.pairwise(offsets):
        times[a:b] = np.sort(times[a:b])
    units = rng.integers(0, 4, n)
    plain = dict(plain, times=times, units=units, offsets=offsets)
    if not valid:
        for _ in range(int(rng.integers(1, 3))):
            what = rng.integers(7)
            if what == 0 and n:
                units = units.astype(np.uint64)
                units[rng.integers(n)] = 2**64 - 1
            elif what == 1:
                plain["offsets"] = offsets[::-1].copy()
            elif what == 2:
                plain["offsets"] = np.append(offsets, pick(rng, [n + 1, -1, 2**40]))
            elif what == 3 and n:
                units = units.astype(float) + 0.5
            elif what == 4 and plain["context_lookup"].size:
                ctx = plain["context_lookup"].astype(np.int64)
                ctx.flat[rng.integers(ctx.size)] = pick(rng, [2**32, -(2**32), 2**40 + 1])
                plain["context_lookup"] = ctx
            else:
                plain = break_tensor_inputs(rng, plain)
        plain["units"] = units
    given = [
        arr(rng, plain[k]) if isinstance(plain[k], np.ndarray) else int_list(rng, plain[k])
        for k in (
            "tensor",
            "dims",
            "dims_sender",
            "dims_receiver",
            "dims_mode",
            "context_lookup",
            "units",
            "offsets",
            "codes",
            "times",
        )
    ]
    return plain, given


def gen_conversation_sums(rng, valid, extreme):
    plain, given = private_inputs(rng, valid, extreme)
    ordered, misses, diagonal, shared = (bool(rng.integers(2)) for _ in range(4))
    if plain["codes"].shape[1] < 2:
        ordered = True  # folding needs two codes
    weight = weight_arg(rng, valid)
    args = given + [ordered, weight, misses, diagonal, shared]

    def model():
        # The per-unit path: one _libqel call per unit and conversation, units ascending.
        ids, blocks, lines, rows = [], [], [], []
        offsets, units = plain["offsets"], plain["units"]
        for b, (lo, hi) in enumerate(itertools.pairwise(offsets)):
            for unit in np.unique(units[lo:hi]):
                mine = [int(k) for k in np.flatnonzero(units[lo:hi] == unit)]
                got = q.accumulate_unit_networks(
                    plain["tensor"],
                    plain["dims"],
                    plain["dims_sender"],
                    plain["dims_receiver"],
                    plain["dims_mode"],
                    plain["context_lookup"][lo:hi],
                    mine,
                    plain["codes"][lo:hi],
                    plain["times"][lo:hi],
                    ordered,
                    weight,
                    misses,
                    diagonal,
                )
                rows.append(
                    np.concatenate(
                        [
                            got[k]
                            for k in (
                                "connection_counts",
                                "self_connection_counts",
                                "miss_counts",
                                "self_miss_counts",
                            )
                            if k in got
                        ]
                    )
                )
                ids.append(unit)
                blocks.append(b)
                lines.append(len(mine))
        if not rows:  # the width of a result without rows: that of a unit without lines
            got = q.accumulate_unit_networks(
                plain["tensor"],
                plain["dims"],
                plain["dims_sender"],
                plain["dims_receiver"],
                plain["dims_mode"],
                plain["context_lookup"],
                [],
                plain["codes"],
                plain["times"],
                ordered,
                weight,
                misses,
                diagonal,
            )
            width = sum(
                len(got[k])
                for k in (
                    "connection_counts",
                    "self_connection_counts",
                    "miss_counts",
                    "self_miss_counts",
                )
                if k in got
            )
        return {
            "units": np.array(ids, float),
            "conversations": np.array(blocks, float),
            "lines": np.array(lines, float),
            "values": np.array(rows) if rows else np.zeros((0, width)),
        }

    return args, model if valid and weight in WEIGHTS else None, "private"


def gen_add_rows(rng, valid, extreme):
    n_units, width, k = int(rng.integers(1, 5)), int(rng.integers(0, 4)), int(rng.integers(0, 6))
    values_ = values(rng, (n_units, width), extreme)
    lines = rng.integers(0, 5, n_units)
    ids = rng.integers(0, n_units, k)
    counts = rng.integers(0, 4, k)
    part = values(rng, (k, width), extreme)
    if not valid:
        what = rng.integers(4)
        if what == 0 and k:
            ids[rng.integers(k)] = pick(rng, [-1, n_units, 2**40])
        elif what == 1 and k:
            lines[ids[0]] = 2**63 - 1
        elif what == 2:
            part = part[:, :-1] if width else np.zeros((k, 1))
        else:
            counts = counts[:-1] if k else np.array([1])
    args = [values_.copy(), lines.copy(), arr(rng, ids), arr(rng, counts), arr(rng, part)]

    def model():
        v, n = values_.copy(), lines.copy()
        np.add.at(v, ids, part)
        np.add.at(n, ids, counts)
        return {"values": v, "lines": n.astype(float)}

    return args, model if valid else None, "private writes-values"


def gen_pair_ids(rng, valid, extreme):
    n = int(rng.integers(0, 12))
    first, second = rng.integers(0, 4, n), rng.integers(0, pick(rng, [3, 2**40]), n)
    if not valid:
        what = rng.integers(3)
        if what == 0 and n:
            first = first.astype(float) + 0.5
        elif what == 1 and n:
            second = second.astype(np.uint64)
            second[-1] = 2**64 - 1
        else:
            second = second[:-1] if n else np.array([1])
    args = [arr(rng, first), arr(rng, second)]

    def model():
        seen = {}
        return np.array([seen.setdefault(pair, len(seen)) for pair in zip(first, second)], float)

    return args, model if valid else None, "private"


def gen_line_order(rng, valid, extreme):
    # Mostly a few lines; now and then enough for a conversation's times to be radix-sorted
    # (ids of 1 or 3 conversations) or for the merge sort's runs to be merged (sparse ids).
    n = int(rng.integers(0, 40)) if rng.random() < 0.8 else int(rng.integers(4_000, 9_000))
    conv = rng.integers(0, pick(rng, [1, 3, 2**40]), n)
    times = rng.integers(0, 4, n).astype(float)
    if extreme and n:
        picks = rng.integers(0, n, max(1, n // 5))
        times[picks] = rng.choice([np.nan, np.inf, -np.inf, -0.0, 1e300], picks.size)
    if not valid:
        what = rng.integers(3)
        if what == 0 and n:
            conv = conv.astype(float) + 0.5
        elif what == 1 and n:
            conv = conv.astype(np.uint64)
            conv[-1] = 2**64 - 1
        else:
            times = times[:-1] if n else np.array([1.0])
    args = [arr(rng, conv), arr(rng, times)]

    def model():
        return np.lexsort((times, conv)).astype(float)

    return args, model if valid else None, "private"


def conversation_sums(*args):
    units, blocks, lines, values_ = native.conversation_sums(*args)
    return {
        "units": units.astype(float),
        "conversations": blocks.astype(float),
        "lines": lines.astype(float),
        "values": values_,
    }


def add_rows(values_, lines, *rest):
    native.add_rows(values_, lines, *rest)
    return {"values": values_, "lines": lines.astype(float)}


def pair_ids(first, second):
    return native.pair_ids(first, second).astype(float)


def line_order(conversations, times):
    return native.line_order(conversations, times).astype(float)


# The private module's entries as the harness calls them: results as dicts of float arrays.
PRIVATE = {
    "_native.conversation_sums": conversation_sums,
    "_native.add_rows": add_rows,
    "_native.pair_ids": pair_ids,
    "_native.line_order": line_order,
}


GENERATORS = {
    "connection_matrix": gen_connection_matrix,
    "accumulate_stanza": gen_matrix_kernel("accumulate_stanza"),
    "row_connections": gen_matrix_kernel("row_connections"),
    "rolling_window_sum": gen_matrix_kernel("rolling_window_sum"),
    "flat_index": gen_flat_index,
    "accumulate_unit": gen_decay(by_row=False),
    "accumulate_unit_with_rows": gen_decay(by_row=True),
    "apply_tensor_unit": gen_apply_tensor_unit,
    "aggregate_row_connections": gen_weighting("aggregate_row_connections"),
    "finalize_row_connections": gen_weighting("finalize_row_connections"),
    "finalize_self_connections": gen_weighting("finalize_self_connections"),
    "aggregate_self_connections": gen_weighting("aggregate_self_connections"),
    "accumulate_unit_networks": gen_accumulate_unit_networks,
    "weight_rows": gen_weighting("weight_rows"),
    "_native.conversation_sums": gen_conversation_sums,
    "_native.add_rows": gen_add_rows,
    "_native.pair_ids": gen_pair_ids,
    "_native.line_order": gen_line_order,
}


def make_call(seed, i):
    """Call i of the run: (function name, args, model or None, label)."""
    rng = np.random.default_rng([seed, i])
    name = list(GENERATORS)[i % len(GENERATORS)]
    valid = rng.random() < 0.6
    extreme = rng.random() < 0.25
    out = GENERATORS[name](rng, valid, extreme)
    args, model = out[0], out[1]
    label = out[2] if len(out) > 2 else ""
    if not valid or any(isinstance(a, np.ndarray) and not a.dtype.isnative for a in args):
        model = None  # only valid calls have a model; NumPy byte order is not converted
    if not valid and rng.random() < 0.3:
        # Replace an argument by junk, or drop or add one.
        k = int(rng.integers(len(args) + 1))
        if k == len(args):
            args = args + [pick(rng, JUNK)] if rng.random() < 0.5 else args[:-1]
        else:
            args = list(args)
            args[k] = pick(rng, JUNK)
        model = None
    return name, args, model, ("valid" if valid else "malformed") + (" " + label if label else "")


# --- checks ---------------------------------------------------------------------------


def root_buffer(a):
    while isinstance(a, np.ndarray) and a.base is not None:
        a = a.base
    return a


def snapshot(x):
    if isinstance(x, np.ndarray):
        flags = {
            k: x.flags[k]
            for k in ("C_CONTIGUOUS", "F_CONTIGUOUS", "WRITEABLE", "ALIGNED", "OWNDATA")
        }
        root = root_buffer(x)
        raw = (
            bytes(root)
            if isinstance(root, (bytearray, bytes))
            else (root.tobytes() if isinstance(root, np.ndarray) and root.dtype != object else None)
        )
        return (
            "array",
            x.dtype.str,
            x.shape,
            x.strides,
            flags,
            x.tobytes() if x.dtype != object else None,
            raw,
        )
    if isinstance(x, list) and any(isinstance(v, Changer) for v in x):
        return "mutating"  # changes itself by design
    if isinstance(x, (list, tuple)):
        return (type(x).__name__, [snapshot(v) if isinstance(v, np.ndarray) else v for v in x])
    return repr(x) if not callable(x) else "callable"


def describe(x):
    if isinstance(x, np.ndarray):
        addr = x.__array_interface__["data"][0] if x.dtype != object else 0
        body = np.array2string(x, threshold=60, separator=", ").replace("\n", "")
        return (
            f"array(dtype={x.dtype.str}, shape={x.shape}, strides={x.strides}, "
            f"c={x.flags.c_contiguous}, f={x.flags.f_contiguous}, "
            f"writeable={x.flags.writeable}, aligned={x.flags.aligned}, "
            f"address%8={addr % 8}, values={body})"
        )
    if callable(x) and not isinstance(x, type):
        return f"<callable {getattr(x, '__name__', type(x).__name__)}>"
    return repr(x)


def same(got, expected):
    """Equal arrays (NaN equal to NaN); sums over lines within rounding."""
    if isinstance(expected, dict):
        if not isinstance(got, dict) or list(got) != list(expected):
            return f"keys {list(got) if isinstance(got, dict) else type(got)} != {list(expected)}"
        for k in expected:
            msg = same(got[k], expected[k])
            if msg:
                return f"{k}: {msg}"
        return ""
    if isinstance(expected, (int, np.integer)):
        return "" if got == expected and type(got) is int else f"{got!r} != {expected!r}"
    expected = np.asarray(expected, dtype=float)
    if not isinstance(got, np.ndarray) or got.dtype != np.float64:
        return f"result {type(got)} is not a float64 array"
    if got.shape != expected.shape:
        return f"shape {got.shape} != {expected.shape}"
    if not got.flags.c_contiguous or not got.flags.writeable:
        return "result is not a writeable C-ordered array"
    ok = np.isclose(got, expected, rtol=1e-12, atol=0.0, equal_nan=True) | (got == expected)
    if not ok.all():
        k = np.argwhere(~ok)[0]
        return f"at {tuple(k)}: {got[tuple(k)]!r} != {expected[tuple(k)]!r}"
    return ""


CHECKED = [0]  # valid calls compared with a model


def run_call(seed, i, verbose=False):
    """Makes and runs call i; returns (outcome, finding or None)."""
    name, args, model, label = make_call(seed, i)
    if verbose:
        print(f"{name}  [{label}]")
        for a in args:
            print("   ", describe(a))
    before = [snapshot(a) for a in args]
    hostile = [b == "mutating" for b in before]
    try:
        got = PRIVATE[name](*args) if name in PRIVATE else getattr(q, name)(*args)
    except ORDINARY as e:
        outcome, got = type(e).__name__, e
    except BaseException as e:
        return type(e).__name__, f"not an ordinary exception: {type(e).__name__}: {e}"
    else:
        outcome = "ok"
    if verbose:
        print(
            "result:",
            got
            if outcome != "ok"
            else {k: describe(v) for k, v in got.items()}
            if isinstance(got, dict)
            else describe(got),
        )
    mutated_by_callable = "mutates-codes" in label
    written = {0, 1} if "writes-values" in label else set()  # the row adder's sums
    for k, (a, b) in enumerate(zip(before, (snapshot(a) for a in args))):
        if a != b and not hostile[k] and not (mutated_by_callable and k == 0) and k not in written:
            return outcome, f"argument {k} changed: {describe(args[k])}"
    if model is not None:
        try:
            with np.errstate(all="ignore"):
                expected = model()
        except Exception as e:
            return outcome, f"model failed: {type(e).__name__}: {e}"
        if expected is OverflowError:
            if outcome != "OverflowError":
                return outcome, f"expected OverflowError, got {outcome}"
        elif outcome != "ok":
            return outcome, f"valid call failed: {outcome}: {got}"
        else:
            CHECKED[0] += 1
            msg = same(got, expected)
            if msg:
                return outcome, "differs from the model: " + msg
    return outcome, None


# --- batches in subprocesses ------------------------------------------------------------


def worker(seed, start, stop, progress):
    """Runs calls [start, stop); writes the running call's number to `progress` first."""
    counts, findings = {}, []
    # The harness's own test: QEL_FUZZ_SELFTEST=crash:I,hang:J aborts at call I and
    # sleeps at call J.
    selftest = dict(x.split(":") for x in os.environ.get("QEL_FUZZ_SELFTEST", "").split(",") if x)
    fd = os.open(progress, os.O_WRONLY | os.O_CREAT | os.O_TRUNC)
    for i in range(start, stop):
        os.pwrite(fd, f"{i:>20}".encode(), 0)
        if selftest.get("crash") == str(i):
            os.abort()
        if selftest.get("hang") == str(i):
            time.sleep(3600)
        outcome, finding = run_call(seed, i)
        counts[outcome] = counts.get(outcome, 0) + 1
        if finding:
            findings.append((i, finding))
    os.close(fd)
    # Arrays the callables kept must still be readable (the module handed over their
    # buffers): a stale one is a use-after-free under AddressSanitizer.
    for kept in KEPT:
        np.asarray(kept).sum()
    del KEPT[:]
    counts["checked against a model"] = CHECKED[0]
    print(json.dumps({"counts": counts, "findings": findings}))


def limit_memory():
    """Caps a worker's address space, so a huge but possible allocation fails as MemoryError
    instead of filling the machine. AddressSanitizer reserves its shadow memory as address
    space: there, the worker's environment caps allocations instead."""
    try:
        import resource
    except ImportError:
        return
    if "libasan" not in os.environ.get("LD_PRELOAD", ""):
        cap = 4 << 30
        resource.setrlimit(resource.RLIMIT_AS, (cap, cap))


def save(out, kind, seed, i, detail):
    out.mkdir(parents=True, exist_ok=True)
    path = out / f"{kind}-seed{seed}-call{i}.txt"
    name, args, _, label = make_call(seed, i)
    lines = [
        f"{kind}: {detail}",
        "",
        "replay (repository root, same build):",
        f"    python scripts/fuzz.py --seed {seed} --call {i}",
        "",
        f"{name}  [{label}]",
    ] + ["    " + describe(a) for a in args]
    path.write_text("\n".join(lines) + "\n")
    return path


def run_batches(seed, calls, batch, timeout, out, jobs):
    env = dict(os.environ)
    if "libasan" in env.get("LD_PRELOAD", ""):
        opts = env.get("ASAN_OPTIONS", "")
        env["ASAN_OPTIONS"] = (opts + ":" if opts else "") + "max_allocation_size_mb=4096"
    totals, findings = {}, []
    pending = [(s, min(s + batch, calls)) for s in range(0, calls, batch)]
    running = []
    progress_dir = out / ".progress"
    progress_dir.mkdir(parents=True, exist_ok=True)
    t0 = time.time()

    def launch(start, stop):
        prog = progress_dir / f"{os.getpid()}-{start}"
        cmd = [
            sys.executable,
            __file__,
            "--worker",
            "--seed",
            str(seed),
            "--start",
            str(start),
            "--stop",
            str(stop),
            "--progress",
            str(prog),
        ]
        proc = subprocess.Popen(
            cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, text=True
        )
        return proc, start, stop, prog, [b"", time.time()]

    while pending or running:
        while pending and len(running) < jobs:
            running.append(launch(*pending.pop(0)))
        time.sleep(0.05)
        for entry in list(running):
            proc, start, stop, prog, last = entry
            # A hang: no new call started for `timeout` seconds (counted from the launch
            # before the first call).
            mark = prog.read_bytes() if prog.exists() else b""
            if mark != last[0]:
                last[:] = [mark, time.time()]
            hung = proc.poll() is None and time.time() - last[1] > timeout
            if proc.poll() is None and not hung:
                continue
            running.remove(entry)
            if hung:
                proc.kill()
            stdout, stderr = proc.communicate()
            if proc.returncode == 0 and not hung:
                summary = json.loads(stdout.strip().splitlines()[-1])
                for k, v in summary["counts"].items():
                    totals[k] = totals.get(k, 0) + v
                for i, finding in summary["findings"]:
                    findings.append(("finding", i, finding, save(out, "finding", seed, i, finding)))
            else:
                text = prog.read_text().strip() if prog.exists() else ""
                i = int(text) if text else start
                kind = "hang" if hung else "crash"
                reports = [
                    line
                    for line in stderr.splitlines()
                    if any(m in line for m in ("runtime error", "ERROR: ", "Fatal Python error"))
                ]
                detail = (
                    f"call running for more than {timeout} s"
                    if hung
                    else f"exit status {proc.returncode}: "
                    f"{reports[0] if reports else 'no report'}\n\n{stderr[-20000:]}"
                )
                totals[kind] = totals.get(kind, 0) + 1
                findings.append((kind, i, detail.splitlines()[0], save(out, kind, seed, i, detail)))
                # The calls before it ran, but their outcomes died with the process.
                for part in ((start, i), (i + 1, stop)):
                    if part[0] < part[1]:
                        pending.insert(0, part)
            prog.unlink(missing_ok=True)
    elapsed = time.time() - t0
    return totals, findings, elapsed


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--calls", type=int, default=27_000)
    ap.add_argument("--batch", type=int, default=2_000, help="calls per subprocess")
    ap.add_argument("--jobs", type=int, default=1, help="subprocesses at a time")
    ap.add_argument(
        "--timeout",
        type=float,
        default=60.0,
        help="seconds without a new call after which a batch counts as hung",
    )
    ap.add_argument("--out", type=Path, default=ROOT / "fuzz-findings")
    ap.add_argument(
        "--exclude",
        default="",
        help="comma-separated layouts not to generate (e.g. misaligned), for "
        "looking past a known fault; changes the calls of a seed",
    )
    ap.add_argument("--call", type=int, help="replay this one call, verbosely, in-process")
    ap.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("--start", type=int, help=argparse.SUPPRESS)
    ap.add_argument("--stop", type=int, help=argparse.SUPPRESS)
    ap.add_argument("--progress", help=argparse.SUPPRESS)
    a = ap.parse_args()
    if a.exclude:  # the workers inherit it
        os.environ["QEL_FUZZ_EXCLUDE"] = a.exclude
        EXCLUDED_LAYOUTS.update(a.exclude.split(","))
    if a.worker:
        limit_memory()
        worker(a.seed, a.start, a.stop, a.progress)
        return 0
    if a.call is not None:
        limit_memory()
        outcome, finding = run_call(a.seed, a.call, verbose=True)
        print("outcome:", outcome)
        print("finding:", finding or "none")
        return 1 if finding else 0
    totals, findings, elapsed = run_batches(a.seed, a.calls, a.batch, a.timeout, a.out, a.jobs)
    checked = totals.pop("checked against a model", 0)
    done = sum(v for k, v in totals.items() if k not in ("crash", "hang"))
    print(f"fuzz: seed {a.seed}, {a.calls} calls ({done} completed) in {elapsed:.1f} s")
    print("outcomes: " + ", ".join(f"{k} {v}" for k, v in sorted(totals.items())))
    print(f"valid results checked against a model: {checked}")
    print(
        f"crashes: {totals.get('crash', 0)}, hangs: {totals.get('hang', 0)}, "
        f"findings: {len(findings)}"
    )
    for kind, i, detail, path in findings[:50]:
        print(f"  {kind} at call {i}: {detail[:200]}  ({path.relative_to(a.out.parent)})")
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main())
