"""`unit_networks` on a Dask DataFrame: imported only when one comes in.

Conversations are independent, so the pandas path runs on each partition once every
conversation lies whole in one partition. The model (context levels, tensor) is resolved
once over the whole frame and shipped with the tasks. Each partition yields one row per
(unit, conversation) with the position of the conversation's first line in the frame;
one last task sums each unit's rows in that order, from 0.0, as the pandas path sums a
unit's conversations, so the two agree bit for bit. A partition's rows travel as a few
arrays, not as a frame of hundreds of columns, which the workers would measure column by
column each time they store or send one.
"""

from __future__ import annotations

import contextlib
import importlib
import itertools
import re
from collections.abc import Iterator
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, replace
from functools import partial
from typing import Any, NamedTuple

import numpy as np
import pandas as pd

from libqel import _native, _table
from libqel._columns import result_frame
from libqel._compute import Options, Workers, compute_sums
from libqel._table import Table, read_lines

try:
    import dask
    import dask.dataframe as dd
    from dask.base import compute
    from dask.delayed import delayed
except ImportError as error:  # pragma: no cover - exercised in a subprocess without dask
    raise ImportError(
        "unit_networks on a Dask DataFrame needs Dask: pip install 'libqel[dask]'"
    ) from error

# Columns added on the way: a line's position in the frame (to the lines before a
# shuffle), and the position of a conversation's first line (in the last task).
LINE = "__libqel_line__"
CONVERSATION_FIRST = "__libqel_conversation_first__"
# A line's position: its partition in the high bits, its row in the partition below.
ROW_BITS = 40


def dask_unit_networks(
    data: Any, table: Table, options: Options, n_jobs: int, progress: bool, shuffle: bool | None
) -> Any:
    """`unit_networks` of a Dask DataFrame: a lazy Dask DataFrame (see there)."""
    if not isinstance(data, dd.DataFrame):
        raise ValueError(f"data must be a pandas or Dask DataFrame, not {type(data).__name__}")
    data = _untyped(data)
    if progress:
        raise ValueError(
            "progress=True shows a bar for pandas input only; for a Dask frame, persist the "
            "result and watch it: distributed.progress(result.persist())"
        )
    if shuffle not in (None, True, False):
        raise ValueError(f"shuffle must be None, True or False, not {shuffle!r}")
    columns = _table.table_names(table)
    unit_cols, code_cols, conv_cols = columns.units, columns.codes, columns.conversation
    time_cols = [columns.time] if columns.time else []
    # A conversation that is the index (a frame set_index'ed by it) is read from there.
    by_index = (
        len(conv_cols) == 1 and conv_cols[0] not in data.columns and data.index.name == conv_cols[0]
    )
    meta = data._meta
    if by_index:
        meta = meta.assign(**{conv_cols[0]: meta.index})
    _table.check_columns(meta, columns)
    for name in (LINE, CONVERSATION_FIRST):
        if name in meta.columns:
            raise ValueError(f"column {name!r} is a name that unit_networks uses for itself")
    window = _table.check_window(table.window)
    sides = _table._context_sides(table.context)
    _table._check_columns(meta, {"context": list(sides)})

    # Only the columns the networks read travel (and, from Parquet, come off disk).
    needed = unit_cols + conv_cols + code_cols + time_cols + list(sides)
    data = data[[c for c in dict.fromkeys(needed) if c in data.columns]]

    levels, split = _survey_for(data, conv_cols, list(sides), by_index, shuffle)
    # Without any good label in a context column no model exists: each partition then
    # resolves its own, and reports the first missing or blank label by its line.
    found = _level_frame(levels, list(sides)) if sides else meta
    model = (
        None
        if found is None
        else _table.tensor_model(
            found, window=window, context=table.context, settings=table.settings
        )
    )

    numbered = data
    if split is not False:
        numbered, by_index = _together(_numbered(data), split, conv_cols, by_index)

    keys = unit_cols + [c for c in conv_cols if c not in unit_cols]
    names = options.layout(code_cols).names
    no_rows = Partial(
        meta[keys].iloc[:0].reset_index(drop=True),
        np.zeros((0, 3), np.int64),
        np.zeros((0, len(names))),
    )
    # Each (unit, conversation) of a partition as a unit: its networks are those rows, by
    # first appearance, with each line's ids to place them.
    task = Task(
        replace(table, units=keys, conversation=conv_cols or None, model=model),
        unit_cols,
        options,
        n_jobs,
        by_index,
        no_rows,
    )
    # Each partition's task yields a Partial, not a frame: the meta below is never a
    # partition's, as no frame operation follows; the partitions go to one task that sums.
    partials = numbered.map_partitions(
        _partials,
        task=task,
        meta=numbered._meta,
        enforce_metadata=False,
        align_dataframes=False,
    )
    out_meta = result_frame(
        no_rows.labels[unit_cols], no_rows.positions[:, 2], no_rows.values, names, wide=True
    )
    # The partitions as the survey saw them, each read by the task that computes it (left
    # to itself, the reader would merge Parquet files into larger partitions at every
    # compute: a concatenation, and more memory), and one task that sums.
    with dask.config.set({"optimization.tune.active": False}):
        pieces = partials.to_delayed()
    # The settings bound to the function: as arguments, Dask would look through each of
    # the hundreds of column names for a lazy value.
    total = delayed(partial(_fold, units=unit_cols, conversation=conv_cols, names=names))(pieces)
    # The result's one partition is the sum's task under one alias (from_delayed would add
    # two tasks, each of whose results a worker measures and stores again).
    return _untyped(dd.from_graph)(
        total.__dask_graph__(), out_meta, (None, None), [total.key], "unit-networks"
    )


def _survey_for(
    data: Any, conversation: list[str], context: list[str], by_index: bool, shuffle: bool | None
) -> tuple[dict[str, Any], bool | Moves]:
    """One pass over the conversation and context columns, where the answer is needed:
    the levels of every context column, and how the conversations lie across the
    partitions: False where each lies whole in one, `Moves` where some are split only
    across neighbouring partitions, True where the lines must be shuffled (see
    `_together`)."""
    if not conversation:  # the whole table is one conversation: one partition
        aligned, check = data.npartitions == 1, False
    elif shuffle is None:
        # Each value of a sorted index lies in one partition; Parquet files whose ranges
        # of the conversation column are apart hold no conversation in common (with
        # context columns the pass below runs anyway, for their levels).
        aligned = data.npartitions == 1 or bool(by_index and data.known_divisions)
        if not aligned and not context and not by_index and len(conversation) == 1:
            aligned = _files_apart(data, conversation[0])
        check = not aligned
    else:
        aligned, check = not shuffle, False
    levels: dict[str, Any] = {}
    split: bool | Moves = not aligned
    if context or check:
        levels, found = _survey(data, conversation if check else [], context, by_index)
        if check:
            split = found
    return levels, split


def _numbered(data: Any) -> Any:
    """The frame with each line's position in it. Lines are numbered where they are read
    (a partition in place knows its number); before a move, they carry their number with
    them."""
    return data.map_partitions(
        _number,
        meta=data._meta.assign(**{LINE: pd.Series(dtype=np.int64)}),
        enforce_metadata=False,
    )


def _untyped(frame: Any) -> Any:
    """A Dask frame or function, which carries no annotations, as such."""
    return frame


# --------------------------------------------------------------------------- a cluster

# The servers' upkeep that a cluster started for one run can do without (docs: Dask): the
# workers' statistical profiler, and checks every 20 ms, 100 ms and 500 ms.
QUIET_SERVERS = {
    "distributed.worker.profile.enabled": False,
    "distributed.admin.tick.interval": "1s",
    "distributed.worker.memory.monitor-interval": "1s",
    "distributed.admin.system-monitor.interval": "5s",
}


def cluster_settings(*, quiet: bool = True, trim: bool = False) -> dict[str, Any]:
    """The Dask settings of a cluster started for one run: `quiet` servers
    (`QUIET_SERVERS`), and the nanny's ``MALLOC_TRIM_THRESHOLD_`` left to the C library
    unless `trim` (the nanny's default threshold costs this work much CPU)."""
    settings: dict[str, Any] = dict(QUIET_SERVERS) if quiet else {}
    if not trim:
        environ = dict(dask.config.get("distributed.nanny.pre-spawn-environ"))
        environ.pop("MALLOC_TRIM_THRESHOLD_", None)
        settings["distributed.nanny.pre-spawn-environ"] = environ
    return settings


@contextlib.contextmanager
def local_cluster(
    workers: int,
    threads: int = 1,
    *,
    quiet: bool = True,
    trim: bool = False,
    direct: bool = True,
) -> Iterator[Any]:
    """A client of a `distributed.LocalCluster` of `workers` processes of `threads` threads
    each, started with the settings that the Dask how-to recommends for a cluster started
    for one run, and closed with it: `quiet` servers (`QUIET_SERVERS`), the nanny's
    ``MALLOC_TRIM_THRESHOLD_`` left to the C library unless `trim` (the nanny's default
    threshold costs this work much CPU), and results taken straight from the workers when
    `direct`."""
    distributed: Any = importlib.import_module("distributed")
    with dask.config.set(cluster_settings(quiet=quiet, trim=trim)):  # read as servers start
        cluster = distributed.LocalCluster(
            n_workers=workers, threads_per_worker=threads, dashboard_address=":0"
        )
    try:
        with distributed.Client(cluster, direct_to_workers=direct) as client:
            yield client
    finally:
        cluster.close()


# --------------------------------------------------------------------------- the survey


def _survey(
    data: Any, conv_cols: list[str], context_cols: list[str], by_index: bool
) -> tuple[dict[str, pd.Series], bool | Moves]:
    """The levels found in each context column, and how the conversations lie across the
    partitions: False where none has lines in two partitions, `Moves` where the split ones
    run only from the end of a partition into the start of the next ones (see `_split`),
    True where some are scattered. One pass that reads only these columns."""
    columns = [c for c in conv_cols if not (by_index and c == data.index.name)] + context_cols
    # With none, one column stands in (Dask cannot concatenate frames of no columns).
    frame = data[list(dict.fromkeys(columns)) or list(data.columns[:1])]
    # One task a partition, fused with its read: the summary is all that travels. Reads
    # are not merged here (as they may be in the main pass, whose other columns can merge
    # them otherwise): the survey sees the finest partitions, of which every partition of
    # the main pass is a run, so a conversation whole in a partition here is whole there.
    with dask.config.set({"optimization.tune.active": False}):
        summaries = frame.map_partitions(
            _summary,
            conv_cols,
            context_cols,
            by_index,
            meta=frame._meta,
            enforce_metadata=False,
            align_dataframes=False,
        ).to_delayed()
    found = _untyped(compute)(*summaries)
    levels = {c: _concat([f.levels[c] for f in found]) for c in context_cols}
    return levels, _split(found, conv_cols) if conv_cols else False


@dataclass(frozen=True)
class Summary:
    """What the survey keeps of a partition: its distinct conversations by first
    appearance (as objects), the row of these of the conversation of its last line (-1
    when it has none), and the distinct labels of each context column. (A class of its
    own: Dask would hand back a tuple's subclass as a plain tuple.)"""

    conversations: pd.DataFrame
    last: int
    levels: dict[str, pd.Series]


def _summary(
    part: pd.DataFrame, conv_cols: list[str], context_cols: list[str], by_index: bool
) -> Summary:
    last = -1
    if conv_cols:
        ids, convs = _conversation_ids(part, conv_cols, by_index)
        last = int(ids[-1]) if len(ids) else -1
    else:
        convs = part[[]]
    return Summary(convs, last, {c: part[c].drop_duplicates() for c in context_cols})


def _conversation_ids(
    part: pd.DataFrame, conv_cols: list[str], by_index: bool
) -> tuple[Any, pd.DataFrame]:
    """Each line's conversation as an id counted from 0 by first appearance, and the
    distinct conversations in that order (as objects). A missing label is a label here,
    to be refused by the networks' own checks with its line."""
    columns = [part.index if by_index and k == 0 else part[c] for k, c in enumerate(conv_cols)]
    ids: Any = None
    for values in columns:
        codes, _ = pd.factorize(values, use_na_sentinel=False)
        codes = codes.astype(np.int64, copy=False)
        ids = codes if ids is None else _native.pair_ids(ids, codes)
    first = _table._first_rows(ids) if len(ids) else np.zeros(0, np.intp)
    convs = pd.DataFrame(
        {c: v.take(first).to_numpy(dtype=object) for c, v in zip(conv_cols, columns)}
    )
    return ids, convs


# --------------------------------------------------------------------------- the moves


def _together(
    numbered: Any, split: bool | Moves, conv_cols: list[str], by_index: bool
) -> tuple[Any, bool]:
    """The numbered lines with each conversation whole in one partition, and whether the
    conversation is still read from the index: the lines of conversations split across
    neighbouring partitions moved to the first of these, else a full shuffle."""
    if not conv_cols:
        return numbered.repartition(npartitions=1), by_index
    if isinstance(split, Moves):
        moved = _moved(numbered, split, conv_cols, by_index)
        if moved is not None:
            return moved, by_index
    if by_index:
        numbered = numbered.assign(**{conv_cols[0]: numbered.index})
    return numbered.shuffle(on=conv_cols), False


@dataclass(frozen=True)
class Moves:
    """Conversations split only from the end of a partition into the start of the next
    non-empty ones: `lead[k]` says that the first conversation of partition k began in an
    earlier one, so its lines leave k; `takes[k]` lists the later partitions whose leading
    conversation is the one of the last line of partition k, whose lines k appends."""

    lead: list[bool]
    takes: list[list[int]]


def _split(found: list[Summary], conv_cols: list[str]) -> bool | Moves:
    """How the conversations lie across the partitions (see `_survey`). A conversation
    seen in several partitions is moved to the first of them where it is the last
    conversation there, the only one in the partitions between, and the first in the
    last; anything else (a conversation in non-neighbouring partitions, or in the midst
    of one and elsewhere) is scattered, for a full shuffle."""
    parts = [k for k, f in enumerate(found) if len(f.conversations)]  # empty ones: none
    if not parts:
        return False
    convs = [found[k].conversations for k in parts]
    seen = pd.concat(convs, ignore_index=True)
    shared = np.flatnonzero(seen.duplicated(conv_cols, keep=False).to_numpy())
    if len(shared) == 0:
        return False
    sizes = np.array([len(c) for c in convs])
    rank = np.repeat(np.arange(len(parts)), sizes)  # among the non-empty partitions
    row = np.arange(len(seen)) - np.repeat(np.cumsum(sizes) - sizes, sizes)
    last = np.repeat([found[k].last for k in parts], sizes)
    first, final, alone = row == 0, row == last, np.repeat(sizes == 1, sizes)
    group = seen.iloc[shared].groupby(conv_cols, sort=False, dropna=False).ngroup().to_numpy()
    order = np.lexsort((rank[shared], group))
    at, group, rank = shared[order], group[order], rank[shared][order]
    begins = np.r_[True, group[1:] != group[:-1]]
    ends = np.r_[group[1:] != group[:-1], True]
    between = ~begins & ~ends
    neighbours = (np.diff(rank) == 1) | begins[1:]
    if (
        not (neighbours.all() and final[at[begins]].all() and first[at[ends]].all())
        or not alone[at[between]].all()
    ):
        return True
    owner = rank[np.maximum.accumulate(np.where(begins, np.arange(len(rank)), 0))]
    lead = [False] * len(found)
    takes: list[list[int]] = [[] for _ in found]
    for r, o in zip(rank[~begins], owner[~begins]):
        lead[parts[r]] = True
        takes[parts[o]].append(parts[r])
    return Moves(lead, takes)


def _moved(numbered: Any, moves: Moves, conv_cols: list[str], by_index: bool) -> Any:
    """The frame with each split conversation's lines after its first partition moved
    to it, in their order: a task a partition that reads its own partition and the
    leading lines of the next ones. None where the partitions to compute are not those
    the survey saw."""
    with dask.config.set({"optimization.tune.active": False}):  # as the survey read them
        pieces = numbered.to_delayed()
    if len(pieces) != len(moves.lead):
        return None
    head = delayed(partial(_leading, conv_cols=conv_cols, by_index=by_index), pure=True)
    heads = {k: head(pieces[k]) for k, lead in enumerate(moves.lead) if lead}
    joined = [
        delayed(partial(_joined, lead=lead, conv_cols=conv_cols, by_index=by_index), pure=True)(
            pieces[k], [heads[i] for i in moves.takes[k]]
        )
        for k, lead in enumerate(moves.lead)
    ]
    return _untyped(dd.from_delayed)(joined, meta=numbered._meta, verify_meta=False)


def _leading_lines(part: pd.DataFrame, conv_cols: list[str], by_index: bool) -> Any:
    """Whether each line of a partition is one of its first conversation."""
    ids, _ = _conversation_ids(part, conv_cols, by_index)
    return ids == 0


def _leading(part: pd.DataFrame, conv_cols: list[str], by_index: bool) -> pd.DataFrame:
    """The lines of the partition's first conversation."""
    lines: pd.DataFrame = part[_leading_lines(part, conv_cols, by_index)]
    return lines


def _joined(
    part: pd.DataFrame,
    heads: list[pd.DataFrame],
    lead: bool,
    conv_cols: list[str],
    by_index: bool,
) -> pd.DataFrame:
    """The partition without its leading lines (where they belong to an earlier one),
    then the leading lines of the next partitions, which come after its own."""
    if lead:
        part = part[~_leading_lines(part, conv_cols, by_index)]
    return pd.concat([part, *heads]) if heads else part


def _concat(pieces: list[pd.Series]) -> pd.Series:
    """Pieces of one column, as the frame's own concatenation would join them (categories
    united in partition order)."""
    pieces = list(pieces)
    categorical = pieces and all(isinstance(p.dtype, pd.CategoricalDtype) for p in pieces)
    if categorical and any(p.dtype != pieces[0].dtype for p in pieces):
        joined = pd.api.types.union_categoricals(pieces)
        return pd.Series(joined, name=pieces[0].name)
    return pd.concat(pieces, ignore_index=True) if pieces else pd.Series(dtype=object)


def _level_frame(levels: dict[str, pd.Series], context_cols: list[str]) -> pd.DataFrame | None:
    """A small frame whose context columns hold exactly the levels found, for
    `tensor_model`; missing and blank labels left out, for the partitions to report by
    their line (None where a column has no other label)."""
    kept = {}
    for name in context_cols:
        values = levels[name]
        values = values[values.notna()]
        blank = np.array([isinstance(v, str) and not v.strip() for v in values], dtype=bool)
        values = values[~blank].drop_duplicates().reset_index(drop=True)
        if len(values) == 0:
            return None
        kept[name] = values
    size = max(len(v) for v in kept.values())
    # Repeating a column's last level adds no level.
    return pd.DataFrame(
        {
            n: v.iloc[np.minimum(np.arange(size), len(v) - 1)].reset_index(drop=True)
            for n, v in kept.items()
        }
    )


# --------------------------------------------------------------------------- statistics

# Parquet types whose statistics order values as Python orders them: text (UTF-8 bytes
# compare as the code points they encode) and integers.
ORDERED_TYPES = {
    ("BYTE_ARRAY", "STRING"),
    ("INT32", "INT"),
    ("INT32", "NONE"),
    ("INT64", "INT"),
    ("INT64", "NONE"),
}


def _files_apart(data: Any, column: str) -> bool:
    """Whether `data` reads Parquet files as stored, one partition per file (or per set of
    a file's row groups), from a local disk, and the statistics of `column` in the files'
    footers show that no value lies in two partitions: each partition's [min, max] apart
    from every other's, and no missing value in any. False wherever that is not sure."""
    parts = _parquet_parts(data)
    if parts is None or len(parts) != data.npartitions:
        return False
    pieces = []
    for part in parts:
        piece = part.get("piece") if isinstance(part, dict) else None
        if not (isinstance(piece, tuple) and len(piece) == 3 and not piece[2]):
            return False
        if not isinstance(piece[0], str):
            return False
        pieces.append(piece)
    try:
        return _ranges_apart(pieces, column)
    except (AttributeError, ImportError, KeyError, OSError, TypeError, ValueError):
        return False  # any surprise in a footer: the survey decides


def _parquet_parts(data: Any) -> list[Any] | None:
    """The parts of Dask's plan for a frame that reads local Parquet files as stored (no
    filters, no chosen partitions, no directories as columns), one a partition; None for
    any other frame, or where the plan is not as expected. Dask's private planner objects
    are read here and nowhere else."""
    try:
        from dask.dataframe.dask_expr._expr import Projection
        from dask.dataframe.dask_expr.io.parquet import ReadParquetFSSpec

        local: Any = importlib.import_module("fsspec.implementations.local")
        read: Any = data.expr.simplify()
        while isinstance(read, Projection):  # columns chosen or reordered: the same rows
            read = _untyped(read.frame)
        if not isinstance(read, ReadParquetFSSpec):
            return None
        read = _untyped(read)
        if read.operand("filters") or read.operand("_partitions") is not None:
            return None
        info = read._dataset_info
        if info["partitions"] or info["partition_keys"]:  # directories as columns
            return None
        if not isinstance(info["fs"], local.LocalFileSystem) or read._plan["empty"]:
            return None
        return list(read._plan["parts"])
    except (AttributeError, ImportError, KeyError, OSError, TypeError, ValueError):
        return None  # any surprise in the reader's plan: the survey decides


def _ranges_apart(pieces: list[tuple[str, Any, Any]], column: str) -> bool:
    """Whether the row groups of each (path, row groups or None for all, ...) hold `column`
    in ranges apart from every other piece's, by their footers' statistics."""
    pq: Any = importlib.import_module("pyarrow.parquet")
    paths = list(dict.fromkeys(path for path, _, _ in pieces))
    # Read a few at a time: each is a small read whose wait (a disk's, a network file
    # system's) the others can share.
    with ThreadPoolExecutor(min(8, len(paths)) or 1) as pool:
        footers = dict(zip(paths, pool.map(pq.read_metadata, paths)))
    kinds = set()
    ranges = []
    for path, groups, _ in pieces:
        footer = footers[path]
        at = [j for j in range(footer.num_columns) if footer.schema.column(j).path == column]
        if len(at) != 1:
            return False
        field = footer.schema.column(at[0])
        kind = (field.physical_type, field.logical_type.type)
        if kind not in ORDERED_TYPES or field.max_repetition_level != 0:
            return False
        kinds.add(kind)
        low = high = None
        for g in range(footer.num_row_groups) if groups is None else groups:
            group = footer.row_group(g)
            if group.num_rows == 0:
                continue
            stats = group.column(at[0]).statistics
            if (
                stats is None
                or not stats.has_min_max
                or not stats.has_null_count
                or stats.null_count != 0
            ):
                return False
            low = stats.min if low is None else min(low, stats.min)
            high = stats.max if high is None else max(high, stats.max)
        if low is not None:
            ranges.append((low, high))
    if len(kinds) > 1:
        return False
    ranges.sort(key=lambda r: r[0])
    return all(a[1] < b[0] for a, b in itertools.pairwise(ranges))


# --------------------------------------------------------------------------- partitions


class Partial(NamedTuple):
    """A partition's networks, one row per (unit, conversation) in order of first
    appearance: the labels (unit and conversation columns), the positions in the frame
    of the first line of the (unit, conversation) and of its conversation with the count
    of its lines (int64, three columns), and the values (a column per result column
    after "lines", in the narrowest type that holds them exactly: see `_packed`)."""

    labels: pd.DataFrame
    positions: Any
    values: Any


def _packed(values: Any) -> Any:
    """`values` (float64) in the narrowest of uint16, float32 and float64 that holds every
    one exactly, sign of zero included: counts under the binary model fit in uint16, so a
    partition's rows wait for the last task and travel to it in a quarter of the memory."""
    with np.errstate(invalid="ignore", over="ignore"):
        for kind in (np.uint16, np.float32):
            narrow = values.astype(kind)
            if np.array_equal(narrow, values) and (
                kind is np.float32 or not np.signbit(values).any()
            ):
                return narrow
    return values


def _lines(part: pd.DataFrame, partition_info: dict[str, Any] | None) -> Any:
    """Each line's position in the frame: its partition's number, then its row."""
    number = partition_info["number"] if partition_info else 0
    return (number << ROW_BITS) + np.arange(len(part), dtype=np.int64)


def _number(part: pd.DataFrame, partition_info: dict[str, Any] | None = None) -> pd.DataFrame:
    """The partition with each line's position in the frame."""
    return _with_column(part, LINE, _lines(part, partition_info))


def _with_column(part: pd.DataFrame, name: str, values: Any) -> pd.DataFrame:
    """The partition with one more column, built column by column in one piece: inserting
    a column into a frame of a hundred columns or more held apart (as a frame made column
    by column holds them) makes pandas warn that it is fragmented, here and again in each
    later move of its lines."""
    columns = {column: part[column] for column in part.columns}
    columns[name] = values
    return pd.DataFrame(columns, index=part.index)


@dataclass(frozen=True)
class Task:
    """What each partition's task reads and computes: `table` with the unit and
    conversation columns as its units and the corpus's model; the unit columns as given
    (for the pandas path's errors); the options and threads; whether the conversation is
    the index; the rows of an empty partition."""

    table: Table
    units: list[str]
    options: Options
    n_jobs: int
    by_index: bool
    empty: Partial


def _partials(
    part: pd.DataFrame, task: Task, partition_info: dict[str, Any] | None = None
) -> Partial:
    """The networks of each (unit, conversation) of a partition whose conversations lie
    whole in it, with the positions that order them."""
    if len(part) == 0:
        return task.empty
    conversation = _table._names(task.table.conversation, "conversation")
    if task.by_index:
        part = _with_column(part, conversation[0], part.index)
    if LINE not in part.columns:  # the partition as read
        line = _lines(part, partition_info)
    else:
        line = part[LINE].to_numpy()
        if not (np.diff(line) > 0).all():  # a shuffle mixes the lines: their order back
            part = part.iloc[np.argsort(line, kind="stable")]
            line = part[LINE].to_numpy()
    with Workers(task.n_jobs) as workers:
        try:
            lines = read_lines(part, task.table, workers.pool)
        except ValueError as error:
            raise _pandas_error(part, task) or _unplaced(error) from None
        sums = compute_sums(lines, task.options, workers)

    starts = lines.first_rows
    conv = lines.conversation
    conv_first = np.full(int(conv.max()) + 1, np.iinfo(np.int64).max)
    np.minimum.at(conv_first, conv, line)

    positions = np.column_stack([line[starts], conv_first[conv[starts]], sums.lines])
    return Partial(lines.labels.reset_index(drop=True), positions, _packed(sums.values))


def _pandas_error(part: pd.DataFrame, task: Task) -> ValueError | None:
    """The error of the partition's first bad value as the pandas path's own checks, with
    the units as given, name it (in their order, as in a pandas frame), with its
    conversation; None where they find none."""
    table = replace(task.table, units=task.units)
    try:
        read_lines(part, table)
    except ValueError as error:
        return _in_conversation(_unplaced(error), part, table)
    return None


def _unplaced(error: ValueError) -> ValueError:
    """A partition's error without the line's position, which counts from the partition's
    first line, not the frame's: the line is named by its index label and conversation."""
    return ValueError(_POSITION.sub("", str(error)))


_POSITION = re.compile(r" \(position \d+\)")


def _in_conversation(error: ValueError, part: pd.DataFrame, table: Table) -> ValueError:
    """The error, naming the conversation of its line: the conversation whose own lines
    raise the same message (none for a message about no single line)."""
    conversation = _table._names(table.conversation, "conversation")
    if not conversation:
        return error
    alone = replace(table, conversation=None)
    for label, lines in part.groupby(conversation, sort=False, dropna=True):
        try:
            read_lines(lines, alone)
        except ValueError as again:
            if str(_unplaced(again)) == str(error):
                name = label[0] if isinstance(label, tuple) and len(label) == 1 else label
                return ValueError(f"{error} (conversation {name!r})")
    return error


# --------------------------------------------------------------------------- the sum


def _fold(
    pieces: list[Partial], units: list[str], conversation: list[str], names: list[str]
) -> pd.DataFrame:
    """Each unit's sum over its (unit, conversation) rows of the partitions, in the order
    of the conversations in the frame, from 0.0, as the pandas path sums them; the units
    in order of first appearance. The values are read where they lie, in their pieces."""
    labels = pd.concat([p.labels for p in pieces], ignore_index=True)
    positions = np.concatenate([p.positions for p in pieces])
    if len(labels) == 0:
        raise ValueError("the table has no lines")
    conv_first = positions[:, 1]
    if conversation:
        # A conversation's rows share the position of its first line, unless its lines
        # were computed in several partitions: then their networks lack each other's
        # ground, which no sum can mend. Never a wrong number: an error.
        firsts = (
            labels[conversation]
            .assign(**{CONVERSATION_FIRST: conv_first})
            .groupby(conversation, sort=False)[CONVERSATION_FIRST]
            .nunique()
        )
        if (firsts > 1).any():
            label = firsts.index[int(np.argmax(firsts.to_numpy() > 1))]
            raise ValueError(
                f"conversation {label!r} has lines in several partitions of the frame as "
                "computed, though the check before found none split: call unit_networks "
                "with shuffle=True"
            )
    by_conversation = np.argsort(conv_first, kind="stable")
    rows = labels.iloc[by_conversation]
    first_line = positions[by_conversation, 0]
    unit = _table._ids(rows, units, "unit", {})
    n = int(unit.max()) + 1
    # The units in order of their first line; each row adds to its unit's row of the
    # result, so the sums need no copy to be reordered.
    first = np.full(n, np.iinfo(np.int64).max)
    np.minimum.at(first, unit, first_line)
    slot = np.empty(n, np.intp)
    slot[np.argsort(first, kind="stable")] = np.arange(n)
    slot = slot[unit]
    # Each row's piece and its row there.
    sizes = np.array([len(p.labels) for p in pieces])
    piece = np.repeat(np.arange(len(pieces)), sizes)[by_conversation]
    local = (np.arange(len(labels)) - np.repeat(np.cumsum(sizes) - sizes, sizes))[by_conversation]
    counts = positions[by_conversation, 2]
    total = np.zeros((n, len(names)))
    lines = np.zeros(n, np.int64)
    # Row after row in the order of the conversations, as the pandas path adds them, a run
    # of rows from one piece at a time (one run a piece, unless a shuffle interleaved them).
    for run in np.split(np.arange(len(piece)), np.flatnonzero(np.diff(piece)) + 1):
        values = pieces[piece[run[0]]].values[local[run]].astype(np.float64, copy=False)
        _native.add_rows(total, lines, slot[run].astype(np.int64), counts[run], values)
    # Each unit is labelled by its first line, as the pandas path labels it: the labels of
    # the partial row that holds that line (line numbers are unique, so one row a unit).
    holds_first = first_line == first[unit]
    label_row = np.empty(n, np.intp)
    label_row[slot[holds_first]] = np.flatnonzero(holds_first)
    return result_frame(rows[units].iloc[label_row], lines, total, names, wide=True)
