#!/usr/bin/env python3
"""One network per unit from a coded conversation.

Reads a CSV file (plain or gzip-compressed) with one coded line per row: columns
that name the unit of a line (for example meeting and speaker), its conversation,
its time, and one column per code (0/1 or counts). For every unit it accumulates
how the codes of the unit's lines (responses) connect to the codes of the lines
shortly before them (ground), with `_libqel.accumulate_unit_networks`, and writes:

  unit_networks.csv    one row per unit: its connection vector ("Statement &
                       Question", ... in pair order), its self-connections and
                       its miss counts
  group_networks.png   the mean network of each group of units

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
import csv
import gzip
import itertools
import math
import sys
import time
from dataclasses import dataclass
from operator import itemgetter
from pathlib import Path

import numpy as np

import _libqel

DEFAULT_OUT = Path(__file__).resolve().parent / "out"
WEIGHT_MODELS = ("binary", "product", "sqrt", "log1p")
# Above this many units, progress goes to stderr.
PROGRESS_UNITS = 100
MAX_TENSOR_LINES = 24


class InputError(Exception):
    """A problem with the input or the options, reported as one line, no traceback."""


# --------------------------------------------------------------------------- input


@dataclass
class Table:
    source: str
    header: list[str]
    rows: list[list[str]]
    line_numbers: list[int]  # file line of each row, for messages

    def column(self, name: str, option: str) -> list[str]:
        try:
            k = self.header.index(name)
        except ValueError:
            raise InputError(
                f"column '{name}' ({option}) not found in {self.source}; "
                f"its columns are: {', '.join(self.header)}"
            ) from None
        return [row[k] for row in self.rows]

    def numbers(self, name: str, option: str, what: str) -> np.ndarray:
        """A column as finite floats, or an error naming the first bad value."""
        values = self.column(name, option)
        try:
            out = np.array(values, dtype=np.float64)
            if np.isfinite(out).all():
                return out
        except ValueError:
            pass
        bad = next(iter(self._non_numeric(values)), ("?", "?"))
        raise InputError(
            f"{what} column '{name}' has a non-numeric value {bad[0]!r} "
            f"on line {bad[1]} of {self.source}"
        )

    def _non_numeric(self, values: list[str]):
        for value, line in zip(values, self.line_numbers):
            try:
                ok = math.isfinite(float(value))
            except ValueError:
                ok = False
            if not ok:
                yield value, line

    def labels(self, name: str, option: str, what: str) -> list[str]:
        """A column of non-empty labels, or an error naming the first empty one."""
        values = self.column(name, option)
        for value, line in zip(values, self.line_numbers):
            if not value.strip():
                raise InputError(f"{what} column '{name}' is empty on line {line} of {self.source}")
        return values


def read_table(path: Path) -> Table:
    opener = gzip.open if path.suffix == ".gz" else open
    try:
        with opener(path, "rt", newline="", encoding="utf-8") as f:
            reader = csv.reader(f)
            header = next(reader, None)
            if header is None:
                raise InputError(f"{path} is empty")
            rows, line_numbers = [], []
            for row in reader:
                if not row:
                    continue
                if len(row) != len(header):
                    raise InputError(
                        f"line {reader.line_num} of {path} has {len(row)} fields, "
                        f"the header has {len(header)}"
                    )
                rows.append(row)
                line_numbers.append(reader.line_num)
    except (OSError, UnicodeDecodeError, csv.Error, EOFError) as e:
        raise InputError(f"cannot read {path}: {e}") from None
    if not rows:
        raise InputError(f"{path} has a header but no lines")
    return Table(str(path), [h.strip() for h in header], rows, line_numbers)


def split_names(text: str | None) -> list[str]:
    return [t.strip() for t in (text or "").split(",") if t.strip()]


@dataclass
class Lines:
    """The coded lines, sorted by conversation, then time (stable)."""

    codes: np.ndarray  # N x p float64
    code_names: list[str]
    times: np.ndarray  # N
    conversation: np.ndarray  # N, conversation id
    unit: np.ndarray  # N, unit id
    unit_keys: list[tuple[str, ...]]
    unit_groups: list[str]
    context: np.ndarray  # N x n int32 factor levels
    context_levels: list[list[str]]


def factor(values: list) -> tuple[np.ndarray, list]:
    """Ids by order of first appearance, and the distinct values."""
    ids: dict = {}
    out = np.fromiter((ids.setdefault(v, len(ids)) for v in values), np.int64, len(values))
    return out, list(ids)


def build_lines(table: Table, args: argparse.Namespace) -> Lines:
    units = split_names(args.units)
    if not units:
        raise InputError("--units names no column")
    unit, unit_keys = factor(list(zip(*(table.labels(u, "--units", "unit") for u in units))))

    conversation = np.zeros(len(table.rows), np.int64)
    if args.conversation:
        conversation, _ = factor(table.labels(args.conversation, "--conversation", "conversation"))

    if args.group:
        group_of_line = table.labels(args.group, "--group", "group")
        first_line = np.unique(unit, return_index=True)[1]
        unit_groups = [group_of_line[i] for i in first_line]
    else:
        unit_groups = ["all units"] * len(unit_keys)

    if args.time:
        times = table.numbers(args.time, "--time", "time")
    else:  # no time column: the window counts lines
        times = np.arange(len(table.rows), dtype=np.float64)

    contexts = split_names(args.context)
    context = np.zeros((len(table.rows), len(contexts)), np.int32)
    context_levels = []
    for a, name in enumerate(contexts):
        values = table.labels(name, "--context", "context")
        levels = sorted(set(values))
        index = {v: i for i, v in enumerate(levels)}
        context[:, a] = [index[v] for v in values]
        context_levels.append(levels)

    used = set(units) | set(contexts) | {args.conversation, args.group, args.time}
    if args.codes:
        code_names = split_names(args.codes)
    else:  # every other column that holds only 0 and 1
        code_names = [
            h
            for k, h in enumerate(table.header)
            if h not in used
            and {v.strip() for v in set(map(itemgetter(k), table.rows))} <= {"0", "1"}
        ]
    if len(code_names) < 2:
        raise InputError(
            f"need at least two code columns, found {code_names or 'none'}; name them with --codes"
        )
    codes = np.column_stack([table.numbers(c, "--codes", "code") for c in code_names])

    # Ground rows are the rows before a response row, so each conversation must be
    # in time order; a stable sort keeps the file order of simultaneous lines.
    order = np.lexsort((times, conversation))
    return Lines(
        codes=np.ascontiguousarray(codes[order]),
        code_names=code_names,
        times=times[order],
        conversation=conversation[order],
        unit=unit[order],
        unit_keys=unit_keys,
        unit_groups=unit_groups,
        context=np.ascontiguousarray(context[order]),
        context_levels=context_levels,
    )


# --------------------------------------------------------------------------- model


@dataclass
class Model:
    tensor: np.ndarray
    dims: list[int]
    dims_sender: list[int]
    dims_receiver: list[int]
    dims_mode: list[int]
    description: str


def default_model(window: float) -> Model:
    """Default mode: one weight and one window for every pair of lines."""
    if window != int(window):
        print(
            f"note: default mode counts the window in whole time units: {window} is used as "
            f"{int(window)}",
            file=sys.stderr,
        )
    return Model(np.array([1.0, window]), [2], [], [], [], f"default mode, window {window:g}")


def general_model(lines: Lines, args: argparse.Namespace) -> Model:
    """General mode: one tensor axis per context column, then the mode axis.

    The tensor is stored flat in column-major order (axis 0 varies fastest); an
    entry is addressed by its per-axis indices with `_libqel.flat_index`. On a
    receiver axis the index is the response line's level, on a sender axis the
    ground line's level. Mode 0 holds the weight of a pair, mode 1 its window.
    """
    names = split_names(args.context)
    senders = split_names(args.sender)
    for s in senders:
        if s not in names:
            raise InputError(f"--sender column '{s}' is not a --context column")
    n = len(names)
    dims = [len(levels) for levels in lines.context_levels] + [2]
    tensor = np.zeros(math.prod(dims))
    for idx in itertools.product(*(range(d) for d in dims[:n])):
        tensor[_libqel.flat_index([*idx, 0], dims)] = 1.0
        tensor[_libqel.flat_index([*idx, 1], dims)] = args.window
    for setting in args.set or []:
        apply_setting(tensor, dims, names, lines.context_levels, setting)
    return Model(
        tensor,
        dims,
        dims_sender=[a for a in range(n) if names[a] in senders],
        dims_receiver=[a for a in range(n) if names[a] not in senders],
        dims_mode=[n],
        description=f"general mode, context {', '.join(names)}",
    )


def apply_setting(tensor, dims, names, levels, setting: str) -> None:
    """LEVEL[,LEVEL...]:weight=X or :window=X, one level (or *) per context column."""
    try:
        where, assignment = setting.rsplit(":", 1)
        key, text = assignment.split("=")
        value = float(text)
    except ValueError:
        raise InputError(f"--set '{setting}' is not LEVELS:weight=X or LEVELS:window=X") from None
    if key not in ("weight", "window"):
        raise InputError(f"--set '{setting}': expected weight or window, got '{key}'")
    wanted = where.split(",")
    if len(wanted) != len(names):
        raise InputError(
            f"--set '{setting}' needs one level per context column ({', '.join(names)})"
        )
    choices: list[list[int]] = []
    for name, lv, w in zip(names, levels, wanted):
        if w == "*":
            choices.append(list(range(len(lv))))
        elif w in lv:
            choices.append([lv.index(w)])
        else:
            raise InputError(
                f"--set: column '{name}' has no level '{w}'; its levels are {', '.join(lv)}"
            )
    mode = 0 if key == "weight" else 1
    for idx in itertools.product(*choices):
        tensor[_libqel.flat_index([*idx, mode], dims)] = value


def print_tensor(model: Model, names: list[str], levels: list[list[str]]) -> None:
    n = len(names)
    sides = ["sender" if a in model.dims_sender else "receiver" for a in range(n)]
    print(f"tensor: dims {model.dims}, stored flat in column-major order (axis 0 fastest)")
    for a in range(n):
        print(f"  axis {a}: {names[a]} ({sides[a]}): {', '.join(levels[a])}")
    print(f"  axis {n}: mode: weight, window")
    width = max(len(h) for h in names + ["mode"]) + 2
    print("  flat_index  " + "".join(h.ljust(width) for h in names + ["mode"]) + "value")
    # Walking the axes with the last one outermost visits the flat positions in order.
    entries = itertools.product(*(range(d) for d in reversed(model.dims)))
    for shown, reversed_idx in enumerate(entries):
        if shown == MAX_TENSOR_LINES:
            print(f"  ... ({len(model.tensor) - shown} more)")
            break
        idx = list(reversed(reversed_idx))
        labels = [levels[a][idx[a]] for a in range(n)] + [("weight", "window")[idx[n]]]
        k = _libqel.flat_index(idx, model.dims)
        print(f"  {k:>10}  " + "".join(s.ljust(width) for s in labels) + f"{model.tensor[k]:g}")


# --------------------------------------------------------------------------- accumulation


@dataclass
class Networks:
    lines: np.ndarray  # U, lines per unit
    connections: np.ndarray  # U x E
    self_connections: np.ndarray  # U x p
    misses: np.ndarray  # U x E
    self_misses: np.ndarray  # U x p


def unit_networks(lines: Lines, model: Model, ordered: bool, weight: str) -> Networks:
    """Accumulates every unit, one conversation at a time.

    The accumulation scans every earlier row of the code matrix it is given, and
    times restart in every conversation, so each call gets the rows of one
    conversation only, with the unit's rows numbered within it. A unit that spans
    several conversations is the sum of its parts: lines are weighted one by one
    before they are summed.
    """
    p = len(lines.code_names)
    e = p * p if ordered else p * (p - 1) // 2
    u_count = len(lines.unit_keys)
    out = Networks(
        np.zeros(u_count, np.int64),
        np.zeros((u_count, e)),
        np.zeros((u_count, p)),
        np.zeros((u_count, e)),
        np.zeros((u_count, p)),
    )
    bounds = np.flatnonzero(np.diff(lines.conversation)) + 1
    starts = np.concatenate([[0], bounds])
    ends = np.concatenate([bounds, [len(lines.conversation)]])
    # A unit's part in one conversation is one call.
    parts = len(np.unique(np.stack([lines.conversation, lines.unit]), axis=1)[0])
    label = "units" if parts == u_count else "(unit, conversation) parts"
    done = 0
    for start, end in zip(starts, ends):
        codes = lines.codes[start:end]
        times = lines.times[start:end]
        context = lines.context[start:end]
        unit = lines.unit[start:end]
        order = np.argsort(unit, kind="stable")
        cuts = np.flatnonzero(np.diff(unit[order])) + 1
        for rows in np.split(order, cuts):
            u = unit[rows[0]]
            res = _libqel.accumulate_unit_networks(
                model.tensor,
                model.dims,
                model.dims_sender,
                model.dims_receiver,
                model.dims_mode,
                context,
                np.sort(rows).tolist(),
                codes,
                times,
                ordered=ordered,
                weight=weight,
            )
            out.lines[u] += len(rows)
            out.connections[u] += res["connection_counts"]
            out.self_connections[u] += res["self_connection_counts"]
            out.misses[u] += res["miss_counts"]
            out.self_misses[u] += res["self_miss_counts"]
            done += 1
            if parts >= PROGRESS_UNITS and done * 10 // parts > (done - 1) * 10 // parts:
                print(f"  accumulated {done}/{parts} {label}", file=sys.stderr)
    return out


def pair_names(codes: list[str], ordered: bool) -> list[str]:
    """Readable names of the connection columns, in the library's order."""
    p = len(codes)
    if ordered:  # ground a -> response b sits at a + b*p
        return [f"{codes[a]} -> {codes[b]}" for b in range(p) for a in range(p)]
    return [f"{codes[i]} & {codes[j]}" for j in range(p) for i in range(j)]


def undirected(connections: np.ndarray, p: int, ordered: bool) -> np.ndarray:
    """Connections in pair order; a directed vector adds its two directions."""
    if not ordered:
        return connections
    m = connections.reshape(-1, p, p)  # [unit, response, ground]
    both = m + m.transpose(0, 2, 1)
    j, i = np.tril_indices(p, -1)  # (j, i), i < j, by j then i: the pair order
    return both[:, j, i]


# --------------------------------------------------------------------------- output


def write_csv(path: Path, lines: Lines, args: argparse.Namespace, nets: Networks) -> list[str]:
    units = split_names(args.units)
    group_cols = [args.group] if args.group and args.group not in units else []
    pairs = pair_names(lines.code_names, args.ordered)
    header = (
        units
        + group_cols
        + ["lines"]
        + pairs
        + [f"self: {c}" for c in lines.code_names]
        + [f"miss: {c}" for c in pairs]
        + [f"self miss: {c}" for c in lines.code_names]
    )
    values = np.hstack([nets.connections, nets.self_connections, nets.misses, nets.self_misses])
    with open(path, "w", newline="") as f:
        w = csv.writer(f)
        w.writerow(header)
        for u, key in enumerate(lines.unit_keys):
            group = [lines.unit_groups[u]] if group_cols else []
            w.writerow([*key, *group, nets.lines[u], *(f"{v:.10g}" for v in values[u])])
    return header


def strongest(names: list[str], values: np.ndarray, k: int) -> list[tuple[str, float]]:
    top = np.argsort(-values, kind="stable")[:k]
    return [(names[i], float(values[i])) for i in top if values[i] > 0]


def group_means(lines: Lines, nets: Networks, ordered: bool):
    """(group, units, mean pair-order network, mean self-connections), largest group first."""
    p = len(lines.code_names)
    conn = undirected(nets.connections, p, ordered)
    groups = np.array(lines.unit_groups)
    out = []
    for g in dict.fromkeys(lines.unit_groups):
        members = groups == g
        out.append(
            (g, int(members.sum()), conn[members].mean(0), nets.self_connections[members].mean(0))
        )
    return sorted(out, key=lambda t: -t[1])


def plot_groups(path: Path, code_names: list[str], groups, title: str) -> None:
    """Mean network of each group: codes on a circle, line width by connection weight."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.collections import LineCollection

    groups = groups[:8]
    p = len(code_names)
    cols = min(len(groups), 4)
    rows = math.ceil(len(groups) / cols)
    fig, axes = plt.subplots(rows, cols, figsize=(4.2 * cols, 4.4 * rows), squeeze=False)
    angle = np.pi / 2 - 2 * np.pi * np.arange(p) / p
    x, y = np.cos(angle), np.sin(angle)
    top = max(float(g[2].max()) for g in groups) or 1.0
    top_self = max(float(g[3].max()) for g in groups) or 1.0
    j, i = np.tril_indices(p, -1)  # pair order
    nodes = np.column_stack([x, y])
    segments = np.stack([nodes[i], nodes[j]], axis=1)  # one line per pair
    for ax, (name, n_units, conn, selfc) in zip(axes.flat, groups):
        shown = np.argsort(conn)  # strongest on top
        shown = shown[conn[shown] > 0.02 * top]
        strength = conn[shown] / top
        colors = np.zeros((len(shown), 4))
        colors[:] = matplotlib.colors.to_rgba("tab:blue")
        colors[:, 3] = 0.25 + 0.65 * strength
        ax.add_collection(
            LineCollection(
                segments[shown],
                linewidths=0.3 + 7 * strength,
                colors=colors,
                capstyle="round",
                zorder=1,
            )
        )
        ax.scatter(
            x, y, s=60 + 400 * selfc / top_self, color="tab:orange", zorder=2, edgecolors="white"
        )
        for k, c in enumerate(code_names):
            ax.annotate(
                c,
                (x[k], y[k]),
                xytext=(18 * x[k], 16 * y[k]),
                textcoords="offset points",
                ha="center",
                va="center",
                fontsize=8,
            )
        ax.set_title(f"{name} ({n_units} units)", fontsize=10)
        ax.set_xlim(-1.45, 1.45)
        ax.set_ylim(-1.3, 1.3)
        ax.set_aspect("equal")
        ax.axis("off")
    for ax in list(axes.flat)[len(groups) :]:
        ax.axis("off")
    fig.suptitle(title, fontsize=11)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)


# --------------------------------------------------------------------------- synthetic data

SYNTHETIC_CODES = [
    "Statement",
    "Question",
    "Answer",
    "Backchannel",
    "Accept",
    "Assessment",
    "Directive",
    "Humor",
]
# act -> codes always present, optional co-codes with their chance, mean duration (s)
ACTS = {
    "statement": (["Statement"], {"Assessment": 0.15, "Humor": 0.05}, 3.0),
    "question": (["Question"], {"Statement": 0.1}, 2.0),
    "answer": (["Answer", "Statement"], {"Assessment": 0.1}, 2.5),
    "backchannel": (["Backchannel"], {"Accept": 0.2}, 0.4),
    "accept": (["Accept"], {"Statement": 0.3}, 0.8),
    "assessment": (["Assessment", "Statement"], {"Humor": 0.1}, 2.0),
    "directive": (["Directive", "Statement"], {"Question": 0.1}, 2.2),
    "humor": (["Humor"], {"Statement": 0.5, "Assessment": 0.3}, 1.5),
}
# Chance of each act in a group when nothing calls for a reply.
GROUP_ACTS = {
    "Seminar": dict(
        statement=0.34,
        question=0.20,
        backchannel=0.20,
        assessment=0.08,
        accept=0.08,
        humor=0.06,
        directive=0.02,
        answer=0.02,
    ),
    "Planning": dict(
        statement=0.28,
        question=0.08,
        backchannel=0.14,
        assessment=0.08,
        accept=0.16,
        humor=0.04,
        directive=0.20,
        answer=0.02,
    ),
    "Review": dict(
        statement=0.30,
        question=0.10,
        backchannel=0.14,
        assessment=0.26,
        accept=0.08,
        humor=0.08,
        directive=0.02,
        answer=0.02,
    ),
}
# Acts that call for a reply from someone else, and the replies they call for.
REPLIES = {
    "question": dict(answer=0.65, statement=0.15, backchannel=0.10, question=0.10),
    "directive": dict(accept=0.55, question=0.15, statement=0.30),
    "humor": dict(humor=0.35, backchannel=0.35, statement=0.30),
}


def synthetic_rows(seed: int = 7, meetings_per_group: int = 3) -> tuple[list[str], list[list[str]]]:
    """A coded conversation: meetings of a few groups, speakers, dialog codes, times."""
    rng = np.random.default_rng(seed)
    people = [(f"{sex}{k:02d}", sex) for k, sex in enumerate("fmmfmfmmfmfm")]
    header = [
        "meeting",
        "meeting_group",
        "speaker",
        "speaker_sex",
        "start",
        "end",
        *SYNTHETIC_CODES,
    ]
    rows = []

    def draw(probs: dict[str, float]) -> str:
        acts = list(probs)
        w = np.array([probs[a] for a in acts])
        return acts[rng.choice(len(acts), p=w / w.sum())]

    for group, base in GROUP_ACTS.items():
        for m in range(1, meetings_per_group + 1):
            chosen = rng.choice(len(people), size=rng.integers(3, 6), replace=False)
            share = rng.dirichlet(np.full(len(chosen), 2.0))
            t, prev_act, prev_speaker = rng.uniform(2, 30), "", None
            for _ in range(rng.integers(150, 250)):
                reply = prev_act in REPLIES and rng.random() < 0.8
                act = draw(REPLIES[prev_act] if reply else base)
                if act in ("answer", "backchannel", "accept") or reply:
                    # replies and backchannels come from someone else
                    others = [k for k in range(len(chosen)) if k != prev_speaker]
                    s = others[rng.choice(len(others), p=share[others] / share[others].sum())]
                elif prev_speaker is not None and rng.random() < 0.4:
                    s = prev_speaker  # a speaker often goes on
                else:
                    s = rng.choice(len(chosen), p=share)
                present, optional, duration = ACTS[act]
                codes = set(present) | {c for c, q in optional.items() if rng.random() < q}
                length = duration * rng.lognormal(0, 0.4)
                name, sex = people[chosen[s]]
                rows.append(
                    [
                        f"{group}{m}",
                        group,
                        name,
                        sex,
                        f"{t:.3f}",
                        f"{t + length:.3f}",
                        *("1" if c in codes else "0" for c in SYNTHETIC_CODES),
                    ]
                )
                t += length * rng.uniform(0.5, 1.1) + rng.exponential(0.4)
                prev_act, prev_speaker = act, s
    return header, rows


# --------------------------------------------------------------------------- main


def parse_args(argv: list[str] | None) -> argparse.Namespace:
    ap = argparse.ArgumentParser(
        description="Accumulate one network per unit from a CSV of coded lines.",
        formatter_class=argparse.ArgumentDefaultsHelpFormatter,
    )
    ap.add_argument(
        "path",
        nargs="?",
        type=Path,
        help="CSV or CSV.gz, one coded line per row (default: made-up conversation)",
    )
    ap.add_argument(
        "--units",
        default="meeting,speaker",
        help="columns whose values together name the unit of a line",
    )
    ap.add_argument(
        "--conversation",
        default=None,
        help="column naming the conversation; ground lines come from the same "
        "conversation only ('' for one conversation; default: meeting, if present)",
    )
    ap.add_argument(
        "--group",
        default=None,
        help="column grouping the units for the summary and the plot "
        "('' for none; default: meeting_group, if present)",
    )
    ap.add_argument(
        "--time", default="start", help="column with the time of a line ('' to count lines instead)"
    )
    ap.add_argument(
        "--codes",
        default="",
        help="code columns, comma-separated (default: every other column of 0s and 1s)",
    )
    ap.add_argument(
        "--window",
        type=float,
        default=10.0,
        help="a line is ground for a response when it starts less than this long "
        "before it (in the units of --time)",
    )
    ap.add_argument(
        "--weight",
        choices=WEIGHT_MODELS,
        default="binary",
        help="weight model applied to each line before the unit sum",
    )
    ap.add_argument(
        "--ordered", action="store_true", help="directed networks (ground code -> response code)"
    )
    ap.add_argument(
        "--context",
        default="",
        help="general mode: context columns, one tensor axis each, so that weights "
        "and windows can depend on their levels",
    )
    ap.add_argument(
        "--sender",
        default="",
        help="context columns read from the ground line (the others are read "
        "from the response line)",
    )
    ap.add_argument(
        "--set",
        action="append",
        metavar="LEVELS:KEY=VALUE",
        help="general mode: set the weight or window of some levels, one level "
        "(or *) per context column, e.g. m:window=5 or f:weight=2 (repeatable)",
    )
    ap.add_argument("--out", type=Path, default=DEFAULT_OUT, help="output directory")
    args = ap.parse_args(argv)
    if args.set and not args.context:
        ap.error("--set needs --context")
    if not math.isfinite(args.window) or args.window < 0:
        ap.error(f"--window must be a finite number of at least 0, not {args.window}")
    return args


def resolve_optional(args: argparse.Namespace, table: Table) -> None:
    """--conversation and --group default to the corpus columns when the file has them."""
    for option, default in (("conversation", "meeting"), ("group", "meeting_group")):
        if getattr(args, option) is None:
            setattr(args, option, default if default in table.header else "")


def run(args: argparse.Namespace) -> None:
    t0 = time.perf_counter()
    args.out.mkdir(parents=True, exist_ok=True)
    if args.path is None:
        header, rows = synthetic_rows()
        path = args.out / "synthetic_lines.csv"
        with open(path, "w", newline="") as f:
            csv.writer(f).writerows([header, *rows])
        print(f"no input given: made up {len(rows)} coded lines, saved as {path}")
    else:
        path = args.path
    table = read_table(path)
    resolve_optional(args, table)
    lines = build_lines(table, args)
    if args.context:
        model = general_model(lines, args)
        print_tensor(model, split_names(args.context), lines.context_levels)
    else:
        model = default_model(args.window)
    t1 = time.perf_counter()
    nets = unit_networks(lines, model, args.ordered, args.weight)
    t2 = time.perf_counter()

    csv_path = args.out / "unit_networks.csv"
    header = write_csv(csv_path, lines, args, nets)
    groups = group_means(lines, nets, args.ordered)
    png_path = args.out / "group_networks.png"
    title = (
        f"Mean network per {args.group or 'unit set'} ({model.description}, weight {args.weight})"
    )
    plot_groups(png_path, lines.code_names, groups, title)
    t3 = time.perf_counter()

    n_conv = len(np.unique(lines.conversation))
    print(f"input: {path}")
    print(
        f"units: {len(lines.unit_keys)} ({' + '.join(split_names(args.units))}), "
        f"lines: {len(lines.times):,}, conversations: {n_conv}, codes: {len(lines.code_names)}"
    )
    print(f"codes: {', '.join(lines.code_names)}")
    print(
        f"model: {model.description}, weight {args.weight}, "
        f"{'directed' if args.ordered else 'undirected'}"
    )
    print(f"time: read {t1 - t0:.2f} s, accumulate {t2 - t1:.2f} s, write {t3 - t2:.2f} s")
    names = pair_names(lines.code_names, False)
    overall = undirected(nets.connections, len(lines.code_names), args.ordered).mean(0)
    print("strongest connections (mean over units):")
    for name, v in strongest(names, overall, 5):
        print(f"  {name:<36} {v:9.2f}")
    if args.group:
        print(f"strongest connections per {args.group}:")
        for g, n_units, conn, _ in groups:
            top = ", ".join(f"{name} {v:.1f}" for name, v in strongest(names, conn, 3))
            print(f"  {g} ({n_units} units): {top}")
    print(f"wrote {csv_path} ({len(lines.unit_keys)} units x {len(header)} columns)")
    print(f"wrote {png_path}")


def main(argv: list[str] | None = None) -> int:
    args = parse_args(argv)
    try:
        run(args)
    except (InputError, OSError) as e:
        print(f"error: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
