#!/usr/bin/env python3
"""
The ``libqel`` command on a CSV file
====================================

One network per unit from a CSV file of coded lines, and a picture of each group's
mean network, with the two subcommands of the ``libqel`` command. This script fills
in the options from the file (the columns of the shipped meetings when it has them,
and every other column of 0s and 1s as a code), then runs::

    libqel networks PATH --units meeting,speaker --codes ... --window 10 \\
        --conversation meeting --time start --keep meeting_group -o out/unit_networks.csv
    libqel plot out/unit_networks.csv --by meeting_group -o out/group_networks.png

and prints a short summary of the networks. Without a path it uses the meetings
shipped with the package (``libqel.datasets.load_meetings()``: nine made-up meetings of
three groups, 1,764 coded dialog acts), written to synthetic_lines.csv in the output
directory as a template for your own files::

    python examples/unit_networks.py
    python examples/unit_networks.py examples/out/synthetic_lines.csv --window 5
    python examples/unit_networks.py my.csv --units team,person --conversation session \\
        --group team --time seconds --codes Claim,Evidence,Question
    python examples/unit_networks.py data.csv --context speaker_sex --set m:window=5
"""

from __future__ import annotations

import argparse
import sys
import time
from pathlib import Path

import numpy as np
import pandas as pd

import libqel
from libqel._cli import DataError, read_networks, read_table
from libqel._cli import main as libqel_command

DEFAULT_OUT = Path(__file__).resolve().parent / "out" if "__file__" in globals() else Path("out")


def parse_args(argv: list[str] | None) -> argparse.Namespace:
    ap = argparse.ArgumentParser(
        description="Run 'libqel networks' and 'libqel plot' on a CSV of coded lines, with "
        "options filled in from the file, and summarise the networks."
    )
    ap.add_argument(
        "path",
        nargs="?",
        type=Path,
        help="CSV or CSV.gz, one coded line per row (default: the shipped meetings)",
    )
    ap.add_argument(
        "--units",
        default="meeting,speaker",
        help="columns whose values together name the unit of a line (default: meeting,speaker)",
    )
    ap.add_argument(
        "--conversation",
        help="column naming the conversation ('' for one; default: meeting, if present)",
    )
    ap.add_argument(
        "--group",
        help="column grouping the units for the summary and the plot ('' for none; "
        "default: meeting_group, if present)",
    )
    ap.add_argument(
        "--time",
        default="start",
        help="column with the time of a line ('' to count lines; default: start)",
    )
    ap.add_argument(
        "--codes",
        default="",
        help="code columns, comma-separated (default: every other column of 0s and 1s)",
    )
    ap.add_argument("--window", default="10", help="ground window (default: 10)")
    ap.add_argument("--weight", default="binary", help="weight model (default: binary)")
    ap.add_argument("--ordered", action="store_true", help="directed networks")
    ap.add_argument("--context", default="", help="general mode: context columns")
    ap.add_argument("--sender", default="", help="general mode: context columns of the ground line")
    ap.add_argument(
        "--set",
        action="append",
        default=[],
        metavar="LEVELS:KEY=VALUE",
        help="general mode: a weight or window of some levels (repeatable)",
    )
    ap.add_argument(
        "--out", type=Path, default=DEFAULT_OUT, help="output directory (default: examples/out)"
    )
    return ap.parse_args(argv)


def fill_in(args: argparse.Namespace, path: Path) -> list[str]:
    """The shipped meetings' columns where the file has them, and the codes: every other
    0/1 column."""
    data = read_table(path, [c for c in args.units.split(",") if c])
    for option, default in (("conversation", "meeting"), ("group", "meeting_group")):
        if getattr(args, option) is None:
            setattr(args, option, default if default in data.columns else "")
    if args.codes:
        return args.codes.split(",")
    used = set(args.units.split(",") + args.context.split(",") + args.sender.split(","))
    used |= {args.conversation, args.group, args.time}
    return [
        c
        for c in data.columns
        if c not in used and {str(v).strip() for v in data[c].unique()} <= {"0", "1"}
    ]


def strongest(values: pd.Series, k: int) -> list[tuple[str, float]]:
    top = np.argsort(-values.to_numpy(), kind="stable")[:k]
    return [(str(values.index[i]), float(values.iloc[i])) for i in top if values.iloc[i] > 0]


def summarise(nets: pd.DataFrame, args: argparse.Namespace, seconds: float) -> None:
    codes = [c.removeprefix("self: ") for c in nets.columns if c.startswith("self: ")]
    units = args.units.split(",")
    print(
        f"units: {len(nets)} ({' + '.join(units)}), lines: {int(nets['lines'].sum()):,}, "
        f"codes: {len(codes)}"
    )
    print(f"codes: {', '.join(codes)}")
    mode = (
        f"general mode, context {args.context or args.sender}"
        if args.context or args.sender
        else f"default mode, window {args.window}"
    )
    print(f"model: {mode}, weight {args.weight}, {'directed' if args.ordered else 'undirected'}")
    print(f"time: {seconds:.2f} s for both commands")
    pairs = libqel.undirected(nets)
    print("strongest connections (mean over units):")
    for name, v in strongest(pairs.mean(), 5):
        print(f"  {name:<36} {v:9.2f}")
    if args.group:
        print(f"strongest connections per {args.group}:")
        groups = pairs.groupby(level=args.group, sort=False)
        for g, n_units in groups.size().sort_values(ascending=False, kind="stable").items():
            top = ", ".join(f"{n} {v:.1f}" for n, v in strongest(groups.get_group(g).mean(), 3))
            print(f"  {g} ({n_units} units): {top}")


def main(argv: list[str] | None = None) -> int:
    args = parse_args(argv)
    args.out.mkdir(parents=True, exist_ok=True)
    path = args.path
    if path is None:
        path = args.out / "synthetic_lines.csv"
        shipped = libqel.datasets.load_meetings()
        shipped.to_csv(path, index=False, float_format="%.3f")
        print(f"no input given: the shipped meetings, {len(shipped)} coded lines, saved as {path}")
    try:
        codes = fill_in(args, path)
    except DataError as e:
        print(f"error: {e}", file=sys.stderr)
        return 1
    csv_path, png_path = args.out / "unit_networks.csv", args.out / "group_networks.png"
    networks = [
        "networks",
        str(path),
        "--units",
        args.units,
        "--codes",
        ",".join(codes),
        "--window",
        args.window,
        "--weight",
        args.weight,
        "-o",
        str(csv_path),
    ]
    for option in ("conversation", "time", "context", "sender"):
        if getattr(args, option):
            networks += [f"--{option}", getattr(args, option)]
    if not args.conversation:
        networks.append("--one-conversation")
    if args.group:
        networks += ["--keep", args.group]
    if args.context or args.sender:
        networks.append("--show-tensor")
    networks += ["--ordered"] * args.ordered + [a for s in args.set for a in ("--set", s)]
    model = "general mode" if args.context or args.sender else "default mode"
    title = f"Mean network per {args.group or 'unit set'} ({model}, weight {args.weight})"
    plot = ["plot", str(csv_path), "-o", str(png_path), "--title", title]
    plot += ["--by", args.group] if args.group else []
    print("libqel", " ".join(networks))
    start = time.perf_counter()
    status = libqel_command(networks) or libqel_command(plot)
    if status:
        return status
    print(f"input: {path}")
    summarise(read_networks(csv_path), args, time.perf_counter() - start)
    print(f"wrote {csv_path}")
    print(f"wrote {png_path}")
    return 0


if __name__ == "__main__":
    status = main()
    if status:
        sys.exit(status)
