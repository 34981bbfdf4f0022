"""libqel.check: a look at a messy table before the numbers, and `libqel check FILE`."""

import numpy as np
import pandas as pd
import pytest

import libqel
from libqel._cli import main

CLASSROOM_CODES = ["Question", "Claim", "Evidence", "Agreement", "Feedback"]


@pytest.fixture
def messy():
    """Two chat sessions whose times restart, with the traps of a real export: a name
    with a trailing space and one in other case, a stray 2 and a letter in code columns,
    a missing time, and index labels that repeat (two sheets concatenated)."""
    return pd.DataFrame(
        {
            "session": ["S1", "S1", "S1", "S1", "S2", "S2", "S2", "S2"],
            "user": ["Ann", "Dana", "Ann", "Dana ", "Ann", "dana", "Ann", "Dana"],
            "time": [
                "10:00:00",
                "10:00:20",
                "10:01:00",
                "10:01:30",
                "09:00:00",
                "09:00:10",
                "",
                "09:03:40",
            ],
            "Claim": [1, 0, 2, 1, 0, 1, 0, 1],
            "Question": [0, 1, 0, 0, 1, "yes", 0, 0],
            "Agree": [0, 0, 1, 0, 0, 0, 1, 0],
        },
        index=[0, 1, 2, 3, 0, 1, 2, 3],
    )


OPTIONS = dict(units="user", codes=["Claim", "Question", "Agree"], time="time")


def test_a_clean_table_has_nothing_to_report():
    chat = libqel.datasets.load_classroom()
    report = libqel.check(
        chat, units="user", codes=CLASSROOM_CODES, conversation="session", time="time"
    )
    assert report.ok and report.problems == []
    assert report.units.sum() == len(chat) and len(report.units) == 6
    assert report.conversations["lines"].tolist() == chat.groupby("session").size().tolist()
    assert report.codes["only_0_1"].all()
    assert "problems: none found" in str(report)


# What the messy table shows whether or not its sessions are named.
MESSY_PROBLEMS = [
    ("code column 'Claim' holds values other than 0 and 1 (2: 1 line); they count as counts"),
    (
        "code column 'Question' holds values other than 0 and 1 ('yes': 1 line); "
        "unit_networks refuses what is not a number"
    ),
    "column 'time' has 1 missing value(s)",
    (
        "unit column 'user': labels that differ only by spaces or "
        "case: 'Dana' and 'Dana ', "
        "'Dana' and 'dana'"
    ),
    (
        "4 index label(s) name more than one row, e.g. 0 (2 rows): "
        "name rows by position "
        "(data.iloc) or renumber them (reset_index(drop=True))"
    ),
]


@pytest.mark.parametrize(
    "conversation, expected",
    [
        (
            None,
            [
                *MESSY_PROBLEMS,
                (
                    "the time goes backwards within a conversation on 1 line, first on row 0 "
                    "(position 4): 09:00:00 after 10:01:30"
                ),
                (
                    "is the table several conversations? times go backwards in "
                    "none of them taken by "
                    "conversation='session'"
                ),
            ],
        ),
        ("session", MESSY_PROBLEMS),
    ],
    ids=["sessions merged", "sessions apart"],
)
def test_every_trap_of_a_messy_table_is_named(messy, conversation, expected):
    report = libqel.check(messy, conversation=conversation, **OPTIONS)
    assert report.problems == expected
    assert not report.ok


def test_the_parts_are_frames_to_work_with(messy):
    report = libqel.check(messy, conversation="session", **OPTIONS)
    codes = report.codes
    assert codes["only_0_1"].tolist() == [False, False, True]
    assert codes.loc["Claim", "values"] == {0: 3, 1: 4, 2: 1}
    assert codes.loc["Question", ["zeros", "ones", "other"]].tolist() == [5, 2, 1]
    assert report.units.to_dict() == {"Ann": 4, "Dana": 2, "Dana ": 1, "dana": 1}
    assert report.missing.to_dict() == {
        "user": 0,
        "session": 0,
        "time": 1,
        "Claim": 0,
        "Question": 0,
        "Agree": 0,
    }
    assert report.duplicate_index.to_dict() == {0: 2, 1: 2, 2: 2, 3: 2}
    assert report.near_twins.values.tolist() == [
        ["user", "Dana", "Dana "],
        ["user", "Dana", "dana"],
    ]
    # times of day read as today's dates: gaps in seconds, per session; the missing
    # time is passed over, so S2's longest gap runs from 09:00:10 to 09:03:40
    assert report.conversations["longest_gap"].tolist() == [40.0, 210.0]
    assert report.conversations["backwards"].tolist() == [0, 0]
    assert report.time_kind == "dates"


def test_backwards_times_are_found_by_label_and_position(messy):
    report = libqel.check(messy, **OPTIONS)
    back = report.backwards
    assert back[["row", "position", "conversation", "time", "previous"]].values.tolist() == [
        [0, 4, None, "09:00:00", "10:01:30"]
    ]
    assert report.split_by == ["session"]


def test_numeric_times_and_a_missing_time_between_backwards_steps():
    data = pd.DataFrame(
        {"who": list("abcab"), "t": [0.0, 5.0, np.nan, 3.0, 2.0], "A": [1, 0, 1, 1, 0]}
    )
    report = libqel.check(data, units="who", codes=["A"], time="t")
    assert report.backwards[["position", "time", "previous"]].values.tolist() == [
        [3, 3.0, 5.0],
        [4, 2.0, 3.0],
    ]
    assert report.time_kind == "numbers" and report.time_range == (0.0, 5.0)
    assert "time (numbers): 0 to 5; longest gap within a conversation 2" in str(report)


def test_backwards_agree_with_a_line_by_line_scan(rng):
    times = rng.integers(0, 6, 300).astype(float)
    times[rng.random(300) < 0.2] = np.nan
    data = pd.DataFrame({"who": "a", "c": rng.integers(0, 4, 300), "t": times, "A": 1})
    last: dict[int, int] = {}  # each conversation's latest line with a time
    expected = []
    for k, (c, t) in enumerate(zip(data["c"], times)):
        if np.isnan(t):
            continue
        if c in last and t < times[last[c]]:
            expected.append([k, c, t, times[last[c]]])
        last[c] = k
    report = libqel.check(data, units="who", codes=["A"], conversation="c", time="t")
    found = report.backwards[["position", "conversation", "time", "previous"]]
    assert expected and found.values.tolist() == expected
    assert report.conversations["backwards"].sum() == len(expected)


@pytest.mark.parametrize(
    "code, separator", [("Q & A", " & "), ("cause -> effect", " -> "), ("note: aside", ": ")]
)
def test_a_code_name_with_a_column_separator_is_named(code, separator):
    data = pd.DataFrame({"who": ["a", "b"], code: [1, 0], "C": [0, 1]})
    report = libqel.check(data, units="who", codes=[code, "C"])
    assert report.problems == [
        (
            f"code name {code!r} holds {separator!r}, which the result's "
            "column names use as a separator: rename the code"
        )
    ]


def test_the_table_is_left_as_it_is(messy):
    before = messy.copy()
    libqel.check(messy, conversation="session", **OPTIONS)
    pd.testing.assert_frame_equal(messy, before)


@pytest.mark.parametrize(
    "options, error, message",
    [
        (dict(units="person", codes=["Claim"]), ValueError, r"column\(s\) not found: 'person'"),
        (
            dict(units="user", codes=["Claim", "Said"], time="when"),
            ValueError,
            r"column\(s\) not found: 'when', 'Said'",
        ),
        (
            dict(units="user", codes="Claim", conversation=3),
            TypeError,
            "conversation must be a column name or a list of column names, not 3",
        ),
    ],
    ids=["unit", "code and time", "wrong kind"],
)
def test_bad_names_are_refused(messy, options, error, message):
    with pytest.raises(error, match=message):
        libqel.check(messy, **options)


def test_the_report_reads_with_spaces_shown(messy):
    text = str(libqel.check(messy, conversation="session", **OPTIONS))
    assert "8 lines, 2 conversation(s)" in text
    assert "  'Claim': 0: 3, 1: 4, 2: 1   <- not only 0 and 1" in text
    assert "'Dana' and 'Dana '" in text
    assert libqel.check(messy, **OPTIONS)._repr_html_().startswith("<pre>")


def test_the_command_prints_the_report(messy, tmp_path, capsys):
    path = tmp_path / "chat.csv"
    messy.to_csv(path, index=False)
    status = main(
        ["check", str(path), "--units", "user", "--codes", "Claim,Question,Agree", "--time", "time"]
    )
    out = capsys.readouterr().out
    assert status == 0
    # the file's line numbers name the rows; the unit labels keep their spaces
    assert "first on line 6 (position 4): 09:00:00 after 10:01:30" in out
    assert "'Dana' and 'Dana '" in out
    assert "conversation='session'" in out


def test_sessions_within_a_named_conversation_are_named(messy):
    """Both sessions taken as one course: their times go back where the session changes,
    and the check suggests the course with the session."""
    report = libqel.check(messy.assign(course="c1"), conversation="course", **OPTIONS)
    assert report.split_by == ["session"]
    assert report.problems[-1] == (
        "do the conversations hold several? times go backwards in none of them taken by "
        "conversation=['course', 'session']"
    )
    assert libqel.check(messy, conversation="session", **OPTIONS).split_by == []
