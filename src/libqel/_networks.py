"""One network per unit from a table of coded lines."""

from __future__ import annotations

import itertools
import math
import os
from collections import deque
from collections.abc import Callable, Hashable, Iterable, Iterator, Mapping, Sequence
from concurrent.futures import Future, ThreadPoolExecutor
from dataclasses import dataclass
from functools import partial
from typing import Any, Literal, NamedTuple, cast, overload

import numpy as np
import numpy.typing as npt
import pandas as pd

import _libqel
from libqel._columns import (
    MISS,
    code_names,
    is_ordered,
    pair_names,
    pairs,
    result_columns,
)
from libqel._columns import widths as result_widths
from libqel._table import (
    WindowValue,
    _check_columns,
    _code_column,
    _code_rows,
    _converted_codes,
    _factor,
    _first_rows,
    _ids,
    _names,
    _settings_pairs,
    _table_columns,
    _time_column,
    _window_seconds,
)

from . import _native

FloatArray = npt.NDArray[np.float64]
IntArray = npt.NDArray[np.int64]
Side = Literal["sender", "receiver"]
Context = str | Sequence[str] | Mapping[str, Side]
Assignments = Mapping[str, float]
Settings = Mapping[Hashable, Assignments] | Iterable[tuple[Hashable, Assignments]]
MODES = ("weight", "window")


# --------------------------------------------------------------------------- tensor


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

    def sides(self) -> list[Side]:
        """The side of each context axis."""
        return ["sender" if a in self.dims_sender else "receiver" for a in range(len(self.context))]

    def entries(self) -> pd.DataFrame:
        """Every entry of the tensor in storage order: its position (``flat_index``),
        its level on each context axis, its mode and its value.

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
                    f"context column '{name}': side is 'sender' or 'receiver', not {side!r}"
                )
        return sides
    return {name: "receiver" for name in _names(context, "context")}


def _level_choices(key: Hashable, context: list[str], levels: list[list[Any]]) -> list[list[int]]:
    """The level indices a settings key selects on each axis ('*' for all of them)."""
    wanted = key if isinstance(key, tuple) else (key,)
    if len(wanted) != len(context):
        raise ValueError(
            f"settings key {key!r} needs one level (or '*') per context column "
            f"({', '.join(context)})"
        )
    choices = []
    for name, lv, w in zip(context, levels, wanted):
        if w == "*":
            choices.append(list(range(len(lv))))
            continue
        found = [i for i, level in enumerate(lv) if level == w or str(level) == str(w)]
        if not found:
            raise ValueError(
                f"settings: context column '{name}' has no level {w!r}; its levels are "
                + ", ".join(map(str, lv))
            )
        choices.append(found[:1])
    return choices


def _check_window(window: float) -> float:
    try:
        value = float(window)
    except (TypeError, ValueError):
        raise ValueError(f"window must be a number, not {window!r}") from None
    if not math.isfinite(value) or value < 0:
        raise ValueError(f"window must be a finite number of at least 0, not {window!r}")
    return value


def _setting_value(key: Hashable, mode: str, value: object) -> float:
    try:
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

    Examples
    --------
    >>> import pandas as pd
    >>> lines = pd.DataFrame({"sex": ["f", "m", "m"]})
    >>> model = tensor_model(lines, window=10, context="sex", settings={"m": {"window": 5}})
    >>> model.dims, model.tensor.tolist()
    ([2, 2], [1.0, 1.0, 10.0, 5.0])
    """
    window = _check_window(window)
    sides = _context_sides(context)
    pairs = _settings_pairs(settings)
    if not sides:
        if pairs:
            raise ValueError("settings need context columns")
        return TensorModel(np.array([1.0, window]), [2], [], [], [], [], [])
    names = list(sides)
    _check_columns(data, {"context": names})
    levels = [_factor(data, c, "context", sort=True)[1] for c in names]
    n = len(names)
    dims = [len(lv) for lv in levels] + [2]
    tensor = np.zeros(math.prod(dims))
    for idx in itertools.product(*(range(d) for d in dims[:n])):
        tensor[_libqel.flat_index([*idx, 0], dims)] = 1.0
        tensor[_libqel.flat_index([*idx, 1], dims)] = window
    for key, assignments in pairs:
        choices = _level_choices(key, names, levels)
        for mode, value in assignments.items():
            if mode not in MODES:
                raise ValueError(f"settings key {key!r}: expected weight or window, not {mode!r}")
            number = _setting_value(key, mode, value)
            for idx in itertools.product(*choices):
                tensor[_libqel.flat_index([*idx, MODES.index(mode)], dims)] = number
    return TensorModel(
        tensor,
        dims,
        dims_sender=[a for a in range(n) if sides[names[a]] == "sender"],
        dims_receiver=[a for a in range(n) if sides[names[a]] == "receiver"],
        dims_mode=[n],
        context=names,
        levels=levels,
    )


# --------------------------------------------------------------------------- accumulation


def conversation_networks(
    codes: FloatArray,
    times: FloatArray,
    context: npt.NDArray[np.int32],
    units: IntArray,
    model: TensorModel,
    *,
    ordered: bool = False,
    weight: str | bool = "binary",
    misses: bool = True,
    diagonal: bool = False,
) -> tuple[IntArray, IntArray, FloatArray]:
    """The networks of the units of one conversation: a pure function of its lines.

    Parameters
    ----------
    codes : numpy.ndarray
        The conversation's code matrix (lines x codes, float64, C order), its lines
        in time order.
    times : numpy.ndarray
        The lines' times.
    context : numpy.ndarray
        The lines' context level indices (lines x context columns, int32).
    units : numpy.ndarray
        The unit id of each line.
    model : TensorModel
        Weights and windows.
    ordered, weight, misses, diagonal
        As in `unit_networks`.

    Returns
    -------
    ids : numpy.ndarray
        The distinct unit ids of the conversation, ascending.
    lines : numpy.ndarray
        Each unit's number of lines.
    values : numpy.ndarray
        One row per unit: connections, self-connections, then (with `misses`) miss
        counts and self misses.
    """
    ids, _, lines, values = _native.conversation_sums(
        model.tensor,
        model.dims,
        model.dims_sender,
        model.dims_receiver,
        model.dims_mode,
        context,
        units,
        np.array([0, len(units)]),
        codes,
        times,
        ordered=ordered,
        # Any letter case is accepted at run time; the stub lists the lower-case names.
        weight=cast(Any, weight),
        misses=misses,
        diagonal=diagonal,
    )
    return ids, lines, values


def _model_and_times(
    data: pd.DataFrame,
    *,
    window: WindowValue,
    context: Context | None,
    settings: Settings | None,
    time: str | None,
    model: TensorModel | None = None,
) -> tuple[TensorModel, FloatArray]:
    """The model that `unit_networks` runs (`model` if given) and the lines' times
    (positions in the table without a time column): windows given as durations in
    seconds, and a window that default mode cannot hold run exactly."""
    times, dates = _time_column(data, time) if time else (np.arange(len(data), dtype=float), False)
    # Dates count in seconds from the table's first date: a part of a corpus (a Dask
    # partition, given the corpus's model) has another first date, and its seconds could
    # round differently from the whole table's.
    if model is not None and dates and not pd.api.types.is_timedelta64_dtype(data[time].dtype):
        raise ValueError(
            f"time column '{time}' holds dates: on a Dask frame give the times as numbers "
            "or durations (e.g. seconds since a fixed start), the same in every partition"
        )
    if model is None:
        seconds = cast(float, _window_seconds(window, "window", time, dates))
        setting_pairs = [
            (key, {m: _window_seconds(v, f"settings key {key!r}: window", time, dates)
                   if m == "window" else v for m, v in assignments.items()})
            for key, assignments in _settings_pairs(settings)
        ]
        model = tensor_model(
            data, window=seconds, context=context, settings=cast(Settings, setting_pairs)
        )
    return _exact(model), times


def _exact(model: TensorModel) -> TensorModel:
    """The model, or for a default-mode window that is not a whole number up to 2^31 - 1
    (which default mode would cut to one) the same model in general mode with only the
    mode axis, which uses the window as it is."""
    window = float(model.tensor[1])
    if not model.default_mode or (window.is_integer() and window <= 2**31 - 1):
        return model
    return TensorModel(np.array([1.0, window, 0.0]), [3], [], [], [0], [], [])


@overload
def unit_networks(
    data: pd.DataFrame,
    *,
    units: str | Sequence[str],
    codes: Sequence[str],
    window: WindowValue,
    conversation: str | Sequence[str] | None = None,
    time: str | None = None,
    weight: str | bool = "binary",
    ordered: bool = False,
    diagonal: bool = False,
    misses: bool = True,
    context: Context | None = None,
    settings: Settings | None = None,
    progress: bool = False,
    n_jobs: int = 1,
    shuffle: bool | None = None,
) -> pd.DataFrame: ...


@overload  # a Dask DataFrame: Dask is optional, so not named here
def unit_networks(
    data: Any,
    *,
    units: str | Sequence[str],
    codes: Sequence[str],
    window: WindowValue,
    conversation: str | Sequence[str] | None = None,
    time: str | None = None,
    weight: str | bool = "binary",
    ordered: bool = False,
    diagonal: bool = False,
    misses: bool = True,
    context: Context | None = None,
    settings: Settings | None = None,
    progress: bool = False,
    n_jobs: int = 1,
    shuffle: bool | None = None,
) -> Any: ...


def unit_networks(
    data: pd.DataFrame | Any,
    *,
    units: str | Sequence[str],
    codes: Sequence[str],
    window: WindowValue,
    conversation: str | Sequence[str] | None = None,
    time: str | None = None,
    weight: str | bool = "binary",
    ordered: bool = False,
    diagonal: bool = False,
    misses: bool = True,
    context: Context | None = None,
    settings: Settings | None = None,
    progress: bool = False,
    n_jobs: int = 1,
    shuffle: bool | None = None,
) -> Any:
    """One network per unit from a table of coded lines.

    Each conversation is its own code matrix: a line's ground lies in its own
    conversation only. Within a conversation the lines are ordered by time, with a
    stable sort, so lines with the same time keep their order in `data`. A unit
    that spans several conversations is the sum of its parts.

    Parameters
    ----------
    data : pandas.DataFrame
        One row per coded line.
    units : str or list of str
        Columns whose values together name the unit of a line.
    codes : list of str
        Code columns: numbers, 0/1 marks or counts; a negative value is refused.
    window : float, pandas.Timedelta, numpy.timedelta64 or str
        A line is ground for a response when ``time + window > response time``: in
        the units of `time`, or in lines without it, used as given (fractions and
        windows beyond 2^31 included). When the times are dates or durations, a plain
        number is a number of seconds (``window=90`` is a minute and a half), and a
        duration such as ``pandas.Timedelta(minutes=2)``, ``numpy.timedelta64(90, "s")``
        or ``"90s"`` is accepted too; with numeric times or without `time` a duration
        is refused, as its unit would be a guess.
    conversation : str or list of str, optional
        Columns naming the conversation of a line (default: one conversation).
    time : str, optional
        Column with the time of a line: numbers, datetimes or durations (which count in
        seconds, as exact as float64 allows over any span), or text: numbers, or dates
        such as ``"2024-03-01 10:00:28"`` read by pandas (a date with a UTC offset is
        taken at its instant; dates without one are compared as they are written).
        Without it, a line's position within its conversation is its time, so the
        window counts lines.
    weight : {"binary", "product", "sqrt", "log1p"} or bool
        Weight model applied to each line before the unit sum.
    ordered : bool
        Directed networks (ground code -> response code).
    diagonal : bool
        Undirected networks with the self-connections in the pair order.
    misses : bool
        Add the miss counts (ground code present, response code absent).
    context, settings
        General mode, see `tensor_model`: context columns whose levels become
        tensor axes, and per-level weights and windows (a window in settings may
        be a duration, as `window` may).
    progress : bool
        Show a progress bar over the conversations (needs tqdm); it advances as each
        chunk of conversations is done. Pandas input only: for a Dask frame, watch
        ``distributed.progress`` instead.
    n_jobs : int
        Threads that compute chunks of conversations at the same time: 1 (the default)
        computes them in the calling thread, -1 uses every core, -2 all but one, and so
        on. The result is the same, to the last bit, for every value: the chunks are
        added up in the order of the conversations. For a Dask frame, the threads each
        partition uses on its worker.
    shuffle : bool, optional
        Dask input only (ignored for a pandas frame). ``None`` (the default) checks
        whether a conversation spans several partitions and moves each conversation
        into one partition only then; ``True`` always does; ``False`` skips the check
        for a frame whose every conversation already lies whole in one partition, its
        lines in their original order.

    Returns
    -------
    pandas.DataFrame or dask.dataframe.DataFrame
        One row per unit in order of first appearance, indexed by the unit columns
        (labels that compare equal, such as ``1`` and ``1.0``, are one unit, named by
        its first row). With a single code there are no pairs: the result holds the
        lines and the self columns.
        Columns: ``lines`` (the unit's number of lines), the connections (``"A & B"``
        in pair order, ``"A -> B"`` when ordered), the self-connections
        (``"self: A"``), then with `misses` the miss counts (``"miss: A & B"``) and
        self misses (``"self miss: A"``).
        For a Dask frame, a lazy Dask DataFrame with the same values, columns and
        dtypes: with one unit column it is the index; with several they come first as
        ordinary columns, so ``.compute().set_index(units)`` is the pandas result.

    Raises
    ------
    ValueError
        One line naming the column, the offending value and its row: for an empty
        table, a missing column or one that `data` holds twice, a column named twice,
        an empty unit, conversation or context label, a non-numeric, NaN, infinite or
        complex code or time, a negative code, a text time that is not a number or
        a date, a bad window or a bad setting. For a Dask frame, a line is named by its
        own index label and its conversation.
    TypeError
        For `units`, `codes`, `conversation`, `time`, `context` or `settings` of the
        wrong kind (a number, or text where pairs are expected).
    ImportError
        For a Dask frame without the ``libqel[dask]`` extra installed.

    Examples
    --------
    >>> import pandas as pd
    >>> lines = pd.DataFrame({
    ...     "speaker": ["ann", "bo", "ann"], "t": [0.0, 3.0, 5.0],
    ...     "A": [1, 0, 1], "B": [0, 1, 1],
    ... })
    >>> nets = unit_networks(lines, units="speaker", codes=["A", "B"], time="t",
    ...                      window=10, weight="product", misses=False)
    >>> nets.loc["ann"].tolist()
    [2.0, 3.0, 1.0, 1.0]
    """
    options: dict[str, Any] = dict(units=units, codes=codes, window=window)
    options.update(conversation=conversation)
    options.update(time=time, weight=weight, ordered=ordered, diagonal=diagonal)
    options.update(misses=misses, context=context, settings=settings, progress=progress)
    options.update(n_jobs=n_jobs)
    if type(data).__module__.partition(".")[0] == "dask":  # dask stays unimported otherwise
        from libqel._dask import dask_unit_networks

        return dask_unit_networks(data, shuffle=shuffle, **options)
    return _unit_networks(data, **options)


def _unit_networks(data: pd.DataFrame, **options: Any) -> pd.DataFrame:
    """`unit_networks` of a pandas frame (see `_unit_sums` for `options`)."""
    sums = _unit_sums(data, index=True, **options)
    out = pd.DataFrame(  # the sums become the frame's block as they are
        sums.values, index=sums.unit_index, columns=sums.names, copy=False
    )
    out.insert(0, "lines", sums.lines)
    return out


class UnitSums(NamedTuple):
    """A table's unit networks as arrays: a row of `values` per unit (ids from 0 by first
    appearance), a column per name of `names`, with each unit's count of `lines`; each
    line's conversation id, in the table's order; each unit's first line; and the
    result's index, where asked for (else None)."""

    values: FloatArray
    lines: IntArray
    names: list[str]
    conversation: IntArray
    first_rows: IntArray
    unit_index: pd.Index | None


def _unit_sums(
    data: pd.DataFrame,
    *,
    units: str | Sequence[str],
    codes: Sequence[str],
    window: WindowValue,
    conversation: str | Sequence[str] | None = None,
    time: str | None = None,
    weight: str | bool = "binary",
    ordered: bool = False,
    diagonal: bool = False,
    misses: bool = True,
    context: Context | None = None,
    settings: Settings | None = None,
    progress: bool = False,
    n_jobs: int = 1,
    model: TensorModel | None = None,
    index: bool = True,
) -> UnitSums:
    """The unit networks of a pandas frame as arrays; with `model`, the tensor and context
    levels of a whole corpus that `data` is a part of (its context columns are looked up
    in them); with `index`, the result's index too."""
    unit_cols, code_cols, conv_cols, time_cols = _table_columns(
        data, units=units, codes=codes, conversation=conversation, time=time
    )
    given = model is not None  # a whole corpus's, of which `data` is a part
    model, times = _model_and_times(
        data, window=window, context=context, settings=settings,
        time=time_cols[0] if time_cols else None, model=model,
    )
    # One code has no pairs: it runs with its self-pair in the pair order, left out at the end.
    one_code = len(code_cols) == 1 and not ordered and not diagonal
    diagonal = diagonal or one_code

    try:
        threads = _jobs(n_jobs)
    except ValueError:
        threads = 1  # the error comes after the table's own, where it always did
    pool = ThreadPoolExecutor(threads) if threads > 1 else None
    try:
        sums = _unit_sums_with(
            data, pool, unit_cols, code_cols, conv_cols, time_cols, model, times, given,
            ordered=ordered, weight=weight, diagonal=diagonal, misses=misses,
            progress=progress, n_jobs=n_jobs, index=index,
        )
    finally:
        if pool is not None:
            pool.shutdown(cancel_futures=True)
    if one_code:
        self_pair = set(pair_names(code_cols, diagonal=True))
        self_pair |= {MISS + c for c in self_pair} if misses else set()
        keep = [j for j, name in enumerate(sums.names) if name not in self_pair]
        names = [sums.names[j] for j in keep]
        sums = sums._replace(values=sums.values[:, keep], names=names)
    return sums


def _unit_sums_with(
    data: pd.DataFrame,
    pool: ThreadPoolExecutor | None,
    unit_cols: list[str],
    code_cols: list[str],
    conv_cols: list[str],
    time_cols: list[str],
    model: TensorModel,
    times: FloatArray,
    given: bool,
    *,
    ordered: bool,
    weight: str | bool,
    diagonal: bool,
    misses: bool,
    progress: bool,
    n_jobs: int,
    index: bool,
) -> UnitSums:
    """`_unit_sums` from its checked columns and model on, its work shared by the threads
    of `pool` (None: the calling thread alone)."""
    n = len(data)
    # The unit and conversation columns are factorised (a column that names both, once, as
    # a unit column) and the code columns checked, at the same time on threads; a failure
    # is raised in the order of the checks, the units' first.
    labels = list(dict.fromkeys(unit_cols + conv_cols))
    found = _at_once(pool, [
        *(partial(_factor, data, name, "unit" if name in unit_cols else "conversation")
          for name in labels),
        *(partial(_code_column, data, name) for name in code_cols),
    ])
    factors = {name: ids for name, (ids, _) in zip(labels, found)}
    unit = _ids(data, unit_cols, "unit", factors)
    # A unit's labels are those of its first row, as the first row of every other label
    # names it.
    first_rows = _first_rows(unit)
    conv = _ids(data, conv_cols, "conversation", factors)
    del factors
    # NumPy code columns with nothing to refuse are read in place, chunk by chunk; any
    # other code columns become one checked matrix (or the error naming a bad value).
    checked = found[len(labels):]
    columns = None if any(column is None for column in checked) else checked
    del found, checked
    matrix = _converted_codes(data, code_cols) if columns is None else None
    lookup = np.zeros((n, len(model.context)), np.int32)
    for a, name in enumerate(model.context):
        if given:  # this table's levels as positions among the corpus's
            ids, found = _factor(data, name, "context")
            where = pd.Index(model.levels[a]).get_indexer(pd.Index(found))
            if (where < 0).any():
                level = found[int(np.argmin(where))]
                raise ValueError(f"context column '{name}' has a level {level!r} the model lacks")
            lookup[:, a] = where[ids]
        else:
            lookup[:, a] = _factor(data, name, "context", sort=True)[0]

    # The module takes a line's ground from the rows before it in its code matrix:
    # each conversation one block, in time order (a stable sort). A table already
    # in that order is used as it is; another is read through `rows`, chunk by chunk.
    step = np.diff(conv)
    rows: IntArray | None = None
    conv_ids = conv  # in the table's order
    if not ((step > 0) | ((step == 0) & (np.diff(times) >= 0))).all():
        rows = np.lexsort((times, conv))
        conv, unit, times = conv[rows], unit[rows], times[rows]
        if matrix is None:  # rows gather fast from a row-major matrix
            matrix = _code_rows(cast(list[Any], columns), 0, n)
        step = np.diff(conv)
    cuts = np.flatnonzero(step) + 1
    del step
    starts, ends = np.concatenate([[0], cuts]), np.concatenate([cuts, [n]])
    if not time_cols:  # positions within the conversation
        times = np.arange(n, dtype=np.float64) - np.repeat(starts, ends - starts)

    n_units = int(unit.max()) + 1  # ids 0, 1, ... by first appearance
    widths = result_widths(len(code_cols), ordered, diagonal, misses)
    width = sum(w for _, w in widths)
    values = np.zeros((n_units, width))
    lines = np.zeros(n_units, np.int64)
    jobs = _jobs(n_jobs)
    offsets = np.concatenate([starts, [n]])
    chunks = _chunks(offsets, max(1, _CHUNK_VALUES // (len(code_cols) + width)))
    token = _native.CancelToken()  # stops this run's chunks, and no other call

    def run(chunk: tuple[int, int]) -> tuple[IntArray, IntArray, IntArray, FloatArray]:
        # The chunk's codes and context are copied here, in the thread that runs it
        # (NumPy copies without the interpreter lock), and live only as long as the chunk.
        first, last = chunk
        a, b = int(offsets[first]), int(offsets[last])
        if matrix is None:  # the table in order, its NumPy columns read in place
            block, context_rows = _code_rows(cast(list[Any], columns), a, b), lookup[a:b]
        elif rows is None:
            block, context_rows = matrix[a:b], lookup[a:b]
        else:
            block, context_rows = matrix.take(rows[a:b], axis=0), lookup.take(rows[a:b], axis=0)
        return _native.conversation_sums(
            model.tensor,
            model.dims,
            model.dims_sender,
            model.dims_receiver,
            model.dims_mode,
            context_rows,
            unit[a:b],
            offsets[first : last + 1] - a,
            block,
            times[a:b].copy(),  # the table's own column when it is in order
            ordered=ordered,
            weight=cast(Any, weight),
            misses=misses,
            diagonal=diagonal,
            shared=False,  # every array here is this call's own, and nobody writes to them
            token=token,
        )

    def unit_index() -> pd.Index:
        keys = data[unit_cols].iloc[first_rows]
        return pd.MultiIndex.from_frame(keys) if len(unit_cols) > 1 else pd.Index(keys.iloc[:, 0])

    # With threads, the result's index is made while the chunks run.
    made = pool.submit(unit_index) if pool is not None and index else None
    bar = _progress(len(starts)) if progress else None
    try:
        # One row per unit and conversation, conversation by conversation: each unit's
        # rows are added in the order of its conversations.
        for (first, last), (ids, _, counts, part) in _in_order(run, chunks, jobs, pool, token):
            _native.add_rows(values, lines, ids, counts, part)
            if bar is not None:
                bar.update(last - first)
    finally:
        if bar is not None:
            bar.close()

    names = result_columns(code_cols, ordered=ordered, diagonal=diagonal, misses=misses)
    found_index = made.result() if made is not None else unit_index() if index else None
    return UnitSums(values, lines, names, conv_ids, first_rows, found_index)


def _progress(total: int) -> Any:
    try:
        from tqdm.auto import tqdm
    except ImportError:
        raise ImportError("progress=True needs tqdm: pip install 'libqel[plot]'") from None
    return tqdm(total=total, unit="conversation", desc="unit networks")


# About this many values (codes and results) per chunk: a few megabytes, so that a chunk's
# copies and results stay small beside the table, and a call costs little beside its work.
_CHUNK_VALUES = 1 << 21


def _chunks(offsets: IntArray, rows: int) -> list[tuple[int, int]]:
    """Runs of whole conversations (first, past-the-last) of about `rows` lines each;
    `offsets` holds the first line of each conversation, then the number of lines."""
    n_blocks = len(offsets) - 1
    cuts = np.searchsorted(offsets, np.arange(rows, offsets[-1], rows), side="right") - 1
    bounds = np.unique(np.concatenate([[0], cuts, [n_blocks]]))
    return list(zip(bounds[:-1].tolist(), bounds[1:].tolist()))


def _jobs(n_jobs: int) -> int:
    """The number of threads that `n_jobs` asks for."""
    if isinstance(n_jobs, bool) or not isinstance(n_jobs, (int, np.integer)) or n_jobs == 0:
        raise ValueError(f"n_jobs must be a non-zero integer, not {n_jobs!r}")
    if n_jobs > 0:
        return int(n_jobs)
    cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    return max(1, (cores or 1) + 1 + int(n_jobs))


def _at_once(pool: ThreadPoolExecutor | None, calls: list[Callable[[], Any]]) -> list[Any]:
    """The results of `calls`, computed at the same time on `pool`, or one after another
    without one; the first call in their order that fails raises its error."""
    if pool is None:
        return [call() for call in calls]
    futures = [pool.submit(call) for call in calls]
    return [future.result() for future in futures]


def _in_order(
    run: Callable[[tuple[int, int]], Any],
    chunks: list[tuple[int, int]],
    jobs: int,
    pool: ThreadPoolExecutor | None,
    token: _native.CancelToken,
) -> Iterator[tuple[tuple[int, int], Any]]:
    """Each chunk with its result, in the order of `chunks`; computed by the `jobs` threads
    of `pool` (None: in the calling thread), a few chunks ahead of the one handed out. A
    chunk's error is raised when its turn comes; an interrupt stops every chunk still
    running (through `token`, which their calls were given)."""
    if pool is None or len(chunks) < 2:
        for chunk in chunks:
            yield chunk, run(chunk)
        return
    todo = iter(chunks)
    pending: deque[tuple[tuple[int, int], Future[Any]]] = deque(
        (chunk, pool.submit(run, chunk)) for chunk in itertools.islice(todo, 2 * jobs)
    )
    try:
        while pending:
            chunk, future = pending.popleft()
            result = future.result()
            for following in itertools.islice(todo, 1):
                pending.append((following, pool.submit(run, following)))
            yield chunk, result
    except KeyboardInterrupt:
        token.interrupt()  # the running chunks stop within milliseconds
        raise
    finally:
        for _, future in pending:
            future.cancel()


# --------------------------------------------------------------------------- results


def undirected(networks: pd.DataFrame) -> pd.DataFrame:
    """The connections of a `unit_networks` result in pair order, ``"A & B"``.

    Parameters
    ----------
    networks : pandas.DataFrame
        A result of `unit_networks`, directed or not.

    Returns
    -------
    pandas.DataFrame
        The connections between distinct codes, with the index of `networks`; a
        directed result adds the two directions of every pair.
    """
    codes = code_names(networks)
    names = pair_names(codes)
    if not is_ordered(networks):
        return networks[names]
    p = len(codes)
    m = networks[pair_names(codes, ordered=True)].to_numpy().reshape(-1, p, p)
    both = m + m.transpose(0, 2, 1)  # m[unit, response, ground]
    i, j = np.array(pairs(p), dtype=np.intp).reshape(-1, 2).T
    return pd.DataFrame(both[:, j, i], index=networks.index, columns=names)
