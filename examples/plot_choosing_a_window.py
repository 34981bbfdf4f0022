"""
Choosing a window
=================

How the networks of the meeting corpus change with the ground window: the mean
connection between distinct codes, and the share of it that the five strongest
connections hold, for windows from one second to a minute.

A window that is too short leaves most responses with little ground; a very long one
makes every network alike. On the corpus both curves change smoothly, with no bend
that singles out one window: choose it from what a reply can still refer to, and
check that the findings hold for half and twice the value.
"""

# %%
from pathlib import Path

import matplotlib.pyplot as plt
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

rows = []
for window in [1, 2, 5, 10, 20, 30, 60]:
    nets = libqel.unit_networks(
        lines, units=["meeting", "speaker"], codes=codes, conversation="meeting",
        time="start", window=window, misses=False)
    pairs = libqel.undirected(nets)
    per_line = pairs.sum(axis=1) / nets["lines"]
    mean = pairs.mean()
    rows.append({"window (s)": window,
                 "connections per line": per_line.mean(),
                 "share of the top five": mean.nlargest(5).sum() / mean.sum()})
table = pd.DataFrame(rows).set_index("window (s)")
print(table.round(3).to_string())

# %%
fig, (left, right) = plt.subplots(1, 2, figsize=(9, 3.5), layout="constrained")
table["connections per line"].plot(ax=left, marker="o", logx=True)
left.set_ylabel("connections per line (mean over units)")
table["share of the top five"].plot(ax=right, marker="o", logx=True)
right.set_ylabel("share of the five strongest pairs")
for ax in (left, right):
    ax.set_xlabel("window (seconds, log scale)")
