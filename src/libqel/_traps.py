"""Warnings for tables that give numbers without an error but are likely not what was meant:
times that go backwards within a conversation (several conversations taken as one), and
labels that differ only by surrounding whitespace or letter case (one name typed two ways).

The functions work on plain arrays and Series, so that any reader of a table can call them
once it has the lines' conversation ids, times and label levels. Nothing is changed: the
numbers are those of the table as it is.
"""

from __future__ import annotations

import os
import sys
import warnings
from collections.abc import Hashable, Iterable, Mapping, Sequence
from types import FrameType
from typing import Any, NamedTuple, cast

import numpy as np
import numpy.typing as npt
import pandas as pd

from . import _native

__all__ = ["TableWarning"]


class TableWarning(UserWarning):
    """A table that gives numbers but is likely not what was meant: times that go backwards
    within what is taken as one conversation, or labels that differ only by surrounding
    whitespace or letter case. The numbers are computed from the table as it is.

    See Also
    --------
    check : Every such finding on a table at once, before the numbers.
    unit_networks : Warns with it, as `connection_lines` does.
    """


# Most columns to name as a way to split the conversations, the best first.
_SUGGESTED = 3


class Backward(NamedTuple):
    """Where times go backwards in table order within a conversation: every such line's
    position (ascending) and the position of the line before it in its conversation."""

    positions: npt.NDArray[np.intp]
    previous: npt.NDArray[np.intp]


def backward_times(conversation: npt.ArrayLike, times: npt.ArrayLike) -> Backward:
    """The lines whose time is earlier than that of the line before them, in table order, in
    the same conversation (`conversation`: one id per line; `times`: numbers)."""
    ids, t = np.asarray(conversation), np.asarray(times, dtype=np.float64)
    order = _by_id(ids)  # each conversation's lines, in table order
    ids, t = ids[order], t[order]
    back = np.flatnonzero((ids[1:] == ids[:-1]) & (t[1:] < t[:-1]))
    positions, previous = order[back + 1], order[back]
    keep = _by_id(positions)
    return Backward(positions[keep], previous[keep])


def _by_id(ids: npt.NDArray[Any]) -> npt.NDArray[np.intp]:
    """The positions of `ids` sorted by id, equal ids in table order (a stable argsort):
    for integer ids, by the native sort, which Ctrl-C stops (numpy's sorts cannot be
    stopped, and these run on every line of a table)."""
    if ids.dtype.kind in "iu":
        return _native.line_order(ids, np.zeros(len(ids)))
    return np.argsort(ids, kind="stable")


def candidates(data: pd.DataFrame, named: Iterable[Hashable]) -> dict[str, pd.Series]:
    """The columns that `splitting_columns` may name: each column named by a text that
    names no other column, and not among `named`."""
    skip = set(named)
    return {
        c: data[c]
        for c in data.columns
        if isinstance(c, str) and c not in skip and (data.columns == c).sum() == 1
    }


def splitting_columns(
    candidates: Mapping[str, pd.Series | npt.ArrayLike],
    conversation: npt.ArrayLike,
    times: npt.ArrayLike,
    backward: Backward,
) -> list[str]:
    """The candidate columns that, added to the conversation, leave no time going backwards:
    first those whose value changes exactly where times go backwards (and at no other step
    within a conversation), then those that change at least there; fewer levels first. A
    column with as many levels as lines, or with one level, splits nothing worth naming."""
    ids = np.asarray(conversation)
    n = len(ids)
    steps = None  # consecutive lines of one conversation, in table order: once needed
    found: list[tuple[int, int, str]] = []
    for name, values in candidates.items():
        column = (
            values.reset_index(drop=True)
            if isinstance(values, pd.Series)
            else (pd.Series(np.asarray(values, dtype=object)))
        )
        try:
            # A column equal at a backward step cannot split there: most columns end here,
            # after a look at those lines only (at the first steps first, where most show
            # one).
            if _equal_at_a_step(column, backward):
                continue
            # A column of NumPy numbers with too many or too few levels ends here, counted
            # by a sort, which costs a fraction of factorising (a column of times, say).
            few = _level_count(column)
            if few is not None and not 1 < few <= max(2, n // 2):
                continue
            codes, levels = pd.factorize(column, use_na_sentinel=False)
        except (TypeError, ValueError):  # values that cannot be compared or name a conversation
            continue
        if not 1 < len(levels) <= max(2, n // 2):
            continue
        combined = ids.astype(np.int64) * len(levels) + codes
        if len(backward_times(combined, times).positions):
            continue
        steps = _steps(ids) if steps is None else steps
        changes = np.flatnonzero(codes[steps[1]] != codes[steps[0]])
        exact = len(changes) == len(backward.positions)
        found.append((0 if exact else 1, len(levels), name))
    return [name for *_, name in sorted(found)][:_SUGGESTED]


def _equal_at_a_step(column: pd.Series, backward: Backward) -> bool:
    """Whether `column` (indexed by position) holds equal values, or two missing ones, on
    a line going back and the line before it, at some backward step: looked for at the
    first steps, then at the others."""
    for part in (slice(None, _FIRST_STEPS), slice(_FIRST_STEPS, None)):
        a = column.take(backward.positions[part]).reset_index(drop=True)
        b = column.take(backward.previous[part]).reset_index(drop=True)
        if ((a == b) | (a.isna() & b.isna())).any():
            return True
    return False


# Backward steps that _equal_at_a_step looks at first.
_FIRST_STEPS = 1024


def _level_count(column: pd.Series) -> int | None:
    """The number of levels that factorising `column` gives (NaN one level, -0.0 and 0.0
    one), for a column of NumPy bools or numbers; None for any other."""
    dtype = column.dtype
    if not isinstance(dtype, np.dtype) or dtype.kind not in "biuf":
        return None
    return len(np.unique(column.to_numpy()))


def _steps(ids: npt.NDArray[Any]) -> tuple[npt.NDArray[np.intp], npt.NDArray[np.intp]]:
    """Each pair of consecutive lines of one conversation, in table order: (earlier, later)."""
    order = _by_id(ids)
    same = np.flatnonzero(ids[order][1:] == ids[order][:-1])
    return order[same], order[same + 1]


def backward_message(
    data: pd.DataFrame,
    backward: Backward,
    time: str,
    conversation: Sequence[str],
    label: Any,
    split: Sequence[str],
) -> str:
    """The warning for times going backwards in `data`: its first line by index label and
    position, its time and the time before as column `time` holds them, and the column(s)
    that would split the conversations; `label` is the first line's conversation label."""
    k, before = int(backward.positions[0]), int(backward.previous[0])
    index, values = data.index, data[time].iloc
    count = len(backward.positions)
    row = index.name or "row"
    where = (
        f"within conversation {plain(label)!r}"
        if conversation
        else "in a table taken as one conversation (conversation=None)"
    )
    text = (
        f"times go backwards in table order {where}: time column {time!r} has "
        f"{_time(values[k])} on {row} {plain(index[k])!r} (position {k}) after "
        f"{_time(values[before])} on {row} {plain(index[before])!r} (position {before})"
        + (
            f", and {count - 1} more line{'s' * (count != 2)} go{'es' * (count == 2)} back"
            if count > 1
            else ""
        )
        + "; the lines of each conversation are taken in time order (sort a table that is "
        "only out of order to silence this). "
    )
    if split:
        ways = " or ".join(
            f"conversation={[*conversation, c] if conversation else c!r}" for c in split
        )
        return text + f"If the table holds several conversations, name them: {ways}"
    return text + "If the table holds several conversations, name them with conversation="


def warn_backward_times(
    data: pd.DataFrame,
    conversation_ids: npt.ArrayLike,
    times: npt.ArrayLike,
    *,
    time: str,
    conversation: Sequence[str],
    named: Iterable[Hashable],
) -> None:
    """Warns (`TableWarning`) when times go backwards in table order within a conversation,
    naming the first such line and suggesting a column of `data`, other than those `named`
    (units, codes, time, conversation), that would split the conversations. Within named
    `conversation` columns it warns only where such a column exists: their lines may be
    only out of order (a table sorted by speaker, say), which the sort puts right."""
    backward = backward_times(conversation_ids, times)
    if not len(backward.positions):
        return
    split = splitting_columns(candidates(data, named), conversation_ids, times, backward)
    if conversation and not split:
        return
    k = int(backward.positions[0])
    label = None
    if conversation:
        keys = data[list(conversation)].iloc[k]
        label = keys.iloc[0] if len(conversation) == 1 else tuple(plain(v) for v in keys)
    warn(backward_message(data, backward, time, conversation, label, split))


def near_twins(levels: Iterable[Any]) -> list[tuple[str, str]]:
    """Text labels that differ only by surrounding whitespace or letter case, as pairs of
    (the first of them, another), in the order of `levels`."""
    # As a list: iterating an Index or array element by element costs several times more.
    listed = levels.tolist() if hasattr(levels, "tolist") else levels
    texts = [level for level in listed if isinstance(level, str)]
    keys = [text.strip().casefold() for text in texts]
    if len(set(keys)) == len(keys):  # the usual case: no twins, nothing to group
        return []
    groups: dict[str, list[str]] = {}
    for text, key in zip(texts, keys):
        groups.setdefault(key, []).append(text)
    return [(group[0], twin) for group in groups.values() for twin in group[1:]]


def twins_message(found: Mapping[str, tuple[str, list[tuple[str, str]]]]) -> str:
    """The warning for near-twin labels: `found` maps a column to its kind ("unit",
    "conversation", "context") and its pairs."""
    parts = [
        f"{kind} column {column!r}: " + ", ".join(f"{a!r} and {b!r}" for a, b in pairs)
        for column, (kind, pairs) in found.items()
    ]
    return (
        "labels that differ only by surrounding whitespace or letter case are kept apart, "
        "as different labels: "
        + "; ".join(parts)
        + ". If they name the same thing, make them equal (e.g. with .str.strip())"
    )


def warn_near_twins(columns: Iterable[tuple[str, str, Iterable[Any]]]) -> None:
    """One warning (`TableWarning`) listing the near-twin labels of every column given as
    (kind, column, levels); a column given twice is looked at once."""
    found: dict[str, tuple[str, list[tuple[str, str]]]] = {}
    for kind, column, levels in columns:
        if column not in found:
            found[column] = (kind, near_twins(levels))
    found = {column: entry for column, entry in found.items() if entry[1]}
    if found:
        warn(twins_message(found))


def warn(message: str) -> None:
    """Warns with `TableWarning`, naming the first caller outside the package."""
    level, frame = 1, cast(FrameType | None, sys._getframe(0))
    while frame is not None and frame.f_code.co_filename.startswith(_HERE):
        frame, level = frame.f_back, level + 1
    warnings.warn(message, TableWarning, stacklevel=level)


_HERE = os.path.dirname(os.path.abspath(__file__)) + os.sep


def plain(value: Any) -> Any:
    """A label as Python has it (``0``, not ``np.int64(0)``), for messages."""
    return value.item() if isinstance(value, np.generic) else value


def _time(value: Any) -> str:
    """A time as given, for messages: text quoted, numbers and dates as they print."""
    value = plain(value)
    return repr(value) if isinstance(value, str) else str(value)
