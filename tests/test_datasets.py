"""The tables shipped in the package: what their docstrings promise, read the same way
everywhere, and usable as they come."""

import numpy as np
import pandas as pd
import pytest

import libqel
from libqel.datasets import load_classroom, load_meetings

CLASSROOM_CODES = ["Question", "Claim", "Evidence", "Agreement", "Feedback"]


def test_meetings_are_the_synthetic_meetings_bit_for_bit():
    shipped, made = load_meetings(), libqel.synthetic_meetings()
    pd.testing.assert_frame_equal(shipped, made, check_exact=True)
    # the times to the last bit, not only to a tolerance
    times = ["start", "end"]
    assert shipped[times].to_numpy().tobytes() == made[times].to_numpy().tobytes()


def test_classroom_has_the_documented_layout():
    chat = load_classroom()
    assert list(chat.columns) == ["session", "user", "role", "time", "text", *CLASSROOM_CODES]
    assert sorted(chat["session"].unique()) == ["S1", "S2", "S3", "S4"]
    assert set(chat["user"]) == {"Teacher", "Ava", "Ben", "Cleo", "Dana", "Eli"}
    roles = chat.groupby("user")["role"].unique()
    assert all(len(r) == 1 for r in roles)
    assert roles["Teacher"][0] == "teacher" and set(roles.drop("Teacher").str[0]) == {"student"}
    assert set(np.unique(chat[CLASSROOM_CODES].to_numpy())) == {0, 1}
    assert (chat[CLASSROOM_CODES].sum(axis=1) > 0).all()
    assert chat["text"].str.len().gt(0).all()
    # times are text, in order within each session, each session on a day of its own
    assert all(isinstance(t, str) for t in chat["time"])
    times = pd.to_datetime(chat["time"], format="%Y-%m-%d %H:%M:%S")
    assert times.groupby(chat["session"]).apply(lambda t: t.is_monotonic_increasing).all()
    assert times.dt.date.groupby(chat["session"]).nunique().eq(1).all()
    assert times.dt.date.nunique() == 4


@pytest.mark.parametrize("load", [load_meetings, load_classroom])
def test_each_call_returns_a_table_of_its_own(load):
    first = load()
    first.iloc[:, -1] = 99
    assert (load().iloc[:, -1] != 99).all()


def test_classroom_runs_as_it_comes_with_a_window_in_seconds():
    """The text times are read as dates, so "60s" and 60 are the same window."""
    chat = load_classroom()
    options = dict(units="user", codes=CLASSROOM_CODES, conversation="session", time="time")
    nets = libqel.unit_networks(chat, window="60s", **options)
    assert set(nets.index) == set(chat["user"])
    assert nets["lines"].sum() == len(chat)
    pd.testing.assert_frame_equal(nets, libqel.unit_networks(chat, window=60, **options))
