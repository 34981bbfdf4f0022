"""
Networks of a meeting corpus
============================

From a table of coded dialog acts to one network per speaker in each meeting, and a
picture of the mean network of the largest meeting series.

The meeting corpus (108,089 coded lines of 75 research-group meetings in 8 series)
lies beside the repository on the project's machines; elsewhere this example makes
up a table of the same layout with `libqel.synthetic_meetings`.
"""

# %%
# Read the coded lines
# --------------------
# One row per line: the meeting, its series, the speaker, the start time in seconds,
# then one 0/1 column per code.
from pathlib import Path

import pandas as pd

import libqel

# The corpus lies beside the repository; this script is in its examples/ folder
# (the gallery runs it there, without __file__).
examples = Path(__file__).parent if "__file__" in globals() else Path.cwd()
corpus = examples.resolve().parent.parent / "shared" / "data" / "meetings.csv.gz"
if corpus.exists():
    lines = pd.read_csv(corpus)
else:
    lines = libqel.synthetic_meetings()
labels = ["meeting", "meeting_group", "speaker", "speaker_sex", "start", "end"]
codes = [c for c in lines.columns if c not in labels]
print(len(lines), "lines;", len(codes), "codes:", ", ".join(codes))

# %%
# One network per unit
# --------------------
# A unit is a speaker in a meeting. A line's ground is the lines of its meeting that
# started less than 10 seconds before it.
units = ["meeting", "speaker"]
nets = libqel.unit_networks(lines, units=units, codes=codes,
                            conversation="meeting", time="start", window=10)
nets["series"] = lines.groupby(units, sort=False)["meeting_group"].first()
print(nets.iloc[:4, :3].to_string())

# %%
# The mean network of the four largest series
# -------------------------------------------
# Codes sit on a circle; a line's width is the mean connection between two codes,
# a node's size the mean self-connection.
largest = nets["series"].value_counts().index[:4]
fig = libqel.plot_networks(nets[nets["series"].isin(largest)], by="series")[0].figure

# %%
# The strongest connections of each series
# ----------------------------------------
pairs = libqel.undirected(nets)
means = pairs.groupby(nets["series"]).mean()
for series, row in means.iterrows():
    print(f"{series}: {', '.join(row.nlargest(3).index)}")
