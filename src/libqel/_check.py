"""A look at a table of coded lines before any number is computed from it."""

from __future__ import annotations

import html
from collections.abc import Hashable, Sequence
from dataclasses import dataclass, field
from typing import Any

import numpy as np
import pandas as pd

from libqel._columns import SEPARATORS
from libqel._traps import Backward, backward_times, candidates, near_twins, plain, splitting_columns

__all__ = ["TableCheck", "check"]


@dataclass(frozen=True)
class TableCheck:
    """What `check` found in a table of coded lines: read it (``print(report)``) before
    analysing; each part is also a frame or series to work with.

    See Also
    --------
    check : The look at a table that gives it.

    Attributes
    ----------
    codes : pandas.DataFrame
        One row per code column: ``zeros``, ``ones``, ``other`` (lines with any other
        value), ``missing`` and ``values`` (every distinct value and its count, a dict),
        and ``only_0_1`` (False where the column holds other values, such as a count
        of 2 or a stray letter).
    units : pandas.Series
        The lines of each unit, in order of first appearance.
    conversations : pandas.DataFrame
        One row per conversation (a single one, ``None``, without `conversation`):
        ``lines``, and with `time` ``first`` and ``last`` time, ``longest_gap``, the
        longest stretch of time without a line (seconds for dates), and ``backwards``,
        the number of lines whose time is earlier than the line before.
    backwards : pandas.DataFrame
        Every line whose time is earlier than the line before it in its conversation:
        ``row`` (index label), ``position`` (0-based), ``conversation``, ``time`` and
        ``previous``.
    missing : pandas.Series
        Missing values (NaN, None, or empty or blank text) per named column.
    near_twins : pandas.DataFrame
        Labels of a unit or conversation column that differ only by surrounding
        whitespace or letter case: ``column``, ``label`` and ``twin`` (both as given).
    duplicate_index : pandas.Series
        Index labels that name more than one row, with their counts.
    split_by : list of str
        With times going backwards: the columns that, taken as the conversation (added
        to `conversation`, if given), leave no time going backwards, as the warning of
        `unit_networks` names them (at most three, those that change exactly where times
        go back first, then fewer values first).
    problems : list of str
        One sentence per finding that calls for a look, empty when none does.
    """

    codes: pd.DataFrame
    units: pd.Series
    conversations: pd.DataFrame
    backwards: pd.DataFrame
    missing: pd.Series
    near_twins: pd.DataFrame
    duplicate_index: pd.Series
    split_by: list[str] = field(default_factory=list)
    time_kind: str = ""
    time_range: tuple[Any, Any] = (None, None)
    problems: list[str] = field(default_factory=list)

    @property
    def ok(self) -> bool:
        """Whether nothing calls for a look."""
        return not self.problems

    def __str__(self) -> str:
        out = [
            (
                f"{len(self.units)} units, {int(self.units.sum())} lines, "
                f"{len(self.conversations)} conversation(s)"
            )
        ]
        out.append("problems:" if self.problems else "problems: none found")
        out += [f"  - {p}" for p in self.problems]
        out.append("codes (values: lines):")
        for code, row in self.codes.iterrows():
            values = ", ".join(f"{v!r}: {n}" for v, n in row["values"].items())
            flag = "" if row["only_0_1"] else "   <- not only 0 and 1"
            out.append(f"  {code!r}: {values}{flag}")
        out.append("lines per unit: " + _spread(self.units))
        out.append("lines per conversation: " + _spread(self.conversations["lines"]))
        if self.time_kind and self.time_range[0] is None:
            out.append(f"time ({self.time_kind}): no readable time")
        elif self.time_kind:
            unit = "" if self.time_kind == "numbers" else " s"
            gap = self.conversations["longest_gap"].max()
            out.append(
                f"time ({self.time_kind}): {_show(self.time_range[0])} to "
                f"{_show(self.time_range[1])}; longest gap within a conversation "
                f"{_show(gap)}{unit}"
            )
        missing = self.missing[self.missing > 0]
        out.append(
            "missing values: "
            + (", ".join(f"{k!r} {v}" for k, v in missing.items()) if len(missing) else "none")
        )
        return "\n".join(out)

    def _repr_html_(self) -> str:
        return f"<pre>{html.escape(str(self))}</pre>"


def _spread(counts: pd.Series) -> str:
    if not len(counts):
        return "none"
    return f"{int(counts.min())} to {int(counts.max())} (median {float(counts.median()):g})"


def _show(value: Any) -> str:
    if isinstance(value, float | np.floating):
        return f"{float(value):g}"
    return str(value)


def _names(value: str | Sequence[str] | None, what: str) -> list[str]:
    if value is None:
        return []
    if isinstance(value, str):
        return [value]
    if not isinstance(value, Sequence) or not all(isinstance(v, str) for v in value):
        raise TypeError(f"{what} must be a column name or a list of column names, not {value!r}")
    return list(value)


def _blank(column: pd.Series) -> np.ndarray:
    """Missing values of a column: NaN or None, and empty or blank text."""
    missing = column.isna().to_numpy(dtype=bool)
    text = column.map(lambda v: isinstance(v, str) and not v.strip(), na_action="ignore")
    blank: np.ndarray = missing | text.fillna(False).to_numpy(dtype=bool)
    return blank


def _code_summary(data: pd.DataFrame, codes: list[str]) -> pd.DataFrame:
    rows = []
    for code in codes:
        column = data[code]
        numbers = pd.to_numeric(column, errors="coerce")
        missing = int(_blank(column).sum())
        zeros, ones = int((numbers == 0).sum()), int((numbers == 1).sum())  # "1", True too
        counts = column.value_counts(dropna=False, sort=False)
        values = {plain(v): int(n) for v, n in sorted(counts.items(), key=_value_order)}
        other = len(column) - zeros - ones - missing
        rows.append(
            dict(
                zeros=zeros,
                ones=ones,
                other=other,
                missing=missing,
                values=values,
                only_0_1=other == 0 and missing == 0,
            )
        )
    return pd.DataFrame(rows, index=pd.Index(codes, name="code"))


def _value_order(item: tuple[Any, Any]) -> tuple[int, float, str]:
    """Numbers first, by value, then everything else by its repr."""
    try:
        number = float(item[0])
    except (TypeError, ValueError):
        return (1, 0.0, repr(item[0]))
    return (0, number, "") if number == number else (1, 0.0, repr(item[0]))


def _times(column: pd.Series) -> tuple[np.ndarray, str]:
    """The times as float64 (seconds for dates and durations; NaN where unreadable)."""
    if pd.api.types.is_datetime64_any_dtype(column.dtype):
        return _seconds(pd.to_datetime(column, utc=True)), "dates"
    if pd.api.types.is_timedelta64_dtype(column.dtype):
        return column.dt.total_seconds().to_numpy(dtype=float), "durations"
    if pd.api.types.is_bool_dtype(column.dtype) or (
        not pd.api.types.is_object_dtype(column.dtype)
        and not pd.api.types.is_string_dtype(column.dtype)
    ):
        return pd.to_numeric(column, errors="coerce").to_numpy(dtype=float), "numbers"
    numbers = pd.to_numeric(column, errors="coerce")
    given = ~pd.Series(_blank(column), index=column.index)
    if numbers[given].notna().all():
        return numbers.to_numpy(dtype=float), "numbers"
    dates = pd.to_datetime(column.where(given), errors="coerce", utc=True, format="mixed")
    return _seconds(dates), "dates"


def _seconds(dates: pd.Series) -> np.ndarray:
    seconds = (dates - pd.Timestamp(0, tz="UTC")).dt.total_seconds()
    return seconds.to_numpy(dtype=float)


def _conversation_ids(data: pd.DataFrame, conversation: list[str]) -> tuple[np.ndarray, list[Any]]:
    if not conversation:
        return np.zeros(len(data), dtype=np.intp), [None]
    keys = (
        data[conversation].astype(object).apply(tuple, axis=1)
        if len(conversation) > 1
        else data[conversation[0]]
    )
    ids, labels = pd.factorize(keys, use_na_sentinel=False)
    return ids, list(labels)


def _readable_backwards(times: np.ndarray, ids: np.ndarray) -> tuple[Any, Backward]:
    """The positions of the lines with a readable time, and among those lines (numbered
    from 0), the ones whose time is earlier than that of the line before it in its
    conversation, in table order, with that line before."""
    readable = np.flatnonzero(~np.isnan(times))
    return readable, backward_times(ids[readable], times[readable])


def _near_twins(data: pd.DataFrame, columns: list[str]) -> pd.DataFrame:
    rows = [
        dict(column=column, label=label, twin=twin)
        for column in columns
        for label, twin in near_twins(pd.unique(data[column]))
    ]
    return pd.DataFrame(rows, columns=["column", "label", "twin"])


def check(
    data: pd.DataFrame,
    *,
    units: str | Sequence[str],
    codes: Sequence[str],
    conversation: str | Sequence[str] | None = None,
    time: str | None = None,
) -> TableCheck:
    """A look at a table of coded lines before analysing it: what each code column holds,
    how many lines each unit and conversation has, the time span and gaps, missing values,
    labels that differ only by spaces or case, repeated index labels, and times that go
    backwards within a conversation.

    Nothing is changed or refused: messy values that `unit_networks` would refuse (a
    letter in a code column, a missing label) are counted here, so that one look shows
    them all.

    Parameters
    ----------
    data : pandas.DataFrame
        One row per coded line.
    units : str or list of str
        Columns whose values together name the unit of a line.
    codes : list of str
        Code columns.
    conversation : str or list of str, optional
        Columns naming the conversation of a line (default: the table is one).
    time : str, optional
        Column with the time of a line: numbers, dates (also as text) or durations.

    Returns
    -------
    TableCheck
        The findings, printable, with its parts as frames; ``report.problems`` lists
        what calls for a look.

    Raises
    ------
    ValueError
        For a named column that `data` does not have.
    TypeError
        For column names of the wrong kind.

    See Also
    --------
    unit_networks : The networks of a table that passes.
    TableCheck : What it returns.
    TableWarning : What `unit_networks` warns of on the same kinds of table.

    Examples
    --------
    >>> import pandas as pd
    >>> lines = pd.DataFrame({"who": ["ann", "bo", "ann "], "t": [0, 5, 3],
    ...                       "A": [1, 0, 2], "B": [0, 1, 1]})
    >>> report = check(lines, units="who", codes=["A", "B"], time="t")
    >>> for problem in report.problems:
    ...     print(problem)
    code column 'A' holds values other than 0 and 1 (2: 1 line); they count as counts
    unit column 'who': labels that differ only by spaces or case: 'ann' and 'ann '
    the time goes backwards within a conversation on 1 line, first on row 2 (position 2): 3 after 5
    """
    unit_cols, code_cols = _names(units, "units"), _names(codes, "codes")
    conv_cols, time_cols = _names(conversation, "conversation"), _names(time, "time")
    named = list(dict.fromkeys(unit_cols + conv_cols + time_cols + code_cols))
    absent = [c for c in named if c not in data.columns]
    if absent:
        raise ValueError("column(s) not found: " + ", ".join(map(repr, absent)))
    problems: list[str] = []

    for code_name in code_cols:
        found = [s for s in SEPARATORS if s in code_name]
        if found:
            problems.append(
                f"code name {code_name!r} holds {found[0]!r}, which the result's "
                "column names use as a separator: rename the code"
            )

    code_summary = _code_summary(data, code_cols)
    for code, row in code_summary[~code_summary["only_0_1"]].iterrows():
        others = {
            v: n
            for v, n in row["values"].items()
            if not _zero_one(v) and not _blank(pd.Series([v], dtype=object))[0]
        }
        if not others:
            continue  # only missing values, reported below
        shown = ", ".join(f"{v!r}: {n} line{'s' * (n != 1)}" for v, n in others.items())
        numbers = all(_value_order((v, 0))[0] == 0 for v in others)
        problems.append(
            f"code column {code!r} holds values other than 0 and 1 ({shown}); "
            + ("they count as counts" if numbers else "unit_networks refuses what is not a number")
        )

    missing = pd.Series({c: int(_blank(data[c]).sum()) for c in named}, dtype=int)
    for column in named:
        if missing[column]:
            problems.append(f"column {column!r} has {missing[column]} missing value(s)")

    twins = _near_twins(data, unit_cols + conv_cols)
    for name, pairs in twins.groupby("column", sort=False):
        shown = ", ".join(
            f"{a!r} and {b!r}" for a, b in zip(pairs["label"], pairs["twin"], strict=True)
        )
        kind = "unit" if name in unit_cols else "conversation"
        problems.append(
            f"{kind} column {name!r}: labels that differ only by spaces or case: {shown}"
        )

    counts = data.index.value_counts(sort=False)
    duplicate_index = counts[counts > 1]
    if len(duplicate_index):
        first = plain(duplicate_index.index[0])
        problems.append(
            f"{len(duplicate_index)} index label(s) name more than one row, "
            f"e.g. {first!r} ({int(duplicate_index.iloc[0])} rows): name rows by "
            "position (data.iloc) or renumber them (reset_index(drop=True))"
        )

    unit_lines = data.groupby(unit_cols, sort=False, dropna=False).size()
    ids, conv_labels = _conversation_ids(data, conv_cols)
    per_conversation = pd.DataFrame(
        {"lines": np.bincount(ids, minlength=len(conv_labels))},
        index=pd.Index(
            conv_labels,
            name=", ".join(conv_cols) or "conversation",
            tupleize_cols=False,
            dtype=object,
        ),
    )

    backwards = pd.DataFrame(columns=["row", "position", "conversation", "time", "previous"])
    split_by: list[str] = []
    time_kind = ""
    time_range: tuple[Any, Any] = (None, None)
    if time_cols:
        seconds, time_kind = _times(data[time_cols[0]])
        given = data[time_cols[0]].to_numpy()
        readable = ~np.isnan(seconds)
        unreadable = int((~readable & ~_blank(data[time_cols[0]])).sum())
        if unreadable:
            problems.append(
                f"time column {time_cols[0]!r}: {unreadable} value(s) are neither numbers nor dates"
            )
        shown_time = seconds if time_kind == "numbers" else given
        first, last, gaps = [], [], []
        for c in range(len(conv_labels)):
            where = np.flatnonzero((ids == c) & readable)
            first.append(shown_time[where[np.argmin(seconds[where])]] if len(where) else None)
            last.append(shown_time[where[np.argmax(seconds[where])]] if len(where) else None)
            steps = np.diff(np.sort(seconds[where]))
            gaps.append(float(steps.max()) if len(steps) else 0.0)
        per_conversation["first"], per_conversation["last"] = first, last
        if readable.any():
            order = np.flatnonzero(readable)
            time_range = (
                shown_time[order[np.argmin(seconds[order])]],
                shown_time[order[np.argmax(seconds[order])]],
            )
        per_conversation["longest_gap"] = gaps
        rows, going_back = _readable_backwards(seconds, ids)
        back, previous = rows[going_back.positions], rows[going_back.previous]
        per_conversation["backwards"] = np.bincount(ids[back], minlength=len(conv_labels))
        backwards = pd.DataFrame(
            {
                "row": [plain(v) for v in data.index[back]],
                "position": back,
                "conversation": [conv_labels[ids[k]] for k in back],
                "time": shown_time[back],
                "previous": shown_time[previous],
            }
        )
        if len(back):
            k = int(back[0])
            problems.append(
                f"the time goes backwards within a conversation on {len(back)} line"
                f"{'s' * (len(back) != 1)}, first on {data.index.name or 'row'} "
                f"{plain(data.index[k])!r} (position {k}): "
                f"{_show(shown_time[k])} after {_show(shown_time[previous[0]])}"
            )
            # As the warning of unit_networks names them, among the lines with a time.
            lines = candidates(data.iloc[rows], named)
            split_by = splitting_columns(lines, ids[rows], seconds[rows], going_back)
            if split_by:
                ways = [f"{[*conv_cols, c] if conv_cols else c!r}" for c in split_by]
                problems.append(
                    (
                        "do the conversations hold several? "
                        if conv_cols
                        else "is the table several conversations? "
                    )
                    + "times go backwards in none of them taken by "
                    + " or ".join(f"conversation={w}" for w in ways)
                )
    return TableCheck(
        codes=code_summary,
        units=unit_lines,
        conversations=per_conversation,
        backwards=backwards,
        missing=missing,
        near_twins=twins,
        duplicate_index=duplicate_index,
        split_by=split_by,
        time_kind=time_kind,
        time_range=time_range,
        problems=problems,
    )


def _zero_one(value: Hashable) -> bool:
    """Whether a code value is 0 or 1 (as a number, bool or text)."""
    try:
        return float(value) in (0.0, 1.0)  # type: ignore[arg-type]
    except (TypeError, ValueError):
        return False
