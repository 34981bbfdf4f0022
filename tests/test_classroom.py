"""The shipped classroom chat with the mistakes of a real export (sessions whose times
restart, a name with a trailing space, sheets stacked with their own row labels, a stray
2 in a 0/1 column, a missing time): each gives a warning or an error, through the
package and through the command, before any number is used."""

import warnings

import pandas as pd
import pytest

import libqel
from libqel._cli import main

CODES = ["Question", "Claim", "Evidence", "Agreement", "Feedback"]
OPTIONS = dict(units="user", codes=CODES, time="time", window=60)

pytestmark = pytest.mark.unsanitized  # the readers and the plot, not the native module


def restarted(chat):
    """The time of day only, as an export without dates has it: it restarts each lesson."""
    return chat.assign(time=chat["time"].str[11:])


def spaced(chat):
    chat = chat.copy()
    chat.loc[[16, 60], "user"] = "Dana "
    return chat


def stacked(chat):
    """The lessons as sheets read back and stacked, each numbered from 0 again."""
    return pd.concat(part.reset_index(drop=True) for _, part in chat.groupby("session"))


def stray(chat):
    chat = chat.copy()
    chat.loc[3, "Claim"] = 2
    return chat


def untimed(chat):
    chat = chat.copy()
    chat.loc[10, "time"] = ""
    return chat


def said(call):
    """What a call says: its warnings' texts, or its error's, and its result."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            result = call()
        except ValueError as error:
            return [f"ValueError: {error}"], None
    return [f"{w.category.__name__}: {w.message}" for w in caught], result


@pytest.mark.parametrize(
    "mistake, call, expected",
    [
        (
            restarted,
            lambda t: libqel.unit_networks(t, conversation=None, **OPTIONS),
            (
                "TableWarning: times go backwards in table order in a table taken as one "
                "conversation (conversation=None): time column 'time' has '10:00:31' on row 44 "
                "(position 44) after '10:34:58' on row 43 (position 43)"
            ),
        ),
        (
            restarted,
            lambda t: libqel.connection_lines(
                t, unit_label="Dana", pair=("Claim", "Evidence"), conversation=None, **OPTIONS
            ),
            "If the table holds several conversations, name them: conversation='session'",
        ),
        (
            spaced,
            lambda t: libqel.unit_networks(t, conversation="session", **OPTIONS),
            (
                "TableWarning: labels that differ only by surrounding whitespace or letter case "
                "are kept apart, as different labels: unit column 'user': 'Dana' and 'Dana '."
            ),
        ),
        (
            spaced,
            lambda t: libqel.connection_lines(
                t,
                unit_label="Dana",
                pair=("Claim", "Evidence"),
                conversation="session",
                **OPTIONS,
            ),
            "unit column 'user': 'Dana' and 'Dana '",
        ),
        (
            untimed,
            lambda t: libqel.unit_networks(t, conversation="session", **OPTIONS),
            (
                "ValueError: time column 'time' holds dates but has a value '' that is not one "
                "on row 10 (position 10)"
            ),
        ),
    ],
    ids=[
        "sessions merged",
        "sessions merged, traced",
        "trailing space",
        "trailing space, traced",
        "missing time",
    ],
)
def test_the_computing_calls_warn_or_refuse(mistake, call, expected):
    messages, _ = said(lambda: call(mistake(libqel.datasets.load_classroom())))
    assert any(expected in m for m in messages), messages


@pytest.mark.parametrize(
    "mistake, conversation, expected",
    [
        (
            restarted,
            None,
            (
                "is the table several conversations? times go backwards in none of them taken "
                "by conversation='session'"
            ),
        ),
        (
            spaced,
            "session",
            "unit column 'user': labels that differ only by spaces or case: 'Dana' and 'Dana '",
        ),
        (stacked, "session", "44 index label(s) name more than one row, e.g. 0 (4 rows)"),
        (stray, "session", "code column 'Claim' holds values other than 0 and 1 (2: 1 line)"),
        (untimed, "session", "column 'time' has 1 missing value(s)"),
    ],
    ids=["sessions merged", "trailing space", "stacked sheets", "stray 2", "missing time"],
)
def test_check_names_each_mistake(mistake, conversation, expected):
    table = mistake(libqel.datasets.load_classroom())
    report = libqel.check(table, conversation=conversation, units="user", codes=CODES, time="time")
    assert any(expected in p for p in report.problems), report.problems


def test_stacked_sheets_are_traced_by_position():
    """Row labels repeat in every lesson: the traced lines' positions name the unit's
    own rows, where their labels would name a row of every lesson."""
    table = stacked(libqel.datasets.load_classroom())
    options = dict(conversation="session", **OPTIONS)
    found = libqel.connection_lines(table, unit_label="Dana", pair=("Claim", "Evidence"), **options)
    rows = table.iloc[found.lines["position"]]
    assert set(rows["user"]) == {"Dana"} and len(rows) == len(found.lines)
    assert len(table.loc[found.lines.index]) == 4 * len(found.lines)
    assert found.value == libqel.unit_networks(table, **options).loc["Dana", "Claim & Evidence"]


def test_the_clean_chat_says_nothing_and_the_stray_2_changes_no_binary_number():
    chat = libqel.datasets.load_classroom()
    messages, nets = said(lambda: libqel.unit_networks(chat, conversation="session", **OPTIONS))
    assert messages == []
    _, again = said(lambda: libqel.unit_networks(stray(chat), conversation="session", **OPTIONS))
    pd.testing.assert_frame_equal(again, nets)  # hence check, which flags the column


@pytest.fixture
def files(tmp_path):
    """The chat with every mistake but the missing time, as a ';'-separated CSV and an
    Excel sheet, and the same with the missing time."""
    table = stray(spaced(restarted(libqel.datasets.load_classroom())))
    paths = {}
    for name, data in {"chat": table, "untimed": untimed(table)}.items():
        paths[name] = tmp_path / f"{name}.csv"
        data.to_csv(paths[name], sep=";", index=False)
    pytest.importorskip("openpyxl")
    paths["book"] = tmp_path / "chat.xlsx"
    table.to_excel(paths["book"], index=False)
    return paths


def command(capsys, *args):
    status = main([str(a) for a in args])
    out, err = capsys.readouterr()
    return status, out, err


ASKED = ["--units", "user", "--codes", ",".join(CODES), "--time", "time"]


@pytest.mark.parametrize("table", ["chat", "book"])
def test_the_command_warns_for_each_mistake_and_refuses_a_missing_time(
    files, table, tmp_path, capsys
):
    out = tmp_path / "nets.csv"
    status, _, err = command(
        capsys,
        "networks",
        files[table],
        *ASKED,
        "--window",
        "60s",
        "--one-conversation",
        "--keep",
        "role",
        "-o",
        out,
    )
    assert status == 0
    warned = err.splitlines()
    assert len(warned) == 2 and all(w.startswith("libqel networks: warning: ") for w in warned)
    assert "unit column 'user': 'Dana' and 'Dana '" in warned[0]
    row = "line" if table == "chat" else "row"
    assert f"has '10:00:31' on {row} 46 (position 44)" in warned[1]
    assert "name them: conversation='session'" in warned[1]

    status, _, err = command(capsys, "plot", out, "--by", "role", "-o", tmp_path / "p.png")
    assert status == 0 and err == (
        "libqel plot: warning: labels that differ only by surrounding whitespace or letter "
        "case are kept apart, as different labels: label column 'user': 'Dana' and 'Dana '. "
        "If they name the same thing, make them equal (e.g. with .str.strip())\n"
    )

    status, report, _ = command(capsys, "check", files[table], *ASKED)
    assert status == 0
    for problem in [
        "code column 'Claim' holds values other than 0 and 1 (2: 1 line)",
        "'Dana' and 'Dana '",
        "taken by conversation='session'",
    ]:
        assert problem in report


def test_the_command_names_the_missing_time_by_line_and_position(files, tmp_path, capsys):
    status, _, err = command(
        capsys,
        "networks",
        files["untimed"],
        *ASKED,
        "--window",
        "60s",
        "--conversation",
        "session",
        "-o",
        tmp_path / "nets.csv",
    )
    assert status == 1
    assert err == (
        "libqel networks: error: time column 'time' holds dates but has a value '' that is "
        "not one on line 12 (position 10)\n"
    )
    assert not (tmp_path / "nets.csv").exists()
    status, report, _ = command(
        capsys, "check", files["untimed"], *ASKED, "--conversation", "session"
    )
    assert status == 0 and "column 'time' has 1 missing value(s)" in report
