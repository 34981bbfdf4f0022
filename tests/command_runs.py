"""The libqel command run on a table of random coded lines: shared by the command's fault
and Ctrl-C tests."""

import pandas as pd

from libqel._cli import main

CODES = [f"C{k}" for k in range(10)]


def run(*args):
    return main([str(a) for a in args])


def table(path, rng, n, units):
    """`n` random coded lines of `units` speakers, one conversation."""
    data = pd.DataFrame({"u": rng.integers(0, units, n)})
    for code in CODES:
        data[code] = rng.integers(0, 2, n)
    data.to_csv(path, index=False)
    return path


def networks_args(lines):
    return [
        "networks",
        lines,
        "--units",
        "u",
        "--codes",
        ",".join(CODES),
        "--window",
        "3",
        "--one-conversation",
    ]


def leftovers(folder, keep):
    """Files in `folder` other than those named in `keep` (a temporary file left behind)."""
    return sorted(p.name for p in folder.iterdir() if p.name not in keep)
