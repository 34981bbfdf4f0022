"""
Networks of a meeting corpus
============================

From a table of coded dialog acts to one network per speaker in each meeting, and a
picture of the mean network of each meeting series.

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

corpus = Path("../../shared/data/meetings.csv.gz")
lines = pd.read_csv(corpus) if corpus.exists() else libqel.synthetic_meetings()
codes = [c for c in lines.columns if c not in
         ("meeting", "meeting_group", "speaker", "speaker_sex", "start", "end")]
print(lines.shape, "codes:", ", ".join(codes))

# %%
# One network per unit
# --------------------
# A unit is a speaker in a meeting. A line's ground is the lines of its meeting that
# started less than 10 seconds before it.
nets = libqel.unit_networks(lines, units=["meeting", "speaker"], codes=codes,
                            conversation="meeting", time="start", window=10)
nets["series"] = lines.groupby(["meeting", "speaker"], sort=False)["meeting_group"].first()
print(nets.iloc[:4, :4])

# %%
# The mean network of each meeting series
# ---------------------------------------
# Codes sit on a circle; a line's width is the mean connection between two codes,
# a node's size the mean self-connection.
fig = libqel.plot_networks(nets, by="series")

# %%
# The strongest connections of each series
# ----------------------------------------
pairs = libqel.undirected(nets)
top = pairs.groupby(nets["series"]).mean().T
print(top.apply(lambda s: s.nlargest(3).index.tolist()).T.to_string())
