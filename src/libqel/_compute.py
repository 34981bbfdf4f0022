"""The compute step: a table's prepared lines to its units' sums, chunk by chunk of
conversations in the native batch pass, on threads where asked."""

from __future__ import annotations

import itertools
import os
from collections import deque
from collections.abc import Callable, Iterator
from concurrent.futures import Future, ThreadPoolExecutor
from dataclasses import dataclass
from types import TracebackType
from typing import Any, Literal, NamedTuple, get_args

import numpy as np
import numpy.typing as npt

from libqel import _native
from libqel._columns import Layout, layout
from libqel._table import Lines

FloatArray = npt.NDArray[np.float64]
IntArray = npt.NDArray[np.int64]
# The weight models by name (any letter case), the alias "log" of "log1p" last: the type of
# `weight`, the command's choices and the docs read this one list. True is "binary", False
# "product".
Weight = Literal["binary", "product", "sqrt", "log1p", "log"]
WEIGHT_MODELS: tuple[str, ...] = get_args(Weight)


@dataclass(frozen=True)
class Options:
    """How lines become networks, beside the model: as in `unit_networks`."""

    weight: Weight | bool = "binary"
    ordered: bool = False
    diagonal: bool = False
    misses: bool = True

    def layout(self, codes: list[str]) -> Layout:
        """The result's value columns for `codes`."""
        return layout(codes, ordered=self.ordered, diagonal=self.diagonal, misses=self.misses)


def check_split_out(split_out: object) -> None:
    """Refuse a `split_out` that is not None or a positive number of partitions."""
    if split_out is not None and (
        isinstance(split_out, bool) or not isinstance(split_out, (int, np.integer)) or split_out < 1
    ):
        raise ValueError(f"split_out must be a positive integer or None, not {split_out!r}")


class Sums(NamedTuple):
    """The units' networks: a row of `values` per unit (ids from 0 by first appearance), a
    column per name of `names`, and each unit's count of `lines`."""

    values: FloatArray
    lines: IntArray
    names: list[str]


class Workers:
    """The threads that `n_jobs` asks for, started once for reading and computing (a
    `pool`, None for the calling thread alone). A bad `n_jobs` is raised by `check`, after
    the table's own errors, where it always came."""

    def __init__(self, n_jobs: int) -> None:
        self.error: ValueError | None = None
        try:
            self.threads = _jobs(n_jobs)
        except ValueError as error:
            self.threads, self.error = 1, error
        self.pool = ThreadPoolExecutor(self.threads) if self.threads > 1 else None

    def check(self) -> None:
        if self.error is not None:
            raise self.error

    def __enter__(self) -> Workers:
        return self

    def __exit__(
        self,
        kind: type[BaseException] | None,
        error: BaseException | None,
        trace: TracebackType | None,
    ) -> None:
        if self.pool is not None:
            self.pool.shutdown(cancel_futures=True)


def compute_sums(lines: Lines, options: Options, workers: Workers, progress: bool = False) -> Sums:
    """The networks of the units of `lines` under its model: one native batch pass per
    chunk of whole conversations, on the threads of `workers`, each unit's rows added in
    the order of its conversations, from 0.0."""
    workers.check()
    shape = options.layout(lines.columns.codes)
    values = np.zeros((lines.n_units, shape.width))
    counts = np.zeros(lines.n_units, np.int64)
    offsets = lines.offsets
    chunks = _chunks(offsets, max(1, _CHUNK_VALUES // (len(lines.columns.codes) + shape.width)))
    token = _native.CancelToken()  # stops this run's chunks, and no other call
    run = partial_sums(lines, options, shape, token)
    bar = _progress(len(offsets) - 1) if progress else None
    try:
        # One row per unit and conversation, conversation by conversation: each unit's
        # rows are added in the order of its conversations.
        for (first, last), (ids, _, found, part) in _in_order(run, chunks, workers, token):
            _native.add_rows(values, counts, ids, found, part)
            if bar is not None:
                bar.update(last - first)
    finally:
        if bar is not None:
            bar.close()
    if shape.keep is not None:
        values = values[:, shape.keep]
    return Sums(values, counts, shape.names)


def partial_sums(
    lines: Lines, options: Options, shape: Layout, token: _native.CancelToken | None = None
) -> Callable[[tuple[int, int]], tuple[IntArray, IntArray, IntArray, FloatArray]]:
    """A function of a chunk of conversations (first, past-the-last) that returns its
    native batch pass: ids, first lines, line counts and sums of its (unit, conversation)
    rows; `token` stops it, and every other call given that token."""
    offsets = lines.offsets

    def run(chunk: tuple[int, int]) -> tuple[IntArray, IntArray, IntArray, FloatArray]:
        # The chunk's codes and context are copied here, in the thread that runs it
        # (NumPy copies without the interpreter lock), and live only as long as the chunk.
        first, last = chunk
        a, b = int(offsets[first]), int(offsets[last])
        codes, context = lines.block(a, b)
        return _native.conversation_sums(
            *lines.model.native(),
            context,
            lines.unit[a:b],
            offsets[first : last + 1] - a,
            codes,
            lines.times[a:b].copy(),  # the table's own column when it is in order
            ordered=options.ordered,
            weight=options.weight,
            misses=options.misses,
            diagonal=shape.diagonal,
            shared=False,  # every array here is this call's own, and nobody writes to them
            token=token,
        )

    return run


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


def _in_order(
    run: Callable[[tuple[int, int]], Any],
    chunks: list[tuple[int, int]],
    workers: Workers,
    token: _native.CancelToken,
) -> Iterator[tuple[tuple[int, int], Any]]:
    """Each chunk with its result, in the order of `chunks`; computed by the threads of
    `workers` (or in the calling thread), a few chunks ahead of the one handed out. A
    chunk's error is raised when its turn comes; an interrupt stops every chunk still
    running (through `token`, which their calls were given)."""
    pool = workers.pool
    if pool is None or len(chunks) < 2:
        for chunk in chunks:
            yield chunk, run(chunk)
        return
    todo = iter(chunks)
    pending: deque[tuple[tuple[int, int], Future[Any]]] = deque(
        (chunk, pool.submit(run, chunk)) for chunk in itertools.islice(todo, 2 * workers.threads)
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
