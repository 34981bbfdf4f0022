"""Findings from unit networks: normalise, compare groups, project, trace lines
=============================================================================

Unit networks count, for each speaker in each meeting, how often two codes meet within
a short window of talk. Raw counts mostly say who talks a lot. This example takes the
networks of the shipped meetings (`libqel.datasets.load_meetings`: nine made-up meetings
of three groups; speakers in meetings as units, the groups of meetings, here called
series, as groups) from those counts to findings:

1. normalise every unit's network, so that units are compared by how they connect the
   codes rather than by how much they talk;
2. compare two meeting series connection by connection, with a test and adjusted
   p-values, and draw the difference of their mean networks;
3. place every unit in a shared space (principal components) and draw the series in it;
4. go back from one strong connection of one unit to the lines of talk behind it.

Run it as a script with an output folder (``python examples/plot_findings.py out``) to
save the pictures there.
"""

# %%
# The unit networks
# -----------------
# One network per speaker and meeting: a line is ground for a response when it started
# less than 10 seconds before it, in the same meeting.
from __future__ import annotations

import argparse
import sys
import tempfile
from pathlib import Path

import libqel

lines = libqel.datasets.load_meetings()
series = ("Seminar", "Review")
codes = list(lines.columns[6:])
options = dict(
    units=["meeting", "speaker"], codes=codes, conversation="meeting", time="start", window=10
)
nets = libqel.unit_networks(lines, **options)
nets["series"] = lines.groupby(["meeting", "speaker"], sort=False)["meeting_group"].first()
print(f"{len(lines):,} lines, {len(nets)} units, {len(codes)} codes")

# %%
# Normalise
# ---------
# Each unit's connection vector is scaled to length 1 (the self-connections and the
# misses are scaled on their own). A unit that talks twice as much with the same habits
# now looks the same.
normal = libqel.normalize(nets)
means = libqel.group_means(normal, "series")
print(means.xs("Statement & Question", level="connection").round(3))

networks_figure = libqel.plot_networks(nets, by="series", normalization="length", values=3)[
    0
].figure

# %%
# Compare two series
# ------------------
# Mann-Whitney U per connection, with Holm's adjustment across the connections. Here
# sorted by effect size (the rank-biserial correlation; positive where the first series
# is higher).
found = libqel.compare(normal, "series", groups=series)
found = found.sort_values("effect_size", key=abs, ascending=False)
print(found.head(8).to_string(float_format="{:.3g}".format))

difference_figure = libqel.plot_difference(
    nets, "series", series, normalization="length", values=6
).figure

# %%
# A shared space
# --------------
# The principal components of the normalised, centred connection vectors. Each series'
# mean is drawn with its 95% confidence interval; the axis labels give the share of the
# variance each component explains.
space = libqel.project(nets, n_components=3)
print(space)
print(space.loadings["PC1"].sort_values(key=abs, ascending=False).head(5).round(3))

projection_figure = libqel.plot_projection(space, by="series").figure

# %%
# Back to the lines
# -----------------
# The unit with the most lines in the first series, and its strongest connection that
# differs most between the series: the response lines that add to it, and the ground
# lines each of them met within the window.
first = nets[nets["series"] == series[0]]
unit = first["lines"].idxmax()
connection = str(found.index[0])
traced = libqel.connection_lines(lines, unit_label=unit, pair=connection, **options)
print(traced)
print(traced.lines.head().to_string())
response = traced.lines.index[0]
print(traced.ground[traced.ground["response"] == response].to_string(index=False))
assert abs(traced.value - nets.loc[unit, connection]) <= 1e-9 * abs(traced.value)

# %%
# Save the pictures
# -----------------
# The figures are returned, never shown or saved by the library: here they are saved
# to the output folder.


def main(argv: list[str] | None = None) -> Path:
    parser = argparse.ArgumentParser(description="Save the pictures of the findings.")
    parser.add_argument(
        "out",
        nargs="?",
        type=Path,
        default=Path(tempfile.gettempdir()) / "libqel-findings",
        help="folder for the pictures (default: %(default)s)",
    )
    out = parser.parse_args(argv).out
    out.mkdir(parents=True, exist_ok=True)
    for name, figure in [
        ("networks", networks_figure),
        ("difference", difference_figure),
        ("projection", projection_figure),
    ]:
        figure.savefig(out / f"{name}.png", dpi=100)
    print(f"pictures in {out}")
    return out


if __name__ == "__main__":
    main(sys.argv[1:])
