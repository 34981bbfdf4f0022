"""The surface of the `_libqel` module, in one table: its docstring and, in registration
order, each function's name, rendered signature and docstring. These texts are fixed
word for word (callers and documentation quote them), so everything else reads them
from here: the build generates the C++ header the bindings take them from
(`python bindings/surface.py --header OUT`), and the tests check the module and its
stub against this table.
"""

from __future__ import annotations

import sys
from pathlib import Path
from typing import NamedTuple

# Parameter and result types as nanobind renders them.
F64_1D = "ndarray[dtype=float64, shape=(*), order='C', device='cpu']"
F64_2D = "ndarray[dtype=float64, shape=(*, *), order='C', device='cpu']"
I32_2D = "ndarray[dtype=int32, shape=(*, *), order='C', device='cpu']"
INT_LIST = "collections.abc.Sequence[int]"
RET_1D = "numpy.ndarray[dtype=float64, shape=(*)]"
RET_2D = "numpy.ndarray[dtype=float64, shape=(*, *)]"

MODULE_DOC = "_libqel \u2014 nanobind bindings for libqel (QEL / WUO network accumulation)"


class Function(NamedTuple):
    name: str
    parameters: list[str]  # "name: type" or "name: type = default"
    returns: str
    doc: str

    @property
    def signature(self) -> str:
        """The first line of the function's __doc__."""
        return f"{self.name}({', '.join(self.parameters)}) -> {self.returns}"


FUNCTIONS = [
    Function(
        "connection_matrix",
        [
            f"ground: {F64_1D}",
            f"response: {F64_1D}",
            "response_weight: float = 1.0",
            "ordered: bool = True",
        ],
        f"{RET_2D}",
        """\
Connection matrix for one ground+response event pair.
ordered=True (directed):  ground→response cross-product
ordered=False (undirected): symmetric outer-product
""",
    ),
    Function(
        "accumulate_stanza",
        [
            f"codes: {F64_2D}",
            "window_back: int = 1",
            "window_forward: int = 0",
            "binary: bool = True",
            "ordered: bool = False",
        ],
        f"{RET_2D}",
        """\
Stanza-window accumulation.
ordered=False (default): upper-tri co-occurrences, returns (n_rows × choose_two(n_codes)).
ordered=True: directed — focal row as response, prior window rows as ground,
returns (n_rows × n_codes²). window_forward is ignored when ordered=True.
""",
    ),
    Function(
        "row_connections",
        [
            f"codes: {F64_2D}",
            "binary: bool = True",
        ],
        f"{RET_2D}",
        """\
Per-row upper-triangle co-occurrence.
Each row is processed independently (no cross-row accumulation).
Returns (n_rows × choose_two(n_codes)) matrix.
""",
    ),
    Function(
        "rolling_window_sum",
        [
            f"codes: {F64_2D}",
            "window_size: int = 1",
        ],
        f"{RET_2D}",
        """\
Rolling backward window sum of a raw code matrix.
Row k = sum of rows [max(0, k - window_size + 1), k].
Returns matrix of same shape as input.
""",
    ),
    Function(
        "flat_index",
        [
            f"indices: {INT_LIST}",
            f"dims: {INT_LIST}",
        ],
        "int",
        """\
Linear index into a column-major multi-dimensional array (equivalent to sub2ind with Fortran/column-major ordering).
""",
    ),
    Function(
        "accumulate_unit",
        [
            f"codes: {F64_2D}",
            f"unit_rows: {INT_LIST}",
            "decay_fn: object",
            "ordered: bool = False",
        ],
        f"{RET_1D}",
        """\
Ground/response accumulation for one unit (qel model).

Parameters
----------
codes     : ndarray (n_context_rows x n_codes)
unit_rows : list[int]  0-based row indices belonging to this unit
decay_fn  : callable(distances: ndarray 1-D) -> ndarray 1-D
            Maps distance vector to weight vector.
ordered   : bool  True = directed full matrix, False = undirected upper-tri

Returns ndarray 1-D — flat connection vector.
""",
    ),
    Function(
        "accumulate_unit_with_rows",
        [
            f"codes: {F64_2D}",
            f"unit_rows: {INT_LIST}",
            "decay_fn: object",
            "ordered: bool = False",
        ],
        "dict",
        """\
Ground/response accumulation returning per-row connection data (qel model).

decay_fn : callable(unit_row: int, ground_indices: ndarray int64 1-D) -> ndarray float64 1-D
Returns a dict (UnitNetworks in qel.libqel) with .networks (1-D) and .row_networks (2-D).
""",
    ),
    Function(
        "apply_tensor_unit",
        [
            f"tensor: {F64_1D}",
            f"dims: {INT_LIST}",
            f"dims_sender: {INT_LIST}",
            f"dims_receiver: {INT_LIST}",
            f"dims_mode: {INT_LIST}",
            f"context_lookup: {I32_2D}",
            f"unit_rows: {INT_LIST}",
            f"codes: {F64_2D}",
            f"times: {F64_1D}",
            "ordered: bool = True",
            "misses: bool = False",
        ],
        "dict",
        """\
Tensor-based multi-modal accumulation for one unit (qel model).

tensor         : ndarray 1-D  flat column-major tensor of weights/windows
dims           : list[int]    shape of the tensor
dims_sender    : list[int]    tensor axis indices for sender factors
dims_receiver  : list[int]    tensor axis indices for receiver factors
dims_mode      : list[int]    tensor axis indices for mode factors
context_lookup : ndarray int32 2-D  (n_rows x n_factors) factor indices
unit_rows      : list[int]    0-based response-row indices for this unit
codes          : ndarray 2-D  (n_rows x n_codes) code matrix
times          : ndarray 1-D  timestamp per context row
ordered        : bool         True = directed, False = undirected upper-tri
misses         : bool         True = also return missed co-occurrences (ground i
                              present, response j absent; directed p^2 rows)

Returns a dict (TensorNetworks in qel.libqel) with .connection_counts (1-D) and .row_connection_counts (2-D);
with misses=True also .miss_counts (1-D) and .row_miss_counts (2-D).

Default mode: when dims=[2] and tensor has 2 elements [weight, window], uses
a simplified single-weight/window path (equivalent to qel's default tensor).
""",
    ),
    Function(
        "aggregate_row_connections",
        [
            f"row_conn: {F64_2D}",
            "n_codes: int",
            "ordered: bool = False",
            "weight: bool | str = 'binary'",
            "diagonal: bool = False",
        ],
        f"{RET_1D}",
        """\
Aggregate apply_tensor_unit's row_connection_counts into a unit vector,
matching qel's R aggregation (as.unordered + colSums.wuo.matrix), with the
weight model applied per row before the sum (= rWUO's weight.by).

row_conn : ndarray 2-D  (n_response_rows x n_codes^2) per-row directed counts
n_codes  : int          number of codes p
ordered  : bool         True = directed p^2 rows; False = fold each row to choose(p,2)
weight   : str | bool   'binary' (unordered: clamp to 1; ordered: raw counts),
                        'product' (raw counts), 'sqrt', 'log1p' (alias 'log');
                        a bool is the legacy binary flag (True = 'binary',
                        False = 'product')

diagonal : bool         unordered only: keep self-connections (A & A, A & B, B & B, ...)

Returns a 1-D ndarray of length p^2 (ordered), choose(p,2) (unordered) or
p(p+1)/2 (unordered with diagonal).
""",
    ),
    Function(
        "finalize_row_connections",
        [
            f"row_conn: {F64_2D}",
            "n_codes: int",
            "ordered: bool = False",
            "weight: bool | str = 'binary'",
            "diagonal: bool = False",
        ],
        f"{RET_2D}",
        """\
Per-row step of aggregate_row_connections (fold + weight model) without
the sum; its rows sum to aggregate_row_connections.

Returns a 2-D ndarray (n_response_rows x p^2 ordered, or x choose(p,2)).
""",
    ),
    Function(
        "finalize_self_connections",
        [
            f"row_conn: {F64_2D}",
            "n_codes: int",
            "ordered: bool = False",
            "weight: bool | str = 'binary'",
        ],
        f"{RET_2D}",
        """\
Per-line self-connections: the diagonal (ground i x response i) of each
directed row of apply_tensor_unit's row_connection_counts (or
row_miss_counts, for self-misses), weighted per line as
finalize_row_connections weights it.

Returns a 2-D ndarray (n_response_rows x p).
""",
    ),
    Function(
        "aggregate_self_connections",
        [
            f"row_conn: {F64_2D}",
            "n_codes: int",
            "ordered: bool = False",
            "weight: bool | str = 'binary'",
        ],
        f"{RET_1D}",
        """\
finalize_self_connections summed over the lines.

Returns a 1-D ndarray of length p.
""",
    ),
    Function(
        "accumulate_unit_networks",
        [
            f"tensor: {F64_1D}",
            f"dims: {INT_LIST}",
            f"dims_sender: {INT_LIST}",
            f"dims_receiver: {INT_LIST}",
            f"dims_mode: {INT_LIST}",
            f"context_lookup: {I32_2D}",
            f"unit_rows: {INT_LIST}",
            f"codes: {F64_2D}",
            f"times: {F64_1D}",
            "ordered: bool = False",
            "weight: bool | str = 'binary'",
            "misses: bool = True",
            "diagonal: bool = False",
        ],
        "dict",
        """\
One unit's networks end to end: apply_tensor_unit, then fold (unordered),
per-line weight model, unit sum and the self-connection diagonal, for hits
and (misses=True, default) missed co-occurrences.

Returns a dict with connection_counts, row_connection_counts (raw; folded
when unordered), self_connection_counts, row_self_connection_counts, and
with misses miss_counts, row_miss_counts, self_miss_counts,
row_self_miss_counts. diagonal=True (unordered only) also puts the
self-connections into the connection / miss vectors: A & A, A & B, B & B, ...
""",
    ),
    Function(
        "weight_rows",
        [
            f"rows: {F64_2D}",
            "ordered: bool = False",
            "weight: bool | str = 'binary'",
        ],
        f"{RET_2D}",
        """\
Apply the weight model per line to already-finalised rows (folded when
unordered), e.g. accumulate_unit_networks' raw row_connection_counts.

Returns a 2-D ndarray of the same shape.
""",
    ),
]

NAMES = [f.name for f in FUNCTIONS]


def _c_string(text: str) -> str:
    """A C string literal of the UTF-8 bytes of `text` (octal escapes outside printable
    ASCII: source files stay ASCII for every compiler, and an octal escape cannot run on
    into the next character)."""
    out = []
    for byte in text.encode("utf-8"):
        char = chr(byte)
        if char in '"\\':
            out.append("\\" + char)
        elif char == "\n":
            out.append("\\n")
        elif 32 <= byte < 127:
            out.append(char)
        else:
            out.append(f"\\{byte:03o}")
    return '"' + "".join(out) + '"'


def header() -> str:
    lines = [
        "// Generated from bindings/surface.py by the build; edit that table, not this file.",
        "#pragma once",
        "",
        "namespace qel::py::surface {",
        "",
        "struct Function {",
        "    const char *name, *signature, *doc; // signature as nb::sig takes it",
        "};",
        "",
        f"inline constexpr const char *module_doc = {_c_string(MODULE_DOC)};",
        "",
    ]
    for f in FUNCTIONS:
        lines.append(f"inline constexpr Function {f.name}{{{_c_string(f.name)},")
        lines.append(f"    {_c_string('def ' + f.signature)},")
        lines.append(f"    {_c_string(f.doc)}}};")
    lines += [
        "",
        "} // namespace qel::py::surface",
        "",
        "// X(name) for each function, in registration order.",
        "#define QEL_FUNCTIONS(X) " + " ".join(f"X({n})" for n in NAMES),
        "",
    ]
    return "\n".join(lines)


if __name__ == "__main__":
    if len(sys.argv) != 3 or sys.argv[1] != "--header":
        sys.exit("usage: python bindings/surface.py --header OUT")
    out = Path(sys.argv[2])
    text = header()
    if not out.exists() or out.read_text(encoding="utf-8") != text:  # keep the timestamp
        out.write_text(text, encoding="utf-8")
