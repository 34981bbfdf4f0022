"""Reading a table: the right numbers or one clear error."""

import re
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

import libqel
import libqel._table
import model_networks
from libqel._networks import TensorModel, conversation_networks
from snippets import run_page


def table(**columns):
    """Three lines of two speakers, two codes and numeric times, indexed 10, 11, 12."""
    base = {"who": ["ann", "bo", "ann"], "t": [0.0, 1.0, 2.0], "A": [1, 0, 1], "B": [0, 1, 1]}
    return pd.DataFrame({**base, **columns}, index=[10, 11, 12])


def twice(name):
    """The table with a second column called `name`."""
    data = table()
    return pd.concat([data, data[[name]]], axis=1)


DATES = ["2024-03-01 10:00:28", "2024-03-01 10:00:30", "2024-03-01 10:00:31"]

BAD_TABLES = {
    "data holds a code twice": (
        twice("A"),
        {},
        ValueError,
        "column 'A' (codes) appears 2 times in data",
    ),
    "data holds the unit column twice": (
        twice("who"),
        {},
        ValueError,
        "column 'who' (units) appears 2 times in data",
    ),
    "code named twice": (
        table(),
        dict(codes=["A", "A"]),
        ValueError,
        "codes names column 'A' twice",
    ),
    "unit named twice": (
        table(),
        dict(units=["who", "who"]),
        ValueError,
        "units names column 'who' twice",
    ),
    "two time columns": (
        table(),
        dict(time=["t", "A"]),
        ValueError,
        "time names one column, not 2",
    ),
    "codes a number": (table(), dict(codes=5), TypeError, "codes must be a column name"),
    "context a number": (table(), dict(context=5), TypeError, "context must be a column name"),
    "settings text": (
        table(),
        dict(context="who", settings="xy"),
        TypeError,
        "settings must be a dict",
    ),
    "settings a number": (
        table(),
        dict(context="who", settings=3),
        TypeError,
        "settings must be a dict",
    ),
    "settings item not a pair": (
        table(),
        dict(context="who", settings=[("ann",)]),
        TypeError,
        "settings: each item is a (levels, dict) pair, not ('ann',)",
    ),
    "settings value not a dict": (
        table(),
        dict(context="who", settings={"ann": 5}),
        TypeError,
        "settings key 'ann': expected a dict of weight and/or window, not 5",
    ),
    "settings window not a number": (
        table(),
        dict(context="who", settings={"ann": {"window": "x"}}),
        ValueError,
        "settings key 'ann': window must be a number, not 'x'",
    ),
    "settings weight NaN": (
        table(),
        dict(context="who", settings={"ann": {"weight": np.nan}}),
        ValueError,
        "settings key 'ann': weight must be a finite number",
    ),
    "negative code": (
        table(B=[0, -1, 1]),
        {},
        ValueError,
        "code column 'B' has a negative value -1 on row 11",
    ),
    "NaN code in a float column": (
        table(B=[0.0, 1.0, np.nan]),
        {},
        ValueError,
        "code column 'B' has a NaN value on row 12",
    ),
    "infinite code": (
        table(A=[1.0, np.inf, 0.0]),
        {},
        ValueError,
        "code column 'A' has a non-finite value inf on row 11",
    ),
    "negative infinite code": (
        table(A=np.array([1.0, -np.inf, 0.0], np.float32)),
        {},
        ValueError,
        "code column 'A' has a non-finite value",
    ),
    "negative float code": (
        table(A=[1.0, 0.0, -0.5]),
        {},
        ValueError,
        "code column 'A' has a negative value -0.5 on row 12",
    ),
    "NaN found before an earlier negative code": (
        table(A=np.array([0, -1, 1], np.int8), B=[0.0, 1.0, np.nan]),
        {},
        ValueError,
        "code column 'B' has a NaN value on row 12",
    ),
    "negative code in text": (
        table(A=["1", "0", "-2.5"]),
        {},
        ValueError,
        "code column 'A' has a negative value '-2.5' on row 12",
    ),
    "complex time": (
        table(t=np.array([0, 1 + 2j, 2])),
        {},
        ValueError,
        "time column 't' has a complex value",
    ),
    "complex code object": (
        table(B=[0, np.complex128(1 + 1j), 1]),
        {},
        ValueError,
        "code column 'B' has a complex value",
    ),
    "text time that is no date": (
        table(t=DATES[:2] + ["soon"]),
        {},
        ValueError,
        "time column 't' holds dates but has a value 'soon' that is not one on row 12",
    ),
    "number among dates": (
        table(t=[DATES[0], 5.0, DATES[2]]),
        {},
        ValueError,
        "time column 't' holds dates but has a value 5.0 that is not one on row 11",
    ),
    "missing date": (
        table(t=[DATES[0], None, DATES[2]]),
        {},
        ValueError,
        "time column 't' has a missing value on row 11",
    ),
    "text time neither": (
        table(t=["soon", "1", "2"]),
        {},
        ValueError,
        "time column 't' has a non-numeric value 'soon' on row 10",
    ),
    "duration window with numeric times": (
        table(),
        dict(window="90s"),
        ValueError,
        "window '90s' is a duration, but time column 't' holds numbers",
    ),
    "duration window without times": (
        table(),
        dict(time=None, window=pd.Timedelta(seconds=3)),
        ValueError,
        "is a duration, but there is no time column",
    ),
    "duration in settings with numeric times": (
        table(),
        dict(context="who", settings={"ann": {"window": "2s"}}),
        ValueError,
        "settings key 'ann': window '2s' is a duration, but time column 't' holds numbers",
    ),
    "window that is no duration": (
        table(t=DATES),
        dict(window="soon"),
        ValueError,
        "window must be a number or a duration, not 'soon'",
    ),
}


@pytest.mark.parametrize("data, changes, kind, words", BAD_TABLES.values(), ids=BAD_TABLES.keys())
def test_bad_table_raises_one_clear_error(data, changes, kind, words):
    options = dict(units="who", codes=["A", "B"], conversation=None, time="t", window=10)
    with pytest.raises(kind) as error:
        libqel.unit_networks(data, **{**options, **changes})
    assert type(error.value) is kind
    assert words in str(error.value)
    assert "\n" not in str(error.value)


def pair(times, **options):
    """Units a then b, codes A then B: b's connection A & B under product weights."""
    data = pd.DataFrame({"who": ["a", "b"], "t": times, "A": [1, 0], "B": [0, 1]})
    nets = libqel.unit_networks(
        data,
        units="who",
        codes=["A", "B"],
        conversation=None,
        time="t",
        weight="product",
        misses=False,
        **options,
    )
    return nets.loc["b", "A & B"]


def dask_networks(data, **call):
    dd = pytest.importorskip("dask.dataframe")
    return libqel.unit_networks(dd.from_pandas(data, npartitions=1), **call)


ENTRY_POINTS = {
    "unit_networks": libqel.unit_networks,
    "unit_networks on Dask": dask_networks,
    "connection_lines": lambda data, **call: libqel.connection_lines(
        data, unit_label="ann", pair=("A", "C"), **call
    ),
}


@pytest.mark.parametrize("code", ["Q & A", "A -> B", "Time: start"])
@pytest.mark.parametrize("entry", ENTRY_POINTS.values(), ids=ENTRY_POINTS.keys())
def test_a_code_name_holding_a_column_separator_is_refused(entry, code):
    """Names such as "Q & A & C" could be read two ways: refused before any work."""
    data = table().rename(columns={"B": code}).assign(C=[1, 1, 0])
    with pytest.raises(ValueError, match=f"^codes: the code {re.escape(repr(code))} holds "):
        entry(data, units="who", codes=["A", code, "C"], conversation=None, time="t", window=5)


SHOWN_AS_WRITTEN = {
    "column names with a space": (
        table().rename(columns={"B": "B "}),
        dict(codes=["A", "B"]),
        "column 'B' (codes) not found; the columns are: 'who', 't', 'A', 'B '",
    ),
    "a row label of text": (
        table(A=[1, "yes", 0]).set_axis(["x", "y ", "z"]).rename_axis("line"),
        {},
        "code column 'A' has a non-numeric value 'yes' on line 'y ' (position 1)",
    ),
    "levels of text": (
        table(),
        dict(context="who", settings={"cy": {"window": 2}}),
        "settings: context column 'who' has no level 'cy'; its levels are 'ann', 'bo'",
    ),
}


@pytest.mark.parametrize(
    "data, changes, message", SHOWN_AS_WRITTEN.values(), ids=SHOWN_AS_WRITTEN.keys()
)
def test_messages_show_labels_and_columns_as_written(data, changes, message):
    call = {
        **dict(units="who", codes=["A", "B"], conversation=None, time="t", window=5),
        **changes,
    }
    with pytest.raises(ValueError) as raised:
        libqel.unit_networks(data, **call)
    assert str(raised.value) == message


NEAR_TWINS = {
    "a unit with a trailing space": (
        dict(who=["ann", "ann ", "bo"]),
        {},
        "unit column 'who': 'ann' and 'ann '",
    ),
    "conversations in two cases": (
        dict(chat=["S1", "s1", "S2"]),
        dict(conversation="chat"),
        "conversation column 'chat': 'S1' and 's1'",
    ),
    "context levels, and units of two columns": (
        dict(who=["ann", "Ann", "bo"], team=["x", "y", " y"], sex=["f", "F", "m"]),
        dict(units=["team", "who"], context="sex"),
        (
            "unit column 'team': 'y' and ' y'; unit column 'who': 'ann' and 'Ann'; "
            "context column 'sex': 'F' and 'f'"
        ),
    ),
}


@pytest.mark.parametrize("columns, changes, twins", NEAR_TWINS.values(), ids=NEAR_TWINS.keys())
def test_labels_differing_only_by_spaces_or_case_give_one_warning(columns, changes, twins):
    call = {
        **dict(units="who", codes=["A", "B"], conversation=None, time="t", window=5),
        **changes,
    }
    with pytest.warns(libqel.TableWarning) as caught:
        nets = libqel.unit_networks(table(**columns), **call)
    assert len(caught) == 1
    assert str(caught[0].message) == (
        "labels that differ only by surrounding whitespace or letter case are kept apart, as "
        f"different labels: {twins}. If they name the same thing, make them equal (e.g. with "
        ".str.strip())"
    )
    assert caught[0].filename == __file__
    assert len(nets) == len(nets.index.unique())  # the labels kept as they are


# Times far apart: 1678-01-01 and 2261-01-01 are more nanoseconds apart than int64 holds.
FAR = pd.to_datetime(["1678-01-01", "2261-01-01"]).as_unit("ns")
FAR_US = pd.to_datetime(["1700-01-01", "2284-01-01"]).as_unit("us")

RIGHT_NUMBERS = {
    # window, times, right value of b's A & B
    "window 5e9 beyond 32 bits": (dict(window=5e9), [0, 3_000_000_000], 1.0),
    "window 5e9, a gap just beyond it": (dict(window=5e9), [0, 5_000_000_001], 0.0),
    "window 2^31 exactly": (dict(window=2.0**31), [0, 2.0**31 - 1], 1.0),
    "window 0.9 with a gap of 0.5": (dict(window=0.9), [0.0, 0.5], 1.0),
    "window 2.5 with a gap of 2": (dict(window=2.5), [0.0, 2.0], 1.0),
    "window 2.5 with a gap of 2.5": (dict(window=2.5), [0.0, 2.5], 0.0),
    "584 years of nanoseconds, 10 s": (dict(window=10), FAR, 0.0),
    "584 years of microseconds, 10 s": (dict(window=10), FAR_US, 0.0),
    "584 years, a longer window": (dict(window=600 * 365.25 * 86400), FAR, 1.0),
    "text dates, number of seconds": (dict(window=3), DATES[:2], 1.0),
    "text dates, text duration": (dict(window="2s"), DATES[:2], 0.0),
    "text dates, Timedelta": (dict(window=pd.Timedelta(seconds=2.5)), DATES[:2], 1.0),
    "text dates, timedelta64": (dict(window=np.timedelta64(1500, "ms")), DATES[:2], 0.0),
    "dates with offsets": (
        dict(window=90),
        ["2024-03-01T10:00:00+01:00", "2024-03-01T09:01:00+00:00"],
        1.0,
    ),
    "duration window in settings": (
        dict(window=1, context="who", settings={"b": {"window": "5s"}}),
        DATES[:2],
        1.0,
    ),
}


@pytest.mark.parametrize("options, times, right", RIGHT_NUMBERS.values(), ids=RIGHT_NUMBERS.keys())
def test_right_numbers(options, times, right):
    assert pair(times, **options) == right


def test_far_apart_dates_keep_their_seconds():
    """Across 583 years the near pair keeps its 5 s gap: only it connects."""
    stamps = pd.to_datetime(
        ["1678-01-01 00:00:00", "2261-01-01 00:00:00", "2261-01-01 00:00:05"]
    ).as_unit("ns")
    data = pd.DataFrame({"who": ["a", "b", "c"], "t": stamps, "A": [1, 1, 0], "B": [0, 0, 1]})
    nets = libqel.unit_networks(
        data,
        units="who",
        codes=["A", "B"],
        time="t",
        window=6,
        weight="product",
        misses=False,
        conversation=None,
    )
    assert nets["A & B"].tolist() == [0.0, 0.0, 1.0]


@pytest.mark.parametrize("window", [3, 7, 2**31 - 1])
def test_windows_default_mode_holds_agree_with_general_mode(rng, window):
    """Whole windows run in default mode; general mode with only the mode axis (the path
    of any other window) gives the same bits."""
    n, p = 300, 4
    codes = np.ascontiguousarray(rng.poisson(0.6, size=(n, p)).astype(float))
    times = np.sort(rng.integers(0, 40, n)).astype(float)
    units = rng.integers(0, 5, n).astype(np.int64)
    lookup = np.zeros((n, 0), np.int32)
    default = TensorModel(np.array([1.0, float(window)]), [2], [], [], [], [], [])
    general = TensorModel(np.array([1.0, float(window), 0.0]), [3], [], [], [0], [], [])
    for options in (dict(weight="product"), dict(ordered=True, weight="sqrt")):
        got = conversation_networks(codes, times, lookup, units, general, **options)
        want = conversation_networks(codes, times, lookup, units, default, **options)
        for g, w in zip(got, want):
            np.testing.assert_array_equal(g, w, strict=True)


def test_fractional_window_equals_general_mode_with_one_level(rng):
    """A window of 7.5 without context gives what a one-level context column gives."""
    n = 200
    data = pd.DataFrame(
        {
            "who": rng.choice(list("xyz"), n),
            "t": rng.uniform(0, 60, n),
            "A": rng.integers(0, 3, n),
            "B": rng.integers(0, 2, n),
            "C": rng.integers(0, 2, n),
            "k": "one",
        }
    )
    options = dict(
        units="who",
        codes=["A", "B", "C"],
        conversation=None,
        time="t",
        window=7.5,
        weight="product",
    )
    with pytest.warns(libqel.TableWarning, match="times go backwards"):  # random times
        plain = libqel.unit_networks(data, **options)
    with pytest.warns(libqel.TableWarning, match="times go backwards"):
        general = libqel.unit_networks(data, context="k", **options)
    pd.testing.assert_frame_equal(plain, general)


def same_table_sorted(data, conversation, time):
    """`data` in block order: conversations in order of first appearance, each in time
    order (ties in table order)."""
    first = data[conversation].map({c: k for k, c in enumerate(data[conversation].unique())})
    return (
        data.assign(_block=first)
        .sort_values(["_block", time], kind="stable")
        .drop(columns="_block")
    )


BLOCK_LAYOUTS = {
    # Each conversation one run of rows, its times reversed: only the times are out of order.
    "times reversed within each run": lambda data: data.sort_values(
        ["m", "t"], ascending=[True, False], kind="stable"
    ),
    # Runs in descending label order, times shuffled within them.
    "runs in descending order, times shuffled": lambda data: data.sample(
        frac=1.0, random_state=8
    ).sort_values("m", ascending=False, kind="stable"),
}


@pytest.mark.parametrize("layout", BLOCK_LAYOUTS.values(), ids=BLOCK_LAYOUTS.keys())
@pytest.mark.parametrize("options", [dict(weight="product"), dict(ordered=True, weight="sqrt")])
def test_a_table_sorted_by_conversation_but_not_by_time_is_sorted(rng, layout, options):
    """Rows grouped by conversation, times out of order within the groups: the result is
    that of the table in time order, bit for bit."""
    n = 400
    data = pd.DataFrame(
        {
            "m": rng.choice(["m1", "m2", "m3", "m4"], n),
            "who": rng.choice(list("vwxyz"), n),
            "t": rng.integers(0, 80, n).astype(float),
            "A": rng.integers(0, 3, n),
            "B": rng.integers(0, 2, n),
            "C": rng.integers(0, 2, n),
        }
    )
    table = layout(data)
    assert (table["m"].ne(table["m"].shift()).sum() == 4) and not table["t"].is_monotonic_increasing
    args = dict(units="who", codes=["A", "B", "C"], conversation="m", time="t", window=3.5)
    for n_jobs in (1, 2):
        got = libqel.unit_networks(table, n_jobs=n_jobs, **args, **options)
        want = libqel.unit_networks(same_table_sorted(table, "m", "t"), **args, **options)
        want = want.loc[got.index]
        assert list(got.columns) == list(want.columns)
        assert got.to_numpy().tobytes() == want.to_numpy().tobytes()


@pytest.mark.parametrize("shuffled", [False, True], ids=["in time order", "shuffled"])
@pytest.mark.parametrize(
    "options", [dict(weight="product"), dict(ordered=True, weight="log1p", diagonal=False)]
)
def test_ties_in_a_large_table_keep_table_order(rng, shuffled, options):
    """Thousands of lines on a few dozen times in one conversation: tied lines stay in
    table order (later lines have the earlier ones as ground), as in the straightforward
    model, bit for bit."""
    n = 4000
    data = pd.DataFrame(
        {
            "chat": np.where(np.arange(n) < 3900, "long", "short"),
            "who": rng.choice([f"s{k}" for k in range(12)], n),
            "t": rng.integers(0, 60, n).astype(float),
            **{c: rng.choice([0, 0, 1, 2], n) for c in ["A", "B", "C", "D"]},
        }
    )
    if not shuffled:  # the block order already: read as it is
        data = same_table_sorted(data, "chat", "t")
    args = dict(
        units="who", codes=["A", "B", "C", "D"], conversation="chat", time="t", window=2, **options
    )
    lines, values = model_networks.unit_networks(data, **args)
    for n_jobs in (1, 2):
        nets = libqel.unit_networks(data, n_jobs=n_jobs, **args)
        np.testing.assert_array_equal(nets["lines"].to_numpy(), lines)
        assert nets.iloc[:, 1:].to_numpy().tobytes() == values.tobytes()
    # Ties do decide: the table with each run of ties reversed gives other numbers.
    flipped = data.iloc[::-1].sort_values(["chat", "t"], kind="stable")
    other = libqel.unit_networks(flipped, **args).loc[nets.index]
    assert other.iloc[:, 1:].to_numpy().tobytes() != values.tobytes()


@pytest.mark.parametrize(
    "options", [dict(), dict(misses=False, weight="sqrt")], ids=["misses", "sqrt"]
)
@pytest.mark.parametrize("codes", [["A"], "A"], ids=["list", "name"])
def test_one_code_gives_lines_and_self_columns(options, codes):
    data = table(A=[2, 1, 1])
    one = libqel.unit_networks(
        data, units="who", codes=codes, conversation=None, time="t", window=5, **options
    )
    both = libqel.unit_networks(
        data.assign(Z=0),
        units="who",
        codes=["A", "Z"],
        conversation=None,
        time="t",
        window=5,
        **options,
    )
    kept = [c for c in both.columns if "Z" not in c and "&" not in c]
    pd.testing.assert_frame_equal(one, both[kept])


ARROW_TIMES = {  # an Arrow column -> the NumPy column it stands for
    "date32": ("date32", lambda d: d.astype("datetime64[s]")),
    "date64": ("date64", lambda d: d.astype("datetime64[ms]")),
    "timestamp in s": ("timestamp[s][pyarrow]", lambda d: d.astype("datetime64[s]")),
    "timestamp with a time zone": (
        "timestamp[ns, tz=UTC][pyarrow]",
        lambda d: d.astype("datetime64[ns]").dt.tz_localize("UTC"),
    ),
    "duration in ms": ("duration[ms][pyarrow]", lambda d: d - d.iloc[0]),
}


@pytest.mark.parametrize("arrow, numpy", ARROW_TIMES.values(), ids=ARROW_TIMES.keys())
def test_arrow_dates_timestamps_and_durations_are_times(arrow, numpy):
    pytest.importorskip("pyarrow")
    days = pd.Series(pd.to_datetime(["2024-03-01", "2024-03-02", "2024-03-04", "2024-03-04"]))
    data = pd.DataFrame({"who": ["a", "b", "a", "b"], "A": [1, 0, 1, 1], "B": [0, 1, 1, 0]})
    stamps = numpy(days)
    as_arrow = stamps.astype(arrow if "[" in arrow else f"{arrow}[pyarrow]")
    options = dict(units="who", codes=["A", "B"], conversation=None, time="t", window=86400 * 1.5)
    got = libqel.unit_networks(data.assign(t=as_arrow), **options)
    pd.testing.assert_frame_equal(got, libqel.unit_networks(data.assign(t=stamps), **options))
    assert got["A & B"].tolist() == [1.0, 2.0]


def test_a_missing_arrow_date_is_named_by_its_row():
    pytest.importorskip("pyarrow")
    data = table(A=[1, 0, 1]).assign(
        t=pd.array(["2024-03-01", None, "2024-03-02"], dtype="string[pyarrow]").astype(
            "date32[pyarrow]"
        )
    )
    with pytest.raises(
        ValueError, match=r"^time column 't' has a missing value \(NaT\) on row 11 \(position 1\)$"
    ):
        libqel.unit_networks(
            data, units="who", codes=["A", "B"], time="t", window=5, conversation=None
        )


@pytest.mark.parametrize(
    "labels",
    [[1, 1.0, True], [1.0, True, 1], [True, 1, 1.0]],
    ids=["int first", "float first", "bool first"],
)
def test_equal_labels_of_other_types_are_named_by_their_first_row(labels):
    data = pd.DataFrame(
        {"who": pd.Series(labels + ["x"], dtype=object), "A": [1, 0, 1, 1], "B": [0, 1, 1, 0]}
    )
    nets = libqel.unit_networks(data, units="who", codes=["A", "B"], window=2, conversation=None)
    assert [type(v) for v in nets.index] == [type(labels[0]), str]
    assert nets["lines"].tolist() == [3, 1]


CODE_COLUMNS = {
    "bool": np.array([True, False, True, True]),
    "int8": np.array([3, 0, 127, 1], np.int8),
    "uint64 beyond 2^53": np.array([2**64 - 1, 2**53 + 1, 0, 7], np.uint64),
    "int64 beyond 2^53": np.array([2**63 - 1, 2**53 + 1, 0, 5]),
    "float16": np.array([0.5, 65504.0, 0.0, 1e-7], np.float16),
    "float32": np.array([1 / 3, 0.1, 3e38, 0.0], np.float32),
    "float64 with -0.0": np.array([-0.0, 0.1, 1e308, 5e-324]),
}


def test_code_columns_read_in_place_are_converted_as_numpy_converts(monkeypatch):
    """Checked NumPy columns, copied by blocks of rows, give the bits of a plain conversion."""
    monkeypatch.setattr(libqel._table, "_BLOCK_VALUES", 10)  # blocks of one or two rows
    data = pd.DataFrame(CODE_COLUMNS).iloc[[0, 1, 2, 3, 3, 2, 1, 0, 2]]
    names = list(CODE_COLUMNS)
    columns = libqel._table._code_columns(data, names)
    assert columns is not None
    plain = np.ascontiguousarray(data.to_numpy(dtype=np.float64))
    for start, stop in [(0, 9), (2, 7), (8, 9), (4, 4)]:
        rows = libqel._table._code_rows(columns, start, stop)
        assert rows.flags.c_contiguous and rows.tobytes() == plain[start:stop].tobytes()
    assert libqel._table._code_matrix(data, names).tobytes() == plain.tobytes()


LABELS = {
    "Arrow text": pd.Series(["b", "a", "é", "b", "a b"], dtype="str"),
    "Python text": pd.Series(["b", "a", "é", "b", "a b"], dtype=pd.StringDtype("python")),
    "objects": pd.Series(["b", 1, 2.5, "b", 1], dtype=object),
    "integers": pd.Series([7, -3, 7, 12, 0]),
    "floats": pd.Series([0.5, 0.5, -0.0, 2.0, 1e9]),
    "categories": pd.Series(pd.Categorical(["y", "x", "y", "z", "x"])),
}


@pytest.mark.parametrize("labels", LABELS.values(), ids=LABELS.keys())
@pytest.mark.parametrize("sort", [False, True], ids=["first appearance", "sorted"])
def test_label_ids_are_those_of_plain_objects(labels, sort):
    """The quick ways to factorise a column give the ids and levels (values and types) of
    factorising it as it is, or as Python objects for text."""
    data = pd.DataFrame({"x": labels})
    plain = labels.to_numpy(dtype=object) if pd.api.types.is_string_dtype(labels) else labels
    want_ids, want_levels = pd.factorize(plain, sort=sort)
    ids, levels = libqel._table._factor(data, "x", "unit", sort=sort)
    assert ids.tolist() == want_ids.tolist()
    assert [(type(v), v) for v in levels] == [(type(v), v) for v in want_levels]


@pytest.mark.parametrize("high", [3, 50, 2**40], ids=["few pairs", "many pairs", "sparse pairs"])
def test_pair_ids_are_those_of_factorising_the_pairs(rng, high):
    """Ids of pairs of ids by first appearance, through a table of every pair or a hash of
    the pairs seen, as pandas numbers them."""
    first, second = rng.integers(0, high, 500), rng.integers(0, 7, 500)
    want = pd.factorize(pd.MultiIndex.from_arrays([first, second]))[0]
    assert libqel._table._native.pair_ids(first, second).tolist() == want.tolist()
    empty = np.zeros(0, np.int64)
    assert libqel._table._native.pair_ids(empty, empty).tolist() == []
    with pytest.raises(ValueError, match="not be negative"):
        libqel._table._native.pair_ids(-first, second)


# name: (lines, conversation ids, times) drawn from rng
LINE_ORDERS = {
    "empty": (0, lambda rng, n: rng.integers(0, 1, n), lambda rng, n: rng.random(n)),
    "one run": (
        1_000,
        lambda rng, n: rng.integers(0, 9, n),
        lambda rng, n: rng.integers(0, 5, n).astype(float),
    ),
    "runs and a part": (
        3 * 4096 + 17,
        lambda rng, n: rng.integers(0, 40, n),
        lambda rng, n: rng.integers(0, 30, n).astype(float),
    ),
    "one conversation": (
        20_000,
        lambda rng, n: np.zeros(n, np.int64),
        lambda rng, n: rng.random(n),
    ),
    "special times": (
        9_000,
        lambda rng, n: rng.integers(0, 3, n),
        lambda rng, n: rng.choice([0.0, -0.0, 1.0, -np.inf, np.inf, np.nan], n),
    ),
    "short conversations": (
        3_000,
        lambda rng, n: rng.integers(0, 300, n),
        lambda rng, n: rng.choice([0.0, -0.0, 1.0, -np.inf, np.inf, np.nan], n),
    ),
    "times in order": (
        5_000,
        lambda rng, n: rng.integers(0, 7, n),
        lambda rng, n: np.arange(n) / 3,
    ),
    "negative ids": (
        5_000,
        lambda rng, n: rng.integers(-3, 3, n) * 1000 - 2**62,
        lambda rng, n: rng.integers(0, 9, n).astype(float),
    ),
    "sparse ids": (
        9_000,
        lambda rng, n: rng.choice([-(2**63), 0, 5, 2**40, 2**63 - 1], n),
        lambda rng, n: rng.integers(0, 9, n).astype(float),
    ),
}


@pytest.mark.parametrize("n, conversations, times", LINE_ORDERS.values(), ids=LINE_ORDERS)
def test_line_order_is_that_of_lexsort(rng, n, conversations, times):
    """The native sort of lines into conversations and time gives numpy.lexsort's rows:
    ties in table order, -0.0 and 0.0 alike, NaN after every number; ids counted into
    their conversations (within a span of about twice the lines) or sorted (any others)."""
    conv, t = conversations(rng, n), times(rng, n)
    got = libqel._table._native.line_order(conv, t)
    assert got.dtype == np.int64
    assert got.tolist() == np.lexsort((t, conv)).tolist()
    strided = np.repeat(conv, 2)[::2]  # copied, where contiguous ids are read in place
    assert libqel._table._native.line_order(strided, t).tolist() == got.tolist()
    with pytest.raises(ValueError, match="one value per row"):
        libqel._table._native.line_order(conv, t[:-1] if n else np.zeros(1))
    with pytest.raises(TypeError):  # ids of another type are refused, not converted
        libqel._table._native.line_order(conv.astype(float), t)


def test_a_shuffled_table_gives_the_networks_of_the_table_in_order(rng):
    """A table out of order reads each chunk's rows from a copy of its codes in one or two
    bytes a value (bools and integers below 2**16), from its code columns themselves (any
    other NumPy type), or from a checked matrix (others): to the last bit, the networks of
    the same lines in order."""
    n = 3_000
    ordered = pd.DataFrame(
        {
            "who": rng.integers(0, 12, n),
            "chat": np.repeat(np.arange(30), n // 30),
            "t": np.tile(np.arange(n // 30), 30).astype(float),
            "A": rng.integers(0, 3, n).astype(np.int8),
            "B": rng.random(n) < 0.4,
            "C": rng.random(n).astype(np.float32),
            "D": pd.array(rng.integers(0, 2, n), dtype="Int64"),  # not read in place
            "E": rng.integers(0, 2**16, n).astype(np.uint32),  # two bytes
            "F": rng.integers(0, 2**16, n) + np.arange(n) % 2 * (2**53 - 2**16),  # past them
        }
    )
    shuffled = ordered.sample(frac=1.0, random_state=4)
    calls = [
        dict(codes=["A", "B"]),
        dict(codes=["A", "B", "E"]),
        dict(codes=["A", "E", "F"]),
        dict(codes=["A", "B", "C"]),
        dict(codes=["A", "B", "C", "D"]),
    ]
    for call in calls:
        want = libqel.unit_networks(
            ordered, units="who", conversation="chat", time="t", window=4, **call
        )
        got = libqel.unit_networks(
            shuffled, units="who", conversation="chat", time="t", window=4, **call
        )
        pd.testing.assert_frame_equal(got.loc[want.index], want, check_exact=True)


@pytest.mark.parametrize("dtype", ["str", pd.StringDtype("python"), object])
@pytest.mark.parametrize(
    "bad, row", [(None, 11), (" ", 12), ("", 11)], ids=["missing", "blank", "empty"]
)
def test_missing_or_blank_labels_name_their_first_row(dtype, bad, row):
    labels = ["ann", "bo", "ann", "bo"]
    labels[row - 10] = bad
    data = pd.DataFrame({"who": pd.Series(labels, dtype=dtype, index=[10, 11, 12, 13])})
    message = f"^unit column 'who' is empty on row {row} \\(position {row - 10}\\)$"
    with pytest.raises(ValueError, match=message):
        libqel._table._factor(data, "who", "unit")


def test_times_page_snippets_run():
    """The how-to page on times: its snippets run in order, as a reader would paste them
    (its asserts compare a window in seconds with the same window as a duration)."""
    page = Path(__file__).resolve().parents[1] / "docs" / "howto" / "times.md"
    run_page(page.read_text(encoding="utf-8"), "times.md")
