"""The columns of a `unit_networks` result: their names, order and widths, in one place.

`unit_networks` names its columns here, and everything that reads a result back (the
directed-to-undirected fold, the plots, the analysis helpers) parses them here.
"""

from __future__ import annotations

from collections.abc import Sequence
from dataclasses import dataclass
from typing import Any

import pandas as pd

# The prefixes of the columns beside the connections.
SELF = "self: "
MISS = "miss: "
SELF_MISS = "self miss: "
LINES = "lines"


def pairs(p: int, *, diagonal: bool = False) -> list[tuple[int, int]]:
    """The pairs (i, j), i < j (i <= j with `diagonal`), in pair order: by j, then i.

    Pair (i, j) of distinct codes sits at j(j-1)/2 + i, as in the native module.
    """
    last = 1 if diagonal else 0
    return [(i, j) for j in range(p) for i in range(j + last)]


def pair_names(codes: Sequence[str], *, ordered: bool = False, diagonal: bool = False) -> list[str]:
    """Names of the connections in the module's order.

    Parameters
    ----------
    codes : list of str
        The code names, in the order of the code matrix's columns.
    ordered : bool
        Directed connections.
    diagonal : bool
        Undirected connections with the self-connections in the pair order.

    Returns
    -------
    list of str
        ``"A & B"`` in pair order (with `diagonal`, ``"B & B"`` after the pairs of B
        with the codes before it), or ``"A -> B"`` (ground code -> response code) at
        position a + b·p when `ordered`.

    Examples
    --------
    >>> pair_names(["A", "B", "C"])
    ['A & B', 'A & C', 'B & C']
    >>> pair_names(["A", "B"], ordered=True)
    ['A -> A', 'B -> A', 'A -> B', 'B -> B']
    """
    p = len(codes)
    if ordered:
        return [f"{codes[a]} -> {codes[b]}" for b in range(p) for a in range(p)]
    return [f"{codes[i]} & {codes[j]}" for i, j in pairs(p, diagonal=diagonal)]


def result_columns(
    codes: Sequence[str], *, ordered: bool, diagonal: bool, misses: bool
) -> list[str]:
    """The value columns of a `unit_networks` result, after ``lines``, in the order of
    `widths`."""
    names = pair_names(codes, ordered=ordered, diagonal=diagonal)
    out = names + [SELF + c for c in codes]
    if misses:
        out += [MISS + c for c in names] + [SELF_MISS + c for c in codes]
    return out


@dataclass(frozen=True)
class Layout:
    """The value columns of a result and how the native pass makes them.

    Attributes
    ----------
    names : list of str
        The result's value columns, after ``lines``.
    diagonal : bool
        Whether the native pass runs with the self-pairs in the pair order: as asked, or
        for a single code, which has no pairs otherwise.
    width : int
        The native pass's values per unit.
    keep : list of int or None
        The native pass's columns that the result keeps, in order (None: every one).
    """

    names: list[str]
    diagonal: bool
    width: int
    keep: list[int] | None


def layout(codes: Sequence[str], *, ordered: bool, diagonal: bool, misses: bool) -> Layout:
    """The `Layout` of a result of `codes`."""
    # One code has no pairs: it runs with its self-pair in the pair order, left out at the end.
    one_code = len(codes) == 1 and not ordered and not diagonal
    run = result_columns(codes, ordered=ordered, diagonal=diagonal or one_code, misses=misses)
    if not one_code:
        return Layout(run, diagonal, len(run), None)
    self_pair = set(pair_names(codes, diagonal=True))
    self_pair |= {MISS + c for c in self_pair}
    keep = [j for j, name in enumerate(run) if name not in self_pair]
    return Layout([run[j] for j in keep], True, len(run), keep)


def result_frame(
    labels: pd.DataFrame, lines: Any, values: Any, names: list[str], *, wide: bool = False
) -> pd.DataFrame:
    """The result frame of units labelled by `labels` (a row per unit: its unit columns),
    with their numbers of `lines` and `values` (made for it, it becomes the frame's block
    as it is) under `names`. One unit column is the index; several are a MultiIndex, or
    with `wide` the first columns."""
    out = pd.DataFrame(values, columns=names, copy=False)
    out.insert(0, LINES, lines)
    labels = labels.reset_index(drop=True)
    if labels.shape[1] == 1:
        out.index = pd.Index(labels.iloc[:, 0], name=labels.columns[0])
    elif wide:
        return pd.concat([labels, out], axis=1)
    else:
        out.index = pd.MultiIndex.from_frame(labels)
    return out


def code_names(networks: pd.DataFrame) -> list[str]:
    """The codes of a `unit_networks` result, from its self-connection columns."""
    return [str(c)[len(SELF) :] for c in networks.columns if str(c).startswith(SELF)]


def is_ordered(networks: pd.DataFrame) -> bool:
    """Whether a `unit_networks` result holds directed connections."""
    codes = code_names(networks)
    return bool(codes) and f"{codes[0]} -> {codes[0]}" in networks.columns


@dataclass(frozen=True)
class NetworkColumns:
    """The column blocks of a `unit_networks` result, named as it names them.

    Attributes
    ----------
    codes : list of str
        The codes, in the order of the code columns.
    ordered, diagonal : bool
        Directed connections; undirected ones with the self-pairs in the pair order.
    connections, selfs, misses, self_misses : list of str
        The connection columns, the self-connections, and (empty without misses)
        the miss counts and self misses.
    """

    codes: list[str]
    ordered: bool
    diagonal: bool
    connections: list[str]
    selfs: list[str]
    misses: list[str]
    self_misses: list[str]

    def blocks(self) -> list[list[str]]:
        """The non-empty blocks, in the order of the columns."""
        parts = [self.connections, self.selfs, self.misses, self.self_misses]
        return [b for b in parts if b]


def network_columns(networks: pd.DataFrame) -> NetworkColumns:
    """The column blocks of a `unit_networks` result, or an error naming a missing column.

    Examples
    --------
    >>> nets = pd.DataFrame(columns=["lines", "A & B", "self: A", "self: B"])
    >>> network_columns(nets).connections, network_columns(nets).misses
    (['A & B'], [])
    """
    if not isinstance(networks, pd.DataFrame):
        raise ValueError(f"networks must be a pandas DataFrame, not {type(networks).__name__}")
    codes = code_names(networks)
    if len(codes) < 2:
        raise ValueError(
            "networks has no 'self: CODE' columns of two codes: pass a unit_networks result"
        )
    ordered = is_ordered(networks)
    diagonal = not ordered and f"{codes[0]} & {codes[0]}" in networks.columns
    names = pair_names(codes, ordered=ordered, diagonal=diagonal)
    misses = [MISS + c for c in names] if MISS + names[0] in networks.columns else []
    self_misses = [SELF_MISS + c for c in codes] if misses else []
    found = NetworkColumns(
        codes, ordered, diagonal, names, [SELF + c for c in codes], misses, self_misses
    )
    for block in found.blocks():
        for name in block:
            if name not in networks.columns:
                raise ValueError(
                    f"networks has no column '{name}': pass a unit_networks result whose "
                    "connection columns are all there"
                )
    return found
