"""The mean network of groups of units, drawn on a circle of codes."""

from __future__ import annotations

import math
from collections.abc import Sequence
from typing import TYPE_CHECKING, Any

import numpy as np
import pandas as pd

from libqel._networks import FloatArray, code_names, is_ordered, pair_names

if TYPE_CHECKING:
    from matplotlib.axes import Axes
    from matplotlib.figure import Figure
    from matplotlib.text import Text

EDGE_COLOR = "tab:blue"
NODE_COLOR = "tab:orange"
LABEL_RADIUS = 1.12
# Edges below this share of the strongest mean connection are left out.
SHOWN_SHARE = 0.02


def _width(strength: FloatArray | float) -> Any:
    return 0.3 + 7.0 * np.asarray(strength)


def _groups(
    networks: pd.DataFrame, by: str | pd.Series[Any] | None
) -> list[tuple[str, int, pd.DataFrame]]:
    if by is None:
        return [("all units", len(networks), networks)]
    if isinstance(by, str):
        if by in networks.columns:
            keys: Any = networks[by].to_numpy()
        elif by in networks.index.names:
            keys = networks.index.get_level_values(by).to_numpy()
        else:
            raise ValueError(f"by: '{by}' is neither a column nor an index level of the networks")
    else:
        keys = by.reindex(networks.index).to_numpy()
    out = []
    for key in pd.unique(pd.Series(keys)):
        members = networks[keys == key]
        out.append((str(key), len(members), members))
    return out


def plot_networks(
    networks: pd.DataFrame,
    by: str | pd.Series[Any] | None = None,
    ax: Axes | Sequence[Axes] | None = None,
) -> Figure:
    """Draw the mean network of each group of units on a circle of codes.

    Line width and opacity grow with the mean connection (one scale for every
    group, shown in the legend), node size with the mean self-connection. Directed
    networks are drawn with arrows from the ground code to the response code.

    Parameters
    ----------
    networks : pandas.DataFrame
        A result of `unit_networks`.
    by : str or pandas.Series, optional
        Groups of units: a column or index level of `networks`, or a Series aligned
        with it. Without it, all units form one group.
    ax : matplotlib Axes or list of them, optional
        Where to draw, one Axes per group; by default a new figure with a grid.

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
    """
    try:
        from matplotlib.backends.backend_agg import FigureCanvasAgg
        from matplotlib.figure import Figure
    except ImportError:
        raise ImportError("plot_networks needs matplotlib: pip install 'libqel[plot]'") from None
    codes = code_names(networks)
    if len(codes) < 2:
        raise ValueError(
            "networks has no 'self: CODE' columns of two codes: pass a unit_networks result"
        )
    ordered = is_ordered(networks)
    pairs = pair_names(codes, ordered=ordered)
    selfs = [f"self: {c}" for c in codes]
    groups = [
        (name, n, m[pairs].to_numpy().mean(0), m[selfs].to_numpy().mean(0))
        for name, n, m in _groups(networks, by)
    ]
    if ax is None:
        cols = min(len(groups), 4)
        rows = math.ceil(len(groups) / cols)
        fig = Figure(figsize=(4.8 * cols, 4.6 * rows + 0.6), layout="constrained")
        axes = list(fig.subplots(rows, cols, squeeze=False).flat)
        for extra in axes[len(groups) :]:
            extra.axis("off")
    else:
        axes = [ax] if not isinstance(ax, Sequence) else list(ax)
        if len(axes) < len(groups):
            raise ValueError(f"ax: {len(groups)} groups need {len(groups)} Axes, got {len(axes)}")
        fig = axes[0].get_figure(root=True)
    if not isinstance(fig.canvas, FigureCanvasAgg) and ax is None:
        FigureCanvasAgg(fig)
    top = max(float(g[2].max()) for g in groups) or 1.0
    top_self = max(float(g[3].max()) for g in groups) or 1.0
    for a, (name, n, conn, selfc) in zip(axes, groups):
        _draw(a, codes, conn, selfc, top, top_self, ordered)
        a.set_title(f"{name} ({n} units)", fontsize=10)
    _legend(fig, axes[0] if ax is not None else None, top)
    # One layout of the whole figure gives every label its extent; drawing it again per
    # group would cost a full layout each time.
    fig.draw_without_rendering()
    for a in axes[: len(groups)]:
        _separate_labels(a)
    return fig


def _draw(
    ax: Axes,
    codes: list[str],
    conn: FloatArray,
    selfc: FloatArray,
    top: float,
    top_self: float,
    ordered: bool,
) -> None:
    from matplotlib.collections import LineCollection
    from matplotlib.colors import to_rgba
    from matplotlib.patches import FancyArrowPatch

    p = len(codes)
    angle = np.pi / 2 - 2 * np.pi * np.arange(p) / p
    x, y = np.cos(angle), np.sin(angle)
    nodes = np.column_stack([x, y])
    if ordered:  # ground a -> response b at a + b*p
        b, a = np.divmod(np.arange(p * p), p)
    else:  # pair order: (i, j), i < j, by j then i
        b, a = np.tril_indices(p, -1)
    keep = (a != b) & (conn > SHOWN_SHARE * top)
    shown = np.flatnonzero(keep)[np.argsort(conn[keep], kind="stable")]  # strongest on top
    strength = conn[shown] / top
    colors = np.tile(to_rgba(EDGE_COLOR), (len(shown), 1))
    colors[:, 3] = 0.25 + 0.65 * strength
    if ordered:
        for k, s, c in zip(shown, strength, colors):
            ax.add_patch(
                FancyArrowPatch(
                    tuple(nodes[a[k]]),
                    tuple(nodes[b[k]]),
                    arrowstyle="-|>",
                    mutation_scale=6 + 10 * s,
                    connectionstyle="arc3,rad=0.15",  # the two directions bend apart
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
                colors=colors,
                capstyle="round",
                zorder=1,
            )
        )
    ax.scatter(
        x, y, s=60 + 400 * selfc / top_self, color=NODE_COLOR, zorder=2, edgecolors="white"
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


def _legend(fig: Figure, ax: Axes | None, top: float) -> None:
    from matplotlib.lines import Line2D

    values = [top, top / 2, top / 4]
    handles = [Line2D([], [], color=EDGE_COLOR, linewidth=float(_width(v / top))) for v in values]
    labels = [f"{v:,.0f}" if v >= 100 else f"{v:.3g}" for v in values]
    title = "mean connection"
    if ax is None:
        fig.legend(handles, labels, title=title, loc="outside lower center", ncols=3, fontsize=8)
    else:
        ax.legend(handles, labels, title=title, loc="lower left", fontsize=7, title_fontsize=8)


def _separate_labels(ax: Axes) -> None:
    """Moves code labels that overlap a neighbour outward, one step at a time (the figure
    has been laid out, so that their extents are known)."""
    texts: list[Text] = [t for t in ax.texts if t.get_gid() == "code-label"]
    for _ in range(40):
        boxes = [t.get_window_extent() for t in texts]
        moved = False
        for k in range(len(texts)):
            for m in range(k):
                if boxes[k].overlaps(boxes[m]):
                    x, y = texts[k].get_position()
                    texts[k].set_position((x * 1.08, y * 1.08))
                    boxes[k] = texts[k].get_window_extent()
                    moved = True
        if not moved:
            return
