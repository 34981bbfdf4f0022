"""A dimension that contrasts two groups, and the networks drawn in its space
=============================================================================

Principal components say where units differ most; a researcher often asks instead how
two groups differ, and what an axis means. This example takes the made-up meetings
that ship with the package (speakers in meetings as units, three kinds of meeting as
groups) through one chain:

1. unit networks, normalised to length 1;
2. a projection whose first dimension is the difference of two groups' mean networks
   (the contrast), the next one the main direction of what remains;
3. one position per code fitted in that space, with its goodness of fit, so that the
   codes at either end of an axis say what the axis means;
4. the two groups' mean networks and their difference drawn at those positions;
5. the statistics: the groups compared along each dimension and connection by
   connection;
6. the lines of talk behind the strongest difference.

Run it as a script with an output folder (``python examples/plot_contrast.py out``) to
save the pictures.
"""

# %%
# Networks, normalised
# --------------------
# One network per speaker and meeting: a line is ground for a response when it started
# less than 10 seconds before it, in the same meeting.
from __future__ import annotations

import argparse
import sys
import tempfile
from pathlib import Path

from matplotlib.figure import Figure

import libqel

lines = libqel.datasets.load_meetings()
codes = list(lines.columns[6:])
options = dict(
    units=["meeting", "speaker"], codes=codes, conversation="meeting", time="start", window=10
)
nets = libqel.unit_networks(lines, **options)
nets["group"] = lines.groupby(["meeting", "speaker"], sort=False)["meeting_group"].first()
normal = libqel.normalize(nets)
pair = ("Seminar", "Review")
print(f"{len(lines):,} lines, {len(nets)} units, {len(codes)} codes")

# %%
# The contrast and the fitted codes
# ---------------------------------
# The first dimension runs from the Review meetings' mean network to the Seminars'; the
# second is the main direction of what remains. Each code gets one position in this
# space, fitted so that every unit's network centroid (the mean of its connections'
# midpoints, weighted by the connections) lies as close as possible to the unit's point.
# The goodness of fit compares the two, dimension by dimension.
space = libqel.project(nets, n_components=2, contrast=("group", *pair))
print(space)
print(space.goodness_of_fit.round(3))
print(space.nodes.round(2))

ax = libqel.plot_projection(space, by="group", network=pair)
projection_figure = ax.get_figure(root=True)

# %%
# Two groups and their difference in the same space
# -------------------------------------------------
# The codes sit where the projection put them, so a line that pulls towards the right
# is one that the Seminars make more. One picture of four panels that share their axes:
# the units and the codes, the difference of the two groups' mean networks, and each
# group's mean network. The panels are Axes of one figure, passed as ``ax=``: the plots
# draw into them and return them, and label the shared axes on the outer panels.
space_figure = Figure(figsize=(11, 9), layout="constrained")
(units_ax, difference_ax), group_axes = space_figure.subplots(2, 2, sharex=True, sharey=True)
libqel.plot_projection(space, by="group", order=pair, ax=units_ax)
libqel.plot_difference(
    nets, "group", pair, normalization="length", positions=space, ax=difference_ax, values=4
)
libqel.plot_networks(
    nets, by="group", order=pair, normalization="length", positions=space, ax=group_axes
)

# %%
# The statistics
# --------------
# Along the dimensions: the units' scores compared between the two groups (by
# construction only the contrast separates their means). Per connection: Mann-Whitney U
# with Holm's adjustment, in the order of the columns; here sorted by effect size.
print(libqel.compare(space, "group", groups=pair).round(4).to_string())
found = libqel.compare(normal, "group", groups=pair)
found = found.sort_values("effect_size", key=abs, ascending=False)
print(found.head(6).to_string(float_format="{:.3g}".format))

# %%
# Back to the lines
# -----------------
# The connection that differs most, in the Seminar unit with the most lines: its
# response lines and the ground lines each of them met within the window.
strongest = str(found.index[0])
first = nets[nets["group"] == pair[0]]
unit = first["lines"].idxmax()
traced = libqel.connection_lines(lines, unit_label=unit, pair=strongest, **options)
print(traced)
print(traced.lines.head().to_string())


# %%
# Save the pictures
# -----------------
# The figures are returned, never shown or saved by the library: here they are saved
# to the output folder.


def main(argv: list[str] | None = None) -> Path:
    parser = argparse.ArgumentParser(description="Save the pictures of the contrast.")
    parser.add_argument(
        "out",
        nargs="?",
        type=Path,
        default=Path(tempfile.gettempdir()) / "libqel-contrast",
        help="folder for the pictures (default: %(default)s)",
    )
    out = parser.parse_args(argv).out
    out.mkdir(parents=True, exist_ok=True)
    for name, figure in [("projection", projection_figure), ("space", space_figure)]:
        figure.savefig(out / f"{name}.png", dpi=100)
    print(f"pictures in {out}")
    return out


if __name__ == "__main__":
    main(sys.argv[1:])
