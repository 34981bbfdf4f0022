#!/usr/bin/env python3
"""One network per unit from a coded conversation, with the `libqel` package.

Reads a CSV file (plain or gzip-compressed) with one coded line per row: columns
that name the unit of a line (for example meeting and speaker), its conversation,
its time, and one column per code (0/1 or counts). `libqel.unit_networks` gives
every unit's network; the script writes

  unit_networks.csv    one row per unit: its connections ("Statement & Question",
                       ... in pair order), self-connections and miss counts
  group_networks.png   the mean network of each group of units (`libqel.plot_networks`)

and prints a short summary. Without a path it makes up a small coded conversation
(written to synthetic_lines.csv in the output directory) and uses that.

Examples:
  python examples/unit_networks.py
  python examples/unit_networks.py ../shared/data/meetings.csv.gz --window 10
  python examples/unit_networks.py my.csv --units team,person --conversation session \\
      --group team --time seconds --codes Claim,Evidence,Question
  python examples/unit_networks.py data.csv --context speaker_sex --set m:window=5
"""

from __future__ import annotations

import argparse
import math
import sys
import time
from pathlib import Path

import numpy as np
import pandas as pd

import libqel

DEFAULT_OUT = Path(__file__).resolve().parent / "out"
WEIGHT_MODELS = ("binary", "product", "sqrt", "log1p")
MAX_TENSOR_LINES = 24
Setting = tuple[tuple[str, ...], dict[str, float]]


class InputError(Exception):
    """A problem with the input or the options, reported as one line, no traceback."""


def split_names(text: str | None) -> list[str]:
    return [t.strip() for t in (text or "").split(",") if t.strip()]


# option, default, help; --conversation and --group default to the corpus columns when
# the file has them
OPTIONS = [
    ("--units", "meeting,speaker", "columns whose values together name the unit of a line"),
    ("--conversation", None, "column naming the conversation; ground lines come from the same "
     "conversation only ('' for one conversation; default: meeting, if present)"),
    ("--group", None, "column grouping the units for the summary and the plot ('' for none; "
     "default: meeting_group, if present)"),
    ("--time", "start", "column with the time of a line ('' to count lines instead)"),
    ("--codes", "", "code columns, comma-separated (default: every other column of 0s and 1s)"),
    ("--context", "", "general mode: context columns, one tensor axis each, so that weights "
     "and windows can depend on their levels"),
    ("--sender", "", "context columns read from the ground line (the others are read from the "
     "response line)"),
]


def parse_args(argv: list[str] | None) -> argparse.Namespace:
    ap = argparse.ArgumentParser(
        description="Accumulate one network per unit from a CSV of coded lines.",
        formatter_class=argparse.ArgumentDefaultsHelpFormatter,
    )
    ap.add_argument("path", nargs="?", type=Path,
                    help="CSV or CSV.gz, one coded line per row (default: made-up conversation)")
    for option, default, text in OPTIONS:
        ap.add_argument(option, default=default, help=text)
    ap.add_argument("--window", type=float, default=10.0,
                    help="a line is ground for a response when it starts less than this long "
                    "before it (in the units of --time)")
    ap.add_argument("--weight", choices=WEIGHT_MODELS, default="binary",
                    help="weight model applied to each line before the unit sum")
    ap.add_argument("--ordered", action="store_true",
                    help="directed networks (ground code -> response code)")
    ap.add_argument("--set", action="append", metavar="LEVELS:KEY=VALUE",
                    help="general mode: set the weight or window of some levels, one level (or *) "
                    "per context column, e.g. m:window=5 or f:weight=2 (repeatable)")
    ap.add_argument("--out", type=Path, default=DEFAULT_OUT, help="output directory")
    args = ap.parse_args(argv)
    if args.set and not args.context:
        ap.error("--set needs --context")
    if not math.isfinite(args.window) or args.window < 0:
        ap.error(f"--window must be a finite number of at least 0, not {args.window}")
    return args


def read_lines(path: Path, args: argparse.Namespace) -> pd.DataFrame:
    """The CSV as a DataFrame indexed by file line; label columns stay text."""
    try:
        header = [str(h) for h in pd.read_csv(path, nrows=0).columns]
        for option, default in (("conversation", "meeting"), ("group", "meeting_group")):
            if getattr(args, option) is None:  # the corpus columns, when the file has them
                setattr(args, option, default if default in header else "")
        options = {
            f"--{option}": split_names(getattr(args, option))
            for option in ("units", "conversation", "group", "context", "time", "codes")
        }
        labels = {name for option in list(options)[:4] for name in options[option]}
        data = pd.read_csv(
            path,
            dtype={h: str for h in header if h.strip() in labels},
            keep_default_na=False,  # an empty cell is an empty label or a bad number
        )
    except (OSError, UnicodeDecodeError, pd.errors.ParserError, pd.errors.EmptyDataError) as e:
        raise InputError(f"cannot read {path}: {e}") from None
    data.columns = data.columns.str.strip()
    for option, names in options.items():
        for name in names:
            if name not in data.columns:
                raise InputError(
                    f"column '{name}' ({option}) not found in {path}; "
                    f"its columns are: {', '.join(data.columns)}"
                )
    if data.empty:
        raise InputError(f"{path} has a header but no lines")
    data.index = pd.RangeIndex(2, len(data) + 2, name="line")  # for the package's messages
    return data


def code_columns(data: pd.DataFrame, args: argparse.Namespace) -> list[str]:
    """--codes, or every other column that holds only 0 and 1."""
    used = set(split_names(args.units) + split_names(args.context))
    used |= {args.conversation, args.group, args.time}
    codes = split_names(args.codes) or [
        c
        for c in data.columns
        if c not in used and {str(v).strip() for v in data[c].unique()} <= {"0", "1"}
    ]
    if len(codes) < 2:
        raise InputError(
            f"need at least two code columns, found {codes or 'none'}; name them with --codes"
        )
    return codes


def settings(args: argparse.Namespace) -> list[Setting]:
    """--set LEVEL[,LEVEL...]:weight=X or :window=X, one level (or *) per context column."""
    out = []
    for setting in args.set or []:
        try:
            where, assignment = setting.rsplit(":", 1)
            key, text = assignment.split("=")
            value = float(text)
        except ValueError:
            raise InputError(
                f"--set '{setting}' is not LEVELS:weight=X or LEVELS:window=X"
            ) from None
        out.append((tuple(where.split(",")), {key: value}))
    return out


def print_tensor(model: libqel.TensorModel) -> None:
    print(f"tensor: dims {model.dims}, stored flat in column-major order (axis 0 fastest)")
    for a, side in enumerate(model.sides()):
        print(f"  axis {a}: {model.context[a]} ({side}): {', '.join(map(str, model.levels[a]))}")
    print(f"  axis {len(model.context)}: mode: weight, window")
    entries = model.entries()
    print(entries.head(MAX_TENSOR_LINES).to_string(index=False, float_format="%g"))
    if len(entries) > MAX_TENSOR_LINES:
        print(f"  ... ({len(entries) - MAX_TENSOR_LINES} more)")


def strongest(values: pd.Series, k: int) -> list[tuple[str, float]]:
    top = np.argsort(-values.to_numpy(), kind="stable")[:k]
    return [(str(values.index[i]), float(values.iloc[i])) for i in top if values.iloc[i] > 0]


def run(args: argparse.Namespace) -> None:
    t0 = time.perf_counter()
    args.out.mkdir(parents=True, exist_ok=True)
    path = args.path
    if path is None:
        path = args.out / "synthetic_lines.csv"
        made_up = libqel.synthetic_meetings()
        made_up.to_csv(path, index=False, float_format="%.3f", lineterminator="\r\n")
        print(f"no input given: made up {len(made_up)} coded lines, saved as {path}")
    data = read_lines(path, args)
    units, codes = split_names(args.units), code_columns(data, args)
    if not units:
        raise InputError("--units names no column")
    context = {c: "receiver" for c in split_names(args.context)}
    for s in split_names(args.sender):
        if s not in context:
            raise InputError(f"--sender column '{s}' is not a --context column")
        context[s] = "sender"
    changes = settings(args)
    if context:
        print_tensor(
            libqel.tensor_model(data, window=args.window, context=context, settings=changes)
        )
        model = f"general mode, context {', '.join(context)}"
    else:
        model = f"default mode, window {args.window:g}"
        if args.window != int(args.window):
            print(
                f"note: default mode counts the window in whole time units: {args.window} is "
                f"used as {int(args.window)}",
                file=sys.stderr,
            )
    t1 = time.perf_counter()
    nets = libqel.unit_networks(
        data,
        units=units,
        codes=codes,
        conversation=args.conversation or None,
        time=args.time or None,
        weight=args.weight,
        ordered=args.ordered,
        window=args.window,
        context=context or None,
        settings=changes,
        progress=sys.stderr.isatty(),
    )
    t2 = time.perf_counter()

    if args.group and args.group not in units:
        group_of = data.groupby(units, sort=False)[args.group].first()
        nets.insert(0, args.group, group_of.reindex(nets.index).to_numpy())
    csv_path = args.out / "unit_networks.csv"
    nets.to_csv(csv_path, float_format="%.10g", lineterminator="\r\n")
    fig = libqel.plot_networks(nets, by=args.group or None)
    fig.suptitle(f"Mean network per {args.group or 'unit set'} ({model}, weight {args.weight})")
    png_path = args.out / "group_networks.png"
    fig.savefig(png_path, dpi=110)
    t3 = time.perf_counter()

    conversations = data[args.conversation].nunique() if args.conversation else 1
    print(f"input: {path}")
    print(
        f"units: {len(nets)} ({' + '.join(units)}), lines: {len(data):,}, "
        f"conversations: {conversations}, codes: {len(codes)}"
    )
    print(f"codes: {', '.join(codes)}")
    print(f"model: {model}, weight {args.weight}, {'directed' if args.ordered else 'undirected'}")
    print(f"time: read {t1 - t0:.2f} s, accumulate {t2 - t1:.2f} s, write {t3 - t2:.2f} s")
    pairs = libqel.undirected(nets)
    print("strongest connections (mean over units):")
    for name, v in strongest(pairs.mean(), 5):
        print(f"  {name:<36} {v:9.2f}")
    if args.group:
        print(f"strongest connections per {args.group}:")
        groups = pairs.groupby(nets[args.group] if args.group in nets else args.group, sort=False)
        for g, n_units in groups.size().sort_values(ascending=False, kind="stable").items():
            top3 = strongest(groups.get_group(g).mean(), 3)
            top = ", ".join(f"{name} {v:.1f}" for name, v in top3)
            print(f"  {g} ({n_units} units): {top}")
    print(f"wrote {csv_path} ({len(nets)} units x {len(units) + nets.shape[1]} columns)")
    print(f"wrote {png_path}")


def main(argv: list[str] | None = None) -> int:
    args = parse_args(argv)
    try:
        run(args)
    except (InputError, ValueError, OSError) as e:
        print(f"error: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
