"""unit_networks, conversation_networks and undirected: a table's networks, equal to the
native module's own calls, with their errors."""

import re
import typing
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

import _libqel
import libqel
import libqel._columns
import libqel._compute
import libqel._networks
import libqel._plot
import libqel._synthetic
import libqel._table
from libqel._networks import conversation_networks

ROOT = Path(__file__).resolve().parents[1]
UNITS = ["meeting", "speaker"]


@pytest.fixture(scope="module")
def lines():
    """The made-up meetings, shuffled so that the package has to sort them."""
    data = libqel.synthetic_meetings(meetings_per_group=2)
    return data.sample(frac=1.0, random_state=3)


def codes_of(data):
    return list(data.columns[6:])


def direct_networks(data, units, tensor, dims, sender, receiver, context, **options):
    """Every unit by direct module calls: one code matrix per meeting, lines by start time."""
    out = {}
    for _, meeting in data.groupby("meeting", sort=False):
        meeting = meeting.sort_values("start", kind="stable")
        codes = np.ascontiguousarray(meeting[codes_of(data)].to_numpy(float))
        times = meeting["start"].to_numpy(float)
        lookup = np.column_stack(
            [meeting[c].map({"f": 0, "m": 1}).to_numpy() for c in context]
            or [np.zeros((len(meeting), 0))]
        ).astype(np.int32)
        for key, unit in meeting.groupby(units, sort=False):
            rows = np.flatnonzero(meeting.index.isin(unit.index)).tolist()
            res = _libqel.accumulate_unit_networks(
                tensor,
                dims,
                sender,
                receiver,
                [len(context)] if context else [],
                lookup,
                rows,
                codes,
                times,
                **options,
            )
            values = np.concatenate([np.asarray(v) for k, v in res.items() if "row_" not in k])
            out[key] = out.get(key, 0) + values
    return out


MODES = {
    "default": (dict(window=10), [1.0, 10.0], [2], [], [], []),
    "default directed product": (
        dict(window=10, ordered=True, weight="product"),
        [1.0, 10.0],
        [2],
        [],
        [],
        [],
    ),
    # Default mode would cut 7.5 to 7: the package keeps it, with the mode axis alone.
    "fractional window diagonal no misses": (
        dict(window=7.5, diagonal=True, misses=False),
        [1.0, 7.5, 0.0],
        [3],
        [],
        [],
        [],
    ),
    "general receiver": (
        dict(window=10, context="speaker_sex", settings={"m": {"window": 4.5, "weight": 2}}),
        [1.0, 2.0, 10.0, 4.5],
        [2, 2],
        [],
        [0],
        ["speaker_sex"],
    ),
    "general sender directed": (
        dict(
            window=10,
            context={"speaker_sex": "sender"},
            ordered=True,
            weight="sqrt",
            settings=[("*", {"window": 6}), ("f", {"weight": 0.5})],
        ),
        [0.5, 1.0, 6.0, 6.0],
        [2, 2],
        [0],
        [],
        ["speaker_sex"],
    ),
}


@pytest.mark.parametrize(
    "options, tensor, dims, sender, receiver, context", MODES.values(), ids=MODES.keys()
)
@pytest.mark.parametrize("units", [UNITS, "speaker"], ids=["meeting+speaker", "speaker"])
def test_units_equal_direct_module_calls(
    lines, units, options, tensor, dims, sender, receiver, context
):
    nets = libqel.unit_networks(
        lines, units=units, codes=codes_of(lines), conversation="meeting", time="start", **options
    )
    module_options = {
        k: options[k] for k in ("ordered", "weight", "misses", "diagonal") if k in options
    }
    # A speaker in several meetings is the sum of one call per meeting.
    expected = direct_networks(
        lines, units, np.array(tensor), dims, sender, receiver, context, **module_options
    )
    assert list(nets.index) == list(
        dict.fromkeys(
            map(tuple, lines[units].to_numpy()) if isinstance(units, list) else lines[units]
        )
    )
    assert nets.index.names == (units if isinstance(units, list) else [units])
    for key, values in expected.items():
        np.testing.assert_array_equal(nets.loc[key].to_numpy()[1:], values)
    sizes = lines.groupby(units, sort=False).size()
    np.testing.assert_array_equal(nets["lines"], sizes.reindex(nets.index))


def test_every_weight_model_name_is_one_the_module_runs():
    """The package's one list of weight names (the command's choices, the type of
    `weight`) holds exactly the models the native module knows, the alias included."""
    data = pd.DataFrame({"u": ["x", "x", "y"], "A": [2, 1, 1], "B": [1, 3, 0]})
    runs = {
        name: libqel.unit_networks(
            data, units="u", codes=["A", "B"], window=2, weight=name, conversation=None
        )
        for name in libqel._compute.WEIGHT_MODELS
    }
    assert typing.get_args(libqel._compute.Weight) == libqel._compute.WEIGHT_MODELS
    assert len({nets.to_numpy().tobytes() for nets in runs.values()}) == 4
    pd.testing.assert_frame_equal(runs["log"], runs["log1p"])
    with pytest.raises(ValueError, match="Unknown weight model 'cube'"):
        libqel.unit_networks(
            data, units="u", codes=["A", "B"], window=2, weight="cube", conversation=None
        )


@pytest.mark.parametrize(
    "where",
    [
        "docs/command.md",
        "docs/concepts.md",
        "docs/glossary.md",
        "docs/guide.md",
        "unit_networks",
        "connection_lines",
    ],
)
def test_the_docs_name_every_weight_model(where):
    """Each page and docstring that lists the weight models lists every name of the one
    list, the alias included."""
    if where.endswith(".md"):
        text = (ROOT / where).read_text(encoding="utf-8")
    else:
        text = getattr(libqel, where).__doc__
    assert [
        m for m in libqel._compute.WEIGHT_MODELS if f"`{m}`" not in text and f'"{m}"' not in text
    ] == []


def two_speakers(first, second):
    """Two lines of the same time: the one that comes first in the table is ground."""
    return pd.DataFrame(
        {
            "who": [first[0], second[0]],
            "t": [5.0, 5.0],
            "A": [first[1], second[1]],
            "B": [1 - first[1], 1 - second[1]],
        }
    )


@pytest.mark.parametrize("first, second", [(("ann", 1), ("bo", 0)), (("bo", 0), ("ann", 1))])
def test_ties_keep_table_order(first, second):
    data = pd.concat(
        [
            two_speakers(first, second),
            pd.DataFrame({"who": ["ann"], "t": [1.0], "A": [0], "B": [0]}),
        ]
    )
    with pytest.warns(libqel.TableWarning, match="has 1.0 on row 0 \\(position 2\\) after 5.0"):
        nets = libqel.unit_networks(
            data,
            units="who",
            codes=["A", "B"],
            time="t",
            window=10,
            weight="product",
            conversation=None,
        )
    later = second[0]  # only the later line in the table has ground
    assert nets.loc[later, "A & B"] == 1.0
    assert nets.loc[first[0], "A & B"] == 0.0


def test_lines_are_sorted_by_time_within_their_conversation(lines):
    codes = codes_of(lines)
    ordered = lines.sort_values(["meeting", "start"], kind="stable")
    options = dict(units=UNITS, codes=codes, conversation="meeting", time="start", window=10)
    pd.testing.assert_frame_equal(
        libqel.unit_networks(lines, **options).sort_index(),
        libqel.unit_networks(ordered, **options).sort_index(),
    )


def test_without_time_the_window_counts_lines_within_each_conversation():
    # Two conversations interleaved; with window 2 only the conversation's previous line
    # is ground, whatever lies between them in the table.
    data = pd.DataFrame(
        {
            "conv": ["a", "b", "a", "b", "a"],
            "who": ["x", "y", "y", "x", "x"],
            "A": [1, 1, 0, 0, 0],
            "B": [0, 0, 1, 1, 1],
        }
    )
    nets = libqel.unit_networks(
        data, units="who", codes=["A", "B"], conversation="conv", window=2, weight="product"
    )
    # y's line 2 answers x's line 0 (A -> B); x's line 3 answers y's line 1; line 4's
    # ground is line 2 (B only).
    assert nets.loc["y", "A & B"] == 1.0
    assert nets.loc["x", "A & B"] == 1.0
    assert nets.loc["x", "self: B"] == 1.0


@pytest.mark.parametrize(
    "stamps",
    [
        pd.to_datetime(["2026-01-01 10:00:00.0", "2026-01-01 10:00:04.0", "2026-01-01 10:00:09.5"]),
        pd.to_timedelta([3.0, 7.0, 12.5], unit="s"),
    ],
    ids=["datetime", "timedelta"],
)
def test_datetimes_and_durations_count_in_seconds(stamps):
    data = pd.DataFrame({"who": ["x", "y", "x"], "A": [1, 0, 1], "B": [0, 1, 1]})
    seconds = (stamps - stamps[0]) / pd.Timedelta(seconds=1)
    options = dict(units="who", codes=["A", "B"], conversation=None, window=5.5, context="who")
    pd.testing.assert_frame_equal(
        libqel.unit_networks(data.assign(t=stamps), time="t", **options),
        libqel.unit_networks(data.assign(t=seconds), time="t", **options),
    )
    with pytest.raises(ValueError, match=r"time column 't' has a missing value \(NaT\) on row 1"):
        libqel.unit_networks(data.assign(t=stamps.insert(1, pd.NaT)[:3]), time="t", **options)


def bad(data, **changes):
    options = dict(units="who", codes=["A", "B"], conversation=None, time="t", window=10)
    libqel.unit_networks(data, **{**options, **changes})


BAD_INPUT = {
    "missing column": (dict(codes=["A", "C"]), {}, "column 'C' (codes) not found"),
    "non-numeric code": (
        {},
        {("A", 12): "yes"},
        "code column 'A' has a non-numeric value 'yes' on row 12",
    ),
    "NaN code": ({}, {("B", 11): np.nan}, "code column 'B' has a NaN value on row 11"),
    "NaN time": ({}, {("t", 12): np.nan}, "time column 't' has a NaN value on row 12"),
    "non-numeric time": (
        {},
        {("t", 10): "soon"},
        "time column 't' has a non-numeric value 'soon' on row 10",
    ),
    "empty unit": ({}, {("who", 11): " "}, "unit column 'who' is empty on row 11"),
    "missing unit": ({}, {("who", 12): None}, "unit column 'who' is empty on row 12"),
    "unknown level": (
        dict(context="who", settings={"cy": {"window": 2}}),
        {},
        "settings: context column 'who' has no level 'cy'; its levels are 'ann', 'bo'",
    ),
    "unknown mode": (
        dict(context="who", settings={"bo": {"width": 2}}),
        {},
        "expected weight or window, not 'width'",
    ),
    "levels per axis": (
        dict(context="who", settings={("bo", "f"): {"window": 2}}),
        {},
        "needs one level (or '*') per context column ('who')",
    ),
    "settings without context": (dict(settings={"bo": {"window": 2}}), {}, "settings need context"),
    "negative window": (dict(window=-1), {}, "window must be a finite number of at least 0"),
    "a bool as window": (dict(window=True), {}, "window must be a number, not True"),
    "a bool as a setting": (
        dict(context="who", settings={"bo": {"weight": np.False_}}),
        {},
        "settings key 'bo': weight must be a number, not np.False_",
    ),
    "empty table": ({}, "empty", "the table has no lines"),
}


@pytest.mark.parametrize("changes, cells, message", BAD_INPUT.values(), ids=BAD_INPUT.keys())
def test_bad_input_raises_one_value_error(changes, cells, message):
    data = pd.DataFrame(
        {"who": ["ann", "bo", "ann"], "t": [0.0, 1.0, 2.0], "A": [1, 0, 1], "B": [0, 1, 1]},
        index=[10, 11, 12],
    ).astype(object)
    if cells == "empty":
        data = data.iloc[:0]
    else:
        for (column, row), value in cells.items():
            data.loc[row, column] = value
    with pytest.raises(ValueError) as error:
        bad(data, **changes)
    assert message in str(error.value)
    assert "\n" not in str(error.value)


def test_rows_are_named_by_the_index_name():
    data = pd.DataFrame(
        {"who": ["ann", "bo"], "A": [1, "x"], "B": [0, 1]}, index=pd.RangeIndex(2, 4, name="line")
    )
    with pytest.raises(ValueError, match=r"value 'x' on line 3 \(position 1\)$"):
        libqel.unit_networks(data, units="who", codes=["A", "B"], window=1, conversation=None)


def test_progress_bar_counts_conversations(lines, capsys):
    libqel.unit_networks(
        lines,
        units=UNITS,
        codes=codes_of(lines),
        conversation="meeting",
        time="start",
        window=10,
        progress=True,
    )
    assert "6/6" in capsys.readouterr().err


@pytest.mark.parametrize(
    "options",
    [dict(), dict(misses=False, weight="sqrt"), dict(ordered=True), dict(diagonal=True)],
    ids=["misses", "sqrt", "ordered", "diagonal"],
)
def test_one_code_of_a_conversation_answers_as_unit_networks(options):
    data = pd.DataFrame({"who": ["ann", "bo", "ann"], "t": [0.0, 1.0, 2.0], "A": [2, 1, 1]})
    nets = libqel.unit_networks(
        data, units="who", codes=["A"], conversation=None, time="t", window=5, **options
    )
    model = libqel.tensor_model(data, window=5)
    _ids, lines, values = conversation_networks(
        data[["A"]].to_numpy(float),
        data["t"].to_numpy(float),
        np.zeros((3, 0), np.int32),
        pd.factorize(data["who"])[0].astype(np.int64),
        model,
        **options,
    )
    assert lines.tolist() == nets["lines"].tolist()
    assert values.tobytes() == nets.iloc[:, 1:].to_numpy().tobytes()


LINES_OF_A_CONVERSATION = dict(
    codes=np.eye(3, 2), times=np.arange(3.0), context=np.zeros((3, 0), np.int32), units=np.arange(3)
)
BAD_CONVERSATIONS = {
    "codes as a list": (
        dict(codes=np.eye(3, 2).tolist()),
        TypeError,
        "codes must be a NumPy array, not list",
    ),
    "times as a list": (
        dict(times=[0.0, 1.0, 2.0]),
        TypeError,
        "times must be a NumPy array, not list",
    ),
    "codes of one dimension": (
        dict(codes=np.ones(3)),
        ValueError,
        "codes must be a 2-D array, not 1-D",
    ),
    "fewer times": (dict(times=np.arange(2.0)), ValueError, "times has 2 lines, but codes has 3"),
    "more units": (dict(units=np.arange(4)), ValueError, "units has 4 lines, but codes has 3"),
    "a context column the model lacks": (
        dict(context=np.zeros((3, 1), np.int32)),
        ValueError,
        "context has 1 columns, but the model has 0 context axes",
    ),
    "a frame for a model": (dict(model=pd.DataFrame()), TypeError, "model must be a TensorModel"),
}


@pytest.mark.parametrize(
    "change, kind, message", BAD_CONVERSATIONS.values(), ids=BAD_CONVERSATIONS.keys()
)
def test_conversation_networks_names_a_bad_argument(change, kind, message):
    call = {
        **LINES_OF_A_CONVERSATION,
        "model": libqel.tensor_model(pd.DataFrame(), window=2),
        **change,
    }
    with pytest.raises(kind, match=f"^{re.escape(message)}"):
        conversation_networks(**call)


def test_undirected_adds_both_directions(rng):
    codes = ["A", "B", "C", "D"]
    directed = rng.integers(0, 4, size=(5, 16)).astype(float)
    nets = pd.DataFrame(directed, columns=libqel.pair_names(codes, ordered=True))
    for c in codes:
        nets[f"self: {c}"] = 0.0
    np.testing.assert_array_equal(
        libqel.undirected(nets).to_numpy(),
        _libqel.finalize_row_connections(directed, 4, ordered=False, weight="product"),
    )
