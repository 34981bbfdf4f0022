"""The libqel package: unit networks from a DataFrame, and their plot."""

import doctest
import subprocess
import sys
import tomllib
from pathlib import Path

import matplotlib
import numpy as np
import pandas as pd
import pytest

import _libqel
import libqel
import libqel._networks
import libqel._plot
import libqel._synthetic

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
                tensor, dims, sender, receiver, [len(context)] if context else [],
                lookup, rows, codes, times, **options)
            values = np.concatenate([np.asarray(v) for k, v in res.items() if "row_" not in k])
            out[key] = out.get(key, 0) + values
    return out


MODES = {
    "default": (dict(window=10), [1.0, 10.0], [2], [], [], []),
    "default directed product": (
        dict(window=10, ordered=True, weight="product"), [1.0, 10.0], [2], [], [], []),
    # Default mode would cut 7.5 to 7: the package keeps it, with the mode axis alone.
    "fractional window diagonal no misses": (
        dict(window=7.5, diagonal=True, misses=False), [1.0, 7.5, 0.0], [3], [], [], []),
    "general receiver": (
        dict(window=10, context="speaker_sex", settings={"m": {"window": 4.5, "weight": 2}}),
        [1.0, 2.0, 10.0, 4.5], [2, 2], [], [0], ["speaker_sex"]),
    "general sender directed": (
        dict(window=10, context={"speaker_sex": "sender"}, ordered=True, weight="sqrt",
             settings=[("*", {"window": 6}), ("f", {"weight": 0.5})]),
        [0.5, 1.0, 6.0, 6.0], [2, 2], [0], [], ["speaker_sex"]),
}


@pytest.mark.parametrize("options, tensor, dims, sender, receiver, context",
                         MODES.values(), ids=MODES.keys())
@pytest.mark.parametrize("units", [UNITS, "speaker"], ids=["meeting+speaker", "speaker"])
def test_units_equal_direct_module_calls(lines, units, options, tensor, dims, sender,
                                         receiver, context):
    nets = libqel.unit_networks(lines, units=units, codes=codes_of(lines),
                                conversation="meeting", time="start", **options)
    module_options = {k: options[k] for k in ("ordered", "weight", "misses", "diagonal")
                      if k in options}
    # A speaker in several meetings is the sum of one call per meeting.
    expected = direct_networks(lines, units, np.array(tensor), dims, sender, receiver, context,
                               **module_options)
    assert list(nets.index) == list(dict.fromkeys(
        map(tuple, lines[units].to_numpy()) if isinstance(units, list) else lines[units]))
    assert nets.index.names == (units if isinstance(units, list) else [units])
    for key, values in expected.items():
        np.testing.assert_array_equal(nets.loc[key].to_numpy()[1:], values)
    sizes = lines.groupby(units, sort=False).size()
    np.testing.assert_array_equal(nets["lines"], sizes.reindex(nets.index))


@pytest.mark.parametrize("ordered, diagonal, misses", [(False, False, True), (True, False, True),
                                                       (False, True, False)])
def test_column_names(ordered, diagonal, misses):
    data = pd.DataFrame({"u": ["x", "y"], "A": [1, 0], "B": [0, 1], "C": [1, 1]})
    nets = libqel.unit_networks(data, units="u", codes=["A", "B", "C"], window=2,
                                ordered=ordered, diagonal=diagonal, misses=misses,
                                conversation=None)
    pairs = libqel.pair_names(["A", "B", "C"], ordered=ordered, diagonal=diagonal)
    expected = ["lines", *pairs, "self: A", "self: B", "self: C"]
    if misses:
        expected += [f"miss: {p}" for p in pairs] + ["self miss: A", "self miss: B", "self miss: C"]
    assert list(nets.columns) == expected
    assert pairs[:3] == {
        (False, False): ["A & B", "A & C", "B & C"],
        (True, False): ["A -> A", "B -> A", "C -> A"],
        (False, True): ["A & A", "A & B", "B & B"],
    }[ordered, diagonal]


def two_speakers(first, second):
    """Two lines of the same time: the one that comes first in the table is ground."""
    return pd.DataFrame({"who": [first[0], second[0]], "t": [5.0, 5.0],
                         "A": [first[1], second[1]], "B": [1 - first[1], 1 - second[1]]})


@pytest.mark.parametrize("first, second", [(("ann", 1), ("bo", 0)), (("bo", 0), ("ann", 1))])
def test_ties_keep_table_order(first, second):
    data = pd.concat([two_speakers(first, second),
                      pd.DataFrame({"who": ["ann"], "t": [1.0], "A": [0], "B": [0]})])
    with pytest.warns(libqel.TableWarning, match="has 1.0 on row 0 \\(position 2\\) after 5.0"):
        nets = libqel.unit_networks(data, units="who", codes=["A", "B"], time="t", window=10,
                                    weight="product", conversation=None)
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
    data = pd.DataFrame({
        "conv": ["a", "b", "a", "b", "a"],
        "who": ["x", "y", "y", "x", "x"],
        "A": [1, 1, 0, 0, 0],
        "B": [0, 0, 1, 1, 1],
    })
    nets = libqel.unit_networks(data, units="who", codes=["A", "B"], conversation="conv",
                                window=2, weight="product")
    # y's line 2 answers x's line 0 (A -> B); x's line 3 answers y's line 1; line 4's
    # ground is line 2 (B only).
    assert nets.loc["y", "A & B"] == 1.0
    assert nets.loc["x", "A & B"] == 1.0
    assert nets.loc["x", "self: B"] == 1.0


@pytest.mark.parametrize("stamps", [
    pd.to_datetime(["2026-01-01 10:00:00.0", "2026-01-01 10:00:04.0", "2026-01-01 10:00:09.5"]),
    pd.to_timedelta([3.0, 7.0, 12.5], unit="s"),
], ids=["datetime", "timedelta"])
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
        {}, {("A", 12): "yes"}, "code column 'A' has a non-numeric value 'yes' on row 12"),
    "NaN code": ({}, {("B", 11): np.nan}, "code column 'B' has a NaN value on row 11"),
    "NaN time": ({}, {("t", 12): np.nan}, "time column 't' has a NaN value on row 12"),
    "non-numeric time": (
        {}, {("t", 10): "soon"}, "time column 't' has a non-numeric value 'soon' on row 10"),
    "empty unit": ({}, {("who", 11): " "}, "unit column 'who' is empty on row 11"),
    "missing unit": ({}, {("who", 12): None}, "unit column 'who' is empty on row 12"),
    "unknown level": (dict(context="who", settings={"cy": {"window": 2}}), {},
                      "settings: context column 'who' has no level 'cy'; its levels are ann, bo"),
    "unknown mode": (dict(context="who", settings={"bo": {"width": 2}}), {},
                     "expected weight or window, not 'width'"),
    "levels per axis": (dict(context="who", settings={("bo", "f"): {"window": 2}}), {},
                        "needs one level (or '*') per context column (who)"),
    "settings without context": (dict(settings={"bo": {"window": 2}}), {}, "settings need context"),
    "negative window": (dict(window=-1), {}, "window must be a finite number of at least 0"),
    "empty table": ({}, "empty", "the table has no lines"),
}


@pytest.mark.parametrize("changes, cells, message", BAD_INPUT.values(), ids=BAD_INPUT.keys())
def test_bad_input_raises_one_value_error(changes, cells, message):
    data = pd.DataFrame({"who": ["ann", "bo", "ann"], "t": [0.0, 1.0, 2.0], "A": [1, 0, 1],
                         "B": [0, 1, 1]}, index=[10, 11, 12]).astype(object)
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
    data = pd.DataFrame({"who": ["ann", "bo"], "A": [1, "x"], "B": [0, 1]},
                        index=pd.RangeIndex(2, 4, name="line"))
    with pytest.raises(ValueError, match="value 'x' on line 3$"):
        libqel.unit_networks(data, units="who", codes=["A", "B"], window=1, conversation=None)


def test_progress_bar_counts_conversations(lines, capsys):
    libqel.unit_networks(lines, units=UNITS, codes=codes_of(lines), conversation="meeting",
                         time="start", window=10, progress=True)
    assert "6/6" in capsys.readouterr().err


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


# --------------------------------------------------------------------------- plot

LONG_CODES = ["FloorMechanism", "Understanding", "Acknowledge", "Backchannel", "Explanation",
              "Assessment", "Politeness", "Disruption", "RisingTone", "Statement", "Directive",
              "Question", "Answer", "Accept", "Reject", "Offer", "Humor"]


@pytest.fixture(scope="module")
def long_networks():
    """Networks of 17 codes with long names, units in two groups."""
    gen = np.random.default_rng(5)
    data = pd.DataFrame(gen.random((300, 17)) < 0.2, columns=LONG_CODES).astype(int)
    data.insert(0, "who", gen.choice(list("abcdef"), 300))
    data.insert(1, "team", data["who"].map(lambda w: "red" if w < "d" else "blue"))
    return libqel.unit_networks(data, units=["team", "who"], codes=LONG_CODES, window=4,
                                ordered=True, conversation=None)


def label_boxes(ax):
    return [t.get_window_extent() for t in ax.texts if t.get_text() in LONG_CODES]


@pytest.mark.unsanitized
@pytest.mark.parametrize("directed", [True, False], ids=["directed", "undirected"])
def test_plot_has_groups_legend_arrows_and_separate_labels(long_networks, tmp_path, directed):
    nets = long_networks if directed else libqel.undirected(long_networks).join(
        long_networks.filter(like="self"))
    fig = libqel.plot_networks(nets, by="team")
    fig.savefig(tmp_path / "nets.png", dpi=60)
    assert (tmp_path / "nets.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    drawn = [a for a in fig.axes if a.texts]
    teams = long_networks.index.get_level_values("team").unique()  # by first appearance
    assert [a.get_title() for a in drawn] == [f"{t} (3 units)" for t in teams]
    legend, nodes = fig.legends
    assert legend.get_title().get_text() == "mean connection"
    widths = [h.get_linewidth() for h in legend.legend_handles]
    assert widths == sorted(widths, reverse=True) and widths[0] > widths[-1]
    assert nodes.get_title().get_text() == "mean self-connection"
    sizes = [h.get_markersize() for h in nodes.legend_handles]
    assert sizes == sorted(sizes, reverse=True) and sizes[0] > sizes[-1]
    arrows = [p for p in drawn[0].patches if isinstance(p, matplotlib.patches.FancyArrowPatch)]
    assert bool(arrows) == directed
    if not directed:
        assert drawn[0].collections[0].get_segments()
    for ax in drawn:
        boxes = label_boxes(ax)
        assert len(boxes) == 17
        assert not any(a.overlaps(b) for k, a in enumerate(boxes) for b in boxes[:k])


@pytest.mark.unsanitized
def test_plot_draws_on_given_axes(long_networks):
    from matplotlib.figure import Figure

    fig = Figure()
    ax = fig.subplots()
    assert libqel.plot_networks(long_networks, ax=ax) is fig
    assert ax.get_title() == "all units (6 units)"
    assert ax.get_legend() is not None
    with pytest.raises(ValueError, match="2 groups need 2 Axes, got 1"):
        libqel.plot_networks(long_networks, by="team", ax=ax)


# --------------------------------------------------------------------------- docs and types


@pytest.mark.parametrize("module", [libqel._networks, libqel._plot, libqel._synthetic],
                         ids=lambda m: m.__name__)
def test_docstring_examples_run(module):
    result = doctest.testmod(module, optionflags=doctest.NORMALIZE_WHITESPACE)
    assert result.failed == 0


@pytest.mark.unsanitized
def test_package_passes_strict_mypy():
    """mypy as configured in pyproject.toml: the package, in strict mode."""
    config = tomllib.loads((ROOT / "pyproject.toml").read_text(encoding="utf-8"))["tool"]["mypy"]
    assert config["strict"] is True and config["files"] == ["src/libqel"]
    proc = subprocess.run([sys.executable, "-m", "mypy"],
                          capture_output=True, text=True, cwd=ROOT, timeout=600)
    assert proc.returncode == 0, proc.stdout + proc.stderr
