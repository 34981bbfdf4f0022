"""`unit_networks` on a Dask DataFrame: imported only when one comes in.

Conversations are independent, so the pandas path runs on each partition once every
conversation lies whole in one partition. The model (context levels, tensor) is resolved
once over the whole frame and shipped with the tasks. Each partition yields one row per
(unit, conversation) with the position of the conversation's first line in the frame.
Where every unit lies within one conversation these rows are final, and the partition's
task makes them a partition of the result. Otherwise groups of units (by a hash of their
labels) sum each unit's rows in that order, from 0.0, as the pandas path sums a unit's
conversations, so the two agree bit for bit, and the units are cut into runs by the
position of their first lines: the result stays partitioned, its partitions in the
pandas result's order. A partition's rows travel as a few arrays, not as a frame of
hundreds of columns.
"""

from __future__ import annotations

import contextlib
import importlib
import itertools
import operator
import re
from collections.abc import Callable, Iterator
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, replace
from functools import lru_cache, partial
from typing import Any, NamedTuple

import numpy as np
import pandas as pd

from libqel import _native, _table
from libqel._columns import result_frame
from libqel._compute import Options, Workers, check_split_out, compute_sums
from libqel._table import Table, error_line, read_lines

try:
    import dask
    import dask.dataframe as dd
    import dask.sizeof
    from dask.base import compute, tokenize
    from dask.delayed import delayed
except ImportError as error:  # pragma: no cover - exercised in a subprocess without dask
    raise ImportError(
        "unit_networks on a Dask DataFrame needs Dask: pip install 'libqel[dask]'"
    ) from error

# Dask measures every result it stores, a frame column by column (a Series made for each:
# 0.7 s for a partition of 17,031 columns, whatever its rows). A wide frame of columns
# that need no sampling of objects is measured here by its blocks instead: the same
# estimate, in the time of a few columns.
_sizeof: Any = dask.sizeof.sizeof
_measure_frame = _sizeof.dispatch(pd.DataFrame)
OBJECT_DTYPES = (np.dtype(object), pd.StringDtype("python"))
WIDE = 64


def _frame_size(frame: pd.DataFrame) -> int:
    """Dask's estimate of a frame's size, from its blocks where it is wide."""
    if frame.shape[1] < WIDE or not frame.columns.is_unique:
        return int(_measure_frame(frame))
    try:  # pandas' blocks, where its releases keep them
        dtypes = frame._mgr.get_dtypes()
        values = sum(block.values.nbytes for block in frame._mgr.blocks)
    except AttributeError:  # pragma: no cover - a pandas without them
        return int(_measure_frame(frame))
    if any(t in OBJECT_DTYPES for t in set(dtypes)):
        return int(_measure_frame(frame))
    # 1200 for each run of columns of one type, as Dask counts them.
    runs = 1 + sum(a != b for a, b in itertools.pairwise(dtypes))
    size = _sizeof(frame.index) + _sizeof(frame.columns)
    return max(1200, int(size + 1200 * runs + values))


_sizeof.register(pd.DataFrame, _frame_size)

# Columns added on the way: a line's position in the frame (to the lines before a
# shuffle), and the position of a conversation's first line (in the last task).
LINE = "__libqel_line__"
CONVERSATION_FIRST = "__libqel_conversation_first__"
# A line's position: its partition in the high bits, its row in the partition below.
ROW_BITS = 40


def dask_unit_networks(
    data: Any,
    table: Table,
    options: Options,
    n_jobs: int,
    progress: bool,
    shuffle: bool | None,
    split_out: int | None = None,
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
    check_split_out(split_out)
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

    levels, split, seen = _survey_for(data, conv_cols, list(sides), by_index, shuffle)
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
    shape = _shape(data, unit_cols, conv_cols, code_cols, options, split_out, split is False)
    final = None
    if shape.within and shape.aligned:  # the partition's own task shapes its rows
        frame_of = partial(_frame, units=unit_cols, options=options, codes=shape.codes)
        final = partial(_final, frame_of=frame_of, alone=numbered.npartitions == 1)
    # No task sees two partitions there: each checks that it holds the conversations the
    # survey found in it, which lie in no other partition.
    if final is None or seen is None or len(seen) != numbered.npartitions:
        seen = None
    # Each (unit, conversation) of a partition as a unit: its networks are those rows, by
    # first appearance, with each line's ids to place them.
    task = Task(
        replace(
            table, units=keys, conversation=conv_cols or None, model=model, named_units=unit_cols
        ),
        options,
        n_jobs,
        by_index,
        no_rows,
        final,
        seen,
    )
    # Each partition's task yields a Partial (or a final frame), and no frame operation
    # follows: the meta below is never a partition's.
    partials = numbered.map_partitions(
        _partials,
        task=task,
        meta=numbered._meta,
        enforce_metadata=False,
        align_dataframes=False,
    )
    empty = Rows(no_rows.labels, no_rows.positions[:, 0], no_rows.positions[:, 2], no_rows.values)
    result_meta = _frame(empty, unit_cols, options, shape.codes)
    if final is not None and shape.parts > numbered.npartitions:
        cut = replace(task, final=partial(final, alone=False))  # `_cuts` checks the lone one
        return _cut_result(numbered, cut, result_meta, shape.parts, tokenize(partials._name))
    return _result(partials, result_meta, shape)


def _survey_for(
    data: Any, conversation: list[str], context: list[str], by_index: bool, shuffle: bool | None
) -> tuple[dict[str, Any], bool | Moves, Seen | None]:
    """One pass over the conversation and context columns, where the answer is needed:
    the levels of every context column, how the conversations lie across the
    partitions (False where each lies whole in one, `Moves` where some are split only
    across neighbouring partitions, True where the lines must be shuffled: see
    `_together`), and each partition's conversations as the pass saw them (None where it
    did not look)."""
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
    seen = None
    if context or check:
        levels, found, seen = _survey(data, conversation if check else [], context, by_index)
        if check:
            split = found
    return levels, split, seen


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


# A worker is given a partition to read once it has nothing else to run (Dask's default
# of 1.1 tasks a thread has it read the next while the last one's result, several times
# the size of its lines where units are few lines each, waits for the tasks that write
# it): a worker then holds one partition's result at a time, and spills none.
ONE_PARTITION_AT_A_TIME = {"distributed.scheduler.worker-saturation": 1.0}


def cluster_settings(*, quiet: bool = True, trim: bool = False) -> dict[str, Any]:
    """The Dask settings of a cluster started for one run: one partition read at a time
    by each worker thread (`ONE_PARTITION_AT_A_TIME`), `quiet` servers (`QUIET_SERVERS`),
    and the nanny's ``MALLOC_TRIM_THRESHOLD_`` left to the C library unless `trim` (the
    nanny's default threshold costs this work much CPU)."""
    settings: dict[str, Any] = dict(ONE_PARTITION_AT_A_TIME)
    if quiet:
        settings.update(QUIET_SERVERS)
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
) -> tuple[dict[str, pd.Series], bool | Moves, Seen | None]:
    """The levels found in each context column, how the conversations lie across the
    partitions (False where none has lines in two partitions, `Moves` where the split
    ones run only from the end of a partition into the start of the next ones, see
    `_split`, True where some are scattered) and each partition's conversations (`Seen`;
    None without conversation columns). One pass that reads only these columns."""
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
    if conv_cols and not any(len(f.conversations) for f in found):
        # As the pandas path says at once; a frame whose partitions' tasks each make a
        # partition of the result would otherwise give an empty one.
        raise ValueError("the table has no lines")
    levels = {c: _concat([f.levels[c] for f in found]) for c in context_cols}
    if not conv_cols:
        return levels, False, None
    return levels, _split(found, conv_cols), tuple(_fingerprint(f.conversations) for f in found)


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


# Each partition's distinct conversations: their number and the sum of their hashes.
Seen = tuple[tuple[int, int], ...]


def _fingerprint(conversations: pd.DataFrame) -> tuple[int, int]:
    """A partition's distinct conversations (as `_conversation_ids` gives them) as their
    number and the sum of their labels' hashes, whatever their order."""
    hashed = pd.util.hash_pandas_object(conversations, index=False).to_numpy()
    return len(conversations), int(hashed.sum(dtype=np.uint64))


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
    if len(kinds) > 1 or not ranges:  # files of no lines: the survey says so
        return False
    ranges.sort(key=lambda r: r[0])
    return all(a[1] < b[0] for a, b in itertools.pairwise(ranges))


# --------------------------------------------------------------------------- partitions


class Partial(NamedTuple):
    """A partition's networks, one row per (unit, conversation) in order of first
    appearance: the labels (unit and conversation columns), the positions in the frame
    of the first line of the (unit, conversation) and of its conversation with the count
    of its lines (int64, three columns), and the values (a column per result column
    after "lines": float64 where the rows are final, else in the narrowest type that
    holds them exactly, see `_packed`)."""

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


def _lines(part: pd.DataFrame, number: int) -> Any:
    """Each line's position in the frame, for the lines of partition `number`: the
    partition's number, then the row."""
    return (number << ROW_BITS) + np.arange(len(part), dtype=np.int64)


def _partition_number(partition_info: dict[str, Any] | None) -> int:
    """The number of the partition that Dask's `partition_info` describes (0 without)."""
    return partition_info["number"] if partition_info else 0


def _number(part: pd.DataFrame, partition_info: dict[str, Any] | None = None) -> pd.DataFrame:
    """The partition with each line's position in the frame."""
    return _with_column(part, LINE, _lines(part, _partition_number(partition_info)))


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
    conversation columns as its units (the unit columns as given, for its messages) and
    the corpus's model; the options and threads; whether the conversation is
    the index; the rows of an empty partition; what makes the rows a partition of the
    result, where they are final (None: they are not); each partition's conversations as
    the survey saw them, to be checked where the rows are final (None: no check)."""

    table: Table
    options: Options
    n_jobs: int
    by_index: bool
    empty: Partial
    final: Any = None
    seen: Seen | None = None


def _partials(
    part: pd.DataFrame, task: Task, partition_info: dict[str, Any] | None = None
) -> Partial | pd.DataFrame:
    """The networks of each (unit, conversation) of a partition whose conversations lie
    whole in it, with the positions that order them; a partition of the result where
    they are final."""
    number = _partition_number(partition_info)
    if task.seen is not None and partition_info is not None:
        _seen_ids(part, task, number)
    rows = _partial_rows(part, task, number) if len(part) else task.empty
    return rows if task.final is None else task.final(rows)


def _seen_ids(part: pd.DataFrame, task: Task, number: int) -> tuple[Any, pd.DataFrame]:
    """Partition `number`'s conversations as `_conversation_ids` gives them, where
    `task.seen` holds the survey's once checked that the partition holds those the survey
    found in it (which it found in no other partition): never a unit's rows from two
    partitions as two units."""
    conversation = _table._names(task.table.conversation, "conversation")
    ids, found = _conversation_ids(part, conversation, task.by_index)
    if task.seen is not None and _fingerprint(found) != task.seen[number]:
        raise ValueError(
            f"partition {number} of the frame as computed holds other conversations than the "
            "check before found in it, so a conversation may have lines in several "
            "partitions: call unit_networks with shuffle=True"
        )
    return ids, found


def _partial_rows(part: pd.DataFrame, task: Task, number: int) -> Partial:
    """The rows of `_partials`, of partition `number` with lines (or of a run of whole
    conversations of it: positions that order the run's lines serve as well)."""
    conversation = _table._names(task.table.conversation, "conversation")
    if task.by_index:
        part = _with_column(part, conversation[0], part.index)
    if LINE not in part.columns:  # the partition as read
        line = _lines(part, number)
    else:
        line = part[LINE].to_numpy()
        if not (np.diff(line) > 0).all():  # a shuffle mixes the lines: their order back
            part = part.iloc[np.argsort(line, kind="stable")]
            line = part[LINE].to_numpy()
    with Workers(task.n_jobs) as workers:
        try:
            lines = read_lines(part, task.table, workers.pool)
        except ValueError as error:
            raise _in_conversation(error, part, conversation) from None
        sums = compute_sums(lines, task.options, workers)

    starts = lines.first_rows
    conv = lines.conversation
    conv_first = np.full(int(conv.max()) + 1, np.iinfo(np.int64).max)
    np.minimum.at(conv_first, conv, line)

    positions = np.column_stack([line[starts], conv_first[conv[starts]], sums.lines])
    # Rows that wait for other tasks travel packed; final rows become the partition's
    # float64 block as they are (packing them would cost a copy each way).
    values = sums.values if task.final is not None else _packed(sums.values)
    return Partial(lines.labels.reset_index(drop=True), positions, values)


def _cuts(part: pd.DataFrame, task: Task, number: int, pieces: int, alone: bool) -> Any:
    """Where partition `number` is cut into `pieces` runs of whole conversations (of about
    equal lines where its conversations allow: a run may be empty), as `pieces + 1`
    positions. Checked as `_partials` checks a partition."""
    if alone and len(part) == 0:
        raise ValueError("the table has no lines")
    ids, found = _seen_ids(part, task, number)
    n = len(ids)
    if n == 0:
        return np.zeros(pieces + 1, np.int64)
    last = np.zeros(len(found), np.int64)
    np.maximum.at(last, ids, np.arange(n, dtype=np.int64))
    # A cut before row r leaves every conversation on one side where no conversation met
    # before r goes on after it.
    row = np.arange(n, dtype=np.int64)
    places = np.r_[0, np.flatnonzero(np.maximum.accumulate(last[ids]) == row) + 1]
    wanted = (np.arange(1, pieces, dtype=np.int64) * n) // pieces
    above = np.minimum(np.searchsorted(places, wanted), len(places) - 1)
    below = np.maximum(above - 1, 0)
    nearest = np.where(wanted - places[below] <= places[above] - wanted, below, above)
    return np.r_[0, places[nearest], n].astype(np.int64)


def _run(part: pd.DataFrame, cuts: Any, piece: int) -> pd.DataFrame:
    """Run `piece` of a partition cut at `cuts` (see `_cuts`): a view of its lines."""
    return part.iloc[int(cuts[piece]) : int(cuts[piece + 1])]


def _unplaced(error: ValueError) -> str:
    """A partition's error without the line's position, which counts from the partition's
    first line, not the frame's: the line is named by its index label and conversation."""
    return _POSITION.sub("", str(error))


_POSITION = re.compile(r" \(position \d+\)")


def _in_conversation(error: ValueError, part: pd.DataFrame, conversation: list[str]) -> ValueError:
    """The error without the line's position in the partition (see `_unplaced`), naming
    the conversation of the line it names (none for a message about no single line, a line
    whose conversation label is itself missing or blank, or a table without
    conversations)."""
    position = error_line(error)
    message = _unplaced(error)
    if position is None or not conversation:
        return ValueError(message)
    # The label as a group of the partition by its conversation would name it.
    label = next(iter(pd.MultiIndex.from_frame(part[conversation].iloc[[position]])))
    if any(pd.isna(v) or (isinstance(v, str) and not v.strip()) for v in label):
        return ValueError(message)
    name = label[0] if len(label) == 1 else label
    return ValueError(f"{message} (conversation {name!r})")


# --------------------------------------------------------------------------- the result


@dataclass(frozen=True)
class Shape:
    """The result's shape: the unit and conversation columns, the options and codes (of
    which the value columns), its number of partitions; whether every unit lies within
    one conversation, whether the partitions were computed as read (no move), and the
    divisions the result keeps (None: unknown)."""

    units: list[str]
    conversation: list[str]
    options: Options
    codes: tuple[str, ...]
    parts: int
    within: bool
    aligned: bool
    divisions: tuple[Any, ...] | None


def _shape(
    data: Any,
    units: list[str],
    conversation: list[str],
    codes: list[str],
    options: Options,
    split_out: int | None,
    aligned: bool,
) -> Shape:
    """The result's shape for a frame `data` whose partitions are computed as read where
    `aligned`. Its partitions keep the input's where each is final: every unit within one
    conversation (its columns hold the conversation's), each conversation whole in one
    partition as read. The index keeps the input's divisions where it is the input's: the
    conversation, and the one unit column."""
    indexed = (
        len(conversation) == 1
        and conversation[0] not in data.columns
        and data.index.name == conversation[0]
    )
    return Shape(
        units=units,
        conversation=conversation,
        options=options,
        codes=tuple(codes),
        parts=split_out or data.npartitions,
        within=set(conversation) <= set(units),
        aligned=aligned,
        divisions=(
            data.divisions
            if aligned and indexed and data.known_divisions and units == conversation
            else None
        ),
    )


class Rows(NamedTuple):
    """Final rows of the result, one per unit, in order of `first`, the position of the
    unit's first line in the frame: the unit columns of that line, the unit's number of
    lines and its values (any type that holds them exactly: see `_packed`)."""

    labels: pd.DataFrame
    first: Any
    lines: Any
    values: Any


def _result(partials: Any, meta: pd.DataFrame, shape: Shape) -> Any:
    """The lazy result frame of the partitions' rows, partitioned as `shape` says.

    Where each partition's rows are final and in the frame's order (units within one
    conversation, partitions as read), each becomes a partition of the result. Otherwise
    the rows meet where they are summed: the rows of a unit from every partition, by a
    hash of its labels, in `shape.parts` groups (each summing its units as the pandas path
    does), or the final rows of moved partitions as they are; then each group's rows, in
    order of their first line, are cut at bounds of that position (quantiles of a sample
    of every group's) into `shape.parts` partitions, each sorted by its first lines. Every
    task holds its share of the rows, and the partitions in order hold the units in order
    of first appearance: `compute()` is the pandas result."""
    graph, inputs = _sources(partials)
    if shape.within and shape.aligned:  # the partitions' own tasks made the result's
        divisions = shape.divisions or (None,) * (len(inputs) + 1)
        result = _untyped(dd.from_graph)(graph, meta, divisions, inputs, "unit-networks")
        if result.npartitions > shape.parts:  # neighbours joined (cut: `_cut_result`)
            result = result.repartition(npartitions=shape.parts)
        return result
    token = tokenize(partials._name, shape.parts, shape.within, shape.aligned)
    out = f"unit-networks-{token}"
    keys = [(out, k) for k in range(shape.parts)]
    # The settings bound to the functions: as arguments, Dask would look through each of
    # them for a lazy value. The codes, not the value columns: each task names them anew.
    frame_of = partial(_frame, units=shape.units, options=shape.options, codes=shape.codes)
    rows = f"unit-networks-rows-{token}"
    if shape.within:  # each moved partition's rows are final
        groups = [(rows, j) for j in range(len(inputs))]
        for key, source in zip(groups, inputs):
            graph[key] = (_final_rows, source)
    else:  # each unit's rows, from every partition, summed in one group
        split, piece = f"unit-networks-split-{token}", f"unit-networks-piece-{token}"
        by_unit = partial(_by_unit, units=shape.units, parts=shape.parts)
        for i, source in enumerate(inputs):
            graph[(split, i)] = (by_unit, source)
            for j in range(shape.parts):
                graph[(piece, i, j)] = (operator.getitem, (split, i), j)
        fold = partial(_fold, units=shape.units, conversation=shape.conversation)
        groups = [(rows, j) for j in range(shape.parts)]
        for j, key in enumerate(groups):
            graph[key] = (fold, [(piece, i, j) for i in range(len(inputs))])
    sample, bounds = f"unit-networks-sample-{token}", (f"unit-networks-bounds-{token}", 0)
    cut, part = f"unit-networks-cut-{token}", f"unit-networks-part-{token}"
    for j, key in enumerate(groups):
        graph[(sample, j)] = (partial(_sample, parts=shape.parts), key)
    graph[bounds] = (partial(_bounds, parts=shape.parts), [(sample, j) for j in range(len(groups))])
    for j, key in enumerate(groups):
        graph[(cut, j)] = (_by_first, key, bounds)
        for k in range(shape.parts):
            graph[(part, j, k)] = (operator.getitem, (cut, j), k)
    for k, key in enumerate(keys):
        graph[key] = (
            partial(_result_part, frame_of=frame_of),
            [(part, j, k) for j in range(len(groups))],
        )
    return _untyped(dd.from_graph)(graph, meta, (None,) * (shape.parts + 1), keys, "unit-networks")


def _sources(frame: Any) -> tuple[dict[Any, Any], list[Any]]:
    """The graph of `frame`'s partitions and their keys, the partitions as the survey saw
    them, each read by the task that computes it (left to itself, the reader would merge
    Parquet files into larger partitions at every compute: a concatenation, and more
    memory)."""
    with dask.config.set({"optimization.tune.active": False}):
        pieces = frame.to_delayed()
    graph: dict[Any, Any] = {}
    # The pieces share one graph: each distinct one merged once.
    for shared in {id(g): g for g in (piece.__dask_graph__() for piece in pieces)}.values():
        graph.update(shared)
    return graph, [piece.key for piece in pieces]


def _cut_result(data: Any, task: Task, meta: pd.DataFrame, parts: int, name: str) -> Any:
    """The lazy result frame in `parts` partitions, more than `data` has, where each
    partition's rows are final (see `_partials`): each partition of `data` is cut into
    runs of whole conversations, its share of the `parts` (one more for the first
    partitions where they do not divide evenly), each run computed by a task of its own
    into a partition of the result. A worker then holds a partition and a few runs'
    results (which may be several times the size of its lines, where units are few lines
    each) instead of the partition's whole result."""
    graph, inputs = _sources(data)
    cuts, out = f"unit-networks-cuts-{name}", f"unit-networks-runs-{name}"
    keys: list[Any] = []
    n = len(inputs)
    for i, source in enumerate(inputs):
        share = (i + 1) * parts // n - i * parts // n
        cut = partial(_cuts, task=task, number=i, pieces=share, alone=n == 1)
        graph[(cuts, i)] = (cut, source)
        for j in range(share):
            keys.append((out, len(keys)))
            graph[keys[-1]] = (partial(_run, piece=j), source, (cuts, i))
    runs = _untyped(dd.from_graph)(graph, data._meta, (None,) * (parts + 1), keys, out)
    # Each run's networks a task of their own, after the run's view of its lines: a
    # worker computes the runs as their writes allow (tasks that compute the runs from
    # the partition directly, or one after another, left more results waiting for the
    # tasks that write them: 4.8 and 7.2 x the partition over the interpreter, against 4.5).
    return runs.map_partitions(
        _partials,
        task=replace(task, seen=None),
        meta=meta,
        enforce_metadata=False,
        align_dataframes=False,
    )


# A partition of the result from its final rows: `_frame` with its settings bound.
FrameOf = Callable[["Rows"], pd.DataFrame]


@lru_cache(maxsize=16)
def _value_names(options: Options, codes: tuple[str, ...]) -> list[str]:
    return options.layout(list(codes)).names


def _frame(rows: Rows, units: list[str], options: Options, codes: tuple[str, ...]) -> pd.DataFrame:
    """A partition of the result: the rows as the pandas path shapes them (float64). With
    several unit columns, which come first, its rows are numbered from 0 in an index of
    int64, as the partitions together are (not a range: one partition is as they are)."""
    values = rows.values.astype(np.float64, copy=False)
    lines = np.asarray(rows.lines, dtype=np.int64)
    names = _value_names(options, codes)
    frame = result_frame(rows.labels[units], lines, values, names, wide=True)
    if len(units) > 1:
        frame.index = pd.Index(np.arange(len(frame), dtype=np.int64))
    return frame


def _final(partial_rows: Partial, frame_of: FrameOf, alone: bool) -> pd.DataFrame:
    """A partition's rows as a partition of the result: each (unit, conversation) is a
    unit, the rows in order of first appearance."""
    if alone and len(partial_rows.labels) == 0:
        raise ValueError("the table has no lines")
    return frame_of(_final_rows(partial_rows))


def _final_rows(partial_rows: Partial) -> Rows:
    """The rows of a partition whose every unit lies in one of its conversations, in
    order of their first line."""
    labels, positions, values = partial_rows
    first = positions[:, 0]
    if not (np.diff(first) > 0).all():
        order = np.argsort(first, kind="stable")
        labels, positions, values = labels.iloc[order], positions[order], values[order]
    return Rows(labels.reset_index(drop=True), positions[:, 0], positions[:, 2], values)


def _by_unit(partial_rows: Partial, units: list[str], parts: int) -> list[Partial]:
    """A partition's rows in `parts` groups by a hash of their unit's labels: each unit's
    rows of every partition go to the same group."""
    labels = partial_rows.labels
    hashed = pd.util.hash_pandas_object(labels[units], index=False).to_numpy()
    group = (hashed % np.uint64(parts)).astype(np.intp)
    order = np.argsort(group, kind="stable")
    cuts = np.searchsorted(group[order], np.arange(parts + 1))
    # One copy in group order; each group a run of it.
    labels = labels.take(order).reset_index(drop=True)
    positions, values = partial_rows.positions[order], partial_rows.values[order]
    return [
        Partial(labels.iloc[a:b], positions[a:b], values[a:b]) for a, b in itertools.pairwise(cuts)
    ]


def _fold(pieces: list[Partial], units: list[str], conversation: list[str]) -> Rows:
    """Each unit's sum over its (unit, conversation) rows of the partitions, in the order
    of the conversations in the frame, from 0.0, as the pandas path sums them; the units
    in order of first appearance. The values are read where they lie, in their pieces."""
    labels = pd.concat([p.labels for p in pieces], ignore_index=True)
    positions = np.concatenate([p.positions for p in pieces])
    width = pieces[0].values.shape[1]
    if len(labels) == 0:
        return Rows(
            labels[units], np.zeros(0, np.int64), np.zeros(0, np.int64), np.zeros((0, width))
        )
    conv_first = positions[:, 1]
    if conversation:
        # A conversation's rows share the position of its first line, unless its lines
        # were computed in several partitions: then their networks lack each other's
        # ground, which no sum can mend. Never a wrong number: an error.
        conv = _table._ids(labels, conversation, "conversation", {})
        low = np.full(int(conv.max()) + 1, np.iinfo(np.int64).max)
        high = np.full(len(low), np.iinfo(np.int64).min)
        np.minimum.at(low, conv, conv_first)
        np.maximum.at(high, conv, conv_first)
        split = (low != high)[conv]
        if split.any():
            # The label as a group of the rows by their conversation would name it.
            row = labels[conversation].iloc[[int(np.argmax(split))]]
            found = next(iter(pd.MultiIndex.from_frame(row)))
            label = found[0] if len(found) == 1 else found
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
    by_first = np.argsort(first, kind="stable")
    slot = np.empty(n, np.intp)
    slot[by_first] = np.arange(n)
    slot = slot[unit]
    # Each row's piece and its row there.
    sizes = np.array([len(p.labels) for p in pieces])
    piece = np.repeat(np.arange(len(pieces)), sizes)[by_conversation]
    local = (np.arange(len(labels)) - np.repeat(np.cumsum(sizes) - sizes, sizes))[by_conversation]
    counts = positions[by_conversation, 2]
    total = np.zeros((n, width))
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
    return Rows(rows[units].iloc[label_row].reset_index(drop=True), first[by_first], lines, total)


def _sample(rows: Rows, parts: int) -> tuple[Any, int]:
    """Evenly spaced first lines of a group's rows (which are in their order), a few per
    partition of the result, and the number of rows."""
    n = len(rows.first)
    size = min(n, 32 * parts)
    return rows.first[(np.arange(size) * n) // max(size, 1)], n


def _bounds(samples: list[tuple[Any, int]], parts: int) -> Any:
    """The first-line positions at which the result's partitions begin (after the first):
    quantiles of the groups' samples, each sample weighing for the rows it stands for."""
    total = sum(n for _, n in samples)
    if total == 0:
        raise ValueError("the table has no lines")
    values = np.concatenate([s for s, _ in samples])
    weights = np.concatenate([np.full(len(s), n / len(s)) for s, n in samples if len(s)])
    order = np.argsort(values, kind="stable")
    reached = np.cumsum(weights[order])
    at = np.searchsorted(reached, total * np.arange(1, parts) / parts, side="right")
    return values[order][np.minimum(at, len(values) - 1)]


def _by_first(rows: Rows, bounds: Any) -> list[Rows]:
    """A group's rows cut at `bounds` of their first lines: the rows of each partition of
    the result (runs, as the rows are in order of their first lines)."""
    cuts = [0, *np.searchsorted(rows.first, bounds, side="left").tolist(), len(rows.first)]
    return [
        Rows(rows.labels.iloc[a:b], rows.first[a:b], rows.lines[a:b], rows.values[a:b])
        for a, b in itertools.pairwise(cuts)
    ]


def _result_part(pieces: list[Rows], frame_of: FrameOf) -> pd.DataFrame:
    """A partition of the result from its rows of every group, in order of first lines."""
    first = np.concatenate([p.first for p in pieces])
    order = np.argsort(first, kind="stable")
    place = np.empty(len(order), np.intp)
    place[order] = np.arange(len(order))
    values = np.empty((len(order), pieces[0].values.shape[1]))
    lines = np.empty(len(order), np.int64)
    at = 0
    for p in pieces:  # each piece's rows straight to their places, as float64
        where = place[at : at + len(p.first)]
        values[where] = p.values
        lines[where] = p.lines
        at += len(p.first)
    labels = pd.concat([p.labels for p in pieces], ignore_index=True).iloc[order]
    return frame_of(Rows(labels, first[order], lines, values))
