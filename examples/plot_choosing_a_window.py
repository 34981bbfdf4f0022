"""
Choosing a window
=================

How the networks of the shipped meetings (`libqel.datasets.load_meetings`: nine
made-up meetings, 1,764 coded dialog acts) change with the ground window: the
connections per line between distinct codes, and the share of them that the five
strongest connections hold, for windows from one second to a minute.

A window that is too short leaves most responses with little ground; a very long one
makes every network alike. Look for where the curves flatten, choose the window from
what a reply can still refer to, and check that the findings hold for half and twice
the value.
"""

# %%
import matplotlib.pyplot as plt
import pandas as pd

import libqel

lines = libqel.datasets.load_meetings()
labels = ["meeting", "meeting_group", "speaker", "speaker_sex", "start", "end"]
codes = [c for c in lines.columns if c not in labels]

rows = []
for window in [1, 2, 5, 10, 20, 30, 60]:
    nets = libqel.unit_networks(
        lines,
        units=["meeting", "speaker"],
        codes=codes,
        conversation="meeting",
        time="start",
        window=window,
        misses=False,
    )
    pairs = libqel.undirected(nets)
    per_line = pairs.sum(axis=1) / nets["lines"]
    mean = pairs.mean()
    rows.append(
        {
            "window (s)": window,
            "connections per line": per_line.mean(),
            "share of the top five": mean.nlargest(5).sum() / mean.sum(),
        }
    )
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
