"""One network per unit from a table of coded lines: the public entry points, a thin layer
over reading (`_table`), computing (`_compute`) and shaping (`_columns`) a table."""

from __future__ import annotations

from collections.abc import Sequence
from typing import Any, overload

import numpy as np
import numpy.typing as npt
import pandas as pd

from libqel._columns import code_names, is_ordered, layout, pair_names, pairs, result_frame
from libqel._compute import WEIGHT_MODELS, Options, Weight, Workers, check_split_out, compute_sums
from libqel._table import (
    MODES,
    Context,
    Settings,
    Side,
    Table,
    TensorModel,
    WindowValue,
    read_lines,
    tensor_model,
)

from . import _native

FloatArray = npt.NDArray[np.float64]
IntArray = npt.NDArray[np.int64]

# Names other modules of the package read from here.
__all__ = [
    "MODES",
    "WEIGHT_MODELS",
    "Context",
    "FloatArray",
    "IntArray",
    "Settings",
    "Side",
    "TensorModel",
    "Weight",
    "conversation_networks",
    "tensor_model",
    "undirected",
    "unit_networks",
]


# --------------------------------------------------------------------------- accumulation


def conversation_networks(
    codes: FloatArray,
    times: FloatArray,
    context: npt.NDArray[np.int32],
    units: IntArray,
    model: TensorModel,
    *,
    ordered: bool = False,
    weight: Weight | bool = "binary",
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
    ordered : bool
        Directed networks, as in `unit_networks`.
    weight : {"binary", "product", "sqrt", "log1p", "log"} or bool
        The weight model, as in `unit_networks`.
    misses : bool
        Add the miss counts, as in `unit_networks`.
    diagonal : bool
        The self-connections in the pair order, as in `unit_networks`.

    Returns
    -------
    ids : numpy.ndarray
        The distinct unit ids of the conversation, ascending.
    lines : numpy.ndarray
        Each unit's number of lines.
    values : numpy.ndarray
        One row per unit: connections, self-connections, then (with `misses`) miss
        counts and self misses, as the columns of `unit_networks` after ``lines`` (a
        single code has no connections).

    Raises
    ------
    TypeError
        For an argument that is not a NumPy array (or `model` not a `TensorModel`).
    ValueError
        For an array of the wrong number of dimensions or lines, or a context of another
        number of columns than the model's context axes.

    See Also
    --------
    unit_networks : The networks of every unit of a table, from its columns.
    tensor_model : The model of weights and windows taken here.
    """
    _check_conversation(codes, times, context, units, model)
    shape = layout(
        [str(k) for k in range(codes.shape[1])], ordered=ordered, diagonal=diagonal, misses=misses
    )
    ids, _, lines, values = _native.conversation_sums(
        *model.native(),
        context,
        units,
        np.array([0, len(units)]),
        codes,
        times,
        ordered=ordered,
        weight=weight,
        misses=misses,
        diagonal=shape.diagonal,
    )
    return ids, lines, values if shape.keep is None else values[:, shape.keep]


def _check_conversation(
    codes: object, times: object, context: object, units: object, model: object
) -> None:
    """The arguments of `conversation_networks` as it takes them, or an error naming the
    first one that is not."""
    wanted = {
        "codes": (codes, 2),
        "times": (times, 1),
        "context": (context, 2),
        "units": (units, 1),
    }
    arrays: dict[str, npt.NDArray[Any]] = {}
    for name, (value, ndim) in wanted.items():
        if not isinstance(value, np.ndarray):
            raise TypeError(f"{name} must be a NumPy array, not {type(value).__name__}")
        if value.ndim != ndim:
            raise ValueError(f"{name} must be a {ndim}-D array, not {value.ndim}-D")
        arrays[name] = value
    n = len(arrays["codes"])
    for name, value in arrays.items():
        if len(value) != n:
            raise ValueError(f"{name} has {len(value)} lines, but codes has {n}")
    if not isinstance(model, TensorModel):
        raise TypeError(
            f"model must be a TensorModel (see tensor_model), not {type(model).__name__}"
        )
    axes = arrays["context"].shape[1]
    if axes != len(model.context):
        raise ValueError(
            f"context has {axes} columns, but the model has {len(model.context)} context axes"
        )


@overload
def unit_networks(
    data: pd.DataFrame,
    *,
    units: str | Sequence[str],
    codes: Sequence[str],
    window: WindowValue,
    conversation: str | Sequence[str] | None,
    time: str | None = None,
    weight: Weight | bool = "binary",
    ordered: bool = False,
    diagonal: bool = False,
    misses: bool = True,
    context: Context | None = None,
    settings: Settings | None = None,
    progress: bool = False,
    n_jobs: int = 1,
    shuffle: bool | None = None,
    split_out: int | None = None,
) -> pd.DataFrame: ...


@overload  # a Dask DataFrame: Dask is optional, so not named here
def unit_networks(
    data: Any,
    *,
    units: str | Sequence[str],
    codes: Sequence[str],
    window: WindowValue,
    conversation: str | Sequence[str] | None,
    time: str | None = None,
    weight: Weight | bool = "binary",
    ordered: bool = False,
    diagonal: bool = False,
    misses: bool = True,
    context: Context | None = None,
    settings: Settings | None = None,
    progress: bool = False,
    n_jobs: int = 1,
    shuffle: bool | None = None,
    split_out: int | None = None,
) -> Any: ...


def unit_networks(
    data: pd.DataFrame | Any,
    *,
    units: str | Sequence[str],
    codes: Sequence[str],
    window: WindowValue,
    conversation: str | Sequence[str] | None,
    time: str | None = None,
    weight: Weight | bool = "binary",
    ordered: bool = False,
    diagonal: bool = False,
    misses: bool = True,
    context: Context | None = None,
    settings: Settings | None = None,
    progress: bool = False,
    n_jobs: int = 1,
    shuffle: bool | None = None,
    split_out: int | None = None,
) -> Any:
    """One network per unit from a table of coded lines.

    Each conversation is its own code matrix: a line's ground lies in its own
    conversation only. Within a conversation the lines are ordered by time, with a
    stable sort, so lines with the same time keep their order in `data`. A unit
    that spans several conversations is the sum of its parts.

    Labels are taken as they are: unit, conversation or context labels that differ
    only by surrounding whitespace or letter case (``"Dana"`` and ``"Dana "``) are
    different labels, and one `TableWarning` lists such pairs. (A Dask frame gives
    neither this warning nor that of `conversation`, which would cost a pass over the
    whole table: look at it with `libqel.check` first.)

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
    conversation : str, list of str or None
        Columns naming the conversation of a line, or ``None`` for a table that is one
        conversation. It has no default: a table of several sessions whose times restart
        in each would otherwise be taken as one conversation, its sessions mixed. With
        ``None``, where times go backwards in table order a `TableWarning` names the first
        such line and a column that would split the table into conversations, if one does;
        with named columns, it warns where another column would split a conversation so
        that no time goes backwards (sessions within a course), and a table only out of
        order is sorted silently.
    time : str, optional
        Column with the time of a line: numbers, datetimes or durations (which count in
        seconds, as exact as float64 allows over any span), or text: numbers, or dates
        such as ``"2024-03-01 10:00:28"`` read by pandas (a date with a UTC offset is
        taken at its instant; dates without one are compared as they are written).
        Without it, a line's position within its conversation is its time, so the
        window counts lines.
    weight : {"binary", "product", "sqrt", "log1p", "log"} or bool
        Weight model applied to each line's connections before the unit sum, in any
        letter case. ``"binary"`` (the default): 1 for every pair of codes the line
        connects, however often; ``"product"``: the raw products, ground count times
        response count; ``"sqrt"`` and ``"log1p"`` (or ``"log"``): their square root or
        log(1 + x). With `ordered` each model applies to each direction on its own,
        and ``"binary"`` keeps the raw counts of each direction, so it gives the numbers
        of ``"product"``: the two directions of a directed binary result added up
        (`undirected`) are the undirected *product* network, not the binary one; for
        binary undirected numbers, compute with ``ordered=False``. ``True`` is
        ``"binary"`` and ``False`` is ``"product"`` (an older spelling of the choice).
    ordered : bool
        Directed networks (ground code -> response code), ``"A -> B"``; see `weight`
        for what each weight model counts then.
    diagonal : bool
        Undirected networks with the self-connections in the pair order.
    misses : bool
        Add the miss counts (ground code present, response code absent).
    context : str, list of str or dict, optional
        General mode, see `tensor_model`: context columns whose levels become tensor
        axes.
    settings : dict or list of (levels, dict), optional
        General mode, see `tensor_model`: per-level weights and windows (a window in
        settings may be a duration, as `window` may).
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
    split_out : int, optional
        Dask input only (ignored for a pandas frame, though a value that is not a
        positive integer is refused): the number of partitions of the result; by
        default as many as `data` has. Where every unit lies within one conversation
        (the unit columns hold the conversation columns) and no line moves, each
        partition of `data` gives the rows of its units, and the divisions of an index
        that is both the conversation and the one unit column are kept; a larger
        `split_out` cuts each partition into runs of whole conversations, each computed
        by a task of its own, so that no task holds a partition's whole result (which,
        where units have few lines each, can be several times the size of the lines:
        ask for a few times ``data.npartitions`` there). Otherwise a
        unit's rows from every partition are summed in one task, by a hash of its
        labels, and the result's partitions hold runs of units in order of first
        appearance. Either way no task holds the whole result, and the partitions in
        order are the pandas result's rows in its order.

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

    See Also
    --------
    check : A look at the table before the numbers.
    normalize : Networks made comparable across units that talk more or less.
    connection_lines : The lines of talk behind one number of the result.
    plot_networks : The mean network of each group, drawn.
    undirected : A directed result's connections in pair order.

    Examples
    --------
    >>> import pandas as pd
    >>> lines = pd.DataFrame({
    ...     "speaker": ["ann", "bo", "ann"], "t": [0.0, 3.0, 5.0],
    ...     "A": [1, 0, 1], "B": [0, 1, 1],
    ... })
    >>> nets = unit_networks(lines, units="speaker", codes=["A", "B"], time="t",
    ...                      window=10, weight="product", misses=False, conversation=None)
    >>> nets.loc["ann"].tolist()
    [2.0, 3.0, 1.0, 1.0]
    """
    table = Table(units, codes, window, conversation, time, context, settings)
    options = Options(weight, ordered, diagonal, misses)
    if type(data).__module__.partition(".")[0] == "dask":  # dask stays unimported otherwise
        from libqel._dask import dask_unit_networks

        return dask_unit_networks(data, table, options, n_jobs, progress, shuffle, split_out)
    check_split_out(split_out)  # refused as on a Dask frame, though unused here
    # A pandas frame: its lines read once, computed, shaped.
    with Workers(n_jobs) as workers:
        lines = read_lines(data, table, workers.pool)
        sums = compute_sums(lines, options, workers, progress)
    return result_frame(lines.labels, sums.lines, sums.values, sums.names)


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

    See Also
    --------
    unit_networks : The networks, directed with ``ordered=True``.
    pair_names : The names of the connections, in their order.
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
