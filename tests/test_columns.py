"""The columns of a result: their names in the native module's order, and every name read
back to its kind and codes."""

import pandas as pd
import pytest

import libqel
import libqel._columns

COLUMN_NAMES = {
    "3 codes": (["A", "B", "C"], False, False, True, ["A & B", "A & C", "B & C"]),
    "3 codes, directed": (
        ["A", "B", "C"],
        True,
        False,
        True,
        ["A -> A", "B -> A", "C -> A", "A -> B", "B -> B", "C -> B", "A -> C", "B -> C", "C -> C"],
    ),
    "3 codes, diagonal, no misses": (
        ["A", "B", "C"],
        False,
        True,
        False,
        ["A & A", "A & B", "B & B", "A & C", "B & C", "C & C"],
    ),
    # Four codes tell the triangle's column order (A & D after B & C) from its row order.
    "4 codes": (
        list("ABCD"),
        False,
        False,
        True,
        ["A & B", "A & C", "B & C", "A & D", "B & D", "C & D"],
    ),
    "4 codes, no misses": (
        list("ABCD"),
        False,
        False,
        False,
        ["A & B", "A & C", "B & C", "A & D", "B & D", "C & D"],
    ),
    "4 codes, diagonal": (
        list("ABCD"),
        False,
        True,
        True,
        ["A & A", "A & B", "B & B", "A & C", "B & C", "C & C", "A & D", "B & D", "C & D", "D & D"],
    ),
    "4 codes, directed": (
        list("ABCD"),
        True,
        False,
        True,
        [f"{sender} -> {receiver}" for receiver in "ABCD" for sender in "ABCD"],
    ),
    # Directed rows hold every pair already: the diagonal adds nothing.
    "4 codes, directed, diagonal, no misses": (
        list("ABCD"),
        True,
        True,
        False,
        [f"{sender} -> {receiver}" for receiver in "ABCD" for sender in "ABCD"],
    ),
}


@pytest.mark.parametrize(
    "codes, ordered, diagonal, misses, pairs", COLUMN_NAMES.values(), ids=COLUMN_NAMES.keys()
)
def test_column_names(codes, ordered, diagonal, misses, pairs):
    data = pd.DataFrame({"u": ["x", "y"], **{c: [k % 2, 1] for k, c in enumerate(codes)}})
    nets = libqel.unit_networks(
        data,
        units="u",
        codes=codes,
        window=2,
        ordered=ordered,
        diagonal=diagonal,
        misses=misses,
        conversation=None,
    )
    selves = [f"self: {c}" for c in codes]
    expected = ["lines", *pairs, *selves]
    if misses:
        expected += [f"miss: {p}" for p in pairs] + [f"self miss: {c}" for c in codes]
    assert list(nets.columns) == expected
    assert libqel.pair_names(codes, ordered=ordered, diagonal=diagonal) == pairs


@pytest.mark.parametrize(
    "ordered, diagonal, misses", [(False, False, True), (True, False, True), (False, True, True)]
)
def test_column_names_read_back(ordered, diagonal, misses):
    """Every name a result carries parses back to its kind and codes; a code that holds a
    separator (in a result made before such names were refused) is read with the codes'
    help, where only one split gives two codes."""
    codes = ["A", "B & C", "D"]
    names = [
        "lines",
        *libqel._columns.result_columns(codes, ordered=ordered, diagonal=diagonal, misses=misses),
    ]
    nets = pd.DataFrame(columns=names)
    found = [libqel._columns.parse_column(name, codes) for name in nets.columns]
    assert found[0] == libqel._columns.Column("lines", ())
    prefixes = {"connection": "", "self": "self: ", "miss": "miss: ", "self miss": "self miss: "}
    for name, column in zip(nets.columns[1:], found[1:]):
        joined = (" -> " if column.ordered else " & ").join(column.codes)
        assert prefixes[column.kind] + joined == name
        assert column.ordered == (ordered and len(column.codes) == 2)
    kinds = [c.kind for c in found[1:]]
    assert kinds.count("connection") == len(
        libqel.pair_names(codes, ordered=ordered, diagonal=diagonal)
    )


@pytest.mark.parametrize("name", ["A & B & C", "self: Z", "A -> Z", "count", 3])
def test_other_names_are_no_result_columns(name):
    assert libqel._columns.parse_column(name, ["A", "B", "C"]) is None
