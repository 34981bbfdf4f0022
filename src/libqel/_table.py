"""Reading and checking a frame into arrays: every input error in one place.

Each check raises one error that names the parameter or column, the offending value and
its row, so that a mistake in a wide table is found where it was made.
"""

from __future__ import annotations

import datetime
import math
import warnings
from collections.abc import Hashable, Iterable, Mapping, Sequence
from typing import Any

import numpy as np
import numpy.typing as npt
import pandas as pd

from . import _native

FloatArray = npt.NDArray[np.float64]
IntArray = npt.NDArray[np.int64]
Duration = pd.Timedelta | datetime.timedelta | np.timedelta64
WindowValue = float | Duration | str

# Ticks per second of the datetime and duration units that pandas stores.
_TICKS = {"s": 1, "ms": 10**3, "us": 10**6, "ns": 10**9}


def _names(value: str | Sequence[str] | None, parameter: str) -> list[str]:
    """A column name or a list of them, as a list, each name once."""
    if value is None:
        return []
    if isinstance(value, str):
        names = [value]
    elif isinstance(value, Mapping) or not isinstance(value, Iterable):
        raise TypeError(
            f"{parameter} must be a column name or a list of them, not {type(value).__name__}"
        )
    else:
        names = list(value)
    for name in names:
        if not isinstance(name, str):
            raise ValueError(f"{parameter}: column names are strings, not {name!r}")
    for k, name in enumerate(names):
        if name in names[:k]:
            raise ValueError(f"{parameter} names column '{name}' twice")
    return names


def _row(data: pd.DataFrame, position: int) -> str:
    """How a message names a row: by its index label, and the index's name if it has one."""
    return f"on {data.index.name or 'row'} {data.index[position]}"


def _check_columns(data: pd.DataFrame, columns: Mapping[str, list[str]]) -> None:
    """Every named column exists in `data`, under its name alone."""
    twice = set(data.columns[data.columns.duplicated()])
    for parameter, names in columns.items():
        for name in names:
            if name not in data.columns:
                raise ValueError(
                    f"column '{name}' ({parameter}) not found; the columns are: "
                    + ", ".join(map(str, data.columns))
                )
            if name in twice:
                raise ValueError(
                    f"column '{name}' ({parameter}) appears {int((data.columns == name).sum())} "
                    "times in data; give each column its own name"
                )


def _table_columns(
    data: object,
    *,
    units: str | Sequence[str],
    codes: Sequence[str],
    conversation: str | Sequence[str] | None,
    time: str | None,
) -> tuple[list[str], list[str], list[str], list[str]]:
    """The unit, code, conversation and time columns of a table of lines, checked: a
    frame with lines, every column there, units and codes naming some, time at most one."""
    if not isinstance(data, pd.DataFrame):
        raise ValueError(f"data must be a pandas DataFrame, not {type(data).__name__}")
    unit_cols = _names(units, "units")
    code_cols = _names(codes, "codes")
    conv_cols = _names(conversation, "conversation")
    time_cols = _names(time, "time")
    if not unit_cols:
        raise ValueError("units names no column")
    if not code_cols:
        raise ValueError("codes names no column")
    if len(time_cols) > 1:
        raise ValueError(f"time names one column, not {len(time_cols)}")
    _check_columns(
        data, {"units": unit_cols, "codes": code_cols, "conversation": conv_cols, "time": time_cols}
    )
    if data.empty:
        raise ValueError("the table has no lines")
    return unit_cols, code_cols, conv_cols, time_cols


def _factor(
    data: pd.DataFrame, name: str, what: str, *, sort: bool = False
) -> tuple[npt.NDArray[np.intp], list[Any]]:
    """Level ids of a column of labels and its levels (by first appearance, or sorted),
    or an error naming the first missing or blank label."""
    column = data[name]
    values: Any = column
    if _arrow_strings(column.dtype) and not sort:
        # Arrow-backed text factorises in Arrow, several times faster than as Python
        # objects, with the same ids and levels (first appearance, missing values -1).
        values = column.array
    elif pd.api.types.is_string_dtype(column.dtype):
        # A plain object array factorises about twice as fast as a pandas string column.
        values = column.to_numpy(dtype=object)
    ids, uniques = pd.factorize(values, sort=sort)
    if isinstance(uniques.dtype, np.dtype) and uniques.dtype.kind in "biufcmM":
        levels, blank = list(uniques), []  # numbers or dates: never blank
    else:
        if _arrow_strings(uniques.dtype):  # its items one by one are slow to reach
            uniques = uniques.to_numpy(dtype=object)
        levels = list(uniques)
        blank = [k for k, v in enumerate(levels) if isinstance(v, str) and not v.strip()]
    bad = ids < 0
    if blank:
        bad |= np.isin(ids, blank)
    if bad.any():
        raise ValueError(f"{what} column '{name}' is empty {_row(data, int(np.argmax(bad)))}")
    return ids, levels


def _arrow_strings(dtype: object) -> bool:
    return isinstance(dtype, pd.StringDtype) and dtype.storage == "pyarrow"


def _is_complex(value: object) -> bool:
    return isinstance(value, (complex, np.complexfloating))


def _numbers(data: pd.DataFrame, name: str, what: str) -> FloatArray:
    """A column as finite float64 values, or an error naming the first bad value."""
    values = data[name]
    out: FloatArray | None = None
    if values.dtype.kind != "c":  # complex numbers are refused below, not cut to their real part
        try:
            with warnings.catch_warnings():
                # NumPy warns where it would drop an imaginary part: that is an error here.
                warnings.simplefilter("error", np.exceptions.ComplexWarning)
                if pd.api.types.is_bool_dtype(values.dtype) or pd.api.types.is_numeric_dtype(
                    values.dtype
                ):
                    out = values.to_numpy(dtype=np.float64, na_value=np.nan)
                else:  # text: parsed as Python's float() parses it
                    out = np.asarray(values.to_numpy(dtype=object), dtype=np.float64)
        except (TypeError, ValueError, np.exceptions.ComplexWarning):
            pass
    if out is not None and np.isfinite(out).all():
        return out
    for k, value in enumerate(values.to_numpy(dtype=object)):
        if _is_complex(value):
            raise ValueError(f"{what} column '{name}' has a complex value {value!r} {_row(data, k)}")
        try:
            number = math.nan if value is None or value is pd.NA else float(value)
        except (TypeError, ValueError):
            raise ValueError(
                f"{what} column '{name}' has a non-numeric value {value!r} {_row(data, k)}"
            ) from None
        if math.isnan(number):
            raise ValueError(f"{what} column '{name}' has a NaN value {_row(data, k)}")
        if not math.isfinite(number):
            raise ValueError(
                f"{what} column '{name}' has a non-finite value {value!r} {_row(data, k)}"
            )
    raise AssertionError("unreachable: a non-finite value was found above")


def _seconds(values: pd.Series, name: str, data: pd.DataFrame) -> FloatArray:
    """Datetimes as seconds since the earliest, durations as seconds, without overflow."""
    if values.isna().any():
        k = int(np.argmax(values.isna().to_numpy()))
        raise ValueError(f"time column '{name}' has a missing value (NaT) {_row(data, k)}")
    dates = pd.api.types.is_datetime64_any_dtype(values.dtype)
    if isinstance(values.dtype, pd.DatetimeTZDtype):
        values = values.dt.tz_convert(None)  # UTC, where differences are real durations
    array = values.to_numpy()
    unit, count = np.datetime_data(array.dtype)
    if unit not in _TICKS or count != 1:
        array = array.astype("datetime64[ns]" if dates else "timedelta64[ns]")
        unit = "ns"
    ticks, per = array.view(np.int64), _TICKS[unit]
    if not dates:
        return ticks / per
    first = int(ticks.min())
    if int(ticks.max()) - first <= np.iinfo(np.int64).max:
        return (ticks - first) / per
    # Times more than 2^63 ticks apart (292 years of nanoseconds): whole seconds and the
    # ticks beyond them, each of which fits.
    whole = ticks // per - first // per
    return whole + (ticks % per - first % per) / per


def _date_strings(data: pd.DataFrame, name: str) -> pd.Series:
    """A text column of dates as UTC datetimes, or an error naming the first value that is
    not one (a number among dates included)."""
    values = data[name]
    objects = values.to_numpy(dtype=object)
    missing = values.isna().to_numpy()
    for k in np.flatnonzero(missing | ~values.map(_is_text_or_date).to_numpy(dtype=bool)):
        if missing[k]:
            raise ValueError(f"time column '{name}' has a missing value {_row(data, int(k))}")
        raise ValueError(
            f"time column '{name}' holds dates but has a value {objects[k]!r} that is not one "
            + _row(data, int(k))
        )
    with warnings.catch_warnings():
        # pandas warns when it parses values one by one: the values are the user's.
        warnings.simplefilter("ignore", UserWarning)
        parsed = pd.to_datetime(values, errors="coerce", utc=True)
        if parsed.isna().any():  # dates in more than one format
            parsed = pd.to_datetime(values, errors="coerce", utc=True, format="mixed")
    bad = parsed.isna().to_numpy()
    if bad.any():
        first = int(np.argmax(bad))
        raise ValueError(
            f"time column '{name}' holds dates but has a value {objects[first]!r} that is not "
            "one " + _row(data, first)
        )
    return parsed


def _is_text_or_date(value: object) -> bool:
    return isinstance(value, (str, datetime.datetime, np.datetime64))


def _parses_as_date(value: object) -> bool:
    if not isinstance(value, str):
        return False
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", UserWarning)
            return not pd.isna(pd.to_datetime(value, utc=True))
    except (ValueError, OverflowError, TypeError):
        return False


def _time_column(data: pd.DataFrame, name: str) -> tuple[FloatArray, bool]:
    """A time column as float64, and whether it holds dates or durations (in seconds) rather
    than plain numbers. Text is read as numbers, or as dates when its first value that is
    not a number is a date."""
    values = data[name]
    kind = values.dtype
    if pd.api.types.is_datetime64_any_dtype(kind) or pd.api.types.is_timedelta64_dtype(kind):
        return _seconds(values, name, data), True
    if pd.api.types.is_numeric_dtype(kind) or pd.api.types.is_bool_dtype(kind):
        return _numbers(data, name, "time"), False
    try:
        return _numbers(data, name, "time"), False
    except ValueError:
        objects = values.to_numpy(dtype=object)
        first = next((v for v in objects if not _is_number(v)), None)
        if not _parses_as_date(first) and not isinstance(first, datetime.datetime):
            raise
    return _seconds(_date_strings(data, name), name, data), True


def _is_number(value: object) -> bool:
    try:
        return math.isfinite(float(value))  # type: ignore[arg-type]
    except (TypeError, ValueError):
        return False


def _window_seconds(window: object, parameter: str, time: str | None, dates: bool) -> object:
    """A window given as a duration (a Timedelta, timedelta64 or text such as "90s"), in
    seconds when the times are dates or durations; any other value as it is."""
    if isinstance(window, str) and not _is_number(window):
        try:
            duration = pd.Timedelta(window)
        except ValueError:
            kinds = "a number or a duration" if dates else "a number"
            raise ValueError(f"{parameter} must be {kinds}, not {window!r}") from None
    elif isinstance(window, (datetime.timedelta, np.timedelta64)):
        duration = pd.Timedelta(window)
    else:
        return window
    if pd.isna(duration):
        raise ValueError(f"{parameter} must be a number or a duration, not {window!r}")
    if not dates:
        where = f"time column '{time}' holds numbers" if time else "there is no time column"
        raise ValueError(
            f"{parameter} {window!r} is a duration, but {where}: give it as a number"
            + (f" in the units of '{time}'" if time else " of lines")
        )
    return duration / pd.Timedelta(1, "s")


def _settings_pairs(settings: object) -> list[tuple[Hashable, Mapping[str, Any]]]:
    """Settings as a list of (levels, assignments) pairs, or an error naming what is wrong."""
    if settings is None:
        return []
    if isinstance(settings, Mapping):
        items = list(settings.items())
    elif isinstance(settings, (str, bytes)) or not isinstance(settings, Iterable):
        raise TypeError(
            "settings must be a dict of {levels: {'weight' or 'window': number}} or a list of "
            f"(levels, dict) pairs, not {type(settings).__name__}"
        )
    else:
        items = []
        for item in settings:
            if not isinstance(item, tuple) or len(item) != 2:
                raise TypeError(f"settings: each item is a (levels, dict) pair, not {item!r}")
            items.append(item)
    for key, assignments in items:
        if not isinstance(assignments, Mapping):
            raise TypeError(
                f"settings key {key!r}: expected a dict of weight and/or window, "
                f"not {assignments!r}"
            )
    return items


def _code_columns(data: pd.DataFrame, names: list[str]) -> list[npt.NDArray[Any]] | None:
    """The code columns as NumPy arrays, read in place, when every one is a NumPy bool or
    number column without a value to refuse (NaN, infinite or negative); otherwise None,
    for `_converted_codes` to convert them or name the bad value."""
    columns = []
    for name in names:
        values = _code_column(data, name)
        if values is None:
            return None
        columns.append(values)
    return columns


def _code_column(data: pd.DataFrame, name: str) -> npt.NDArray[Any] | None:
    """One column of `_code_columns`: the array, or None."""
    column = data[name]
    dtype = column.dtype
    if not isinstance(dtype, np.dtype) or dtype.kind not in ("b", "i", "u", "f"):
        return None
    kind = dtype.kind
    if kind == "f" and dtype.itemsize > 8:
        return None  # a long double can be finite and still overflow float64
    values = column.to_numpy()
    if kind == "i" and values.min() < 0:
        return None
    # NaN fails the first test (its minimum is NaN), -inf the first, +inf the second.
    if kind == "f" and not (values.min() >= 0 and values.max() < np.inf):
        return None
    return values


# Rows per block when columns are copied into a row-major matrix: about 1 MB of codes, so
# that a block's strided writes stay in the cache.
_BLOCK_VALUES = 1 << 17


def _code_rows(columns: list[npt.NDArray[Any]], start: int, stop: int) -> FloatArray:
    """Rows `start` to `stop` of checked code columns as a C-ordered float64 matrix, each
    value converted as NumPy converts it."""
    out = np.empty((stop - start, len(columns)))
    step = max(1, _BLOCK_VALUES // len(columns))
    for a in range(start, stop, step):
        b = min(stop, a + step)
        for j, column in enumerate(columns):
            out[a - start : b - start, j] = column[a:b]
    return out


def _code_matrix(data: pd.DataFrame, names: list[str]) -> FloatArray:
    """The code columns as a C-ordered float64 matrix of counts, or an error naming a bad
    (non-numeric, missing, infinite, complex or negative) value."""
    columns = _code_columns(data, names)
    return _code_rows(columns, 0, len(data)) if columns is not None else _converted_codes(data, names)


def _converted_codes(data: pd.DataFrame, names: list[str]) -> FloatArray:
    """`_code_matrix` of code columns that `_code_columns` does not read in place."""
    block = data[names]
    matrix: FloatArray | None = None
    if all(isinstance(t, np.dtype) and t.kind in "biuf" for t in block.dtypes):
        matrix = block.to_numpy(dtype=np.float64)  # NumPy columns: no missing-value marker
    elif all(
        pd.api.types.is_numeric_dtype(t) and getattr(t, "kind", "") != "c" for t in block.dtypes
    ):  # bools too
        matrix = block.to_numpy(dtype=np.float64, na_value=np.nan)
    if matrix is None or not np.isfinite(matrix).all():
        matrix = np.column_stack([_numbers(data, c, "code") for c in names])
    negative = matrix < 0
    if negative.any():
        k = int(np.argmax(negative.any(axis=1)))
        c = int(np.argmax(negative[k]))
        value = data[names[c]].to_numpy(dtype=object)[k]
        raise ValueError(
            f"code column '{names[c]}' has a negative value {value!r} {_row(data, k)}; "
            "codes are presence marks or counts"
        )
    return np.ascontiguousarray(matrix)


def _first_rows(ids: IntArray) -> npt.NDArray[np.intp]:
    """The row where each id of `ids` first appears, for ids counted from 0 by first
    appearance: the rows where the largest id so far grows."""
    grows = np.empty(len(ids), bool)
    grows[:1] = True
    highest = np.maximum.accumulate(ids)
    np.greater(highest[1:], highest[:-1], out=grows[1:])
    return np.flatnonzero(grows)


def _ids(
    data: pd.DataFrame, names: list[str], what: str, cache: dict[str, npt.NDArray[np.intp]]
) -> IntArray:
    """Ids of the distinct value combinations of some columns, by first appearance."""
    ids: IntArray | None = None
    for name in names:
        if name not in cache:
            cache[name] = _factor(data, name, what)[0]
        codes = cache[name]
        if ids is None:  # one column: its factor ids already count from 0 by first appearance
            ids = codes.astype(np.int64, copy=False)
        else:
            ids = _native.pair_ids(ids, codes.astype(np.int64, copy=False))
    return ids if ids is not None else np.zeros(len(data), np.int64)
