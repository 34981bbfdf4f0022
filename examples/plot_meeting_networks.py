"""
Networks of meetings
====================

From a table of coded dialog acts to one network per speaker in each meeting, and a
picture of the mean network of each group of meetings.

The table is the one shipped with the package, `libqel.datasets.load_meetings`: nine
made-up meetings of three groups (Seminar, Planning and Review), 1,764 dialog acts
coded with 8 codes.
"""

# %%
# Read the coded lines
# --------------------
# One row per line: the meeting, its group, the speaker, the start time in seconds,
# then one 0/1 column per code.
import libqel

lines = libqel.datasets.load_meetings()
labels = ["meeting", "meeting_group", "speaker", "speaker_sex", "start", "end"]
codes = [c for c in lines.columns if c not in labels]
print(len(lines), "lines;", len(codes), "codes:", ", ".join(codes))

# %%
# One network per unit
# --------------------
# A unit is a speaker in a meeting. A line's ground is the lines of its meeting that
# started less than 10 seconds before it.
units = ["meeting", "speaker"]
nets = libqel.unit_networks(
    lines, units=units, codes=codes, conversation="meeting", time="start", window=10
)
nets["group"] = lines.groupby(units, sort=False)["meeting_group"].first()
print(nets.iloc[:4, :3].to_string())

# %%
# The mean network of each group
# ------------------------------
# Codes sit on a circle; a line's width is the mean connection between two codes,
# a node's size the mean self-connection.
fig = libqel.plot_networks(nets, by="group")[0].figure

# %%
# The strongest connections of each group
# ---------------------------------------
pairs = libqel.undirected(nets)
means = pairs.groupby(nets["group"]).mean()
for group, row in means.iterrows():
    print(f"{group}: {', '.join(row.nlargest(3).index)}")
