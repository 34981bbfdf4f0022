"""The ``libqel`` command's table on a Dask cluster, read by the workers.

A text file is cut into blocks of whole lines, a Parquet file is one partition; each task
reads its own piece as the pandas route reads the whole file (the same separator, label
columns as text, empty cells as empty strings, each column's type found in the piece), so
that the values are those of the pandas route, and numbers its rows as the pandas route
numbers them: a first pass counts each block's rows, Parquet footers give theirs. No
line passes through the client, which reads only headers and footers.
"""

from __future__ import annotations

import importlib
import io
import os
from collections.abc import Collection, Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import pandas as pd

# The largest block of a text file that a task reads, as the Dask how-to advises; smaller
# for a small table, so that every worker has two blocks or more.
BLOCK_BYTES = 64 * 2**20
MIN_BLOCK_BYTES = 2**20


@dataclass(frozen=True)
class Text:
    """How every block of a text table is read: its separator, the header names (as
    written) of the columns read and of the label columns among them, kept as text, and
    the name and first number of the index (a single file's "line" from 2, or else "row"
    from 0)."""

    sep: str
    columns: tuple[str, ...]
    text: tuple[str, ...]
    index: str
    start: int


@dataclass(frozen=True)
class Block:
    """A piece of a text file: from the line after byte `offset` (from the start when 0)
    to the line that ends after byte offset + `length`, or the whole file when `length`
    is None (a compressed file, which cannot be cut); `header` is the file's first line,
    put before every block but the first."""

    path: str
    offset: int
    length: int | None
    header: bytes


def text_blocks(files: Sequence[Path], n_workers: int, compressed: Collection[str]) -> list[Block]:
    """The blocks of the files, of at most BLOCK_BYTES each and of about a share of the
    table each, so that every worker has two or more; a file whose suffix is one of the
    `compressed` ones is one block. Paths are made absolute: a worker's folder is its own."""
    sizes = [os.path.getsize(f) for f in files]
    share = -(-sum(sizes) // max(1, 2 * n_workers))
    size = max(MIN_BLOCK_BYTES, min(BLOCK_BYTES, share))
    blocks = []
    for path, total in zip(files, sizes):
        with open(path, "rb") as f:
            header = f.readline()
        if path.suffix.lower() in compressed:
            blocks.append(Block(str(path.absolute()), 0, None, header))
            continue
        for offset in range(0, max(total, 1), size):
            blocks.append(Block(str(path.absolute()), offset, size, header))
    return blocks


def _raw(block: Block) -> bytes | None:
    """The bytes of a block, header first (None for a whole file)."""
    if block.length is None:
        return None
    utils: Any = importlib.import_module("fsspec.utils")  # Dask's own, untyped
    with open(block.path, "rb") as f:
        raw: bytes = utils.read_block(f, block.offset, block.length, delimiter=b"\n")
    return block.header + raw if block.offset else raw


def _read_text(block: Block, how: Text, raw: bytes | None, count: bool = False) -> pd.DataFrame:
    """A block as the pandas route reads its file (only its first column to `count`)."""
    options: dict[str, Any] = dict(sep=how.sep, keep_default_na=False)
    if count:
        options.update(usecols=[0], dtype=str)
    else:
        options.update(usecols=list(how.columns), dtype=dict.fromkeys(how.text, str))
    data: pd.DataFrame = pd.read_csv(block.path if raw is None else io.BytesIO(raw), **options)
    return data


def text_rows(block: Block, how: Text) -> int | None:
    """The number of rows of a block; None where the block cannot be read alone: where
    its rows are not its lines, a quoted value holds a line break, which a block's edge
    may cut (the file is then read whole)."""
    try:
        raw = _raw(block)
    except OSError as e:
        raise _unreadable(block.path, e) from None
    try:
        rows = len(_read_text(block, how, raw, count=True))
    except Exception as e:  # every reader's error means "cannot read"
        if raw is not None:
            return None  # perhaps a cut quoted value: the whole file tells
        raise _unreadable(block.path, e) from None
    if raw is not None and rows != _lines(raw) - 1:  # the header
        return None
    return rows


def _lines(raw: bytes) -> int:
    """The lines of some text, less the empty ones that the reader skips; an empty line
    in a run of three or more is counted, so that the count is never below the rows
    (the rows are then fewer: the block is read whole, never wrongly)."""
    lines = raw.count(b"\n") + (len(raw) > 0 and not raw.endswith(b"\n"))
    return lines - raw.count(b"\n\n") - raw.count(b"\n\r\n")


def whole_files(blocks: list[Block], rows: list[int | None]) -> list[Block]:
    """The blocks, each file of which a block cannot be read alone as one block."""
    whole = {b.path for b, r in zip(blocks, rows) if r is None}
    out: list[Block] = []
    for b in blocks:
        if b.path not in whole:
            out.append(b)
        elif not out or out[-1].path != b.path:
            out.append(Block(b.path, 0, None, b.header))
    return out


def text_part(block: Block, first: int, how: Text) -> pd.DataFrame:
    """A block's rows, numbered from `first`, with names stripped as the pandas route
    strips them."""
    try:
        data = _read_text(block, how, _raw(block))
    except Exception as e:
        raise _unreadable(block.path, e) from None
    data.columns = [str(c).strip() for c in data.columns]
    data.index = pd.RangeIndex(first, first + len(data), name=how.index)
    return data


def parquet_part(path: str, first: int, columns: list[str], index: str) -> pd.DataFrame:
    """A Parquet file's `columns` (those of them it holds), its named index as a column as
    on the pandas route, its rows numbered from `first`."""
    try:
        data = _parquet(path, columns)
    except Exception as e:
        raise _unreadable(path, e) from None
    data.index = pd.RangeIndex(first, first + len(data), name=index)
    return data


def _parquet(path: Any, columns: list[str] | None) -> pd.DataFrame:
    pq: Any = importlib.import_module("pyarrow.parquet")

    if columns is not None:
        names = set(pq.read_schema(path).names)
        columns = [c for c in columns if c in names]
    data = pd.read_parquet(path, columns=columns)
    named = any(n is not None for n in data.index.names)
    data = data.reset_index(drop=not named)
    if columns is not None:
        data = data[[c for c in columns if c in data.columns]]
    return data


def parquet_meta(path: Path, columns: list[str] | None) -> pd.DataFrame:
    """The frame of no rows that `parquet_part` gives for the file, read from its footer
    alone: an empty table of its schema, written and read back by pandas."""
    pq: Any = importlib.import_module("pyarrow.parquet")
    buffer = io.BytesIO()
    pq.write_table(pq.read_schema(path).empty_table(), buffer)
    buffer.seek(0)
    return _parquet(buffer, columns)


def parquet_rows(files: Sequence[Path]) -> list[int]:
    """The rows of each Parquet file, from its footer."""
    pq: Any = importlib.import_module("pyarrow.parquet")
    return [int(pq.read_metadata(f).num_rows) for f in files]


def unit_firsts(part: pd.DataFrame, units: list[str], keep: list[str]) -> pd.DataFrame:
    """The first value of each `keep` column of each unit of a partition."""
    firsts: pd.DataFrame = part.groupby(units, sort=False)[keep].first()
    return firsts


def _unreadable(path: str, error: BaseException) -> ValueError:
    """The error of a piece that a worker cannot read: a worker on another machine reads
    the path there."""
    hint = ""
    if isinstance(error, FileNotFoundError):
        hint = (
            " (the workers read the table by its path: on other machines it must name "
            "the same file)"
        )
    return ValueError(f"cannot read {path}: {_one_line(error)}{hint}")


def _one_line(error: BaseException) -> str:
    return " ".join(str(error).split()) or type(error).__name__
