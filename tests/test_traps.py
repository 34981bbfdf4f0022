"""Tables that give numbers without an error but are likely not what was meant: each warns
with a TableWarning that names what it found, and the numbers stay those of the table."""

import warnings

import numpy as np
import pandas as pd
import pytest

import libqel
from libqel import _traps

OPTIONS = dict(units="who", codes=["A", "B"], time="sec", window=60)


def two_sessions(**columns):
    """A teacher's A in session S1 at 5 s, a student's B in S2 at 0 s: times restart."""
    return pd.DataFrame(
        {
            "session": ["S1", "S2"],
            "who": ["t", "s"],
            "sec": [5, 0],
            "A": [1, 0],
            "B": [0, 1],
            **columns,
        }
    )


def clean():
    return pd.DataFrame(
        {
            "session": ["S1", "S1", "S2", "S2"],
            "who": ["t", "s", "t", "s"],
            "sec": [0, 5, 0, 5],
            "A": [1, 0, 1, 1],
            "B": [0, 1, 1, 0],
        }
    )


def quiet(data, **options):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", libqel.TableWarning)
        return libqel.unit_networks(data, **options)


@pytest.mark.parametrize(
    "data, options, message",
    [
        (
            two_sessions(),
            dict(conversation=None),
            (
                "times go backwards in table order in a table taken as one conversation "
                "(conversation=None): time column 'sec' has 0 on row 1 "
                "(position 1) after 5 on row 0 "
                "(position 0); the lines of each conversation are taken in "
                "time order (sort a table "
                "that is only out of order to silence this). If the table "
                "holds several conversations, "
                "name them: conversation='session'"
            ),
        ),
        (
            two_sessions().assign(sec=["10:00:05", "10:00:00"]),
            dict(conversation=None),
            "has '10:00:00' on row 1 (position 1) after '10:00:05' on row 0",
        ),
        (
            two_sessions().drop(columns="session"),
            dict(conversation=None),
            "If the table holds several conversations, name them with conversation=",
        ),
        (
            two_sessions(course=["c1", "c1"]),
            dict(conversation="course"),
            (
                "times go backwards in table order within conversation 'c1': time column "
                "'sec' has 0 on row 1 (position 1) after 5 on row 0 (position 0); the lines "
                "of each conversation are taken in time order (sort a table that is only out "
                "of order to silence this). If the table holds several conversations, name "
                "them: conversation=['course', 'session']"
            ),
        ),
    ],
    ids=["sessions merged", "text times", "no column splits", "sessions in a conversation"],
)
def test_times_going_backwards_warn_and_suggest_a_column(data, options, message):
    with pytest.warns(libqel.TableWarning) as caught:
        nets = libqel.unit_networks(data, **options, **OPTIONS)
    assert len(caught) == 1 and message in str(caught[0].message)
    assert caught[0].filename == __file__  # the user's own call, not the package's
    with pytest.warns(libqel.TableWarning, match="times go backwards"):
        libqel.connection_lines(data, unit_label="t", pair=("A", "B"), **options, **OPTIONS)
    assert nets["lines"].sum() == len(data)


def test_naming_the_sessions_gives_other_numbers_and_no_warning():
    merged = quiet(two_sessions(), conversation=None, **OPTIONS)
    assert merged["A & B"].tolist() == [1.0, 0.0]  # the student's B became the teacher's ground
    apart = libqel.unit_networks(two_sessions(), conversation="session", **OPTIONS)
    assert apart["A & B"].tolist() == [0.0, 0.0]


def test_the_suggestion_prefers_a_column_that_changes_exactly_at_the_restart():
    # Both split the sessions; "half" also changes within S2, "session" only at the restart.
    data = pd.concat([clean(), clean().assign(session=["S3"] * 4)], ignore_index=True)
    data["half"] = ["x", "x", "y", "y", "z", "w", "z", "w"]
    data["session"] = ["S1"] * 4 + ["S2"] * 4
    data["sec"] = [0, 1, 2, 3, 0, 1, 2, 3]
    with pytest.warns(
        libqel.TableWarning, match="name them: conversation='session' or conversation='half'$"
    ):
        libqel.unit_networks(data, conversation=None, **OPTIONS)
    # libqel.check names them as the warning does, in its order.
    report = libqel.check(data, units="who", codes=["A", "B"], time="sec")
    assert report.split_by == ["session", "half"]


@pytest.mark.parametrize(
    "labels, options, shown",
    [
        (
            dict(who=["Dana", "Dana "]),
            dict(conversation=None),
            "unit column 'who': 'Dana' and 'Dana '",
        ),
        (
            dict(who=["Ben", "ben"], session=[" S1", "S1"]),
            dict(conversation="session"),
            "unit column 'who': 'Ben' and 'ben'; conversation column 'session': ' S1' and 'S1'",
        ),
        (
            dict(role=["Student", "student"]),
            dict(conversation=None, context="role"),
            "context column 'role': 'Student' and 'student'",
        ),
    ],
    ids=["trailing space", "case twins, two columns", "context levels"],
)
def test_near_twin_labels_give_one_warning_and_stay_apart(labels, options, shown):
    data = pd.DataFrame(
        {
            "session": ["S1", "S1"],
            "who": ["a", "b"],
            "sec": [0, 5],
            "role": ["x", "x"],
            "A": [1, 1],
            "B": [0, 1],
        }
    ).assign(**labels)
    with pytest.warns(libqel.TableWarning) as caught:
        nets = libqel.unit_networks(data, **options, **OPTIONS)
    assert len(caught) == 1
    assert (
        "labels that differ only by surrounding whitespace or letter case are kept apart, "
        f"as different labels: {shown}."
    ) in str(caught[0].message)
    assert len(nets) == data["who"].nunique()  # nothing merged
    with pytest.warns(libqel.TableWarning, match=f"as different labels: {shown}"):
        libqel.connection_lines(
            data, unit_label=data["who"].iloc[0], pair=("A", "B"), **options, **OPTIONS
        )


def test_clean_tables_do_not_warn_and_keep_their_numbers():
    data = clean()
    # Conversations interleaved in table order, each in time order: nothing goes back.
    interleaved = data.iloc[[0, 2, 1, 3]]
    nets = libqel.unit_networks(data, conversation="session", **OPTIONS)
    assert nets["A & B"].tolist() == [1.0, 2.0]
    pd.testing.assert_frame_equal(
        libqel.unit_networks(interleaved, conversation="session", **OPTIONS), nets
    )
    # Named conversations out of order in the table are sorted, as documented, silently,
    # where no other column changes exactly where their times go back.
    libqel.unit_networks(data.iloc[::-1], conversation="session", **OPTIONS)
    libqel.unit_networks(data.assign(n=[1, 2, 3, 4]).iloc[::-1], conversation="session", **OPTIONS)
    # Labels of other kinds (numbers) and equal labels are not twins.
    numbers = data.assign(who=[1, 2, 1, 2])
    libqel.unit_networks(numbers, conversation="session", **OPTIONS)


def test_conversation_must_be_said():
    with pytest.raises(TypeError, match="conversation"):
        libqel.unit_networks(clean(), **OPTIONS)  # type: ignore[call-overload]
    with pytest.raises(TypeError, match="conversation"):
        libqel.connection_lines(clean(), unit_label="t", pair=("A", "B"), **OPTIONS)


@pytest.mark.parametrize(
    "conversation, times, positions, previous",
    [
        ([0, 0, 0], [0, 5, 3], [2], [1]),
        ([0, 1, 0, 1], [5, 9, 4, 2], [2, 3], [0, 1]),  # each against its own conversation's line
        ([0, 1, 0], [5, 0, 6], [], []),  # another conversation's earlier time is no step back
        ([0, 0], [1, 1], [], []),  # ties are not backwards
    ],
    ids=["one", "interleaved", "other conversation", "tie"],
)
def test_backward_times_compare_each_line_with_its_conversations_previous(
    conversation, times, positions, previous
):
    found = _traps.backward_times(np.array(conversation), np.array(times, dtype=float))
    assert found.positions.tolist() == positions and found.previous.tolist() == previous


def straightforward_twins(levels):
    """Near twins as the plain loop finds them: each text level grouped by its stripped,
    case-folded form, in order."""
    groups = {}
    for level in levels:
        if isinstance(level, str):
            groups.setdefault(level.strip().casefold(), []).append(level)
    return [(group[0], twin) for group in groups.values() for twin in group[1:]]


@pytest.mark.parametrize("kind", [list, np.array, pd.Index])
@pytest.mark.parametrize(
    "levels",
    [
        ["ann", "bo", "cy"],
        ["Ann", 1, "ann ", 2.5, None, "ANN", "bo", " Bo", "cy"],
        ["straße", "STRASSE", "Straße ", "x"],
        [],
    ],
    ids=["none", "groups of three among other labels", "case folding", "no levels"],
)
def test_near_twins_as_the_plain_loop_finds_them(levels, kind):
    """The quick check for no twins, on a list of the levels, finds what the plain loop
    over the levels finds, in its order, whatever holds them."""
    from libqel._traps import near_twins

    held = kind(np.array(levels, dtype=object)) if kind is not list else levels
    assert near_twins(held) == straightforward_twins(levels)


@pytest.mark.parametrize(
    "values",
    [
        [0.0, -0.0, np.nan, -np.nan, 1.0, np.inf, -np.inf, 1.0],
        np.array([np.nan, np.nan, 2.5], np.float32),
        [True, False, True],
        np.array([2**63 + 1, 2**63 + 1, 3], np.uint64),
        np.array([-1, 2, 2, -1], np.int8),
        np.array([1.5, -0.0, 0.0], np.float16),
    ],
    ids=["float64", "float32", "bool", "uint64", "int8", "float16"],
)
def test_level_count_is_that_of_factorising(values):
    """The levels of a NumPy number column that the search for a splitting column counts by
    a sort are those that factorising it gives (NaN one level, -0.0 and 0.0 one)."""
    column = pd.Series(values)
    assert _traps._level_count(column) == len(pd.factorize(column, use_na_sentinel=False)[1])
    for other in (column.astype("string"), column.astype(object)):
        assert _traps._level_count(other) is None  # factorised instead
