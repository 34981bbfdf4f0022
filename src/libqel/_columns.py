"""The columns of a `unit_networks` result: their names, order and widths, in one place.

`unit_networks` names its columns here, and everything that reads a result back (the
directed-to-undirected fold, the plots, the analysis helpers) parses them here.
"""

from __future__ import annotations

from collections.abc import Sequence
from dataclasses import dataclass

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


def widths(p: int, ordered: bool, diagonal: bool, misses: bool) -> list[tuple[str, int]]:
    """The result arrays of one unit (the module's keys) and their widths, in the order
    of the columns."""
    e = p * p if ordered else len(pairs(p, diagonal=diagonal))
    out = [("connection_counts", e), ("self_connection_counts", p)]
    if misses:
        out += [("miss_counts", e), ("self_miss_counts", p)]
    return out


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
