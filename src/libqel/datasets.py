"""Small coded tables shipped with the package, to try things on and for the examples.

`load_meetings` gives the made-up meetings of `libqel.synthetic_meetings` (its default
seed), read from a file, so that its lines are the same on every machine and with every
NumPy; `load_classroom` gives a made-up classroom chat, with dates as text as a chat
export has them. Each call returns a new DataFrame.
"""

from __future__ import annotations

from importlib import resources
from typing import Any, cast

import pandas as pd

__all__ = ["load_classroom", "load_meetings"]


def _read(name: str, **options: Any) -> pd.DataFrame:
    with resources.as_file(resources.files("libqel") / "data" / name) as path:
        return cast(pd.DataFrame, pd.read_csv(path, **options))


def load_meetings() -> pd.DataFrame:
    """Made-up coded meetings: 9 meetings of three groups, 1,764 dialog acts, 8 codes.

    The table that ``libqel.synthetic_meetings()`` makes with its defaults, shipped as a
    file: three groups of meetings (Seminar, Planning and Review, three meetings each),
    three to five speakers per meeting out of twelve people, one row per dialog act in
    the order they were spoken.

    Returns
    -------
    pandas.DataFrame
        One row per line (dialog act), with the columns

        - ``meeting``: the meeting, ``"Seminar1"`` to ``"Review3"``: the conversation;
        - ``meeting_group``: the meeting's group, ``"Seminar"``, ``"Planning"`` or
          ``"Review"``;
        - ``speaker``: who spoke, ``"f00"`` to ``"m11"`` (the same person across meetings);
        - ``speaker_sex``: ``"f"`` or ``"m"``;
        - ``start`` and ``end``: the act's start and end, in seconds from the start of
          its meeting (to the millisecond);
        - one 0/1 column per code: ``Statement``, ``Question``, ``Answer``,
          ``Backchannel``, ``Accept``, ``Assessment``, ``Directive``, ``Humor``.

    See Also
    --------
    load_classroom : a classroom chat with dates as text.

    Examples
    --------
    >>> from libqel.datasets import load_meetings
    >>> lines = load_meetings()
    >>> lines.shape
    (1764, 14)
    >>> lines.groupby("meeting_group")["meeting"].nunique().to_dict()
    {'Planning': 3, 'Review': 3, 'Seminar': 3}
    """
    # The times as text first: Python's own conversion gives the exact float64 that was
    # written, with every pandas version's parser.
    lines = _read("synthetic_meetings.csv.gz", dtype={"start": str, "end": str})
    lines[["start", "end"]] = lines[["start", "end"]].astype(float)
    return lines


def load_classroom() -> pd.DataFrame:
    """A made-up classroom chat: four science lessons, a teacher and five students.

    Each session is one lesson's chat, in which the class discusses a question (why ice
    floats, what plants need to grow, why the moon has phases, how sound travels); its
    messages are coded by hand-made rules with five codes. The times are text, as a chat
    export writes them; `libqel.unit_networks` reads them as dates.

    Returns
    -------
    pandas.DataFrame
        One row per message, in the order they were sent, with the columns

        - ``session``: the lesson, ``"S1"`` to ``"S4"``: the conversation;
        - ``user``: who wrote, ``"Teacher"``, ``"Ava"``, ``"Ben"``, ``"Cleo"``,
          ``"Dana"`` or ``"Eli"`` (the same person in every session);
        - ``role``: ``"teacher"`` or ``"student"``;
        - ``time``: when the message was sent, as text (``"2024-03-04 10:00:13"``,
          to the second; each session on its own day);
        - ``text``: the message;
        - one 0/1 column per code: ``Question`` (asks something), ``Claim`` (states an
          idea), ``Evidence`` (gives an observation or a measurement), ``Agreement``
          (agrees with someone), ``Feedback`` (the teacher's response to an idea).

    See Also
    --------
    load_meetings : made-up meetings, times in seconds.

    Examples
    --------
    >>> from libqel.datasets import load_classroom
    >>> chat = load_classroom()
    >>> chat.shape
    (178, 10)
    >>> chat.groupby("session").size().tolist()
    [44, 44, 43, 47]
    """
    return _read(
        "classroom.csv",
        dtype={"session": str, "user": str, "role": str, "time": str, "text": str},
        keep_default_na=False,
    )
