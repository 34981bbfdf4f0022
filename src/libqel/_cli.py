"""The ``libqel`` command: unit networks from a table file, and their picture.

    libqel networks TABLE --units COLS --codes COLS --window W [...] -o OUT
                    [--n-jobs N | --workers N | --scheduler ADDRESS]
    libqel plot NETWORKS [--by COL] -o PNG

A thin layer over `unit_networks` and `plot_networks`. Usage errors (a bad option, a
file name whose format is unknown) exit with 2, bad data (a missing column, a bad
value, an unreadable file) with 1, each with one line on stderr.
"""

from __future__ import annotations

import argparse
import contextlib
import glob
import importlib
import itertools
import logging
import multiprocessing
import os
import re
import signal
import sys
import tempfile
import threading
import warnings
from collections.abc import Callable, Iterator, Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import Any, NoReturn, cast, get_args

import pandas as pd

from libqel._analysis import Normalization
from libqel._columns import LINES, layout
from libqel._compute import WEIGHT_MODELS
from libqel._networks import Side, tensor_model, unit_networks
from libqel._table import check_window
from libqel._traps import TableWarning, warn_near_twins

NORMALIZATIONS: tuple[str, ...] = get_args(Normalization)
# suffix of a compressed text file -> how pandas compresses it
COMPRESSION = {".gz": "gzip", ".bz2": "bz2", ".xz": "xz", ".zst": "zstd", ".zip": "zip"}
# extension -> format; text formats may carry a compression suffix too
READ_FORMATS = {
    ".csv": "csv",
    ".tsv": "tsv",
    ".tab": "tsv",
    ".parquet": "parquet",
    ".pq": "parquet",
    ".xlsx": "excel",
    ".xlsm": "excel",
}
WRITE_FORMATS = {
    ".csv": "csv",
    ".tsv": "tsv",
    ".tab": "tsv",
    ".parquet": "parquet",
    ".pq": "parquet",
    ".xlsx": "excel",
}
# Separators a text table is tried with when --sep is not given, after its extension's own.
SEPARATORS = (",", ";", "\t", "|")
# what needs an optional package -> (the package, the extra that installs it)
EXTRAS = {
    "parquet": ("Parquet files need", "pyarrow", "io"),
    "excel": ("Excel files need", "openpyxl", "io"),
    "plot": ("the plot needs", "matplotlib", "plot"),
}
# Dots per inch a picture may have: print quality with room to spare, and a memory bound.
MAX_DPI = 1200
# Message of a run that fails on its data: one line on stderr, exit status 1.
DATA_ERROR = 1
# Arguments that do not fit: one line, the status argparse gives its own usage errors.
USAGE_ERROR = 2
# A run stopped by Ctrl-C: "interrupted" on stderr, the status shells give SIGINT.
INTERRUPTED = 130
# Seconds a cluster started for the run has to stop before its processes are killed.
CLOSE_TIMEOUT = 1.0
# Seconds the workers of --workers have to start, and a --scheduler has to answer.
START_TIMEOUT = 120
CONNECT_TIMEOUT = 5


class DataError(Exception):
    """Bad data or an unreadable file: reported as one line, exit status 1."""


class UsageError(Exception):
    """Arguments that do not fit together or with the file: one line, exit status 2."""


class _Parser(argparse.ArgumentParser):
    """argparse with its usage errors on one line (exit status 2)."""

    def error(self, message: str) -> NoReturn:
        self.exit(2, f"{self.prog}: error: {message} (see '{self.prog} --help')\n")


def split_names(text: str) -> list[str]:
    """Comma-separated column names, blanks dropped."""
    return [t.strip() for t in text.split(",") if t.strip()]


def file_format(path: Path, formats: dict[str, str], *, compressed: bool) -> str:
    """The format a file name's extension names, or a ValueError listing the known ones."""
    suffixes = [s.lower() for s in path.suffixes]
    packed = compressed and len(suffixes) > 1 and suffixes[-1] in COMPRESSION
    if packed:
        suffixes.pop()
    kind = formats.get(suffixes[-1]) if suffixes else None
    if kind is None or (packed and kind not in ("csv", "tsv")):
        known = ", ".join(formats)
        more = f" (text ones also with {', '.join(COMPRESSION)})" if compressed else ""
        raise ValueError(
            f"cannot tell the format of '{path}' from its extension: use {known}{more}"
        )
    return kind


def _path_type(formats: dict[str, str], compressed: bool) -> Any:
    def check(text: str) -> Path:
        path = Path(text)
        try:
            file_format(path, formats, compressed=compressed)
        except ValueError as e:
            raise argparse.ArgumentTypeError(str(e)) from None
        return path

    return check


def _window(text: str) -> float | str:
    """A number, or a duration such as ``90s`` (kept as written, for the package to read)."""
    try:
        float(text)
    except ValueError:
        try:
            duration = pd.Timedelta(text)
        except ValueError:
            raise argparse.ArgumentTypeError(
                f"must be a number or a duration such as 90s, not '{text}'"
            ) from None
        if pd.isna(duration) or duration < pd.Timedelta(0):
            raise argparse.ArgumentTypeError(
                f"must be a duration of at least 0, not '{text}'"
            ) from None
        return text
    try:
        return check_window(text)  # the package's one rule, and its message
    except ValueError as e:
        raise argparse.ArgumentTypeError(str(e).removeprefix("window ")) from None


def _whole(text: str) -> int:
    try:
        return int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a whole number, not {text!r}") from None


def _positive(text: str) -> int:
    value = _whole(text)
    if value < 1:
        raise argparse.ArgumentTypeError(f"expected at least 1, not {value}")
    return value


def _sep(text: str) -> str:
    sep = {"tab": "\t", "\\t": "\t"}.get(text.lower(), text)
    if len(sep) != 1 or sep in '"\r\n':
        raise argparse.ArgumentTypeError(f"expected one character, or tab, not {text!r}")
    return sep


def _jobs(text: str) -> int:
    value = _whole(text)
    if value == 0:
        raise argparse.ArgumentTypeError(
            "expected a number of threads, or -1 for every core, not 0"
        )
    return value


def _dpi(text: str) -> int:
    value = _whole(text)
    if not 1 <= value <= MAX_DPI:
        raise argparse.ArgumentTypeError(f"expected 1 to {MAX_DPI} dots per inch, not {value}")
    return value


def _one_line(error: BaseException) -> str:
    return " ".join(str(error).split()) or type(error).__name__


def _needs(kind: str, error: ImportError) -> DataError:
    what, package, extra = EXTRAS[kind]
    return DataError(f"{what} {package}: pip install 'libqel[{extra}]' ({_one_line(error)})")


def _table_path(text: str) -> Path:
    """A table's path: a file or a glob of files whose extension names a format, or a
    folder (of Parquet files, say)."""
    path = Path(text)
    if not path.is_dir():
        try:
            file_format(path, READ_FORMATS, compressed=True)
        except ValueError as e:
            raise argparse.ArgumentTypeError(str(e)) from None
    return path


def _natural(path: Path) -> list[Any]:
    """A sort key under which part.2 comes before part.10."""
    return [int(t) if t.isdigit() else t for t in re.split(r"(\d+)", path.name)]


def table_files(path: Path) -> tuple[str, list[Path]]:
    """The format and the files of a table: a file, the files a glob matches, or the
    files of a folder (its hidden ones and those whose names begin with _ left out),
    in the natural order of their names, all of one format."""
    if path.is_dir():
        files = [
            f
            for f in path.iterdir()
            if f.is_file() and not f.name.startswith((".", "_")) and _known(f)
        ]
        if not files:
            raise DataError(f"the folder {path} holds no table file")
        kinds = {file_format(f, READ_FORMATS, compressed=True) for f in files}
        if len(kinds) > 1:
            raise DataError(
                f"the folder {path} holds files of several formats ({', '.join(sorted(kinds))})"
            )
        return kinds.pop(), sorted(files, key=_natural)
    kind = file_format(path, READ_FORMATS, compressed=True)
    if not any(c in str(path) for c in "*?[") or path.exists():
        return kind, [path]
    files = [Path(f) for f in glob.glob(str(path)) if Path(f).is_file()]
    if not files:
        raise DataError(f"no file matches {path}")
    return kind, sorted(files, key=_natural)


def _known(path: Path) -> bool:
    try:
        file_format(path, READ_FORMATS, compressed=True)
    except ValueError:
        return False
    return True


def check_headers(headers: list[list[str]], files: list[Path]) -> None:
    """A DataError unless every file's header names the columns of the first, in order."""
    for header, file in zip(headers[1:], files[1:]):
        if header != headers[0]:
            raise DataError(
                f"{file} has other columns than {files[0]}: the files of a table need one "
                f"header ({', '.join(headers[0])})"
            )


def read_table(
    path: Path,
    labels: Sequence[str] = (),
    sheet: str | None = None,
    named: Sequence[str] | None = None,
    sep: str | None = None,
) -> pd.DataFrame:
    """A table of coded lines from CSV, TSV, Parquet or Excel, by its extension: a file,
    or a folder or glob of files of one format and one header, read one after the other
    (in `table_files` order), whose rows are then numbered from 0 ("row").
    """
    kind, files = table_files(path)
    if len(files) == 1:
        return read_file(files[0], labels, sheet, named, sep)
    if sep is None and kind in ("csv", "tsv"):  # the first file's, for every one
        sep = _separator(files[0], "," if kind == "csv" else "\t", sep, named)[0]
    frames = [read_file(f, labels, sheet, named, sep) for f in files]
    check_headers([list(f.columns) for f in frames], files)
    data = pd.concat(frames, ignore_index=True)
    data.index = pd.RangeIndex(len(data), name="row")
    return data


def read_file(
    path: Path,
    labels: Sequence[str] = (),
    sheet: str | None = None,
    named: Sequence[str] | None = None,
    sep: str | None = None,
) -> pd.DataFrame:
    """A table of coded lines from a file of CSV, TSV, Parquet or Excel, by its extension.

    In text and Excel files the `labels` columns stay text and an empty cell stays an
    empty string (so that the package names it), and column names lose surrounding
    blanks. The index numbers the rows as the file shows them: the line of a CSV or
    TSV file and the row of a sheet (the header being 1), or the row of a Parquet
    file counted from 0; the package's messages name them. A column of the `named`
    ones (default: every one) that the header holds twice is refused, as the package
    refuses it; the readers would have renamed the second one. Without `sep`, a text
    file's separator is the first of its extension's and SEPARATORS under which the
    header holds every `named` column (without them: a ``lines`` column).
    """
    kind = file_format(path, READ_FORMATS, compressed=True)
    if sheet is not None and kind != "excel":
        raise UsageError(f"--sheet is for Excel files, and {path} is not one")
    if sep is not None and kind not in ("csv", "tsv"):
        raise UsageError(f"--sep is for CSV and TSV files, and {path} is not one")
    try:
        if kind in ("csv", "tsv"):
            sep, header = _separator(path, "," if kind == "csv" else "\t", sep, named)
            text = {h: str for h in header if h.strip() in labels}
            # A header without a named column: its lines, likely split by another
            # separator, are not read, and the caller names the column it lacks.
            lacks = named is not None and not {*named} <= {h.strip() for h in header}
            data = pd.read_csv(
                path, sep=sep, dtype=text, keep_default_na=False, nrows=0 if lacks else None
            )
            start, name = 2, "line"
        elif kind == "excel":
            raw = pd.read_excel(path, sheet_name=sheet or 0, header=None, nrows=1, dtype=str)
            header = [str(h) for h in raw.iloc[0]] if len(raw) else []
            text = {h: str for h in header if h.strip() in labels}
            data = pd.read_excel(path, sheet_name=sheet or 0, dtype=text, keep_default_na=False)
            start, name = 2, "row"
        else:
            data = pd.read_parquet(path)
            data = data.reset_index(drop=not _named_index(data))
            header = [str(h) for h in data.columns]
            start, name = 0, "row"
    except ImportError as e:
        raise _needs(kind, e) from None
    except Exception as e:  # every reader has its own errors; all mean "cannot read"
        raise DataError(f"cannot read {path}: {_one_line(e)}") from None
    _check_unique([h.strip() for h in header], path, named)
    data.columns = [str(c).strip() for c in data.columns]
    data.index = pd.RangeIndex(start, start + len(data), name=name)
    return data


def _separator(
    path: Path, own: str, sep: str | None, named: Sequence[str] | None
) -> tuple[str, list[str]]:
    """The separator of a text table and its header (names as written): `sep`, or the
    first candidate under which the header holds every named column, else the one under
    which it holds the most (so that the column it lacks is named, not a parse error)."""
    tried: dict[str, list[str]] = {}
    wanted = named or [LINES]
    for candidate in [sep] if sep is not None else [own, *SEPARATORS]:
        if candidate in tried:
            continue
        raw = pd.read_csv(
            path, sep=candidate, header=None, nrows=1, dtype=str, keep_default_na=False
        )
        header = [str(h) for h in raw.iloc[0]] if len(raw) else []
        tried[candidate] = header
        if all(n in {h.strip() for h in header} for n in wanted):
            return candidate, header
    best = max(tried, key=lambda c: sum(n in {h.strip() for h in tried[c]} for n in wanted))
    return best, tried[best]


def _check_unique(header: list[str], path: Path, named: Sequence[str] | None) -> None:
    for column in header if named is None else named:
        if header.count(column) > 1:
            raise DataError(
                f"column {column!r} appears {header.count(column)} times in {path}; "
                "give each column its own name"
            )


def _named_index(data: pd.DataFrame) -> bool:
    return any(n is not None for n in data.index.names)


def write_table(data: pd.DataFrame, path: Path) -> None:
    """CSV or TSV (optionally compressed), Parquet or Excel, by the extension, with the
    index; the file appears whole or not at all."""
    kind = file_format(path, WRITE_FORMATS, compressed=True)
    try:
        with replacing(path) as temp:
            if kind in ("csv", "tsv"):
                sep = "," if kind == "csv" else "\t"
                data.to_csv(temp, sep=sep, compression=_compression(path))
            elif kind == "excel":
                # One value per cell: merged cells would read back as empty ones.
                data.to_excel(temp, engine="openpyxl", merge_cells=False)
            else:
                data.to_parquet(temp)
    except ImportError as e:
        raise _needs(kind, e) from None
    except OSError as e:
        raise DataError(f"cannot write {path}: {_one_line(e)}") from None


def _compression(path: Path) -> dict[str, str] | None:
    """How pandas would compress `path`, said outright: the temporary file it is written to
    has another name (and a zip archive would name its member after that one)."""
    suffix = path.suffix.lower()
    if suffix not in COMPRESSION:
        return None
    if suffix == ".zip":
        return {"method": "zip", "archive_name": path.name[: -len(suffix)]}
    return {"method": COMPRESSION[suffix]}


def check_folder(path: Path) -> None:
    """A DataError unless the folder of `path` exists or can be made: run before any work,
    so that a long run does not end on a name it cannot write."""
    for folder in path.absolute().parents:
        if folder.is_dir():
            return
        if folder.exists():
            raise DataError(f"cannot write {path}: {folder} is a file, not a folder")


@contextlib.contextmanager
def replacing(path: Path) -> Iterator[Path]:
    """A temporary file beside `path` that takes its place when the block ends; on an error
    or Ctrl-C it is removed and `path` is left as it was (a reader never sees a prefix)."""
    check_folder(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    fd, name = tempfile.mkstemp(dir=path.parent, prefix=f".{path.name}.", suffix=".part")
    temp = Path(name)
    try:
        os.close(fd)
        yield temp
        os.chmod(temp, _file_mode(path))
        os.replace(temp, path)
    except BaseException:
        with _CTRL_C.held(), contextlib.suppress(OSError):
            temp.unlink()
        raise


def _file_mode(path: Path) -> int:
    """The permissions `path` has, or those a new file gets (mkstemp's are private)."""
    with contextlib.suppress(OSError):
        return os.stat(path).st_mode & 0o777
    umask = os.umask(0)
    os.umask(umask)
    return 0o666 & ~umask


def read_networks(path: Path) -> pd.DataFrame:
    """A table written by ``libqel networks``: the columns before ``lines`` become the index;
    ``lines`` and the columns after it must hold numbers, and at least one unit."""
    data = read_table(path)
    wrote = "pass a table that 'libqel networks' wrote"
    if LINES not in data.columns:
        raise DataError(f"{path} has no {LINES!r} column: {wrote}")
    if data.empty:
        raise DataError(f"{path} has a header but no units: {wrote}")
    at = list(data.columns).index(LINES)
    for column in data.columns[at:]:
        values = pd.to_numeric(data[column], errors="coerce")
        bad = values.isna() & data[column].notna()
        if bad.any():
            row = int(bad.to_numpy().argmax())
            raise DataError(
                f"column {column!r} of {path} holds {data[column].iloc[row]!r} on "
                f"{data.index.name} {data.index[row]} (position {row}), not a number: {wrote}"
            )
        data[column] = values
    keys = list(data.columns[:at])
    return data.set_index(keys) if keys else data


def parse_settings(items: Sequence[str]) -> list[tuple[tuple[str, ...], dict[str, float]]]:
    """``LEVEL[,LEVEL...]:weight=X`` or ``:window=X``, one level (or *) per context column."""
    out = []
    for item in items:
        try:
            where, assignment = item.rsplit(":", 1)
            key, text = assignment.split("=")
            value = float(text)
        except ValueError:
            raise DataError(f"--set '{item}' is not LEVELS:weight=X or LEVELS:window=X") from None
        out.append((tuple(where.split(",")), {key.strip(): value}))
    return out


def _progress_bar() -> bool:
    if not sys.stderr.isatty():
        return False
    try:
        import tqdm  # noqa: F401
    except ImportError:
        return False
    return True


def _check_found(columns: list[Any], header: int, options: dict[str, list[str]], args: Any) -> None:
    """A DataError for the first column an option names that the table's `columns` lack
    (its header read as `header` fields)."""
    for option, names in options.items():
        for name in names:
            if name not in columns:
                hint = ""
                if header == 1 and args.sep is None:
                    hint = " (is the file separated by another character? give it with --sep)"
                raise DataError(
                    f"column {name!r} ({option}) not found in {args.table}; "
                    f"its columns are: {', '.join(map(repr, columns))}{hint}"
                )


def networks_command(args: argparse.Namespace) -> pd.DataFrame:
    """``libqel networks``: read, accumulate, write; returns the networks."""
    options = {
        "--units": split_names(args.units),
        "--codes": split_names(args.codes),
        "--conversation": split_names(args.conversation or ""),
        "--time": split_names(args.time),
        "--context": split_names(args.context),
        "--sender": split_names(args.sender),
        "--keep": split_names(args.keep),
    }
    for option in ("--units", "--codes"):
        if not options[option]:
            raise DataError(f"{option} names no column")
    if args.conversation is not None and not options["--conversation"]:
        raise UsageError(
            "--conversation names no column: for a table that is one "
            "conversation, give --one-conversation"
        )
    if len(options["--time"]) > 1:
        raise UsageError(f"--time names one column, not {len(options['--time'])}")
    if args.workers is not None and args.scheduler is not None:
        raise UsageError("give --workers (a cluster on this machine) or --scheduler, not both")
    if args.n_jobs != 1 and (args.workers is not None or args.scheduler is not None):
        raise UsageError(
            "--n-jobs is for a run on this machine: the cluster's workers each "
            "compute their own partitions"
        )
    labels = [
        n
        for o in ("--units", "--conversation", "--context", "--sender", "--keep")
        for n in options[o]
    ]
    check_folder(args.output)
    named = [n for names in options.values() for n in names]
    cluster = args.workers is not None or args.scheduler is not None
    # On a cluster the workers read the table (but an Excel file, which no reader of theirs
    # reads in pieces: it is read here, as on this machine, and sent to them).
    lazy = plan_table(args.table, labels, named, args.sep) if cluster else None
    data = None if lazy is not None else read_table(args.table, labels, args.sheet, named, args.sep)
    if lazy is not None and args.sheet is not None:
        raise UsageError(f"--sheet is for Excel files, and {args.table} is not one")
    columns = list(lazy.meta.columns if lazy is not None else cast(pd.DataFrame, data).columns)
    _check_found(columns, len(lazy.header) if lazy is not None else len(columns), options, args)
    if data is not None and data.empty:
        raise DataError(f"{args.table} has a header but no lines")
    results = {
        LINES,
        *layout(
            options["--codes"],
            ordered=args.ordered,
            diagonal=args.diagonal,
            misses=not args.no_misses,
        ).names,
    }
    for name in options["--keep"]:
        if name in results and name not in options["--units"]:
            raise DataError(
                f"column {name!r} (--keep) has the name of a column of the networks; "
                "rename it in the table to keep it"
            )
    context: dict[str, Side] = dict.fromkeys(options["--context"], "receiver")
    for name in options["--sender"]:
        context[name] = "sender"
    settings = parse_settings(args.set)
    if settings and not context:
        raise DataError("--set needs --context or --sender")
    if args.show_tensor and data is not None:
        _show_tensor(data, args.window, context, settings)
    with _dask_route(args) as route:
        frame: Any = data
        if route is not None:
            frame = route.table(data, lazy, named, args.table)
            if args.show_tensor and lazy is not None:
                _show_tensor(route.levels(frame, list(context)), args.window, context, settings)
        nets = _networks(frame, args, options, context, settings)
        keep = [c for c in options["--keep"] if c not in options["--units"]]
        if keep:
            first = _unit_firsts(frame, options["--units"], keep)
            for k, column in enumerate(keep):
                nets.insert(k, column, first[column].reindex(nets.index).to_numpy())
    write_table(nets, args.output)
    return nets


def _show_tensor(
    data: pd.DataFrame,
    window: Any,
    context: dict[str, Side],
    settings: list[tuple[tuple[str, ...], dict[str, float]]],
) -> None:
    model = tensor_model(data, window=window, context=context or None, settings=settings)
    print(model.entries().to_string(index=False, float_format="%g"))


def _unit_firsts(data: Any, units: list[str], keep: list[str]) -> pd.DataFrame:
    """The first value of each `keep` column of each unit: on a Dask frame, each
    partition's, then the first of these in the partitions' order."""
    from libqel._lazy import unit_firsts

    if isinstance(data, pd.DataFrame):
        return unit_firsts(data, units, keep)
    dask: Any = importlib.import_module("dask")
    parts = [dask.delayed(unit_firsts)(p, units, keep) for p in data[units + keep].to_delayed()]
    firsts = pd.concat(dask.compute(*parts))
    return cast(pd.DataFrame, firsts.groupby(level=list(range(len(units))), sort=False).first())


def _networks(
    data: Any,
    args: argparse.Namespace,
    options: dict[str, list[str]],
    context: dict[str, Side],
    settings: list[tuple[tuple[str, ...], dict[str, float]]],
) -> pd.DataFrame:
    """`unit_networks` of a pandas frame, or of a Dask frame computed into the same table."""
    dask = not isinstance(data, pd.DataFrame)
    nets = unit_networks(
        data,
        units=options["--units"],
        codes=options["--codes"],
        window=args.window,
        conversation=options["--conversation"] or None,
        time=options["--time"][0] if options["--time"] else None,
        weight=args.weight,
        ordered=args.ordered,
        diagonal=args.diagonal,
        misses=not args.no_misses,
        context=context or None,
        settings=settings,
        progress=not dask and _progress_bar(),
        n_jobs=args.n_jobs,
    )
    if not dask:
        return cast(pd.DataFrame, nets)
    table: pd.DataFrame = nets.compute()
    units = options["--units"]
    return table.set_index(units) if len(units) > 1 else table


@dataclass(frozen=True)
class LazyTable:
    """A table for the workers to read: its format and files, the header of the first
    (names as written), how its text is read, and the frame of no rows that a piece of
    it reads as (names stripped)."""

    kind: str
    files: list[Path]
    header: list[str]
    text: Any
    meta: pd.DataFrame


def plan_table(
    path: Path, labels: Sequence[str], named: Sequence[str], sep: str | None
) -> LazyTable | None:
    """What the workers need to read a table as `read_table` reads it, from its headers
    or footers alone; None for Excel, which `read_table` reads."""
    from libqel import _lazy

    kind, files = table_files(path)
    if kind == "excel":
        return None
    if sep is not None and kind not in ("csv", "tsv"):
        raise UsageError(f"--sep is for CSV and TSV files, and {path} is not one")
    one = len(files) == 1
    try:
        if kind in ("csv", "tsv"):
            sep, header = _separator(files[0], "," if kind == "csv" else "\t", sep, named)
            headers = [header] + [_separator(f, sep, sep, named)[1] for f in files[1:]]
            text = tuple(h for h in header if h.strip() in labels)
            read = tuple(h for h in header if h.strip() in set(named))
            how = _lazy.Text(sep, read, text, "line" if one else "row", 2 if one else 0)
            meta = pd.read_csv(
                files[0], sep=sep, dtype=dict.fromkeys(text, str), keep_default_na=False, nrows=100
            ).iloc[:0]
        else:
            metas = [_lazy.parquet_meta(f, None) for f in files]
            headers = [[str(c) for c in m.columns] for m in metas]
            header, how, meta = headers[0], None, metas[0]
    except ImportError as e:
        raise _needs(kind, e) from None
    except Exception as e:  # every reader has its own errors; all mean "cannot read"
        raise DataError(f"cannot read {files[0] if one else path}: {_one_line(e)}") from None
    _check_unique([h.strip() for h in header], path, named)
    check_headers([[h.strip() for h in h_] for h_ in headers], files)
    meta.columns = [str(c).strip() for c in meta.columns]
    meta.index = pd.RangeIndex(0, name=how.index if how else "row")
    return LazyTable(kind, files, header, how, meta)


@dataclass(frozen=True)
class Route:
    """The cluster route of a run: Dask, its frames, and the workers there are."""

    dask: Any
    dd: Any
    workers: int

    def table(
        self, data: pd.DataFrame | None, lazy: LazyTable | None, named: list[str], path: Path
    ) -> Any:
        """The table as a Dask frame: read by the workers from `lazy`'s files, in pieces
        whose rows are counted first (for their numbers), or `data` (an Excel table read
        here) cut into partitions."""
        from libqel import _lazy

        if lazy is None:
            parts = max(2, 2 * self.workers)
            return self.dd.from_pandas(data, npartitions=parts, sort=False)
        needed = [c for c in lazy.meta.columns if c in set(named)]
        meta = lazy.meta[needed]
        read: Any
        pieces: list[Any]
        if lazy.text is not None:
            blocks = _lazy.text_blocks(lazy.files, self.workers, COMPRESSION)
            rows = self._rows(blocks, lazy.text)
            if None in rows:  # a file whose blocks cannot be read alone: read it whole
                blocks = _lazy.whole_files(blocks, rows)
                rows = self._rows(blocks, lazy.text)
            read, pieces, options = _lazy.text_part, blocks, dict(how=lazy.text)
            start = lazy.text.start
        else:
            rows = _lazy.parquet_rows(lazy.files)
            read, pieces = _lazy.parquet_part, [str(f.absolute()) for f in lazy.files]
            options, start = dict(columns=needed, index="row"), 0
        if sum(rows) == 0:
            raise DataError(f"{path} has a header but no lines")
        firsts = list(itertools.accumulate(rows[:-1], initial=start))
        frame = self.dd.from_map(
            read, pieces, firsts, meta=meta, enforce_metadata=False, label="read-table", **options
        )
        return frame

    def _rows(self, blocks: list[Any], how: Any) -> list[Any]:
        """The rows of each block, counted by the workers."""
        from libqel._lazy import text_rows

        return list(self.dask.compute(*[self.dask.delayed(text_rows)(b, how) for b in blocks]))

    def levels(self, frame: Any, context: list[str]) -> pd.DataFrame:
        """A small frame of the levels of each context column, for the tensor."""
        from libqel._dask import _level_frame, _survey

        levels = _survey(frame, [], context, False)[0]
        found = _level_frame(levels, context)
        return found if found is not None else frame._meta[context]


@contextlib.contextmanager
def _dask_route(args: argparse.Namespace) -> Iterator[Route | None]:
    """With --scheduler or --workers, a Dask client for the run and what reads the table
    into a Dask frame of its partitions; else None (the pandas route)."""
    if args.scheduler is None and args.workers is None:
        yield None
        return
    try:  # untyped modules, imported only on this route
        dask: Any = importlib.import_module("dask")
        dd: Any = importlib.import_module("dask.dataframe")
        distributed: Any = importlib.import_module("distributed")
    except ImportError as e:
        raise DataError(
            f"--scheduler and --workers need Dask: pip install 'libqel[dask]' ({_one_line(e)})"
        ) from None
    with contextlib.ExitStack() as stack:
        stack.push(_quiet_when_stopped)
        stack.enter_context(_stderr_silenced())
        if args.scheduler is not None:
            try:
                client = distributed.Client(args.scheduler, timeout=CONNECT_TIMEOUT)
            except (OSError, TimeoutError, ValueError, TypeError) as e:
                raise DataError(
                    f"cannot reach the Dask scheduler at {args.scheduler!r} within "
                    f"{CONNECT_TIMEOUT} s: {_one_line(e)}"
                ) from None
        else:
            from libqel._dask import cluster_settings  # the settings the Dask how-to recommends

            # In force while the workers start, after the cluster object exists (they are
            # asked for then), and so for the run.
            stack.enter_context(dask.config.set(cluster_settings()))
            workers = _local_cluster(distributed, args.workers)
            stack.push(lambda kind, error, trace: _stop(workers, hurry=kind is not None))
            # Results come straight from the workers, not through the scheduler (docs: Dask).
            client = distributed.Client(workers, direct_to_workers=True)
            try:
                client.wait_for_workers(args.workers, timeout=START_TIMEOUT)
            except TimeoutError:
                raise DataError(
                    f"{args.workers} Dask workers did not start within {START_TIMEOUT} s"
                ) from None
        stack.callback(client.close, timeout=CLOSE_TIMEOUT)
        yield Route(dask, dd, len(client.scheduler_info()["workers"]))


def _quiet_when_stopped(kind: type[BaseException] | None, *rest: object) -> None:
    """After a failure or Ctrl-C, what Dask's servers and tasks say of work cut short (or an
    event loop of tasks left behind) is no news to the user, who reads one line."""
    if kind is not None:
        chatty = ("distributed", "asyncio", "tornado")
        names = [n for n in logging.root.manager.loggerDict if n.split(".")[0] in chatty]
        for name in {*chatty, *names}:
            logging.getLogger(name).setLevel(logging.CRITICAL)


def _local_cluster(distributed: Any, n: int) -> Any:
    """A cluster of `n` worker processes on this machine, asked for once the cluster object
    exists, so that a Ctrl-C while they start finds every one of them to stop."""
    cluster = distributed.LocalCluster(n_workers=0, threads_per_worker=1, dashboard_address=":0")
    # Closed by _stop, within its time limit, and not again (without one) at exit.
    cluster.shutdown_on_close = False
    cluster.scale(n)  # returns at once; the workers start in the background
    return cluster


@contextlib.contextmanager
def _stderr_silenced() -> Iterator[None]:
    """The standard error of this process points nowhere in the block, and the worker
    processes started meanwhile inherit the nowhere. What is written there (a terminal's
    Ctrl-C reaches every process of the job, and a worker that is importing prints a
    traceback; a task's failure is logged by several servers) is not for the user, who
    reads the one line the command prints once the block has ended."""
    try:
        sys.stderr.flush()
        saved = os.dup(2)
    except (OSError, ValueError):  # no file descriptor 2 to share: nothing to silence
        yield
        return
    null = os.open(os.devnull, os.O_WRONLY)
    try:
        os.dup2(null, 2)
        yield
    finally:
        with contextlib.suppress(OSError, ValueError):
            sys.stderr.flush()
        os.dup2(saved, 2)
        os.close(saved)
        os.close(null)


def _stop(cluster: Any, *, hurry: bool) -> None:
    """Close a cluster started for the run: after a run that ended well, as long as it takes;
    after a failure or Ctrl-C (or a Ctrl-C while closing), for CLOSE_TIMEOUT seconds, then
    the worker processes still there are killed (no work of theirs is kept)."""
    try:
        if not hurry:
            cluster.close()
    finally:
        with _CTRL_C.held():
            if hurry or _CTRL_C.seen:
                # Workers stopped while they start leave tasks whose failure nobody reads;
                # the loop would print each when it is collected, after the one line.
                with contextlib.suppress(AttributeError):
                    cluster.loop.asyncio_loop.set_exception_handler(lambda *unread: None)
            with contextlib.suppress(Exception):  # a timeout: the kill below
                cluster.close(timeout=CLOSE_TIMEOUT)
            for process in multiprocessing.active_children():
                process.kill()
                process.join(CLOSE_TIMEOUT)


def plot_command(args: argparse.Namespace) -> None:
    """``libqel plot``: the mean network of each group of units as an image."""
    from libqel._plot import plot_networks

    try:
        from matplotlib.backend_bases import FigureCanvasBase
    except ImportError as e:
        raise _needs("plot", e) from None
    kinds = FigureCanvasBase.get_supported_filetypes()
    kind = args.output.suffix[1:].lower()
    if kind not in kinds:
        raise UsageError(
            f"cannot tell the image format of '{args.output}' from its extension: use "
            + ", ".join(f".{k}" for k in kinds)
        )
    check_folder(args.output)
    nets = read_networks(args.networks)
    # The groups a picture names come from these labels: "Dana " would be a unit of its own.
    warn_near_twins(
        ("label", str(name), nets.index.get_level_values(k).unique())
        for k, name in enumerate(nets.index.names)
    )
    drawn = plot_networks(nets, by=args.by, normalization=args.normalize)  # Axes, or an array
    fig = getattr(drawn, "flat", [drawn])[0].get_figure(root=True)
    if args.title:
        fig.suptitle(args.title)
    try:
        with replacing(args.output) as temp:
            fig.savefig(temp, dpi=args.dpi, format=kind)
    except MemoryError:
        raise DataError(f"not enough memory to draw {args.output} at --dpi {args.dpi}") from None
    except (OSError, ValueError) as e:
        raise DataError(f"cannot write {args.output}: {_one_line(e)}") from None


def _version() -> str:
    from importlib.metadata import PackageNotFoundError, version

    try:
        return version("libqel")
    except PackageNotFoundError:  # run from a source tree
        return "(not installed)"


def build_parser() -> argparse.ArgumentParser:
    """The parser of the ``libqel`` command; each default is written once, in its help."""
    formatter = argparse.HelpFormatter
    ap = _Parser(
        prog="libqel",
        description="Unit networks of coded lines, and their picture.",
        epilog="Exit status: 0 on success, 2 for a usage error, 1 for bad data or an "
        "unreadable file; each error is one line on stderr.",
        formatter_class=formatter,
    )
    ap.add_argument("--version", action="version", version=f"libqel {_version()}")
    sub = ap.add_subparsers(dest="command", required=True, metavar="COMMAND")
    _networks_parser(sub, formatter)
    _plot_parser(sub, formatter)
    _check_parser(sub, formatter)
    return ap


def _networks_parser(sub: Any, formatter: type[argparse.HelpFormatter]) -> None:
    """The ``networks`` command and its arguments."""
    net = sub.add_parser(
        "networks",
        help="one network per unit from a table of coded lines",
        description="One network per unit from a table of coded lines (CSV, TSV, Parquet "
        "or Excel, by extension), written in the format of the output's extension: the "
        "unit columns, any --keep "
        "columns, 'lines', the connections, self-connections and misses.",
        epilog="example: libqel networks lines.csv --units meeting,speaker "
        "--codes Statement,Question,Answer --conversation meeting --time start --window 10 "
        "-o networks.csv",
        formatter_class=formatter,
    )
    net.add_argument(
        "table",
        type=_table_path,
        metavar="TABLE",
        help="coded lines, one per row: .csv, .tsv (also .gz, ...), .parquet or .xlsx; "
        "or a folder or glob of such files with one header, read in the order of their names",
    )
    need = net.add_argument_group("required arguments")
    need.add_argument(
        "--units",
        required=True,
        metavar="COLS",
        help="columns whose values together name the unit of a line, comma-separated",
    )
    need.add_argument(
        "--codes",
        required=True,
        metavar="COLS",
        help="code columns (0/1 or counts), comma-separated",
    )
    need.add_argument(
        "--window",
        required=True,
        type=_window,
        metavar="W",
        help="a line is ground for a response when time + W > response time: "
        "in the units of --time, or in lines without it, fractions kept; when "
        "--time holds dates or durations, a plain number counts seconds and a "
        "duration such as 90s or 2min is accepted",
    )
    need.add_argument(
        "-o",
        "--output",
        required=True,
        type=_path_type(WRITE_FORMATS, True),
        metavar="OUT",
        help="the networks, in the format of the extension: .csv, "
        ".tsv (also .csv.gz, ...), .parquet or .xlsx",
    )
    talk = net.add_argument_group(
        "the conversation (one of the two is required)",
        "A line's ground lies in its own conversation only: say which columns name it, or "
        "that the whole table is one conversation (lines of sessions whose times restart "
        "would otherwise be taken as ground for each other).",
    )
    one = talk.add_mutually_exclusive_group(required=True)
    one.add_argument(
        "--conversation",
        metavar="COLS",
        help="columns naming the conversation of a line, comma-separated",
    )
    one.add_argument(
        "--one-conversation", action="store_true", help="the whole table is one conversation"
    )
    net.add_argument(
        "--time",
        default="",
        metavar="COL",
        help="column with the time of a line (default: none, the window counts lines)",
    )
    net.add_argument(
        "--weight",
        choices=WEIGHT_MODELS,
        default="binary",
        help="weight model applied to each line before the unit sum: binary counts "
        "each connection of a line once, product the raw products; with --ordered, "
        "binary keeps the counts of each direction, as product does (default: binary)",
    )
    net.add_argument(
        "--ordered", action="store_true", help="directed networks, ground code -> response code"
    )
    net.add_argument(
        "--diagonal", action="store_true", help="self-connections inside the undirected pair order"
    )
    net.add_argument("--no-misses", action="store_true", help="leave out the miss counts")
    net.add_argument(
        "--context",
        default="",
        metavar="COLS",
        help="general mode: context columns read from the response line, one tensor axis each",
    )
    net.add_argument(
        "--sender",
        default="",
        metavar="COLS",
        help="general mode: context columns read from the ground line",
    )
    net.add_argument(
        "--set",
        action="append",
        default=[],
        metavar="LEVELS:KEY=X",
        help="general mode: set the weight or window of some levels, one level "
        "(or *) per context column, e.g. m:window=5 (repeatable)",
    )
    net.add_argument(
        "--keep",
        default="",
        metavar="COLS",
        help="columns to carry into the output, the first value of each unit "
        "(for example a group to plot by)",
    )
    net.add_argument(
        "--sheet", metavar="NAME", help="the sheet of an Excel file (default: the first)"
    )
    net.add_argument(
        "--sep",
        type=_sep,
        metavar="CHAR",
        help="the separator of a text file, e.g. ';' or tab (default: the "
        "extension's, or else the first of , ; tab | under which the header "
        "holds every named column)",
    )
    net.add_argument(
        "--show-tensor",
        action="store_true",
        help="print the tensor of weights and windows, one entry per line",
    )
    net.add_argument(
        "--workers",
        type=_positive,
        metavar="N",
        help="compute on a Dask cluster of N worker processes started on this "
        "machine (needs libqel[dask])",
    )
    net.add_argument(
        "--scheduler",
        metavar="ADDRESS",
        help="compute on the Dask cluster whose scheduler is at ADDRESS, e.g. "
        "tcp://10.0.0.1:8786 (needs libqel[dask])",
    )
    net.add_argument(
        "--n-jobs",
        type=_jobs,
        default=1,
        metavar="N",
        help="threads that compute conversations at the same time, -1 for "
        "every core; the result is the same for every N (default: 1)",
    )
    net.set_defaults(run=networks_command)


def _plot_parser(sub: Any, formatter: type[argparse.HelpFormatter]) -> None:
    """The ``plot`` command and its arguments."""
    plot = sub.add_parser(
        "plot",
        help="the mean network of each group of units as an image",
        description="Draw the mean network of each group of units, from a table that "
        "'libqel networks' wrote, into an image file (needs libqel[plot]).",
        epilog="example: libqel plot networks.csv --by meeting_group -o groups.png",
        formatter_class=formatter,
    )
    plot.add_argument(
        "networks",
        type=_path_type(WRITE_FORMATS, True),
        metavar="NETWORKS",
        help="the output of 'libqel networks': .csv, .tsv, .parquet or .xlsx",
    )
    plot.add_argument(
        "-o",
        "--output",
        required=True,
        type=Path,
        metavar="IMAGE",
        help="the image: .png, .svg, .pdf, ...",
    )
    plot.add_argument(
        "--by",
        metavar="COL",
        help="one picture per value of this unit or --keep column (default: all units together)",
    )
    plot.add_argument("--title", metavar="TEXT", help="a title over the pictures")
    plot.add_argument(
        "--normalize",
        nargs="?",
        const="length",
        choices=NORMALIZATIONS,
        metavar="HOW",
        help="draw the means of normalised networks, so that units that talk "
        "more do not dominate: HOW is 'length' (each scaled to length 1, also "
        "when HOW is left out) or 'lines' (each divided by its number of lines) "
        "(default: the raw counts)",
    )
    plot.add_argument(
        "--dpi", type=_dpi, default=110, help=f"resolution, at most {MAX_DPI} (default: 110)"
    )
    plot.set_defaults(run=plot_command)


def _check_parser(sub: Any, formatter: type[argparse.HelpFormatter]) -> None:
    """The ``check`` command and its arguments."""
    look = sub.add_parser(
        "check",
        help="a look at a table of coded lines before analysing it",
        description="Print what a table of coded lines holds before any number is computed: "
        "the values of each code column (flagging values other than 0 and 1), lines per unit "
        "and conversation, time span and gaps, missing values, labels that differ only by "
        "spaces or case, and times going backwards within a conversation.",
        epilog="example: libqel check lines.csv --units speaker --codes Statement,Question "
        "--conversation meeting --time start",
        formatter_class=formatter,
    )
    look.add_argument(
        "table",
        type=_table_path,
        metavar="TABLE",
        help="coded lines, one per row: .csv, .tsv (also .gz, ...), .parquet or .xlsx; "
        "or a folder or glob of such files with one header",
    )
    look.add_argument("--units", required=True, metavar="COLS", help="unit columns")
    look.add_argument("--codes", required=True, metavar="COLS", help="code columns")
    look.add_argument(
        "--conversation",
        default="",
        metavar="COLS",
        help="conversation columns (default: one conversation)",
    )
    look.add_argument("--time", default="", metavar="COL", help="time column")
    look.add_argument("--sheet", metavar="NAME", help="the sheet of an Excel file")
    look.add_argument(
        "--sep",
        type=_sep,
        metavar="CHAR",
        help="the separator of a text file, as for 'libqel networks'",
    )

    def check_command(args: argparse.Namespace) -> None:
        from libqel._check import check  # the command's other work needs none of it

        units, conversation = split_names(args.units), split_names(args.conversation)
        codes, time = split_names(args.codes), split_names(args.time)
        named = [*units, *conversation, *time, *codes]
        data = read_table(args.table, units + conversation, args.sheet, named, args.sep)
        found = {"--units": units, "--codes": codes, "--conversation": conversation}
        columns = list(data.columns)
        _check_found(columns, len(columns), {**found, "--time": time}, args)
        print(
            check(
                data,
                units=units,
                codes=codes,
                conversation=conversation or None,
                time=time[0] if time else None,
            )
        )

    look.set_defaults(run=check_command)


class _CtrlC:
    """SIGINT as the command answers it: KeyboardInterrupt, as usual, remembered, so that an
    error some library raises in its place still reads as an interruption; and held back
    while a bounded clean-up runs, so that a second Ctrl-C cannot leave processes behind."""

    def __init__(self) -> None:
        self.seen = False
        self.holding = 0

    def __call__(self, signum: int, frame: object) -> None:
        self.seen = True
        _quiet_when_stopped(KeyboardInterrupt)
        if not self.holding:
            raise KeyboardInterrupt

    @contextlib.contextmanager
    def held(self) -> Iterator[None]:
        self.holding += 1
        try:
            yield
        finally:
            self.holding -= 1
        if self.seen and not self.holding:
            raise KeyboardInterrupt

    @contextlib.contextmanager
    def installed(self) -> Iterator[None]:
        self.seen, self.holding = False, 0
        if threading.current_thread() is not threading.main_thread():
            yield  # only the main thread receives signals
            return
        previous = signal.signal(signal.SIGINT, self)
        try:
            yield
        finally:
            signal.signal(signal.SIGINT, previous)


_CTRL_C = _CtrlC()


def main(argv: Sequence[str] | None = None) -> int:
    """Run the command; returns its exit status."""
    with _CTRL_C.installed():
        command = "libqel"
        try:
            args = build_parser().parse_args(argv)
            command = f"libqel {args.command}"
            with warnings.catch_warnings():
                # A table's warnings are part of what the command reports, each time.
                warnings.simplefilter("always", TableWarning)
                warnings.showwarning = _warning_line(command)
                args.run(args)
        except KeyboardInterrupt:
            return _interrupted(command)
        except UsageError as e:
            print(f"{command}: error: {_one_line(e)} (see '{command} --help')", file=sys.stderr)
            return USAGE_ERROR
        except Exception as e:
            if _CTRL_C.seen:  # a library's own error for the interruption
                return _interrupted(command)
            # The package's errors say what to fix; any other names its kind too.
            known = isinstance(e, (DataError, ValueError))
            text = _one_line(e) if known else f"{type(e).__name__}: {_one_line(e)}"
            print(f"{command}: error: {text}", file=sys.stderr)
            return DATA_ERROR
    return 0


def _warning_line(command: str) -> Callable[..., None]:
    """Warnings (a table's TableWarning above all) as one line on stderr, as the command's
    errors are, without the source file and line that Python shows for a program's."""

    def show(message: Warning | str, category: type[Warning], *where: object) -> None:
        print(f"{command}: warning: {' '.join(str(message).split())}", file=sys.stderr)

    return show


def _interrupted(command: str) -> int:
    print(f"{command}: interrupted", file=sys.stderr)
    return INTERRUPTED
