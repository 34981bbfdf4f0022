"""Pictures of unit networks: group means and their difference on a circle of codes, and
units in a projection."""

from __future__ import annotations

import math
from collections.abc import Hashable, Sequence
from typing import TYPE_CHECKING, Any

import numpy as np
import pandas as pd

from libqel._analysis import (
    By,
    Normalization,
    Projection,
    _grouping,
    _normalized,
)
from libqel._columns import network_columns
from libqel._networks import FloatArray

if TYPE_CHECKING:
    from matplotlib.axes import Axes
    from matplotlib.figure import Figure
    from matplotlib.text import Text

EDGE_COLOR = "tab:blue"
NODE_COLOR = "tab:orange"
# The two groups of a difference: a diverging pair that reads in grey scale too.
HIGHER_A = "#b2182b"
HIGHER_B = "#2166ac"
LABEL_RADIUS = 1.12
# Edges below this share of the strongest mean connection are left out.
SHOWN_SHARE = 0.02
# How far the two directions of a directed pair bend apart.
BEND = 0.15
# Where along its edge a value may be written, tried in this order.
PLACES = (0.5, 0.4, 0.6, 0.3, 0.7, 0.22, 0.78)


def _width(strength: FloatArray | float) -> Any:
    return 0.3 + 7.0 * np.asarray(strength)


def _node_size(strength: FloatArray | float) -> Any:
    return 60 + 400 * np.asarray(strength)


def _groups(
    networks: pd.DataFrame, by: By | None, order: Sequence[Hashable] | None = None
) -> list[tuple[str, int, pd.DataFrame]]:
    if by is None:
        return [("all units", len(networks), networks)]
    _, groups = _grouping(networks, by, order)
    return [(str(label), len(rows), networks.iloc[rows]) for label, rows in groups]


def _value_text(v: float) -> str:
    return f"{v:,.0f}" if abs(v) >= 100 else f"{v:.3g}"


def _canvas(
    panels: int, ax: Axes | Sequence[Axes] | None, size: tuple[float, float] = (4.8, 4.6)
) -> tuple[Figure, list[Axes]]:
    """A figure with a grid of panels (at most four a row), or the given Axes."""
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure

    if ax is None:
        cols = min(panels, 4)
        rows = math.ceil(panels / cols)
        fig = Figure(figsize=(size[0] * cols, size[1] * rows + 0.6), layout="constrained")
        FigureCanvasAgg(fig)
        axes = list(fig.subplots(rows, cols, squeeze=False).flat)
        for extra in axes[panels:]:
            extra.axis("off")
        return fig, axes
    axes = [ax] if not isinstance(ax, Sequence) else list(ax)
    if len(axes) < panels:
        raise ValueError(f"ax: {panels} groups need {panels} Axes, got {len(axes)}")
    return axes[0].get_figure(root=True), axes


def _need_matplotlib(name: str) -> None:
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        raise ImportError(f"{name} needs matplotlib: pip install 'libqel[plot]'") from None


def plot_networks(
    networks: pd.DataFrame,
    by: By | None = None,
    ax: Axes | Sequence[Axes] | None = None,
    *,
    normalization: Normalization | None = None,
    values: bool | int = False,
) -> Figure:
    """Draw the mean network of each group of units on a circle of codes.

    Line width and opacity grow with the mean connection, node size with the mean
    self-connection (one scale each for every group, both shown in legends). Directed
    networks are drawn with arrows from the ground code to the response code.

    Parameters
    ----------
    networks : pandas.DataFrame
        A result of `unit_networks`.
    by : str, pandas.Series or array-like, optional
        Groups of units: a column or index level of `networks`, a Series aligned with
        it, or one value per unit. Without it, all units form one group.
    ax : matplotlib Axes or list of them, optional
        Where to draw, one Axes per group; by default a new figure with a grid.
    normalization : {"length", "lines"}, optional
        Draw the means of the normalised networks (see `normalize`), so that units
        that talk a lot do not dominate; by default the means of the raw counts.
    values : bool or int
        Write the mean on the edges: True on every edge drawn, a number on that many
        of the strongest edges of each group.

    Returns
    -------
    matplotlib.figure.Figure
        The figure, neither shown nor saved.

    Examples
    --------
    >>> from libqel import synthetic_meetings, unit_networks
    >>> lines = synthetic_meetings()
    >>> nets = unit_networks(lines, units=["meeting", "speaker"], codes=lines.columns[6:],
    ...                      conversation="meeting", time="start", window=10)
    >>> nets["group"] = lines.groupby(["meeting", "speaker"], sort=False)["meeting_group"].first()
    >>> fig = plot_networks(nets, by="group")
    >>> [a.get_title() for a in fig.axes]
    ['Seminar (13 units)', 'Planning (13 units)', 'Review (12 units)']
    >>> fig = plot_networks(nets, by="group", normalization="length", values=3)
    >>> [legend.get_title().get_text().split("\\n") for legend in fig.legends]
    [['mean connection', '(length 1)'], ['mean self-connection', '(length 1)']]
    """
    _need_matplotlib("plot_networks")
    found = network_columns(networks)
    drawn = _normalized(networks, normalization)
    groups = [
        (name, n, m[found.connections].to_numpy().mean(0), m[found.selfs].to_numpy().mean(0))
        for name, n, m in _groups(drawn, by)
    ]
    fig, axes = _canvas(len(groups), ax)
    top = max(float(g[2].max()) for g in groups) or 1.0
    top_self = max(float(g[3].max()) for g in groups) or 1.0
    written = []
    for a, (name, n, conn, selfc) in zip(axes, groups):
        written.append(_draw(a, found.codes, conn, selfc, top, top_self, found.ordered,
                             found.diagonal, values=values))
        a.set_title(f"{name} ({n} units)", fontsize=10)
    note = {None: "", "length": "\n(length 1)", "lines": "\nper line"}[normalization]
    edges = _edge_handles(top, EDGE_COLOR)
    nodes = _node_handles(top_self, NODE_COLOR)
    _legends(fig, axes[0] if ax is not None else None,
             [(edges, f"mean connection{note}"), (nodes, f"mean self-connection{note}")])
    # One layout of the whole figure gives every label its extent; drawing it again per
    # group would cost a full layout each time.
    fig.draw_without_rendering()
    for a, items in zip(axes, written):
        _separate_labels(a)
        _place_values(a, items)
    return fig


def plot_difference(
    networks: pd.DataFrame,
    by: By,
    groups: tuple[Hashable, Hashable] | None = None,
    *,
    normalization: Normalization | None = None,
    ax: Axes | None = None,
    values: bool | int = False,
) -> Figure:
    """Draw the difference of two groups' mean networks on the circle of codes.

    Edge width grows with the size of the difference of the mean connection, node size
    with that of the mean self-connection; the colour tells which group is higher. The
    layout is that of `plot_networks`, so the two pictures can be read side by side.

    Parameters
    ----------
    networks : pandas.DataFrame
        A result of `unit_networks`.
    by : str, pandas.Series or array-like
        The group of each unit, as in `plot_networks`.
    groups : pair of group labels, optional
        The groups a and b (the difference is a - b); needed unless `by` has exactly
        two groups.
    normalization : {"length", "lines"}, optional
        Compare the means of the normalised networks (see `normalize`).
    ax : matplotlib Axes, optional
        Where to draw; by default a new figure.
    values : bool or int
        Write the difference (a - b) on the edges: True on every edge drawn, a number
        on that many of the largest differences.

    Returns
    -------
    matplotlib.figure.Figure
        The figure, neither shown nor saved.

    Examples
    --------
    >>> from libqel import synthetic_meetings, unit_networks
    >>> lines = synthetic_meetings()
    >>> nets = unit_networks(lines, units=["meeting", "speaker"], codes=lines.columns[6:],
    ...                      conversation="meeting", time="start", window=10)
    >>> nets["group"] = lines.groupby(["meeting", "speaker"], sort=False)["meeting_group"].first()
    >>> fig = plot_difference(nets, "group", ("Seminar", "Review"), normalization="length")
    >>> fig.axes[0].get_title()
    'Seminar (13 units) − Review (12 units)'
    >>> [t.get_text() for t in fig.legends[0].get_texts()][:2]
    ['higher in Seminar', 'higher in Review']
    """
    _need_matplotlib("plot_difference")
    found = network_columns(networks)
    drawn = _normalized(networks, normalization)
    by_group = {name: (n, m) for name, n, m in _groups(drawn, by)}
    if groups is None:
        if len(by_group) != 2:
            raise ValueError(
                "groups: name the two groups to compare; the groups are "
                + ", ".join(by_group)
            )
        groups = (list(by_group)[0], list(by_group)[1])
    picked = []
    for label in groups:
        if str(label) not in by_group:
            raise ValueError(
                f"groups: there is no group {label!r}; the groups are " + ", ".join(by_group)
            )
        picked.append(by_group[str(label)])
    (na, a), (nb, b) = picked
    diff = a[found.connections].to_numpy().mean(0) - b[found.connections].to_numpy().mean(0)
    diff_self = a[found.selfs].to_numpy().mean(0) - b[found.selfs].to_numpy().mean(0)
    fig, (axes,) = _canvas(1, ax, size=(6.0, 5.6))
    top = float(np.abs(diff).max()) or 1.0
    top_self = float(np.abs(diff_self).max()) or 1.0
    name_a, name_b = (str(g) for g in groups)
    written = _draw(axes, found.codes, diff, diff_self, top, top_self, found.ordered,
                    found.diagonal, values=values, colors=(HIGHER_A, HIGHER_B))
    axes.set_title(f"{name_a} ({na} units) − {name_b} ({nb} units)", fontsize=10)
    from matplotlib.lines import Line2D

    sides = [Line2D([], [], color=c, linewidth=4) for c in (HIGHER_A, HIGHER_B)]
    note = {None: "", "length": "\n(length 1)", "lines": "\nper line"}[normalization]
    _legends(fig, axes if ax is not None else None, [
        (( sides, [f"higher in {name_a}", f"higher in {name_b}"]), "group"),
        (_edge_handles(top, "0.35"), f"difference of\nmean connection{note}"),
        (_node_handles(top_self, "0.6"), f"difference of\nmean self-connection{note}"),
    ])
    fig.draw_without_rendering()
    _separate_labels(axes)
    _place_values(axes, written)
    return fig


def _draw(
    ax: Axes,
    codes: list[str],
    conn: FloatArray,
    selfc: FloatArray,
    top: float,
    top_self: float,
    ordered: bool,
    diagonal: bool,
    *,
    values: bool | int = False,
    colors: tuple[str, str] | None = None,
) -> list[tuple[Text, FloatArray]]:
    """One network on a circle of codes: edges and nodes sized by the magnitude of their
    values; with `colors`, a positive value takes the first colour, a negative the second.
    Returns the edge values written, each with the points along its edge where it may sit."""
    from matplotlib.collections import LineCollection
    from matplotlib.colors import to_rgba
    from matplotlib.patches import FancyArrowPatch

    p = len(codes)
    angle = np.pi / 2 - 2 * np.pi * np.arange(p) / p
    x, y = np.cos(angle), np.sin(angle)
    nodes = np.column_stack([x, y])
    if ordered:  # ground a -> response b at a + b*p
        b, a = np.divmod(np.arange(p * p), p)
    else:  # pair order: (i, j), i < j (or i <= j with the diagonal), by j then i
        b, a = np.tril_indices(p, 0 if diagonal else -1)
    size = np.abs(conn)
    keep = (a != b) & (size > SHOWN_SHARE * top)
    shown = np.flatnonzero(keep)[np.argsort(size[keep], kind="stable")]  # strongest on top
    strength = size[shown] / top
    if colors is None:
        edge_colors = np.tile(to_rgba(EDGE_COLOR), (len(shown), 1))
    else:
        edge_colors = np.array([to_rgba(colors[0] if conn[k] > 0 else colors[1]) for k in shown])
        edge_colors = edge_colors.reshape(len(shown), 4)
    edge_colors[:, 3] = 0.25 + 0.65 * strength
    if ordered:
        for k, s, c in zip(shown, strength, edge_colors):
            ax.add_patch(
                FancyArrowPatch(
                    tuple(nodes[a[k]]),
                    tuple(nodes[b[k]]),
                    arrowstyle="-|>",
                    mutation_scale=6 + 10 * s,
                    connectionstyle=f"arc3,rad={BEND}",  # the two directions bend apart
                    linewidth=float(_width(s)),
                    color=tuple(c),
                    shrinkA=6,
                    shrinkB=8,
                    zorder=1,
                )
            )
    else:
        segments = np.stack([nodes[a[shown]], nodes[b[shown]]], axis=1)
        ax.add_collection(
            LineCollection(
                list(segments),
                linewidths=_width(strength),
                colors=edge_colors,
                capstyle="round",
                zorder=1,
            )
        )
    written = []
    labelled = shown[::-1] if values is True else shown[::-1][: max(int(values), 0)]
    for k in labelled:  # strongest first: they get the best places
        start, end = nodes[a[k]], nodes[b[k]]
        t = np.array(PLACES)[:, None]
        spots = start + t * (end - start)
        if ordered:  # along the arc, a parabola through its control point
            dx, dy = end - start
            spots = spots + 2 * BEND * t * (1 - t) * np.array([dy, -dx])
        x0, y0 = spots[0]
        text = ax.text(x0, y0, _value_text(float(conn[k])), fontsize=6, ha="center",
                       va="center", zorder=3, gid="edge-value",
                       bbox=dict(boxstyle="round,pad=0.15", fc="white", ec="none", alpha=0.8))
        written.append((text, spots))
    if colors is None:
        node_colors: Any = NODE_COLOR
    else:
        node_colors = [colors[0] if v > 0 else colors[1] if v < 0 else "0.8" for v in selfc]
    ax.scatter(
        x, y, s=_node_size(np.abs(selfc) / top_self), color=node_colors, zorder=2,
        edgecolors="white",
    )
    for k, code in enumerate(codes):
        # Labels sit outside the circle, aligned away from it.
        ax.text(
            LABEL_RADIUS * x[k],
            LABEL_RADIUS * y[k],
            code,
            ha="left" if x[k] > 0.2 else "right" if x[k] < -0.2 else "center",
            va="bottom" if y[k] > 0.2 else "top" if y[k] < -0.2 else "center",
            fontsize=8,
            gid="code-label",
        )
    ax.set_xlim(-1.9, 1.9)
    ax.set_ylim(-1.5, 1.5)
    ax.set_aspect("equal")
    ax.axis("off")
    return written


def _edge_handles(top: float, color: str) -> tuple[list[Any], list[str]]:
    from matplotlib.lines import Line2D

    values = [top, top / 2, top / 4]
    handles = [Line2D([], [], color=color, linewidth=float(_width(v / top))) for v in values]
    return handles, [_value_text(v) for v in values]


def _node_handles(top: float, color: str) -> tuple[list[Any], list[str]]:
    from matplotlib.lines import Line2D

    values = [top, top / 2, top / 4]
    handles = [
        Line2D([], [], linestyle="", marker="o", color=color, markeredgecolor="white",
               markersize=math.sqrt(float(_node_size(v / top))))
        for v in values
    ]
    return handles, [_value_text(v) for v in values]


def _legends(
    fig: Figure, ax: Axes | None, parts: list[tuple[tuple[list[Any], list[str]], str]]
) -> None:
    """Legends right of the figure, one above the other; or below the given Axes."""
    if ax is None:
        places = {1: ["upper"], 2: ["upper", "lower"], 3: ["upper", "center", "lower"]}
        for ((handles, labels), title), place in zip(parts, places[len(parts)]):
            loc: Any = f"outside right {place}"
            fig.legend(handles, labels, title=title, loc=loc,
                       fontsize=8, title_fontsize=8, labelspacing=1.0, borderpad=0.8)
        return
    # Below the Axes, side by side: the circle and its labels fill the Axes.
    sides = {1: ["center"], 2: ["left", "right"], 3: ["left", "center", "right"]}[len(parts)]
    anchors = {"left": 0.0, "center": 0.5, "right": 1.0}
    for k, (((handles, labels), title), side) in enumerate(zip(parts, sides)):
        before = ax.get_legend()
        if before is not None:  # a new legend of the Axes replaces the one before
            ax.add_artist(before)
        loc = f"upper {side}"
        ax.legend(handles, labels, title=title, fontsize=7, title_fontsize=7,
                  loc=loc, bbox_to_anchor=(anchors[side], 0.0))


def _place_values(ax: Axes, written: list[tuple[Text, FloatArray]]) -> None:
    """Moves each edge value along its edge to the first place where it overlaps no code
    label, node or value placed before it (it stays in the middle if there is none)."""
    from matplotlib.collections import PathCollection

    if not written:
        return
    taken = [list(t.get_window_extent().padded(2).extents)
             for t in ax.texts if t.get_gid() == "code-label"]
    for collection in ax.collections:
        if isinstance(collection, PathCollection):  # the nodes
            centres = ax.transData.transform(collection.get_offsets())
            radii = np.sqrt(collection.get_sizes()) / 2 * ax.figure.dpi / 72  # sizes in pt²
            for (x, y), r in zip(centres, np.broadcast_to(radii, len(centres))):
                taken.append([x - r, y - r, x + r, y + r])
    boxes = np.array(taken, dtype=float).reshape(-1, 4)
    for text, spots in written:
        # A value's box only moves with it: measure it once, then shift it to each spot.
        first = np.array(text.get_window_extent().padded(1).extents)
        shifts = ax.transData.transform(spots) - ax.transData.transform(spots[:1])
        choice = 0
        for k, (dx, dy) in enumerate(shifts):
            x0, y0, x1, y1 = first + [dx, dy, dx, dy]
            clash = ((x0 <= boxes[:, 2]) & (boxes[:, 0] <= x1)
                     & (y0 <= boxes[:, 3]) & (boxes[:, 1] <= y1))
            if not clash.any():
                choice = k
                break
        x, y = spots[choice]
        text.set_position((x, y))
        dx, dy = shifts[choice]
        boxes = np.vstack([boxes, first + [dx, dy, dx, dy]])


def _separate_labels(ax: Axes) -> None:
    """Moves code labels that overlap a neighbour outward, one step at a time (the figure
    has been laid out, so that their extents are known)."""
    texts: list[Text] = [t for t in ax.texts if t.get_gid() == "code-label"]
    for _ in range(40):
        # A pixel of air between labels: touching ones read as one.
        boxes = [t.get_window_extent().padded(1) for t in texts]
        moved = False
        for k in range(len(texts)):
            for m in range(k):
                if boxes[k].overlaps(boxes[m]):
                    x, y = texts[k].get_position()
                    texts[k].set_position((x * 1.08, y * 1.08))
                    boxes[k] = texts[k].get_window_extent().padded(1)
                    moved = True
        if not moved:
            return


def plot_projection(
    projection: Projection,
    by: By | None = None,
    *,
    components: tuple[int, int] = (0, 1),
    confidence: float = 0.95,
    ax: Axes | None = None,
) -> Figure:
    """Draw units in the space of two principal components, coloured by group.

    Each group's mean is drawn with its confidence interval along each axis (the mean
    plus or minus Student's t quantile times the standard error); the axis labels
    carry the share of the variance that each component explains.

    Parameters
    ----------
    projection : Projection
        A result of `project`.
    by : str, pandas.Series or array-like, optional
        The group of each unit: a column of the projected networks (kept in
        ``projection.info``) or an index level of the units, a Series aligned with
        them, or one value per unit. Without it, all units form one group.
    components : pair of int
        The components on the x and y axes, counted from 0.
    confidence : float
        The confidence level of the intervals, between 0 and 1.
    ax : matplotlib Axes, optional
        Where to draw; by default a new figure.

    Returns
    -------
    matplotlib.figure.Figure
        The figure, neither shown nor saved.

    Examples
    --------
    >>> from libqel import project, synthetic_meetings, unit_networks
    >>> lines = synthetic_meetings()
    >>> nets = unit_networks(lines, units=["meeting", "speaker"], codes=lines.columns[6:],
    ...                      conversation="meeting", time="start", window=10)
    >>> nets["group"] = lines.groupby(["meeting", "speaker"], sort=False)["meeting_group"].first()
    >>> fig = plot_projection(project(nets), by="group")
    >>> fig.axes[0].get_xlabel().startswith("PC1 (")
    True
    """
    _need_matplotlib("plot_projection")
    from matplotlib.lines import Line2D
    from scipy import stats

    if not isinstance(projection, Projection):
        raise ValueError(f"projection must be a result of project, not {type(projection).__name__}")
    if not 0 < confidence < 1:
        raise ValueError(f"confidence must be between 0 and 1, not {confidence!r}")
    points = projection.coordinates
    k = len(points.columns)
    if isinstance(by, str) and by in projection.info.columns:
        by = projection.info[by]
    if len(components) != 2 or not all(0 <= c < k for c in components):
        raise ValueError(f"components: two of 0 to {k - 1} (the projection has {k}), "
                         f"not {components!r}")
    fig, (axes,) = _canvas(1, ax, size=(6.0, 5.0))
    columns = [points.columns[c] for c in components]
    axes.axhline(0, color="0.85", linewidth=0.8, zorder=0)
    axes.axvline(0, color="0.85", linewidth=0.8, zorder=0)
    handles, labels = [], []
    for g, (name, n, members) in enumerate(_groups(points, by)):
        color = f"C{g % 10}"
        xy = members[columns].to_numpy()
        axes.scatter(xy[:, 0], xy[:, 1], s=18, color=color, alpha=0.55, linewidths=0,
                     zorder=1)
        mean = xy.mean(axis=0)
        half = np.zeros(2)
        if n > 1:
            sem = xy.std(axis=0, ddof=1) / math.sqrt(n)
            half = float(stats.t.ppf((1 + confidence) / 2, n - 1)) * sem
        axes.errorbar(mean[0], mean[1], xerr=half[0], yerr=half[1], fmt="D", color=color,
                      markeredgecolor="black", markersize=7, capsize=3, elinewidth=1.5,
                      zorder=3)
        handles.append(Line2D([], [], linestyle="", marker="o", color=color))
        labels.append(f"{name} ({n} units)")
    handles.append(Line2D([], [], linestyle="", marker="D", color="0.5",
                          markeredgecolor="black"))
    labels.append(f"group mean, {confidence:.0%} CI")
    axes.set_xlabel(projection.label(components[0]))
    axes.set_ylabel(projection.label(components[1]))
    axes.legend(handles, labels, fontsize=8, loc="best")
    return fig
