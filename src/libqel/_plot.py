"""Pictures of unit networks: group means and their difference on a circle of codes or at
the nodes of a projection, and units in a projection."""

from __future__ import annotations

import functools
import math
from collections.abc import Hashable, Mapping, Sequence
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, TypeAlias, cast

import numpy as np
import numpy.typing as npt
import pandas as pd

from libqel._analysis import (
    By,
    Normalization,
    Projection,
    _grouping,
    _normalized,
    _pair_ends,
)
from libqel._columns import network_columns, parse_column
from libqel._networks import FloatArray

if TYPE_CHECKING:
    from matplotlib.axes import Axes
    from matplotlib.figure import Figure
    from matplotlib.text import Annotation, Text

EDGE_COLOR = "tab:blue"
NODE_COLOR = "tab:orange"
# The two groups of a difference: a diverging pair that reads in grey scale too.
HIGHER_A = "#b2182b"
HIGHER_B = "#2166ac"
OTHER_GROUP = "0.55"
LABEL_RADIUS = 1.12
# Edges below this share of the strongest mean connection are left out.
SHOWN_SHARE = 0.02
# How far the two directions of a directed pair bend apart.
BEND = 0.15
# Where along its edge a value may be written, tried in this order.
PLACES = (0.5, 0.4, 0.6, 0.3, 0.7, 0.22, 0.78)
# Text sizes (points) that stay readable when the gallery shrinks a figure to its column.
CODE_SIZE = 10
TITLE_SIZE = 11
LEGEND_SIZE = 9
VALUE_SIZE = 8
# Points of air between a node's edge and an arrowhead that points at it.
ARROW_GAP = 1.5

AxesArg: TypeAlias = "Axes | Sequence[Axes] | npt.NDArray[Any] | None"
Palette: TypeAlias = "Sequence[Any] | Mapping[Any, Any] | None"
Positions: TypeAlias = "Projection | pd.DataFrame | None"


def _width(strength: FloatArray | float) -> Any:
    return 0.3 + 7.0 * np.asarray(strength)


def _node_size(strength: FloatArray | float) -> Any:
    return 60 + 400 * np.asarray(strength)


def _node_radius(size: float) -> float:
    """A scatter marker's radius in points, from its size (the area in points²)."""
    return math.sqrt(size) / 2


def _groups(
    networks: pd.DataFrame, by: By | None, order: Sequence[Hashable] | None = None
) -> list[tuple[str, int, pd.DataFrame]]:
    if by is None:
        return [("all units", len(networks), networks)]
    _, groups = _grouping(networks, by, order)
    return [(str(label), len(rows), networks.iloc[rows]) for label, rows in groups]


def _colors(names: Sequence[str], palette: Palette, default: Sequence[Any]) -> list[Any]:
    """One colour per group: from a mapping by group name, a list in group order, or the
    defaults."""
    if palette is None:
        return [default[k % len(default)] for k in range(len(names))]
    if isinstance(palette, Mapping):
        by_name = {str(k): v for k, v in palette.items()}
        missing = [n for n in names if n not in by_name]
        if missing:
            raise ValueError("palette: no colour for " + ", ".join(missing))
        return [by_name[n] for n in names]
    colors = list(palette)
    if len(colors) < len(names):
        raise ValueError(
            f"palette: {len(names)} groups need {len(names)} colours, got {len(colors)}"
        )
    return colors[: len(names)]


def _units(n: int) -> str:
    """A group's size in a title or legend: "1 unit", "13 units"."""
    return f"{n} unit{'s' * (n != 1)}"


def _value_text(v: float) -> str:
    return f"{v:,.0f}" if abs(v) >= 100 else f"{v:.3g}"


def _canvas(
    panels: int, ax: AxesArg, size: tuple[float, float] = (4.4, 4.2)
) -> tuple[Figure, list[Axes]]:
    """A figure with a grid of panels (at most two a row, so that a page's column shows
    the labels large enough to read), or the given Axes (one, a list, or an array of any
    shape, read row by row)."""
    from matplotlib.axes import Axes as AxesType
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure

    if ax is None:
        cols = min(panels, 2)
        rows = math.ceil(panels / cols)
        fig = Figure(figsize=(size[0] * cols + 1.8, size[1] * rows + 0.4), layout="constrained")
        FigureCanvasAgg(fig)
        axes = list(fig.subplots(rows, cols, squeeze=False).flat)
        for extra in axes[panels:]:
            extra.axis("off")
        return fig, axes[:panels]
    axes = [ax] if isinstance(ax, AxesType) else list(np.ravel(np.asarray(ax, dtype=object)))
    if not axes or not all(isinstance(a, AxesType) for a in axes):
        raise ValueError(f"ax: a matplotlib Axes or an array of them, not {type(ax).__name__}")
    if len(axes) < panels:
        raise ValueError(f"ax: {panels} groups need {panels} Axes, got {len(axes)}")
    return axes[0].get_figure(root=True), axes[:panels]


def _need_matplotlib(name: str) -> None:
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        raise ImportError(f"{name} needs matplotlib: pip install 'libqel[plot]'") from None


def _node_positions(
    positions: Positions, codes: list[str], components: tuple[int, int]
) -> tuple[FloatArray | None, tuple[str, str] | None]:
    """The codes' places (codes by 2) and the axis labels, or None for the circle."""
    if positions is None:
        return None, None
    _check_components(components, None)
    if isinstance(positions, Projection):
        if positions.nodes is None:
            raise ValueError(
                "positions: this projection has no nodes (its columns are not "
                "the connections of a network)"
            )
        _check_components(components, len(positions.nodes.columns))
        table = positions.nodes
        labels = (positions.label(components[0]), positions.label(components[1]))
    elif isinstance(positions, pd.DataFrame):
        _check_components(components, positions.shape[1])
        table = positions
        labels = (str(positions.columns[components[0]]), str(positions.columns[components[1]]))
    else:
        raise ValueError(
            "positions: a Projection or a DataFrame of codes by dimension, not "
            f"{type(positions).__name__}"
        )
    missing = [c for c in codes if c not in table.index]
    if missing:
        raise ValueError("positions: no place for the codes " + ", ".join(missing))
    xy = table.loc[codes].iloc[:, list(components)].to_numpy(dtype=np.float64)
    return xy, labels


def _label_axes(ax: Axes, labels: tuple[str, str]) -> None:
    """The axis labels, left to the outer panels where Axes of a grid share an axis (as
    ``plt.subplots(sharex=True, sharey=True)`` makes them), so that one panel's label does
    not run into its neighbour."""
    cell = ax.get_subplotspec()  # the Axes' place in its grid, if it has one
    inner_x = cell is not None and not cell.is_last_row()
    inner_y = cell is not None and not cell.is_first_col()
    shares_x = len(ax.get_shared_x_axes().get_siblings(ax)) > 1
    shares_y = len(ax.get_shared_y_axes().get_siblings(ax)) > 1
    ax.set_xlabel("" if inner_x and shares_x else labels[0])
    ax.set_ylabel("" if inner_y and shares_y else labels[1])


def _check_components(components: tuple[int, int], k: int | None) -> None:
    ok = len(components) == 2 and all(isinstance(c, (int, np.integer)) for c in components)
    if ok and k is not None:
        ok = all(0 <= c < k for c in components)
    if not ok:
        upto = f" of 0 to {k - 1} (the projection has {k})" if k is not None else ""
        raise ValueError(f"components: two{upto}, not {components!r}")


def plot_networks(
    networks: pd.DataFrame,
    by: By | None = None,
    *,
    ax: AxesArg = None,
    order: Sequence[Hashable] | None = None,
    palette: Palette = None,
    normalization: Normalization | None = None,
    values: bool | int = False,
    positions: Positions = None,
    components: tuple[int, int] = (0, 1),
) -> Any:
    """Draw the mean network of each group of units, one panel per group.

    Line width and opacity grow with the mean connection, node size with the mean
    self-connection (one scale each for every group, both shown in legends beside the
    panels). Directed networks are drawn with arrows from the ground code to the
    response code, their heads stopping at the node's edge. The codes sit on a circle,
    or at the nodes of a projection (`positions`).

    Parameters
    ----------
    networks : pandas.DataFrame
        A result of `unit_networks`.
    by : str, pandas.Series or array-like, optional
        Groups of units: a column or index level of `networks`, a Series aligned with
        it, or one value per unit. Without it, all units form one group.
    ax : matplotlib Axes or array of Axes, optional
        Where to draw, one Axes per group (an array of any shape is read row by row);
        by default a new figure with a grid of at most two panels a row.
    order : list of group labels, optional
        The groups to draw, in this order (default: every group, in a categorical's
        order, else sorted).
    palette : list or dict of colours, optional
        The edge colour of each group (a list in `order`, or a dict by group); by
        default one colour for all.
    normalization : {"length", "lines"}, optional
        Draw the means of the normalised networks (see `normalize`), so that units
        that talk a lot do not dominate; by default the means of the raw counts.
    values : bool or int
        Write the mean on the edges: True on every edge drawn, a number on that many
        of the strongest edges of each group.
    positions : Projection or pandas.DataFrame, optional
        Place the codes at a projection's fitted nodes (see `project`) or at the rows
        of a table of codes by dimension, instead of on a circle.
    components : pair of int
        The dimensions of `positions` on the x and y axes, counted from 0.

    Returns
    -------
    matplotlib.axes.Axes or numpy.ndarray of them
        The Axes drawn on: one for a single group, else an array with one per group,
        in order. The figure (``ax.figure``) is neither shown nor saved.

    See Also
    --------
    plot_difference : The difference of two groups' mean networks.
    plot_projection : Units, group means and fitted nodes in a projection.
    group_means : The means drawn here, as a table.

    Examples
    --------
    >>> from libqel import synthetic_meetings, unit_networks
    >>> lines = synthetic_meetings()
    >>> nets = unit_networks(lines, units=["meeting", "speaker"], codes=lines.columns[6:],
    ...                      conversation="meeting", time="start", window=10)
    >>> nets["group"] = lines.groupby(["meeting", "speaker"], sort=False)["meeting_group"].first()
    >>> axes = plot_networks(nets, by="group")
    >>> [a.get_title() for a in axes]
    ['Planning (13 units)', 'Review (12 units)', 'Seminar (13 units)']
    >>> axes = plot_networks(nets, by="group", order=["Seminar", "Review"], values=3)
    >>> [a.get_title() for a in axes]
    ['Seminar (13 units)', 'Review (12 units)']
    """
    _need_matplotlib("plot_networks")
    found = network_columns(networks)
    xy, axis_labels = _node_positions(positions, found.codes, components)
    drawn = _normalized(networks, normalization)
    groups = [
        (name, n, m[found.connections].to_numpy().mean(0), m[found.selfs].to_numpy().mean(0))
        for name, n, m in _groups(drawn, by, order)
    ]
    if not groups:
        raise ValueError("by: no unit has a group")
    colors = _colors([g[0] for g in groups], palette, [EDGE_COLOR])
    fig, axes = _canvas(len(groups), ax)
    top = max(float(np.nanmax(g[2], initial=0.0)) for g in groups) or 1.0
    top_self = max(float(np.nanmax(g[3], initial=0.0)) for g in groups) or 1.0
    ends = _pair_ends(found)
    for a, (name, n, conn, selfc), color in zip(axes, groups, colors):
        _draw(
            a,
            Network(found.codes, ends, conn, selfc, found.ordered),
            Look(top, top_self, values=values, nodes=xy, edge_color=color),
        )
        a.set_title(f"{name} ({_units(n)})", fontsize=TITLE_SIZE)
        if axis_labels is not None:
            _label_axes(a, axis_labels)
    note = {None: "", "length": "\n(length 1)", "lines": "\nper line"}[normalization]
    edges = _edge_handles(top, colors[0] if len(set(map(str, colors))) == 1 else "0.35")
    nodes = _node_handles(top_self, NODE_COLOR)
    _legends(axes[-1], [(edges, f"mean connection{note}"), (nodes, f"mean self-connection{note}")])
    fig.draw_without_rendering()  # lays out the figure, placing labels and values
    return axes[0] if len(axes) == 1 else np.array(axes, dtype=object)


def plot_difference(
    networks: pd.DataFrame,
    by: By,
    groups: tuple[Hashable, Hashable] | None = None,
    *,
    ax: Axes | None = None,
    palette: Sequence[Any] | None = None,
    normalization: Normalization | None = None,
    values: bool | int = False,
    positions: Positions = None,
    components: tuple[int, int] = (0, 1),
) -> Axes:
    """Draw the difference of two groups' mean networks.

    Edge width grows with the size of the difference of the mean connection, node size
    with that of the mean self-connection; the colour tells which group is higher. The
    layout is that of `plot_networks` (a circle of codes, or a projection's nodes), so
    the two pictures can be read side by side.

    Parameters
    ----------
    networks : pandas.DataFrame
        A result of `unit_networks`.
    by : str, pandas.Series or array-like
        The group of each unit, as in `plot_networks`.
    groups : pair of group labels, optional
        The groups a and b (the difference is a - b); needed unless `by` has exactly
        two groups (then in the order of `group_means`).
    ax : matplotlib Axes, optional
        Where to draw; by default a new figure.
    palette : pair of colours, optional
        The colours of "higher in a" and "higher in b" (default: a red and a blue).
    normalization : {"length", "lines"}, optional
        Compare the means of the normalised networks (see `normalize`).
    values : bool or int
        Write the difference (a - b) on the edges: True on every edge drawn, a number
        on that many of the largest differences.
    positions : Projection or pandas.DataFrame, optional
        Place the codes at a projection's nodes, as in `plot_networks`.
    components : pair of int
        The dimensions of `positions` on the x and y axes, counted from 0.

    Returns
    -------
    matplotlib.axes.Axes
        The Axes drawn on; its figure is neither shown nor saved.

    See Also
    --------
    plot_networks : Each group's mean network.
    compare : The test behind each difference.

    Examples
    --------
    >>> from libqel import synthetic_meetings, unit_networks
    >>> lines = synthetic_meetings()
    >>> nets = unit_networks(lines, units=["meeting", "speaker"], codes=lines.columns[6:],
    ...                      conversation="meeting", time="start", window=10)
    >>> nets["group"] = lines.groupby(["meeting", "speaker"], sort=False)["meeting_group"].first()
    >>> ax = plot_difference(nets, "group", ("Seminar", "Review"), normalization="length")
    >>> ax.get_title()
    'Seminar (13 units) − Review (12 units)'
    >>> [t.get_text() for t in ax.get_legend().get_texts()][:3]
    ['group', 'higher in Seminar', 'higher in Review']
    """
    _need_matplotlib("plot_difference")
    found = network_columns(networks)
    xy, axis_labels = _node_positions(positions, found.codes, components)
    drawn = _normalized(networks, normalization)
    by_group = {name: (n, m) for name, n, m in _groups(drawn, by)}
    if groups is None:
        if len(by_group) != 2:
            raise ValueError(
                "groups: name the two groups to compare; the groups are " + ", ".join(by_group)
            )
        groups = (next(iter(by_group)), list(by_group)[1])
    picked = []
    for label in groups:
        if str(label) not in by_group:
            raise ValueError(
                f"groups: there is no group {label!r}; the groups are " + ", ".join(by_group)
            )
        picked.append(by_group[str(label)])
    sides = tuple(palette) if palette is not None else (HIGHER_A, HIGHER_B)
    if len(sides) != 2:
        raise ValueError(f"palette: two colours (higher in a, higher in b), not {palette!r}")
    (na, a), (nb, b) = picked
    diff = a[found.connections].to_numpy().mean(0) - b[found.connections].to_numpy().mean(0)
    diff_self = a[found.selfs].to_numpy().mean(0) - b[found.selfs].to_numpy().mean(0)
    fig, (axes,) = _canvas(1, ax, size=(4.8, 4.6))
    top = float(np.nanmax(np.abs(diff), initial=0.0)) or 1.0
    top_self = float(np.nanmax(np.abs(diff_self), initial=0.0)) or 1.0
    name_a, name_b = (str(g) for g in groups)
    _draw(
        axes,
        Network(found.codes, _pair_ends(found), diff, diff_self, found.ordered),
        Look(top, top_self, values=values, colors=(sides[0], sides[1]), nodes=xy),
    )
    axes.set_title(f"{name_a} ({_units(na)}) − {name_b} ({_units(nb)})", fontsize=TITLE_SIZE)
    if axis_labels is not None:
        _label_axes(axes, axis_labels)
    from matplotlib.lines import Line2D

    side_handles = [Line2D([], [], color=c, linewidth=4) for c in sides]
    note = {None: "", "length": "\n(length 1)", "lines": "\nper line"}[normalization]
    _legends(
        axes,
        [
            ((side_handles, [f"higher in {name_a}", f"higher in {name_b}"]), "group"),
            (_edge_handles(top, "0.35"), f"difference of\nmean connection{note}"),
            (_node_handles(top_self, "0.6"), f"difference of\nmean self-connection{note}"),
        ],
    )
    fig.draw_without_rendering()  # lays out the figure, placing labels and values
    return axes


@dataclass(frozen=True)
class Network:
    """One network to draw: its codes, the connection values `conn` between the pairs of
    code positions `ends`, the self-connection values `selfc`, and whether it is directed."""

    codes: list[str]
    ends: Sequence[tuple[int, int]]
    conn: FloatArray
    selfc: FloatArray
    ordered: bool


@dataclass(frozen=True)
class Look:
    """How a network is drawn: edges and nodes sized against `top` and `top_self`; edge
    values written (True: all; a number: that many, the strongest); with `colors`, a
    positive value in the first colour and a negative in the second, else `edge_color`
    and `node_color`; the codes on a circle, or at `nodes` (codes by 2) on visible axes."""

    top: float
    top_self: float
    values: bool | int = False
    colors: tuple[Any, Any] | None = None
    nodes: FloatArray | None = None
    edge_color: Any = EDGE_COLOR
    node_color: Any = NODE_COLOR


def _draw(ax: Axes, network: Network, look: Look) -> None:
    """One network on `ax`, as `look` says: edges and nodes sized by the magnitude of their
    values. The edge values written, each with the points along its edge where it may sit,
    and the code labels are placed when the Axes is drawn (see `_placement`)."""
    from matplotlib.collections import LineCollection
    from matplotlib.colors import to_rgba
    from matplotlib.patches import FancyArrowPatch

    codes, conn, selfc, ordered = network.codes, network.conn, network.selfc, network.ordered
    top, top_self, values, colors = look.top, look.top_self, look.values, look.colors
    nodes = look.nodes
    p = len(codes)
    circle = nodes is None
    if nodes is None:
        angle = np.pi / 2 - 2 * np.pi * np.arange(p) / p
        nodes = np.column_stack([np.cos(angle), np.sin(angle)])
    x, y = nodes[:, 0], nodes[:, 1]
    pair = np.asarray(network.ends, dtype=np.intp).reshape(-1, 2)
    a, b = pair[:, 0], pair[:, 1]
    size = np.nan_to_num(np.abs(conn))
    keep = (a != b) & (size > SHOWN_SHARE * top)
    shown = np.flatnonzero(keep)[np.argsort(size[keep], kind="stable")]  # strongest on top
    strength = size[shown] / top
    if colors is None:
        edge_colors = np.tile(to_rgba(look.edge_color), (len(shown), 1))
    else:
        edge_colors = np.array([to_rgba(colors[0] if conn[k] > 0 else colors[1]) for k in shown])
        edge_colors = edge_colors.reshape(len(shown), 4)
    edge_colors[:, 3] = 0.25 + 0.65 * strength
    node_sizes = np.broadcast_to(_node_size(np.nan_to_num(np.abs(selfc)) / top_self), p)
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
                    # Shrunk by the nodes' radii (points), so heads stop at the node's edge.
                    shrinkA=_node_radius(float(node_sizes[a[k]])),
                    shrinkB=_node_radius(float(node_sizes[b[k]])) + ARROW_GAP,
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
            ),
            autolim=not circle,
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
        text = ax.text(
            x0,
            y0,
            _value_text(float(conn[k])),
            fontsize=VALUE_SIZE,
            ha="center",
            va="center",
            zorder=3,
            gid="edge-value",
            bbox=dict(boxstyle="round,pad=0.15", fc="white", ec="none", alpha=0.8),
        )
        written.append((text, spots))
    if colors is None:
        node_colors: Any = look.node_color
    else:
        node_colors = [colors[0] if v > 0 else colors[1] if v < 0 else "0.8" for v in selfc]
    ax.scatter(x, y, s=node_sizes, color=node_colors, zorder=2, edgecolors="white", gid="nodes")
    for k, code in enumerate(codes):
        if not circle:  # above its node, clear of it (the offset in points); see _place_labels
            above = _node_radius(float(node_sizes[k])) + 1
            label = ax.annotate(
                code,
                tuple(nodes[k]),
                xytext=(0, above),
                textcoords="offset points",
                ha="center",
                va="bottom",
                fontsize=CODE_SIZE - 1,
                gid="code-label",
                zorder=3,
                # A light backing keeps a label legible over the edges and points under it.
                bbox=dict(boxstyle="round,pad=0.1", fc="white", ec="none", alpha=0.75),
                # A leader line, shown where the label has to sit away from its node.
                arrowprops=dict(arrowstyle="-", color="0.45", linewidth=0.6, shrinkB=above - 1),
            )
            assert label.arrow_patch is not None
            label.arrow_patch.set_visible(False)
            # Placed within the Axes once they are laid out (_place_labels): left out of
            # the layout, so that placing them does not move the Axes they were placed in.
            label.set_in_layout(False)
            continue
        # Labels sit outside the circle, aligned away from it.
        ax.text(
            LABEL_RADIUS * x[k],
            LABEL_RADIUS * y[k],
            code,
            ha="left" if x[k] > 0.2 else "right" if x[k] < -0.2 else "center",
            va="bottom" if y[k] > 0.2 else "top" if y[k] < -0.2 else "center",
            fontsize=CODE_SIZE,
            gid="code-label",
        )
    if circle:
        ax.set_xlim(-1.9, 1.9)
        ax.set_ylim(-1.5, 1.5)
        ax.set_aspect("equal")
        ax.axis("off")
    else:
        ax.margins(0.15)
    ax.add_artist(_placement()(written))


def _edge_handles(top: float, color: Any) -> tuple[list[Any], list[str]]:
    from matplotlib.lines import Line2D

    values = [top, top / 2, top / 4]
    handles = [Line2D([], [], color=color, linewidth=float(_width(v / top))) for v in values]
    return handles, [_value_text(v) for v in values]


def _node_handles(top: float, color: str) -> tuple[list[Any], list[str]]:
    from matplotlib.lines import Line2D

    values = [top, top / 2, top / 4]
    handles = [
        Line2D(
            [],
            [],
            linestyle="",
            marker="o",
            color=color,
            markeredgecolor="white",
            markersize=math.sqrt(float(_node_size(v / top))),
        )
        for v in values
    ]
    return handles, [_value_text(v) for v in values]


def _legends(ax: Axes, parts: list[tuple[tuple[list[Any], list[str]], str]]) -> None:
    """One legend beside the Axes, on its right, its parts one below the other, each under
    its title (constrained layout makes room for it)."""
    from matplotlib.lines import Line2D

    handles: list[Any] = []
    labels: list[str] = []
    titles = []
    for k, ((part_handles, part_labels), title) in enumerate(parts):
        if k:  # a line of air between parts
            handles.append(Line2D([], [], linestyle=""))
            labels.append("")
        if title:
            titles.append(len(labels))
            handles.append(Line2D([], [], linestyle=""))
            labels.append(title)
        handles += part_handles
        labels += part_labels
    legend = ax.legend(
        handles,
        labels,
        loc="upper left",
        bbox_to_anchor=(1.02, 1.0),
        fontsize=LEGEND_SIZE,
        labelspacing=0.7,
        borderaxespad=0.0,
        frameon=False,
        handlelength=2.4,
    )
    texts = legend.get_texts()
    for k in titles:
        texts[k].set_fontweight("bold")


def _text_box(text: Text, renderer: Any) -> Any:
    """The extent of a text alone, where it is now: an Annotation's own extent holds its
    leader line too, and its place is known only once its positions are updated."""
    from matplotlib.text import Annotation
    from matplotlib.text import Text as TextType

    if isinstance(text, Annotation):
        text.update_positions(renderer)
    return TextType.get_window_extent(text, renderer)


def _place_values(ax: Axes, written: list[tuple[Text, FloatArray]], renderer: Any) -> None:
    """Moves each edge value along its edge to the first place where it overlaps no code
    label, node or value placed before it (where there is none, to where it overlaps
    least)."""
    from matplotlib.collections import PathCollection

    if not written:
        return
    taken = [
        list(_text_box(t, renderer).padded(2).extents)
        for t in ax.texts
        if t.get_gid() == "code-label"
    ]
    for collection in ax.collections:
        if isinstance(collection, PathCollection) and collection.get_gid() == "nodes":
            centres = ax.transData.transform(collection.get_offsets())
            radii = np.sqrt(collection.get_sizes()) / 2 * ax.figure.dpi / 72  # sizes in pt²
            for (x, y), r in zip(centres, np.broadcast_to(radii, len(centres))):
                taken.append([x - r, y - r, x + r, y + r])
    boxes = np.array(taken, dtype=float).reshape(-1, 4)
    for text, spots in written:
        # A value's box only moves with it: measure it once at the first spot (the same
        # place at every drawing, so that the choice is too), then shift it.
        text.set_position(tuple(spots[0]))
        here = np.array(text.get_window_extent(renderer).padded(1).extents)
        shifts = ax.transData.transform(spots) - ax.transData.transform(spots[:1])
        # The first spot that overlaps nothing, else the one that overlaps least.
        overlap = []
        for dx, dy in shifts:
            x0, y0, x1, y1 = here + [dx, dy, dx, dy]
            wide = np.minimum(boxes[:, 2], x1) - np.maximum(boxes[:, 0], x0)
            high = np.minimum(boxes[:, 3], y1) - np.maximum(boxes[:, 1], y0)
            overlap.append(float((np.clip(wide, 0, None) * np.clip(high, 0, None)).sum()))
            if overlap[-1] == 0:
                break
        # The earliest of the least (within a pixel: no choice turns on rounding).
        choice = int(np.flatnonzero(np.array(overlap) <= min(overlap) + 1.0)[0])
        text.set_position(tuple(spots[choice]))
        dx, dy = shifts[choice]
        boxes = np.vstack([boxes, here + [dx, dy, dx, dy]])


def _separate_labels(ax: Axes, renderer: Any) -> None:
    """Moves code labels that overlap a neighbour: outward on a circle, one step at a
    time; beside their node at free positions (see `_place_labels`)."""
    from matplotlib.text import Annotation

    texts: list[Text] = [t for t in ax.texts if t.get_gid() == "code-label"]
    if texts and isinstance(texts[0], Annotation):
        _place_labels(ax, cast(list[Annotation], texts), renderer)
        return
    for text in texts:  # from their place on the circle at every drawing, as at the first
        x, y = text.get_position()
        text.set_position(
            (LABEL_RADIUS * x / math.hypot(x, y), LABEL_RADIUS * y / math.hypot(x, y))
        )
    for _ in range(40):
        # A pixel of air between labels: touching ones read as one.
        boxes = [t.get_window_extent(renderer).padded(1) for t in texts]
        moved = False
        for k in range(len(texts)):
            for m in range(k):
                if boxes[k].overlaps(boxes[m]):
                    x, y = texts[k].get_position()
                    texts[k].set_position((x * 1.08, y * 1.08))
                    boxes[k] = texts[k].get_window_extent(renderer).padded(1)
                    moved = True
        if not moved:
            return


# Where a label may sit around its node (degrees, counter-clockwise from the right),
# tried in this order, and how much further out (points) each next ring lies.
LABEL_ANGLES = (90, 270, 0, 180, 45, 135, 315, 225, 60, 120, 300, 240, 30, 150, 330, 210)
LABEL_RINGS = (0, 5, 10, 16, 24, 34, 46, 60)


def _place_labels(ax: Axes, texts: list[Annotation], renderer: Any) -> None:
    """Puts each code label beside its node, at the first place around it (nearest ring
    first) that overlaps no node, no group mean, no label placed before it and stays
    inside the Axes; failing that, where it overlaps least. A label that had to move
    away from its node shows its leader line, so that it names the right one."""
    from matplotlib.collections import PathCollection

    px = ax.figure.dpi / 72.0  # pixels per point
    obstacles = []
    radii = {}
    for collection in ax.collections:
        if isinstance(collection, PathCollection) and collection.get_gid() == "nodes":
            centres = ax.transData.transform(collection.get_offsets())
            sizes = np.broadcast_to(collection.get_sizes(), len(centres))
            for (cx, cy), size in zip(centres, sizes):
                r = _node_radius(float(size)) * px
                obstacles.append([cx - r, cy - r, cx + r, cy + r])
                radii[(round(cx, 3), round(cy, 3))] = r
    for line in ax.lines:
        if line.get_gid() == "group-mean":
            r = line.get_markersize() / 2 * px + 2
            for cx, cy in ax.transData.transform(np.column_stack(line.get_data())):
                obstacles.append([cx - r, cy - r, cx + r, cy + r])
    frame = ax.get_window_extent(renderer)
    placed = np.array(obstacles, dtype=float).reshape(-1, 4)
    # Covering a node or a mean hides it; touching a label only crowds it.
    weight = np.full(len(placed), 4.0)
    angles = np.radians(LABEL_ANGLES)
    cos, sin = np.cos(angles), np.sin(angles)
    for text in texts:
        cx, cy = ax.transData.transform(text.xy)
        r = radii.get((round(cx, 3), round(cy, 3)), 0.0)
        box = _text_box(text, renderer)
        hw, hh = box.width / 2 + px, box.height / 2 + px  # a point of air around it
        # How far the box's centre lies from the node's centre, so that its nearest edge
        # clears the node by a point, in each direction.
        reach = np.minimum(
            np.divide(hw, np.abs(cos), out=np.full_like(cos, np.inf), where=np.abs(cos) > 1e-9),
            np.divide(hh, np.abs(sin), out=np.full_like(sin, np.inf), where=np.abs(sin) > 1e-9),
        )
        best = (math.inf, cx, cy + r + px + hh, 0)
        for ring, extra in enumerate(LABEL_RINGS):
            d = r + px + extra * px + reach
            for bx, by in zip(cx + d * cos, cy + d * sin):
                x0, y0, x1, y1 = bx - hw, by - hh, bx + hw, by + hh
                wide = np.minimum(placed[:, 2], x1) - np.maximum(placed[:, 0], x0)
                high = np.minimum(placed[:, 3], y1) - np.maximum(placed[:, 1], y0)
                clash = float((np.clip(wide, 0, None) * np.clip(high, 0, None)) @ weight)
                outside = max(frame.x0 - x0, 0) + max(x1 - frame.x1, 0)
                outside += max(frame.y0 - y0, 0) + max(y1 - frame.y1, 0)
                cost = clash + outside * (y1 - y0)
                # Less than a pixel counts as none: no choice turns on rounding.
                if cost < best[0] - 1.0:
                    best = (cost, bx, by, ring)
                if best[0] < 1.0:
                    break
            if best[0] < 1.0:
                break
        _, bx, by, ring = best
        text.set_horizontalalignment("center")
        text.set_verticalalignment("center")
        text.set_position(((bx - cx) / px, (by - cy) / px))  # offset points
        if text.arrow_patch is not None:
            text.arrow_patch.set_visible(ring > 0)
        placed = np.vstack([placed, [bx - hw, by - hh, bx + hw, by + hh]])
        weight = np.append(weight, 1.0)


@functools.cache
def _placement() -> type:
    """The artist that places an Axes' code labels and edge values when the Axes is
    drawn, where the layout and the limits are final: a later plot in a grid of shared
    axes, a resized figure or a legend added afterwards moves the nodes on the page."""
    from matplotlib.artist import Artist

    class Placement(Artist):
        def __init__(self, written: list[tuple[Text, FloatArray]]) -> None:
            super().__init__()
            self.written = written
            self.set_zorder(-100)  # first in its Axes: before what it moves is drawn
            self.set_in_layout(False)

        def draw(self, renderer: Any) -> None:
            ax = cast("Axes", self.axes)
            _separate_labels(ax, renderer)
            _place_values(ax, self.written, renderer)

    return Placement


def plot_projection(
    projection: Projection,
    by: By | None = None,
    *,
    ax: Axes | None = None,
    order: Sequence[Hashable] | None = None,
    palette: Palette = None,
    components: tuple[int, int] = (0, 1),
    confidence: float = 0.95,
    nodes: bool = True,
    network: Hashable | tuple[Hashable, Hashable] | pd.Series[Any] | None = None,
    labels: bool | Sequence[Hashable] = False,
) -> Axes:
    """Draw units in a projection, coloured by group, with the codes at their fitted nodes.

    Each group's mean is drawn with its confidence interval along each axis (the mean
    plus or minus Student's t quantile times the standard error). The codes sit at the
    projection's nodes (see `project`), so that each axis reads by the codes at either
    end; a network (one unit's, a group's mean, or the difference of two groups' means)
    can be drawn between them. Each axis label says what the dimension is, the share of
    the variance it explains and how closely the network centroids follow it.

    Parameters
    ----------
    projection : Projection
        A result of `project`.
    by : str, pandas.Series or array-like, optional
        The group of each unit: a column of the projected networks (kept in
        ``projection.info``) or an index level of the units, a Series aligned with
        them, or one value per unit. Without it, all units form one group.
    ax : matplotlib Axes, optional
        Where to draw; by default a new figure.
    order : list of group labels, optional
        The groups to draw, in this order (default: a categorical's order, else sorted).
    palette : list or dict of colours, optional
        The colour of each group (a list in `order`, or a dict by group); by default
        the cycle of colours, or with a difference as `network`, its two colours for
        its two groups and grey for any other.
    components : pair of int
        The dimensions on the x and y axes, counted from 0.
    confidence : float
        The confidence level of the intervals, between 0 and 1.
    nodes : bool
        Draw the fitted nodes with the code names (when the projection has them).
    network : group label, pair of group labels or pandas.Series, optional
        A network to draw at the nodes: a group of `by` (its mean, in the projection's
        normalisation), two groups (the difference of their means, a - b), or a Series
        of values by connection (one unit's row of the normalised networks, say: when
        the Series is named by a unit, that unit's point is marked with a star).
    labels : bool or list of unit labels
        Write the units' labels beside their points: all of them, or the ones listed.

    Returns
    -------
    matplotlib.axes.Axes
        The Axes drawn on; its figure is neither shown nor saved.

    See Also
    --------
    project : The projection drawn here.
    plot_networks : The groups' mean networks, at the same nodes with ``positions=``.
    compare : Test the groups along each dimension.

    Examples
    --------
    >>> from libqel import project, synthetic_meetings, unit_networks
    >>> lines = synthetic_meetings()
    >>> nets = unit_networks(lines, units=["meeting", "speaker"], codes=lines.columns[6:],
    ...                      conversation="meeting", time="start", window=10)
    >>> nets["group"] = lines.groupby(["meeting", "speaker"], sort=False)["meeting_group"].first()
    >>> ax = plot_projection(project(nets), by="group")
    >>> ax.get_xlabel().startswith("PC1\\n")
    True
    >>> space = project(nets, contrast=("group", "Seminar", "Review"))
    >>> ax = plot_projection(space, by="group", network=("Seminar", "Review"))
    >>> ax.get_xlabel().startswith("Seminar − Review\\n")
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
        by = projection.info[by].reset_index(drop=True).to_numpy()
    _check_components(components, k)
    fig, (axes,) = _canvas(1, ax, size=(5.2, 4.6))
    columns = [points.columns[c] for c in components]
    axes.axhline(0, color="0.85", linewidth=0.8, zorder=0)
    axes.axvline(0, color="0.85", linewidth=0.8, zorder=0)
    groups = _groups(points, by, order)
    if palette is None and isinstance(network, tuple) and len(network) == 2:
        # The two groups of a difference in its colours ("higher in a" is a's colour),
        # any other group in grey, so that points and edges read as one picture.
        sides = {str(network[0]): HIGHER_A, str(network[1]): HIGHER_B}
        palette = {name: sides.get(name, OTHER_GROUP) for name, _, _ in groups}
    colors = _colors([g[0] for g in groups], palette, [f"C{g}" for g in range(10)])
    # Smaller dots where there are many, so that a crowd leaves the nodes and means legible.
    dot = float(np.clip(18 * math.sqrt(100 / max(len(points), 1)), 6, 18))
    handles, names = [], []
    for (name, n, members), color in zip(groups, colors):
        xy = members[columns].to_numpy()
        axes.scatter(xy[:, 0], xy[:, 1], s=dot, color=color, alpha=0.5, linewidths=0, zorder=0.5)
        mean = xy.mean(axis=0)
        half = np.zeros(2)
        if n > 1:
            sem = xy.std(axis=0, ddof=1) / math.sqrt(n)
            half = float(stats.t.ppf((1 + confidence) / 2, n - 1)) * sem
        bars = axes.errorbar(
            mean[0],
            mean[1],
            xerr=half[0],
            yerr=half[1],
            fmt="D",
            color=color,
            markeredgecolor="black",
            markersize=7,
            capsize=3,
            elinewidth=1.5,
            zorder=4,
        )
        bars.lines[0].set_gid("group-mean")
        handles.append(Line2D([], [], linestyle="", marker="o", color=color))
        names.append(f"{name} ({_units(n)})")
    handles.append(Line2D([], [], linestyle="", marker="D", color="0.5", markeredgecolor="black"))
    names.append(f"group mean, {confidence:.0%} CI")
    parts = [((handles, names), "")]
    at = {label: k for k, label in enumerate(points.index)}
    if isinstance(network, pd.Series) and _is_label(network.name) and network.name in at:
        # One unit's network: its point is marked, so that the two can be read together.
        x, y = points[columns].iloc[at[network.name]]
        axes.scatter(
            [x],
            [y],
            marker="*",
            s=220,
            color="gold",
            edgecolors="black",
            linewidths=0.8,
            zorder=5,
            gid="unit-point",
        )
    if labels is not False:
        wanted = list(points.index) if labels is True else list(labels)
        for label in wanted:
            if label not in at:
                raise ValueError(f"labels: there is no unit {label!r}")
            x, y = points[columns].iloc[at[label]]
            axes.annotate(
                str(label),
                (x, y),
                xytext=(3, 3),
                textcoords="offset points",
                fontsize=VALUE_SIZE,
                color="0.25",
                gid="unit-label",
            )
    if projection.nodes is not None and (nodes or network is not None):
        group_colors = {g[0]: c for g, c in zip(groups, colors)}
        parts += _draw_network(axes, projection, by, network, components, group_colors)
    elif network is not None:
        raise ValueError(
            "network: this projection has no nodes (its columns are not the "
            "connections of a network)"
        )
    _label_axes(axes, (projection.label(components[0]), projection.label(components[1])))
    _legends(axes, parts)
    fig.draw_without_rendering()  # lays out the figure, placing the labels
    return axes


def _draw_network(
    ax: Axes,
    projection: Projection,
    by: By | None,
    network: Hashable | tuple[Hashable, Hashable] | pd.Series[Any] | None,
    components: tuple[int, int],
    group_colors: dict[str, Any],
) -> list[tuple[tuple[list[Any], list[str]], str]]:
    """The fitted nodes and, optionally, one network between them (a group's mean in the
    group's colour of `group_colors`); its legend."""
    assert projection.nodes is not None
    codes = [str(c) for c in projection.nodes.index]
    xy = projection.nodes.iloc[:, list(components)].to_numpy(dtype=np.float64)
    names = list(projection.loadings.index)
    values = np.zeros(len(names))
    pair: tuple[Any, Any] | None = None
    title = ""
    color = "0.3"
    if isinstance(network, pd.Series):
        values = network.reindex(names).to_numpy(dtype=np.float64)
        name = network.name
        if isinstance(name, tuple):  # a unit of several columns, as a reader names it
            name = ", ".join(map(str, name))
        title = "network" if name is None else f"network of {name}"
    elif network is not None:
        if by is None:
            raise ValueError("network: a group's network needs by=")
        fitted = projection._values
        _, found = _grouping(projection.coordinates, by)
        rows_of = {str(g): r for g, r in found}
        picked = list(network) if isinstance(network, tuple) else [network]
        if len(picked) not in (1, 2):
            raise ValueError(f"network: a group or two, not {network!r}")
        for label in picked:
            if str(label) not in rows_of:
                raise ValueError(
                    f"network: there is no group {label!r}; the groups are " + ", ".join(rows_of)
                )
        means = [fitted[rows_of[str(g)]].mean(axis=0) for g in picked]
        values = means[0] - means[1] if len(means) == 2 else means[0]
        if len(picked) == 2:
            pair = (str(picked[0]), str(picked[1]))
            title = f"{pair[0]} − {pair[1]}"
        else:
            title = f"mean network of {picked[0]}"
            color = group_colors.get(str(picked[0]), color)
    top = float(np.nanmax(np.abs(values), initial=0.0)) or 1.0
    sides = (HIGHER_A, HIGHER_B) if pair is not None or (values < 0).any() else None
    _draw(
        ax,
        Network(codes, projection._ends, values, np.zeros(len(codes)), _is_ordered(names, codes)),
        Look(top, 1.0, colors=sides, nodes=xy, edge_color=color, node_color="0.3"),
    )
    if network is None:
        return []
    edges = _edge_handles(top, "0.35" if sides else color)
    parts = [(edges, title)]
    if pair is not None:
        from matplotlib.lines import Line2D

        handles = [Line2D([], [], color=c, linewidth=4) for c in sides or ()]
        parts.insert(0, ((handles, [f"higher in {pair[0]}", f"higher in {pair[1]}"]), ""))
    return parts


def _is_label(name: Any) -> bool:
    try:
        hash(name)
    except TypeError:
        return False
    return name is not None


def _is_ordered(names: Sequence[str], codes: Sequence[str]) -> bool:
    """Whether connection columns `names` of `codes` are directed, as their names say."""
    column = parse_column(names[0], codes) if names else None
    return column is not None and column.ordered
