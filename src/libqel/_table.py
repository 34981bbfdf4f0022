"""Reading and checking a frame into arrays: every input error in one place.

Each check raises one error that names the parameter or column, the offending value and
its row, so that a mistake in a wide table is found where it was made.
"""

from __future__ import annotations

import datetime
import importlib
import itertools
import math
import warnings
from collections.abc import Callable, Hashable, Iterable, Mapping, Sequence
from concurrent.futures import Future, ThreadPoolExecutor
from dataclasses import dataclass
from functools import partial
from typing import Any, Literal, cast

import numpy as np
import numpy.typing as npt
import pandas as pd

import _libqel
from libqel import _traps
from libqel._columns import SEPARATORS

from . import _native

FloatArray = npt.NDArray[np.float64]
IntArray = npt.NDArray[np.int64]
Duration = pd.Timedelta | datetime.timedelta | np.timedelta64
WindowValue = float | Duration | str
Side = Literal["sender", "receiver"]
Context = str | Sequence[str] | Mapping[str, Side]
Assignments = Mapping[str, float]
Settings = Mapping[Hashable, Assignments] | Iterable[tuple[Hashable, Assignments]]
# The tensor's mode axis: index 0 holds weights, 1 windows.
MODES = ("weight", "window")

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
            raise ValueError(f"{parameter} names column {name!r} twice")
    return names


def _row(data: pd.DataFrame, position: int) -> str:
    """How a message names a row: by its index label (under the index's name, if it has
    one) and by its 0-based position, which names one row even where labels repeat."""
    return f"on {data.index.name or 'row'} {_label(data.index[position])} (position {position})"


def line_error(message: str, position: int) -> ValueError:
    """The error of a bad value on one line: a plain ValueError whose message names the
    line (see `_row`), carrying the line's position in the frame read (`error_line`), for
    a caller that knows more about that line (a Dask partition adds its conversation)."""
    error = ValueError(message)
    error.line_position = position  # type: ignore[attr-defined]
    return error


def error_line(error: ValueError) -> int | None:
    """The position of the line that `error` names, if made by `line_error`."""
    position = getattr(error, "line_position", None)
    return position if isinstance(position, int) else None


def _label(value: object) -> str:
    """How a message shows a label or column name: as Python writes it (so that spaces
    and quotes show), a NumPy scalar as the Python value it holds."""
    return repr(_traps.plain(value))


def _check_columns(data: pd.DataFrame, columns: Mapping[str, list[str]]) -> None:
    """Every named column exists in `data`, under its name alone."""
    twice = set(data.columns[data.columns.duplicated()])
    for parameter, names in columns.items():
        for name in names:
            if name not in data.columns:
                raise ValueError(
                    f"column {name!r} ({parameter}) not found; the columns are: "
                    + ", ".join(map(_label, data.columns))
                )
            if name in twice:
                raise ValueError(
                    f"column {name!r} ({parameter}) appears {int((data.columns == name).sum())} "
                    "times in data; give each column its own name"
                )


def check_code_names(codes: list[str]) -> None:
    """Refuse a code whose name holds a separator of the result's column names, which
    would make them ambiguous (a code "Q & A" beside "C" gives "Q & A & C")."""
    for name in codes:
        for separator in SEPARATORS:
            if separator in name:
                raise ValueError(
                    f"codes: the code {name!r} holds {separator!r}, which the result's column "
                    "names use to join codes; rename the column"
                )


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
        row = int(np.argmax(bad))
        raise line_error(f"{what} column {name!r} is empty {_row(data, row)}", row)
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
            raise line_error(
                f"{what} column {name!r} has a complex value {value!r} {_row(data, k)}", k
            )
        try:
            number = math.nan if value is None or value is pd.NA else float(value)
        except (TypeError, ValueError):
            raise line_error(
                f"{what} column {name!r} has a non-numeric value {value!r} {_row(data, k)}", k
            ) from None
        if math.isnan(number):
            raise line_error(f"{what} column {name!r} has a NaN value {_row(data, k)}", k)
        if not math.isfinite(number):
            raise line_error(
                f"{what} column {name!r} has a non-finite value {value!r} {_row(data, k)}", k
            )
    raise AssertionError("unreachable: a non-finite value was found above")


def _seconds(values: pd.Series, name: str, data: pd.DataFrame) -> FloatArray:
    """Datetimes as seconds since the earliest, durations as seconds, without overflow."""
    if values.isna().any():
        k = int(np.argmax(values.isna().to_numpy()))
        raise line_error(f"time column {name!r} has a missing value (NaT) {_row(data, k)}", k)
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
            raise line_error(
                f"time column {name!r} has a missing value {_row(data, int(k))}", int(k)
            )
        raise line_error(
            f"time column {name!r} holds dates but has a value {objects[k]!r} that is not one "
            + _row(data, int(k)),
            int(k),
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
        raise line_error(
            f"time column {name!r} holds dates but has a value {objects[first]!r} that is not "
            "one " + _row(data, first),
            first,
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
    values = _arrow_times(data[name])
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


def _arrow_times(values: pd.Series) -> pd.Series:
    """An Arrow column of dates (``date32``, ``date64``), timestamps or durations as the
    NumPy datetimes or durations that pandas reads them as (missing values NaT, time zones
    kept); any other column as it is."""
    kind = values.dtype
    if not isinstance(kind, pd.ArrowDtype):
        return values
    arrow: Any = importlib.import_module("pyarrow")  # there, as the column is Arrow's
    if not any(
        f(kind.pyarrow_dtype)
        for f in (arrow.types.is_date, arrow.types.is_timestamp, arrow.types.is_duration)
    ):
        return values
    converted: pd.Series = arrow.array(values.array).to_pandas(date_as_object=False)
    return converted


def _durations(kind: Any) -> bool:
    """Whether a column of this type holds durations (NumPy's or Arrow's)."""
    if isinstance(kind, pd.ArrowDtype):
        return bool(importlib.import_module("pyarrow").types.is_duration(kind.pyarrow_dtype))
    return bool(pd.api.types.is_timedelta64_dtype(kind))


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
        where = f"time column {time!r} holds numbers" if time else "there is no time column"
        raise ValueError(
            f"{parameter} {window!r} is a duration, but {where}: give it as a number"
            + (f" in the units of {time!r}" if time else " of lines")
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


def _code_rows(
    columns: list[npt.NDArray[Any]],
    start: int,
    stop: int,
    rows: IntArray | None = None,
    dtype: type[np.number[Any]] = np.float64,
) -> npt.NDArray[Any]:
    """Rows `start` to `stop` of checked code columns (or, given `rows`, the rows
    `rows[start:stop]` of them) as a C-ordered float64 matrix (or one of `dtype`), each
    value converted as NumPy converts it."""
    out = np.empty((stop - start, len(columns)), dtype)
    step = max(1, _BLOCK_VALUES // len(columns))
    for a in range(start, stop, step):
        b = min(stop, a + step)
        for j, column in enumerate(columns):
            out[a - start : b - start, j] = column[a:b] if rows is None else column.take(rows[a:b])
    return out


def _narrow_rows(columns: list[npt.NDArray[Any]]) -> npt.NDArray[np.unsignedinteger[Any]] | None:
    """Checked code columns of bools and integers below 2**16 (presence marks and counts)
    as one C-ordered matrix of uint8 or uint16, the narrowest that holds every value, in
    table order; None for columns with floats or larger counts. A table out of order
    gathers each chunk's rows from it: a row's values lie side by side in a few bytes
    (from the columns, each value is a read far from the others), and each converts to
    float64 exactly as from its column, a whole number below 2**53."""
    if any(column.dtype.kind not in "biu" for column in columns):
        return None
    top = max(int(column.max()) for column in columns)
    dtype = np.uint8 if top < 1 << 8 else np.uint16 if top < 1 << 16 else None
    return None if dtype is None else _code_rows(columns, 0, len(columns[0]), dtype=dtype)


def _code_matrix(data: pd.DataFrame, names: list[str]) -> FloatArray:
    """The code columns as a C-ordered float64 matrix of counts, or an error naming a bad
    (non-numeric, missing, infinite, complex or negative) value."""
    columns = _code_columns(data, names)
    return (
        _code_rows(columns, 0, len(data)) if columns is not None else _converted_codes(data, names)
    )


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
        raise line_error(
            f"code column {names[c]!r} has a negative value {value!r} {_row(data, k)}; "
            "codes are presence marks or counts",
            k,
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


# --------------------------------------------------------------------------- the model


@dataclass(frozen=True)
class TensorModel:
    """The weights and windows of a model, as `_libqel.accumulate_unit_networks` takes them.

    Attributes
    ----------
    tensor : numpy.ndarray
        The tensor, stored flat in column-major order (axis 0 varies fastest).
    dims : list of int
        Its shape: one axis per context column, then the mode axis (0 weight, 1 window).
    dims_sender, dims_receiver, dims_mode : list of int
        The axes read from the ground line, from the response line, and the mode axis.
    context : list of str
        The context columns, one per axis before the mode axis.
    levels : list of list
        The sorted levels of each context column; a line's level index is its position.

    See Also
    --------
    tensor_model : The model of a table's context columns.
    conversation_networks : One conversation's networks under a model.
    """

    tensor: FloatArray
    dims: list[int]
    dims_sender: list[int]
    dims_receiver: list[int]
    dims_mode: list[int]
    context: list[str]
    levels: list[list[Any]]

    @property
    def default_mode(self) -> bool:
        """True for the tensor ``[1, window]`` of default mode."""
        return self.dims == [2]

    def native(self) -> tuple[FloatArray, list[int], list[int], list[int], list[int]]:
        """The tensor and its axes, as the native functions take them first.

        Returns
        -------
        tuple
            ``tensor``, ``dims``, ``dims_sender``, ``dims_receiver`` and ``dims_mode``.

        See Also
        --------
        conversation_networks : Passes them to the native pass.
        """
        return self.tensor, self.dims, self.dims_sender, self.dims_receiver, self.dims_mode

    def sides(self) -> list[Side]:
        """The side of each context axis.

        Returns
        -------
        list of str
            ``"sender"`` (read from the ground line) or ``"receiver"`` (from the
            response line), one per context column.

        See Also
        --------
        tensor_model : Its `context` argument, where the sides are chosen.
        """
        return ["sender" if a in self.dims_sender else "receiver" for a in range(len(self.context))]

    def entries(self) -> pd.DataFrame:
        """Every entry of the tensor in storage order: its position (``flat_index``),
        its level on each context axis, its mode and its value.

        Returns
        -------
        pandas.DataFrame
            Columns ``flat_index``, one per context column, ``mode`` (``"weight"`` or
            ``"window"``) and ``value``.

        See Also
        --------
        tensor_model : The model whose tensor this lists.

        Examples
        --------
        >>> lines = pd.DataFrame({"sex": ["f", "m"]})
        >>> print(tensor_model(lines, window=10, context="sex").entries().to_string(index=False))
         flat_index sex   mode  value
                  0   f weight    1.0
                  1   m weight    1.0
                  2   f window   10.0
                  3   m window   10.0
        """
        # The last axis outermost visits the flat positions in order.
        walk = itertools.product(*(range(d) for d in reversed(self.dims)))
        rows = []
        for idx in (list(reversed(r)) for r in walk):
            k = _libqel.flat_index(idx, self.dims)
            levels = [lv[i] for lv, i in zip(self.levels, idx)]
            rows.append([k, *levels, MODES[idx[-1]], float(self.tensor[k])])
        return pd.DataFrame(rows, columns=["flat_index", *self.context, "mode", "value"])


def _context_sides(context: Context | None) -> dict[str, Side]:
    if context is None:
        return {}
    if isinstance(context, Mapping):
        for name in context:
            if not isinstance(name, str):
                raise ValueError(f"context: column names are strings, not {name!r}")
        sides = dict(context)
        for name, side in sides.items():
            if side not in ("sender", "receiver"):
                raise ValueError(
                    f"context column {name!r}: side is 'sender' or 'receiver', not {side!r}"
                )
        return sides
    return dict.fromkeys(_names(context, "context"), "receiver")


def _level_choices(key: Hashable, context: list[str], levels: list[list[Any]]) -> list[list[int]]:
    """The level indices a settings key selects on each axis ('*' for all of them)."""
    wanted = key if isinstance(key, tuple) else (key,)
    if len(wanted) != len(context):
        raise ValueError(
            f"settings key {key!r} needs one level (or '*') per context column "
            f"({', '.join(map(repr, context))})"
        )
    choices = []
    for name, lv, w in zip(context, levels, wanted):
        if w == "*":
            choices.append(list(range(len(lv))))
            continue
        found = [i for i, level in enumerate(lv) if level == w or str(level) == str(w)]
        if not found:
            raise ValueError(
                f"settings: context column {name!r} has no level {w!r}; its levels are "
                + ", ".join(map(_label, lv))
            )
        choices.append(found[:1])
    return choices


def check_window(window: object) -> float:
    """A window as the package uses it: any finite number of at least 0, exactly as given
    (2.5 stays 2.5; `exact_model` runs a window that default mode cannot hold in general
    mode), or an error naming the value. A bool is refused: True is no window of 1."""
    try:
        if isinstance(window, (bool, np.bool_)):
            raise TypeError
        value = float(window)  # type: ignore[arg-type]
    except (TypeError, ValueError):
        raise ValueError(f"window must be a number, not {window!r}") from None
    if not math.isfinite(value) or value < 0:
        raise ValueError(f"window must be a finite number of at least 0, not {window!r}")
    return value


def _setting_value(key: Hashable, mode: str, value: object) -> float:
    try:
        if isinstance(value, (bool, np.bool_)):  # not a weight or window of 1 or 0
            raise TypeError
        number = float(value)  # type: ignore[arg-type]
    except (TypeError, ValueError):
        raise ValueError(f"settings key {key!r}: {mode} must be a number, not {value!r}") from None
    if not math.isfinite(number) or (mode == "window" and number < 0):
        least = " of at least 0" if mode == "window" else ""
        raise ValueError(
            f"settings key {key!r}: {mode} must be a finite number{least}, not {value!r}"
        )
    return number


def tensor_model(
    data: pd.DataFrame,
    *,
    window: float,
    context: Context | None = None,
    settings: Settings | None = None,
) -> TensorModel:
    """The tensor of weights and windows that `unit_networks` uses.

    Parameters
    ----------
    data : pandas.DataFrame
        The coded lines; only the context columns are read.
    window : float
        The window of every pair of lines (in the units of the time column), and the
        starting window of every context level in general mode.
    context : str, list of str or dict, optional
        General mode: context columns whose sorted levels become tensor axes. A dict
        maps each column to ``"receiver"`` (the level of the response line, the
        default for a list) or ``"sender"`` (the level of the ground line).
    settings : dict or list of pairs, optional
        General mode: changes of the tensor, applied in order. A key selects levels,
        one per context column (a tuple, or a single level for one column), ``"*"``
        for every level; its value maps ``"weight"`` and/or ``"window"`` to a number.

    Returns
    -------
    TensorModel
        Without `context`, default mode: the tensor ``[1, window]`` of shape ``[2]``.

    Raises
    ------
    ValueError
        For a missing or empty context column, settings without context, a settings
        key with the wrong number of levels or an unknown level, or an unknown mode.

    See Also
    --------
    unit_networks : The networks under this model (its `context` and `settings`).
    TensorModel : What it returns.

    Examples
    --------
    >>> import pandas as pd
    >>> lines = pd.DataFrame({"sex": ["f", "m", "m"]})
    >>> model = tensor_model(lines, window=10, context="sex", settings={"m": {"window": 5}})
    >>> model.dims, model.tensor.tolist()
    ([2, 2], [1.0, 1.0, 10.0, 5.0])
    """
    window = check_window(window)
    return _model_of(data, window, _context_sides(context), _settings_pairs(settings))[0]


def _model_of(
    data: pd.DataFrame,
    window: float,
    sides: dict[str, Side],
    settings: Sequence[tuple[Hashable, Mapping[str, Any]]],
) -> tuple[TensorModel, list[npt.NDArray[np.intp]]]:
    """`tensor_model` from its checked window, sides and settings, with each line's level
    index on every context column (the one factorisation of those columns)."""
    if not sides:
        if settings:
            raise ValueError("settings need context columns")
        return TensorModel(np.array([1.0, window]), [2], [], [], [], [], []), []
    names = list(sides)
    _check_columns(data, {"context": names})
    factors = [_factor(data, c, "context", sort=True) for c in names]
    levels = [lv for _, lv in factors]
    n = len(names)
    dims = [len(lv) for lv in levels] + [2]
    tensor = np.zeros(math.prod(dims))
    for idx in itertools.product(*(range(d) for d in dims[:n])):
        tensor[_libqel.flat_index([*idx, 0], dims)] = 1.0
        tensor[_libqel.flat_index([*idx, 1], dims)] = window
    for key, assignments in settings:
        choices = _level_choices(key, names, levels)
        for mode, value in assignments.items():
            if mode not in MODES:
                raise ValueError(f"settings key {key!r}: expected weight or window, not {mode!r}")
            number = _setting_value(key, mode, value)
            for idx in itertools.product(*choices):
                tensor[_libqel.flat_index([*idx, MODES.index(mode)], dims)] = number
    model = TensorModel(
        tensor,
        dims,
        dims_sender=[a for a in range(n) if sides[names[a]] == "sender"],
        dims_receiver=[a for a in range(n) if sides[names[a]] == "receiver"],
        dims_mode=[n],
        context=names,
        levels=levels,
    )
    return model, [ids for ids, _ in factors]


def exact_model(model: TensorModel) -> TensorModel:
    """The model, or for a default-mode window that is not a whole number up to 2^31 - 1
    (which default mode would cut to one) the same model in general mode with only the
    mode axis, which uses the window as it is: the window rule is ``time + window >
    response time`` with the window exactly as given."""
    window = float(model.tensor[1])
    if not model.default_mode or (window.is_integer() and window <= 2**31 - 1):
        return model
    return TensorModel(np.array([1.0, window, 0.0]), [3], [], [], [0], [], [])


# --------------------------------------------------------------------------- the lines


@dataclass(frozen=True)
class Table:
    """What `read_lines` reads from a frame, as `unit_networks` takes it: the columns, and
    the model's window, context and settings, or `model`, the model of a whole corpus of
    which the frame is a part (its context columns are then looked up in its levels);
    `named_units`, the unit columns as the user named them where `units` holds more (a
    Dask partition's units are the user's and the conversation's), for the messages: a
    column outside them is called a conversation column there."""

    units: str | Sequence[str]
    codes: Sequence[str]
    window: WindowValue
    conversation: str | Sequence[str] | None = None
    time: str | None = None
    context: Context | None = None
    settings: Settings | None = None
    model: TensorModel | None = None
    named_units: Sequence[str] | None = None


@dataclass(frozen=True)
class Columns:
    """The checked column names of a table of lines."""

    units: list[str]
    codes: list[str]
    conversation: list[str]
    time: str | None


def table_names(table: Table) -> Columns:
    """The unit, code, conversation and time columns that `table` names, checked as names:
    each a column name or a list of them, each name once, units and codes naming some, no
    code holding a separator of the result's column names, time at most one."""
    unit_cols = _names(table.units, "units")
    code_cols = _names(table.codes, "codes")
    conv_cols = _names(table.conversation, "conversation")
    time_cols = _names(table.time, "time")
    if not unit_cols:
        raise ValueError("units names no column")
    if not code_cols:
        raise ValueError("codes names no column")
    check_code_names(code_cols)
    if len(time_cols) > 1:
        raise ValueError(f"time names one column, not {len(time_cols)}")
    return Columns(unit_cols, code_cols, conv_cols, time_cols[0] if time_cols else None)


def check_columns(data: pd.DataFrame, columns: Columns) -> None:
    """Every column of `columns` exists in `data` (a frame, or a Dask frame's meta), under
    its name alone."""
    named = {
        "units": columns.units,
        "codes": columns.codes,
        "conversation": columns.conversation,
        "time": [columns.time] if columns.time else [],
    }
    _check_columns(data, named)


@dataclass(frozen=True, eq=False)
class Lines:
    """A table of lines, checked and factorised once, as the native batch pass reads it:
    each conversation one block of lines in time order (a stable sort), blocks in the
    order in which the conversations first appear.

    Attributes
    ----------
    columns : Columns
        The columns read.
    model : TensorModel
        The model run, the window exact (see `exact_model`).
    labels : pandas.DataFrame
        The unit columns of each unit's first line, units in order of first appearance.
    first_rows : numpy.ndarray
        Each unit's first line (position in the table).
    conversation : numpy.ndarray
        Each line's conversation id (from 0, by first appearance), in the table's order.
    unit : numpy.ndarray
        Each line's unit id (from 0, by first appearance), in block order.
    offsets : numpy.ndarray
        Each block's first line, then the number of lines.
    times : numpy.ndarray
        Each line's time in block order: seconds for dates and durations, the line's
        position in its conversation without a time column.
    order : numpy.ndarray or None
        The table's row of each line in block order; None for a table in that order.
    code_columns : list of numpy.ndarray or None
        The code columns read in place (the table's own arrays), or None.
    code_matrix : numpy.ndarray or None
        Otherwise the checked codes as a float64 matrix, in the table's order; for a table
        out of order whose code columns hold bools and integers below 2**16, those as a
        uint8 or uint16 matrix (`_narrow_rows`), in the table's order.
    context : numpy.ndarray
        Each line's level index on each context axis of the model (int32), table order.
    """

    columns: Columns
    model: TensorModel
    labels: pd.DataFrame
    first_rows: npt.NDArray[np.intp]
    conversation: IntArray
    unit: IntArray
    offsets: IntArray
    times: FloatArray
    order: IntArray | None
    code_columns: list[npt.NDArray[Any]] | None
    code_matrix: npt.NDArray[Any] | None
    context: npt.NDArray[np.int32]

    @property
    def n_units(self) -> int:
        return len(self.first_rows)

    def block(self, start: int, stop: int) -> tuple[FloatArray, npt.NDArray[np.int32]]:
        """The codes (a C-ordered float64 matrix) and the context level indices of lines
        `start` to `stop` in block order."""
        if self.order is None:
            context = self.context[start:stop]
            if self.code_matrix is None:  # the NumPy columns read in place
                return _code_rows(cast(list[Any], self.code_columns), start, stop), context
            return self.code_matrix[start:stop], context
        rows = self.order[start:stop]
        if self.code_matrix is None:  # the block's rows gathered from the columns themselves
            codes = _code_rows(cast(list[Any], self.code_columns), 0, stop - start, rows)
        else:  # float64, or narrow whole numbers that convert exactly
            codes = self.code_matrix.take(rows, axis=0).astype(np.float64, copy=False)
        return codes, self.context.take(rows, axis=0)


def read_lines(data: object, table: Table, pool: ThreadPoolExecutor | None = None) -> Lines:
    """`data` read as `table` says, every check in order (each raising the error that
    names the column, the value and its row); the work shared by the threads of `pool`."""
    if not isinstance(data, pd.DataFrame):
        raise ValueError(f"data must be a pandas DataFrame, not {type(data).__name__}")
    columns = table_names(table)
    check_columns(data, columns)
    if data.empty:
        raise ValueError("the table has no lines")
    frame = data
    unit_cols, code_cols, conv_cols = columns.units, columns.codes, columns.conversation
    time_cols = [columns.time] if columns.time else []
    times, dates = (
        _time_column(frame, columns.time)
        if columns.time
        else (np.arange(len(frame), dtype=float), False)
    )
    model, context_ids = _table_model(frame, table, columns.time, dates)
    n = len(frame)
    # The unit and conversation columns are factorised (a column that names both, once, as
    # a unit column) and the code columns checked, at the same time on threads; a failure
    # is raised in the order of the checks, the units' first.
    names = list(dict.fromkeys(unit_cols + conv_cols))
    named = unit_cols if table.named_units is None else list(table.named_units)
    found = _at_once(
        pool,
        [
            *(
                partial(_factor, frame, name, "unit" if name in named else "conversation")
                for name in names
            ),
            *(partial(_code_column, frame, name) for name in code_cols),
        ],
    )
    factors = {name: ids for name, (ids, _) in zip(names, found)}
    whole = table.model is None  # a whole table (a Dask partition's corpus is checked apart)
    if whole:
        _traps.warn_near_twins(
            [
                ("unit" if name in unit_cols else "conversation", name, levels)
                for name, (_, levels) in zip(names, found)
            ]
            + [("context", name, levels) for name, levels in zip(model.context, model.levels)]
        )
    unit = _ids(frame, unit_cols, "unit", factors)
    # A unit's labels are those of its first row, as the first row of every other label
    # names it.
    first_rows = _first_rows(unit)
    labels: Future[pd.DataFrame] | pd.DataFrame = (
        pool.submit(_labels, frame, unit_cols, first_rows)
        if pool is not None
        else _labels(frame, unit_cols, first_rows)
    )
    conv = _ids(frame, conv_cols, "conversation", factors)
    del factors
    # NumPy code columns with nothing to refuse are read in place, chunk by chunk; any
    # other code columns become one checked matrix (or the error naming a bad value).
    checked = found[len(names) :]
    code_columns = None if any(column is None for column in checked) else checked
    del found, checked
    matrix: npt.NDArray[Any] | None = (
        _converted_codes(frame, code_cols) if code_columns is None else None
    )
    lookup = _context_lookup(frame, model, context_ids)

    # The module takes a line's ground from the rows before it in its code matrix:
    # each conversation one block, in time order (a stable sort). A table already
    # in that order is used as it is; another is read through `order`.
    step = np.diff(conv)
    order: IntArray | None = None
    conv_ids = conv  # in the table's order
    if not ((step > 0) | ((step == 0) & (np.diff(times) >= 0))).all():
        # A table taken as one conversation whose times restart is likely several, and a
        # named conversation whose times restart where another column changes likely
        # holds several sessions: said so (lines only out of order are sorted silently).
        if whole and time_cols:
            _traps.warn_backward_times(
                frame,
                conv,
                times,
                time=time_cols[0],
                conversation=conv_cols,
                named=[*unit_cols, *code_cols, *conv_cols, *time_cols],
            )
        # The native sort stops on Ctrl-C as the batch pass does (numpy.lexsort, its rows,
        # cannot be interrupted: seconds on millions of lines). Each chunk gathers its
        # rows from the codes in the table's order: from a copy of them in one or two
        # bytes a value where they are marks or small counts, else from the columns
        # themselves, so that a table out of order costs no float64 copy of its codes.
        order = _native.line_order(conv, times)
        conv, unit, times = conv[order], unit[order], times[order]
        if code_columns is not None:
            matrix = _narrow_rows(code_columns)
            code_columns = None if matrix is not None else code_columns
        step = np.diff(conv)
    cuts = np.flatnonzero(step) + 1
    del step
    starts, ends = np.concatenate([[0], cuts]), np.concatenate([cuts, [n]])
    if not time_cols:  # positions within the conversation
        times = np.arange(n, dtype=np.float64) - np.repeat(starts, ends - starts)
    return Lines(
        columns,
        model,
        labels.result() if isinstance(labels, Future) else labels,
        first_rows,
        conv_ids,
        unit,
        np.concatenate([starts, [n]]),
        times,
        order,
        code_columns,
        matrix,
        lookup,
    )


def _table_model(
    data: pd.DataFrame, table: Table, time: str | None, dates: bool
) -> tuple[TensorModel, list[npt.NDArray[np.intp]] | None]:
    """The model that `table` asks for (its `model` if given, then None for the context
    ids) and each line's level index on each context column: windows given as durations
    in seconds, and a window that default mode cannot hold run exactly."""
    if table.model is not None:
        # Dates count in seconds from the table's first date: a part of a corpus (a Dask
        # partition, given the corpus's model) has another first date, and its seconds
        # could round differently from the whole table's.
        if dates and not _durations(data[cast(str, time)].dtype):
            raise ValueError(
                f"time column {time!r} holds dates: on a Dask frame give the times as numbers "
                "or durations (e.g. seconds since a fixed start), the same in every partition"
            )
        return exact_model(table.model), None
    seconds = _window_seconds(table.window, "window", time, dates)
    settings = [
        (
            key,
            {
                m: _window_seconds(v, f"settings key {key!r}: window", time, dates)
                if m == "window"
                else v
                for m, v in assignments.items()
            },
        )
        for key, assignments in _settings_pairs(table.settings)
    ]
    window = check_window(cast(float, seconds))
    model, ids = _model_of(data, window, _context_sides(table.context), settings)
    return exact_model(model), ids


def _context_lookup(
    data: pd.DataFrame, model: TensorModel, ids: list[npt.NDArray[np.intp]] | None
) -> npt.NDArray[np.int32]:
    """Each line's level index on each context axis: `ids` where the model was made from
    `data`, else this table's levels as positions among the model's."""
    lookup = np.zeros((len(data), len(model.context)), np.int32)
    for a, name in enumerate(model.context):
        if ids is not None:
            lookup[:, a] = ids[a]
            continue
        own, found = _factor(data, name, "context")
        where = pd.Index(model.levels[a]).get_indexer(pd.Index(found))
        if (where < 0).any():
            level = found[int(np.argmin(where))]
            raise ValueError(f"context column {name!r} has a level {_label(level)} the model lacks")
        lookup[:, a] = where[own]
    return lookup


def _labels(data: pd.DataFrame, names: list[str], rows: npt.NDArray[np.intp]) -> pd.DataFrame:
    return data[names].iloc[rows]


def _at_once(pool: ThreadPoolExecutor | None, calls: list[Callable[[], Any]]) -> list[Any]:
    """The results of `calls`, computed at the same time on `pool`, or one after another
    without one; the first call in their order that fails raises its error."""
    if pool is None:
        return [call() for call in calls]
    futures = [pool.submit(call) for call in calls]
    return [future.result() for future in futures]
