"""The columns of a `unit_networks` result: their names, separators, order, widths and
kinds, in one place.

`unit_networks` names its columns here, and everything that reads a result back (the
directed-to-undirected fold, the plots, the analysis helpers) parses them here.
"""

from __future__ import annotations

from collections.abc import Sequence
from dataclasses import dataclass
from typing import Any

import pandas as pd

# A connection's name joins its two codes: PAIR for an undirected pair, ARROW from the
# ground code to the response code. The columns beside the connections carry a prefix.
PAIR = " & "
ARROW = " -> "
SELF = "self: "
MISS = "miss: "
SELF_MISS = "self miss: "
# Each unit's number of lines, the first column.
LINES = "lines"
# What a code name may not hold, for the names above to be read back as they were made.
SEPARATORS = (PAIR, ARROW, ": ")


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

    See Also
    --------
    unit_networks : The networks whose columns these name.
    undirected : A directed result's connections under these names.

    Examples
    --------
    >>> pair_names(["A", "B", "C"])
    ['A & B', 'A & C', 'B & C']
    >>> pair_names(["A", "B"], ordered=True)
    ['A -> A', 'B -> A', 'A -> B', 'B -> B']
    """
    p = len(codes)
    if ordered:
        return [codes[a] + ARROW + codes[b] for b in range(p) for a in range(p)]
    return [codes[i] + PAIR + codes[j] for i, j in pairs(p, diagonal=diagonal)]


def result_columns(
    codes: Sequence[str], *, ordered: bool, diagonal: bool, misses: bool
) -> list[str]:
    """The value columns of a `unit_networks` result, after ``lines``: the native pass's
    sums in the order of its keys (connections, self-connections, misses, self misses)."""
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


@dataclass(frozen=True)
class Column:
    """A result column's name, read back.

    Attributes
    ----------
    kind : {"lines", "connection", "self", "miss", "self miss"}
        What the column counts.
    codes : tuple of str
        None for ``lines``, one code for the self columns, two for the connections and
        their misses (the ground code first, when `ordered`).
    ordered : bool
        A directed connection (or its misses).
    """

    kind: str
    codes: tuple[str, ...]
    ordered: bool = False


def parse_column(name: object, codes: Sequence[str] | None = None) -> Column | None:
    """What a result column's name says, or None for another name. With `codes`, the
    codes named must be among them (which also reads a pair of codes that hold a
    separator, where only one split gives two of them).

    Examples
    --------
    >>> parse_column("miss: A -> B")
    Column(kind='miss', codes=('A', 'B'), ordered=True)
    >>> parse_column("self: A")
    Column(kind='self', codes=('A',), ordered=False)
    >>> parse_column("A & B & C") is None
    True
    >>> parse_column("A & B & C", ["A & B", "C"]).codes
    ('A & B', 'C')
    """
    if not isinstance(name, str):
        return None
    if name == LINES:
        return Column("lines", ())
    known = None if codes is None else set(codes)
    for prefix, kind in ((SELF_MISS, "self miss"), (SELF, "self")):
        if name.startswith(prefix):
            code = name[len(prefix) :]
            return Column(kind, (code,)) if known is None or code in known else None
    kind, rest = ("miss", name[len(MISS) :]) if name.startswith(MISS) else ("connection", name)
    for separator in (ARROW, PAIR):
        found = _split_pair(rest, separator, known)
        if found is not None:
            return Column(kind, found, separator == ARROW)
    return None


def _split_pair(text: str, separator: str, known: set[str] | None) -> tuple[str, str] | None:
    """`text` as two codes joined by `separator` (among `known`, where given), where only
    one split does it."""
    parts = text.split(separator)
    if known is None:
        return (parts[0], parts[1]) if len(parts) == 2 else None
    found = []
    for k in range(1, len(parts)):
        a, b = separator.join(parts[:k]), separator.join(parts[k:])
        if a in known and b in known:
            found.append((a, b))
    return found[0] if len(found) == 1 else None


def code_names(networks: pd.DataFrame) -> list[str]:
    """The codes of a `unit_networks` result, from its self-connection columns."""
    return [str(c)[len(SELF) :] for c in networks.columns if str(c).startswith(SELF)]


def is_ordered(networks: pd.DataFrame) -> bool:
    """Whether a `unit_networks` result holds directed connections."""
    codes = code_names(networks)
    return bool(codes) and codes[0] + ARROW + codes[0] in networks.columns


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
    diagonal = not ordered and codes[0] + PAIR + codes[0] in networks.columns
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
                    f"networks has no column {name!r}: pass a unit_networks result whose "
                    "connection columns are all there"
                )
    return found
