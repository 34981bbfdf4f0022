"""Pictures: group networks, their difference, units in a projection; their conventions."""

import inspect
import io
import math

import matplotlib
import numpy as np
import pandas as pd
import pytest
from scipy import stats

import libqel
from conftest import CORPUS, needs_corpus
from libqel._analysis import network_columns

pytestmark = [pytest.mark.unsanitized, pytest.mark.slow]  # drawing: near a minute

UNITS = ["meeting", "speaker"]


def figure_of(drawn):
    """The figure of what a plot returned: an Axes or an array of them."""
    return np.ravel(np.asarray(drawn, dtype=object))[0].get_figure(root=True)


def legend_parts(ax):
    """The Axes' legend by part: each part's title (bold; "" for an untitled first part)
    and its (handle, label) entries."""
    legend = ax.get_legend()
    assert legend is not None
    parts, title = {}, ""
    for handle, text in zip(legend.legend_handles, legend.get_texts()):
        label = text.get_text()
        if label == "":  # the air between two parts
            title = None
        elif text.get_fontweight() == "bold":
            title = label
            parts[title] = []
        else:
            if title is None:
                title = ""
            parts.setdefault(title, []).append((handle, label))
    return parts


def labels_of(entries):
    return [label for _, label in entries]


LONG_CODES = [
    "FloorMechanism",
    "Understanding",
    "Acknowledge",
    "Backchannel",
    "Explanation",
    "Assessment",
    "Politeness",
    "Disruption",
    "RisingTone",
    "Statement",
    "Directive",
    "Question",
    "Answer",
    "Accept",
    "Reject",
    "Offer",
    "Humor",
    "Clarification",
    "Summary",
    "Repetition",
    "Elaboration",
    "Hesitation",
]


@pytest.fixture(scope="module")
def many_codes():
    """Networks of 22 codes with long names, units in two teams of unequal habits."""
    gen = np.random.default_rng(11)
    n = 600
    chance = np.where(np.arange(len(LONG_CODES)) % 3 == 0, 0.35, 0.12)
    data = pd.DataFrame(gen.random((n, len(LONG_CODES))) < chance, columns=LONG_CODES)
    data = data.astype(int)
    data.insert(0, "who", gen.choice(list("abcdefgh"), n))
    data.loc[data["who"] < "e", "Question"] = 1  # the red team asks more
    data.insert(1, "team", np.where(data["who"] < "e", "red", "blue"))
    return libqel.unit_networks(
        data, units=["team", "who"], codes=LONG_CODES, window=4, conversation=None
    )


def boxes(ax, gid):
    return [t.get_window_extent() for t in ax.texts if t.get_gid() == gid]


def overlapping(first, second=None):
    pairs = (
        [(a, b) for k, a in enumerate(first) for b in first[:k]]
        if second is None
        else [(a, b) for a in first for b in second]
    )
    return [(a, b) for a, b in pairs if a.overlaps(b)]


def test_plot_difference_colours_edges_by_the_higher_group(many_codes):
    ax = libqel.plot_difference(
        many_codes, "team", ("red", "blue"), normalization="length", values=8
    )
    assert ax.get_title() == "red (4 units) − blue (4 units)"
    parts = legend_parts(ax)
    assert labels_of(parts["group"]) == ["higher in red", "higher in blue"]
    normal = libqel.normalize(many_codes)
    pairs = network_columns(many_codes).connections
    means = normal.groupby("team")[pairs].mean()
    diff = (means.loc["red"] - means.loc["blue"]).to_numpy()
    (edges,) = [c for c in ax.collections if isinstance(c, matplotlib.collections.LineCollection)]
    # Edges are drawn weakest first: their widths grow with |difference|, colour by its sign.
    shown = np.sort(np.abs(diff))[-len(edges.get_segments()) :]
    widths = edges.get_linewidths()
    assert (np.diff(widths) >= 0).all()
    np.testing.assert_allclose(widths, 0.3 + 7.0 * shown / np.abs(diff).max())
    colors = edges.get_colors()[:, :3]
    red, blue = (
        matplotlib.colors.to_rgb(c) for c in (libqel._plot.HIGHER_A, libqel._plot.HIGHER_B)
    )
    order = np.argsort(np.abs(diff), kind="stable")[-len(colors) :]
    for k, color in zip(order, colors):
        assert tuple(color) == pytest.approx(red if diff[k] > 0 else blue)
    question = [t for t in ax.texts if t.get_text() == "Question"]
    assert question and list(parts)[1].startswith("difference of")
    values = [float(t.get_text()) for t in ax.texts if t.get_gid() == "edge-value"]
    assert len(values) == 8
    # Written to 3 significant digits.
    np.testing.assert_allclose(sorted(np.abs(values)), np.sort(np.abs(diff))[-8:], rtol=5e-3)


@pytest.mark.parametrize(
    "draw, apart",
    [
        (lambda n: libqel.plot_networks(n, by="team", normalization="length", values=True), False),
        (
            lambda n: libqel.plot_networks(
                libqel.undirected(n).join(n.filter(like="self: ")), values=12
            ),
            True,
        ),
        (lambda n: libqel.plot_difference(n, "team", values=10), True),
    ],
    ids=["networks, every value", "undirected, some values", "difference"],
)
def test_labels_and_values_do_not_overlap_with_many_codes(many_codes, draw, apart, tmp_path):
    fig = figure_of(draw(many_codes))
    fig.savefig(tmp_path / "picture.png", dpi=60)
    for ax in fig.axes:
        if not ax.texts:
            continue
        labels, values = boxes(ax, "code-label"), boxes(ax, "edge-value")
        assert len(labels) == len(LONG_CODES)
        assert not overlapping(labels)
        assert values and not overlapping(values, labels)
        if apart:  # a few values leave each other room; every edge of 22 codes cannot
            assert not overlapping(values)
    # Drawn again, everything stays where it was placed.
    where = [t.get_position() for ax in fig.axes for t in ax.texts]
    fig.savefig(tmp_path / "again.png", dpi=60)
    assert [t.get_position() for ax in fig.axes for t in ax.texts] == where


def test_plot_networks_leaves_self_pairs_of_the_diagonal_out(synthetic):
    data, codes, _ = synthetic
    nets = libqel.unit_networks(
        data,
        units=UNITS,
        codes=codes,
        conversation="meeting",
        time="start",
        window=10,
        diagonal=True,
    )
    ax = libqel.plot_networks(nets, values=True)
    (edges,) = ax.collections[:1]
    segments = edges.get_segments()
    assert segments and all(np.abs(seg[0] - seg[1]).max() > 1e-9 for seg in segments)
    pairs = libqel.pair_names(codes)
    means = nets[pairs].mean()
    drawn = sorted(float(t.get_text()) for t in ax.texts if t.get_gid() == "edge-value")
    shown = means[means > 0.02 * means.max()]  # written to 3 significant digits
    assert drawn == pytest.approx(sorted(shown), rel=5e-3)


def test_plot_networks_draws_normalised_means_with_a_node_legend(many_codes):
    axes = libqel.plot_networks(many_codes, by="team", normalization="lines")
    parts = legend_parts(axes[-1])
    edges, nodes = parts["mean connection\nper line"], parts["mean self-connection\nper line"]
    normal = libqel.normalize(many_codes, how="lines")
    directed = network_columns(many_codes).connections
    top = normal.groupby("team")[directed].mean().to_numpy().max()
    top_self = normal.groupby("team")[[f"self: {c}" for c in LONG_CODES]].mean().to_numpy().max()
    assert labels_of(edges)[0] == f"{top:.3g}"
    assert labels_of(nodes)[0] == f"{top_self:.3g}"


def test_plot_projection_shows_groups_means_and_intervals(synthetic):
    _, _, nets = synthetic
    space = libqel.project(nets, 3)
    ax = libqel.plot_projection(space, by=nets["group"], components=(0, 2), confidence=0.9)
    assert ax.get_xlabel() == space.label(0) and ax.get_ylabel() == space.label(2)
    assert "% of variance" in ax.get_xlabel()
    labels = labels_of(legend_parts(ax)[""])
    counts = nets["group"].value_counts()
    assert labels == [f"{g} ({counts[g]} units)" for g in sorted(nets["group"].unique())] + [
        "group mean, 90% CI"
    ]
    # The first group's mean and interval along the x axis.
    first = sorted(nets["group"].unique())[0]
    x = space.coordinates.loc[nets["group"] == first, "PC1"]
    half = stats.t.ppf(0.95, len(x) - 1) * x.std(ddof=1) / math.sqrt(len(x))
    marker, _, (xbar, _) = ax.containers[0].lines
    np.testing.assert_allclose(np.asarray(marker.get_xdata(), float), [x.mean()])
    (segment,) = xbar.get_segments()
    np.testing.assert_allclose(segment[:, 0], [x.mean() - half, x.mean() + half])


def test_pictures_draw_on_given_axes_and_check_their_input(many_codes, synthetic):
    from matplotlib.figure import Figure

    fig = Figure()
    left, right = fig.subplots(1, 2)
    assert libqel.plot_difference(many_codes, "team", ax=left) is left
    assert libqel.plot_projection(libqel.project(many_codes), by="team", ax=right) is right
    with_column = many_codes.assign(size=np.where(many_codes["lines"] > 75, "big", "small"))
    space = libqel.project(with_column)
    assert list(space.info.columns) == ["size"]
    libqel.plot_projection(space, by="size", ax=right)  # a column of the networks
    assert labels_of(legend_parts(right)[""])[:2] == [
        f"{s} ({n} units)" for s, n in with_column["size"].value_counts().sort_index().items()
    ]
    assert left.get_legend() is not None and not fig.legends
    with pytest.raises(ValueError, match="groups: there is no group 'green'"):
        libqel.plot_difference(many_codes, "team", ("red", "green"))
    with pytest.raises(ValueError, match="components: two of 0 to 1"):
        libqel.plot_projection(libqel.project(many_codes), components=(0, 2))
    with pytest.raises(ValueError, match="confidence must be between 0 and 1"):
        libqel.plot_projection(libqel.project(many_codes), confidence=95)


@pytest.fixture(scope="module")
def long_networks():
    """Networks of 17 codes with long names, units in two groups."""
    gen = np.random.default_rng(5)
    data = pd.DataFrame(gen.random((300, 17)) < 0.2, columns=LONG_CODES[:17]).astype(int)
    data.insert(0, "who", gen.choice(list("abcdef"), 300))
    data.insert(1, "team", data["who"].map(lambda w: "red" if w < "d" else "blue"))
    return libqel.unit_networks(
        data,
        units=["team", "who"],
        codes=LONG_CODES[:17],
        window=4,
        ordered=True,
        conversation=None,
    )


def label_boxes(ax):
    return [t.get_window_extent() for t in ax.texts if t.get_text() in LONG_CODES[:17]]


@pytest.mark.parametrize("directed", [True, False], ids=["directed", "undirected"])
def test_plot_has_groups_legend_arrows_and_separate_labels(long_networks, tmp_path, directed):
    nets = (
        long_networks
        if directed
        else libqel.undirected(long_networks).join(long_networks.filter(like="self"))
    )
    drawn = libqel.plot_networks(nets, by="team")
    fig = figure_of(drawn)
    fig.savefig(tmp_path / "nets.png", dpi=60)
    assert (tmp_path / "nets.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert [a.get_title() for a in drawn] == ["blue (3 units)", "red (3 units)"]  # sorted
    parts = legend_parts(drawn[-1])
    assert list(parts) == ["mean connection", "mean self-connection"]
    widths = [h.get_linewidth() for h, _ in parts["mean connection"]]
    assert widths == sorted(widths, reverse=True) and widths[0] > widths[-1]
    sizes = [h.get_markersize() for h, _ in parts["mean self-connection"]]
    assert sizes == sorted(sizes, reverse=True) and sizes[0] > sizes[-1]
    arrows = [p for p in drawn[0].patches if isinstance(p, matplotlib.patches.FancyArrowPatch)]
    assert bool(arrows) == directed
    if not directed:
        assert drawn[0].collections[0].get_segments()
    for ax in drawn:
        boxes = label_boxes(ax)
        assert len(boxes) == 17
        assert not any(a.overlaps(b) for k, a in enumerate(boxes) for b in boxes[:k])


def test_plot_draws_on_given_axes(long_networks):
    from matplotlib.figure import Figure

    fig = Figure()
    ax = fig.subplots()
    assert libqel.plot_networks(long_networks, ax=ax) is ax
    assert ax.get_title() == "all units (6 units)"
    assert ax.get_legend() is not None
    with pytest.raises(ValueError, match="2 groups need 2 Axes, got 1"):
        libqel.plot_networks(long_networks, by="team", ax=ax)


# --------------------------------------------------------------------------- conventions


CONVENTIONS = {
    "networks, one Axes": (lambda n, fig: libqel.plot_networks(n, ax=fig.subplots()), "one"),
    "networks, an array": (
        lambda n, fig: libqel.plot_networks(n, by="team", ax=fig.subplots(1, 2)),
        "array",
    ),
    "networks, a 2x2 grid": (
        lambda n, fig: libqel.plot_networks(n, by="team", ax=fig.subplots(2, 2)),
        "array",
    ),
    "networks, a list": (
        lambda n, fig: libqel.plot_networks(n, by="team", ax=list(fig.subplots(1, 2))),
        "array",
    ),
    "networks, own figure": (lambda n, fig: libqel.plot_networks(n, by="team"), "array"),
    "difference": (lambda n, fig: libqel.plot_difference(n, "team", ax=fig.subplots()), "one"),
    "difference, own figure": (lambda n, fig: libqel.plot_difference(n, "team"), "one"),
    "projection": (
        lambda n, fig: libqel.plot_projection(libqel.project(n), by="team", ax=fig.subplots()),
        "one",
    ),
    "projection, own figure": (lambda n, fig: libqel.plot_projection(libqel.project(n)), "one"),
}


@pytest.mark.parametrize("draw, kind", CONVENTIONS.values(), ids=CONVENTIONS.keys())
def test_plots_return_the_axes_they_drew_on(long_networks, draw, kind):
    from matplotlib.axes import Axes
    from matplotlib.figure import Figure

    fig = Figure()
    drawn = draw(long_networks, fig)
    if kind == "one":
        assert isinstance(drawn, Axes)
        axes = [drawn]
    else:  # one Axes per group, in order, read row by row from what was given
        assert isinstance(drawn, np.ndarray) and drawn.shape == (2,)
        axes = list(drawn)
        assert [a.get_title() for a in axes] == ["blue (3 units)", "red (3 units)"]
    owner = axes[0].get_figure(root=True)
    if fig.axes:  # drawn on the given Axes: the first ones of the given figure
        assert owner is fig and axes == fig.axes[: len(axes)]
    for ax in axes:
        assert ax.texts or ax.collections
    owner.savefig(io.BytesIO(), format="png", dpi=40)


@pytest.mark.parametrize(
    "plot",
    [libqel.plot_networks, libqel.plot_difference, libqel.plot_projection],
    ids=lambda f: f.__name__,
)
def test_ax_is_keyword_only_and_every_parameter_typed(plot):
    parameters = inspect.signature(plot).parameters
    assert parameters["ax"].kind is inspect.Parameter.KEYWORD_ONLY
    assert all(p.annotation is not inspect.Parameter.empty for p in parameters.values())
    assert "See Also" in plot.__doc__


def test_order_and_palette_fix_what_appears_where(long_networks):
    from matplotlib.colors import to_rgb
    from matplotlib.figure import Figure

    axes = libqel.plot_networks(
        long_networks, by="team", order=["red", "blue"], palette={"red": "red", "blue": "blue"}
    )
    assert [a.get_title() for a in axes] == ["red (3 units)", "blue (3 units)"]
    for ax, color in zip(axes, ["red", "blue"]):
        arrows = [p for p in ax.patches if isinstance(p, matplotlib.patches.FancyArrowPatch)]
        assert arrows and all(p.get_edgecolor()[:3] == to_rgb(color) for p in arrows)
    only = libqel.plot_networks(long_networks, by="team", order=["red"], ax=Figure().subplots())
    assert only.get_title() == "red (3 units)"
    space = libqel.project(long_networks)
    ax = libqel.plot_projection(space, by="team", order=["red", "blue"], palette=["k", "y"])
    assert labels_of(legend_parts(ax)[""])[:2] == ["red (3 units)", "blue (3 units)"]
    points = [c for c in ax.collections if len(c.get_offsets()) == 3]
    assert [tuple(c.get_facecolor()[0][:3]) for c in points[:2]] == [to_rgb("k"), to_rgb("y")]
    # A group's mean network is drawn in the group's colour.
    ax = libqel.plot_projection(
        space, by="team", order=["red", "blue"], palette=["k", "y"], network="blue"
    )
    arrows = [p for p in ax.patches if isinstance(p, matplotlib.patches.FancyArrowPatch)]
    assert arrows and all(p.get_edgecolor()[:3] == to_rgb("y") for p in arrows)


BAD_PICTURES = {
    "unknown group in order": (
        lambda n: libqel.plot_networks(n, by="team", order=["green"]),
        "order: team has no group 'green'",
    ),
    "too few colours": (
        lambda n: libqel.plot_networks(n, by="team", palette=["red"]),
        "palette: 2 groups need 2 colours, got 1",
    ),
    "colour missing": (
        lambda n: libqel.plot_projection(libqel.project(n), by="team", palette={"red": "r"}),
        "palette: no colour for blue",
    ),
    "not Axes": (
        lambda n: libqel.plot_difference(n, "team", ax="left"),
        "ax: a matplotlib Axes or an array of them, not str",
    ),
    "difference palette": (
        lambda n: libqel.plot_difference(n, "team", palette=["r"]),
        "palette: two colours",
    ),
    "unknown unit label": (
        lambda n: libqel.plot_projection(libqel.project(n), labels=["zz"]),
        "labels: there is no unit 'zz'",
    ),
    "unknown network": (
        lambda n: libqel.plot_projection(libqel.project(n), by="team", network="green"),
        "network: there is no group 'green'",
    ),
    "network without groups": (
        lambda n: libqel.plot_projection(libqel.project(n), network="red"),
        "network: a group's network needs by=",
    ),
    "positions of other codes": (
        lambda n: libqel.plot_networks(
            n, positions=pd.DataFrame({"x": [0.0], "y": [1.0]}, index=["Humor"])
        ),
        "positions: no place for the codes FloorMechanism",
    ),
}


@pytest.mark.parametrize("call, message", BAD_PICTURES.values(), ids=BAD_PICTURES.keys())
def test_bad_picture_options_raise_one_value_error(long_networks, call, message):
    with pytest.raises(ValueError, match=message):
        call(long_networks)


def test_arrowheads_stop_at_the_edge_of_their_node(long_networks):
    ax = libqel.plot_networks(long_networks, normalization="length")
    fig = ax.get_figure(root=True)
    fig.draw_without_rendering()
    (nodes,) = [c for c in ax.collections if isinstance(c, matplotlib.collections.PathCollection)]
    centres = ax.transData.transform(nodes.get_offsets())
    radii = np.sqrt(nodes.get_sizes()) / 2 * fig.dpi / 72  # marker area in points²
    arrows = [p for p in ax.patches if isinstance(p, matplotlib.patches.FancyArrowPatch)]
    assert len(arrows) > 20
    gaps = []
    for arrow in arrows:
        if arrow.get_linewidth() > 3.5:  # a thicker stroke clips its head's mitre
            continue
        tip_side = arrow._posA_posB[1]
        target = np.argmin(np.linalg.norm(nodes.get_offsets() - tip_side, axis=1))
        drawn = ax.transData.transform(arrow.get_path().vertices)
        # The closest point of the arrow's path is its head's tip; the head's mitred stroke
        # reaches half the line width over the sine of the head's half angle (atan 1/2)
        # further.
        tip = np.linalg.norm(drawn - centres[target], axis=1).min()
        reach = arrow.get_linewidth() * fig.dpi / 72 / 2 / math.sin(math.atan(0.5))
        gaps.append(tip - reach - radii[target])
    # What shows of every head stops just outside its node's disc, whatever the node's size.
    assert len(gaps) > 20 and len(set(np.round(radii))) > 3
    assert min(gaps) > 0.5 and max(gaps) < 4 and max(gaps) - min(gaps) < 1, gaps


# --------------------------------------------------------------------------- the space


@pytest.fixture(scope="module")
def contrast(synthetic):
    _, _, nets = synthetic
    return nets, libqel.project(nets, 3, contrast=("group", "Seminar", "Review"))


PROJECTION_PICTURES = {
    "nodes": dict(),
    "no nodes": dict(nodes=False),
    "a group's mean": dict(network="Seminar"),
    "a difference": dict(network=("Seminar", "Review")),
    "one unit": dict(network="unit"),
    "unit labels": dict(labels=True),
    "other dimensions": dict(components=(1, 2)),
}


@pytest.mark.parametrize("options", PROJECTION_PICTURES.values(), ids=PROJECTION_PICTURES.keys())
def test_projection_pictures_draw(contrast, options):
    nets, space = contrast
    if options.get("network") == "unit":
        options = dict(network=libqel.normalize(nets).iloc[0])
    ax = libqel.plot_projection(space, by="group", **options)
    ax.get_figure(root=True).savefig(io.BytesIO(), format="png", dpi=50)
    codes = [t.get_text() for t in ax.texts if t.get_gid() == "code-label"]
    assert codes == ([] if options.get("nodes") is False else list(space.nodes.index))
    assert ax.get_xlabel().split("\n")[0] == (
        "Seminar − Review" if options.get("components", (0, 1))[0] == 0 else "PC1"
    )
    assert "of variance, nodes fit r = " in ax.get_xlabel()
    if "network" in options:
        title = list(legend_parts(ax))[-1]
        assert title in (
            "mean network of Seminar",
            "Seminar − Review",
            "network of " + ", ".join(nets.index[0]),
        )
    dots = [
        c
        for c in ax.collections
        if isinstance(c, matplotlib.collections.PathCollection) and c.get_gid() is None
    ]
    points = {  # each group's dots, in order
        name: tuple(c.get_facecolor()[0][:3])
        for name, c in zip(["Planning", "Review", "Seminar"], dots)
    }
    if isinstance(options.get("network"), tuple):  # in the difference's colours
        assert points == {
            "Planning": matplotlib.colors.to_rgb(libqel._plot.OTHER_GROUP),
            "Review": matplotlib.colors.to_rgb(libqel._plot.HIGHER_B),
            "Seminar": matplotlib.colors.to_rgb(libqel._plot.HIGHER_A),
        }
    else:
        assert points["Planning"] == matplotlib.colors.to_rgb("C0")
    stars = [c for c in ax.collections if c.get_gid() == "unit-point"]
    if options.get("network") is not None and isinstance(options["network"], pd.Series):
        (star,) = stars  # the unit whose network is drawn
        np.testing.assert_allclose(star.get_offsets()[0], space.coordinates.iloc[0, :2])
    else:
        assert not stars
    if options.get("labels"):
        assert len([t for t in ax.texts if t.get_gid() == "unit-label"]) == len(nets)


@pytest.mark.parametrize(
    "draw",
    [
        lambda n, s: libqel.plot_networks(n, by="group", positions=s, normalization="length"),
        lambda n, s: libqel.plot_difference(
            n, "group", ("Seminar", "Review"), positions=s, components=(0, 2)
        ),
        lambda n, s: libqel.plot_networks(n, positions=s.nodes, ax=None),
    ],
    ids=["networks", "difference", "a table of positions"],
)
def test_networks_draw_at_the_fitted_nodes(contrast, draw):
    nets, space = contrast
    drawn = draw(nets, space)
    fig = figure_of(drawn)
    fig.savefig(io.BytesIO(), format="png", dpi=50)
    for ax in np.ravel(np.asarray(drawn, dtype=object)):
        (nodes,) = [
            c for c in ax.collections if isinstance(c, matplotlib.collections.PathCollection)
        ]
        y = 2 if "−" in ax.get_title() else 1
        np.testing.assert_allclose(nodes.get_offsets(), space.nodes.iloc[:, [0, y]].to_numpy())
        assert ax.axison and ax.get_xlabel()


def test_code_labels_sit_beside_their_own_nodes(many_codes, tmp_path):
    # 22 codes at the nodes of a projection: crowded near the centre.
    space = libqel.project(many_codes, 2, contrast=("team", "red", "blue"))
    drawn = [
        libqel.plot_projection(space, by="team", network=("red", "blue")),
        libqel.plot_networks(many_codes, positions=space, normalization="length"),
    ]
    for ax in drawn:
        fig = ax.get_figure(root=True)
        fig.savefig(tmp_path / "labels.png", dpi=fig.dpi)  # as drawn, at the same scale
        (nodes,) = [c for c in ax.collections if c.get_gid() == "nodes"]
        centres = ax.transData.transform(nodes.get_offsets())
        radii = np.broadcast_to(np.sqrt(nodes.get_sizes()) / 2 * fig.dpi / 72, len(centres))
        labels = [t for t in ax.texts if t.get_gid() == "code-label"]
        assert sorted(t.get_text() for t in labels) == sorted(LONG_CODES)
        # The text alone (an Annotation's extent holds its leader line too).
        extents = [matplotlib.text.Text.get_window_extent(t) for t in labels]
        assert not overlapping(extents)
        frame = ax.get_window_extent()
        codes = list(space.nodes.index)
        for text, box in zip(labels, extents):
            # Within the Axes (where 22 long names find no free place, barely beyond).
            assert frame.x0 - 3 <= box.x0 and box.x1 <= frame.x1 + 3
            assert frame.y0 - 3 <= box.y0 and box.y1 <= frame.y1 + 3
            own = codes.index(text.get_text())
            # Off every disc but its own node's ...
            nearest = np.clip(centres, [box.x0, box.y0], [box.x1, box.y1])
            clear = np.linalg.norm(nearest - centres, axis=1) - radii
            assert (np.delete(clear, own) > 0).all(), text.get_text()
            np.testing.assert_allclose(text.xy, nodes.get_offsets()[own])
            # ... and next to it, or tied to it by a line that ends at its edge.
            if clear[own] > 3:
                assert text.arrow_patch is not None, text.get_text()
                end = text.arrow_patch.get_path().vertices[-1]
                assert np.linalg.norm(end - centres[own]) == pytest.approx(radii[own], abs=2)


def test_panels_that_share_axes_label_them_once(contrast):
    from matplotlib.figure import Figure

    nets, space = contrast
    fig = Figure(figsize=(10, 8), layout="constrained")
    grid = fig.subplots(2, 2, sharex=True, sharey=True)
    libqel.plot_projection(space, by="group", ax=grid[0, 0])
    libqel.plot_difference(
        nets,
        "group",
        ("Seminar", "Review"),
        positions=space,
        ax=grid[0, 1],
        normalization="length",
        values=4,
    )
    libqel.plot_networks(
        nets, by="group", order=["Seminar", "Review"], positions=space, ax=grid[1], values=3
    )
    fig.savefig(io.BytesIO(), format="png", dpi=fig.dpi)
    # Each plot laid its panel out anew; labels and values are placed where the panels
    # ended up, once the last plot had moved them.
    for ax in grid.flat:
        labels = [
            matplotlib.text.Text.get_window_extent(t)
            for t in ax.texts
            if t.get_gid() == "code-label"
        ]
        values = boxes(ax, "edge-value")
        assert len(labels) == len(space.nodes) and not overlapping(labels)
        assert not overlapping(values, labels)
    shown = [[(a.get_xlabel() != "", a.get_ylabel() != "") for a in row] for row in grid]
    assert shown == [[(False, True), (False, False)], [(True, True), (True, False)]]
    assert grid[1, 0].get_xlabel() == space.label(0)
    # Unshared panels of one grid keep every label.
    alone = Figure().subplots(1, 2)
    libqel.plot_networks(nets, by="group", order=["Seminar", "Review"], positions=space, ax=alone)
    assert all(a.get_xlabel() and a.get_ylabel() for a in alone)


# --------------------------------------------------------------------------- the chain


def classroom():
    chat = libqel.datasets.load_classroom()
    units = ["session", "user"]
    nets = libqel.unit_networks(
        chat,
        units=units,
        codes=list(chat.columns[5:]),
        conversation="session",
        time="time",
        window=60,
    )
    return nets.assign(group=chat.groupby(units, sort=False)["role"].first()), (
        "teacher",
        "student",
    )


def corpus():
    data = pd.read_csv(CORPUS)
    nets = libqel.unit_networks(
        data,
        units=UNITS,
        codes=list(data.columns[6:]),
        conversation="meeting",
        time="start",
        window=10,
    )
    nets["group"] = data.groupby(UNITS, sort=False)["meeting_group"].first()
    return nets, ("Bmr", "Bro")  # the two largest meeting series


@pytest.mark.parametrize(
    "table", [classroom, pytest.param(corpus, marks=needs_corpus)], ids=lambda f: f.__name__
)
def test_one_chain_puts_codes_groups_and_difference_in_one_space(table, tmp_path):
    from matplotlib.figure import Figure

    nets, pair = table()
    space = libqel.project(nets, 2, contrast=("group", *pair))
    assert (space.goodness_of_fit > 0.85).all().all()  # the codes explain both axes
    found = libqel.compare(space, "group", groups=pair)
    assert found.loc["contrast", "pvalue"] < 0.01 and found.loc["contrast", "effect_size"] > 0.5
    fig = Figure(figsize=(11, 9), layout="constrained")
    grid = fig.subplots(2, 2, sharex=True, sharey=True)
    libqel.plot_projection(space, by="group", order=pair, network=pair, ax=grid[0, 0])
    libqel.plot_difference(
        nets, "group", pair, normalization="length", positions=space, ax=grid[0, 1], values=4
    )
    libqel.plot_networks(
        nets, by="group", order=pair, normalization="length", positions=space, ax=grid[1]
    )
    fig.savefig(tmp_path / "space.png", dpi=60)
    assert (tmp_path / "space.png").stat().st_size > 10_000
    for ax in grid.flat:  # the codes at the same places in every panel
        (nodes,) = [c for c in ax.collections if c.get_gid() == "nodes"]
        np.testing.assert_allclose(nodes.get_offsets(), space.nodes.iloc[:, :2].to_numpy())
        codes = [t.get_text() for t in ax.texts if t.get_gid() == "code-label"]
        assert codes == list(space.nodes.index)
    assert [a.get_title() for a in grid[1]] == [
        f"{g} ({(nets['group'] == g).sum()} units)" for g in pair
    ]
    assert grid[1, 0].get_xlabel().startswith(f"{pair[0]} − {pair[1]}\n")
    assert (
        f"nodes fit r = {space.goodness_of_fit['pearson'].iloc[0]:.2f}" in grid[1, 0].get_xlabel()
    )
