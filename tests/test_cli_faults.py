"""The libqel command under faults: a file it writes appears whole or not at all when a
writer fails, and an earlier file of that name survives; every fault is one line with its
status (Ctrl-C: test_interrupts.py)."""

import subprocess
import sys

import matplotlib.figure
import pandas as pd
import pytest

from command_runs import leftovers, networks_args, run, table
from libqel import _cli
from libqel._cli import main

# Readers, writers and the plot, not the native module: no need to run under the sanitizers.
pytestmark = pytest.mark.unsanitized


def _half_then_fail(self, path, *args, **kwargs):
    """A writer that writes a prefix of something and then fails, as a full disk does."""
    with open(path, "wb") as f:
        f.write(b"u,lines,C0 & C1\n0,3,1\n")
    raise OSError(28, "No space left on device")


# output name: the method that writes it
WRITERS = {
    "nets.csv": (pd.DataFrame, "to_csv"),
    "nets.csv.gz": (pd.DataFrame, "to_csv"),
    "nets.parquet": (pd.DataFrame, "to_parquet"),
    "picture.png": (matplotlib.figure.Figure, "savefig"),
}


@pytest.mark.parametrize("output", WRITERS)
def test_a_failing_write_leaves_the_earlier_file_and_no_other(
    tmp_path, rng, monkeypatch, capsys, output
):
    lines = table(tmp_path / "lines.csv", rng, 60, 6)
    nets = tmp_path / "nets.csv"
    assert run(*networks_args(lines), "-o", nets) == 0
    target = tmp_path / "out" / output
    target.parent.mkdir()
    target.write_bytes(b"an earlier result")
    monkeypatch.setattr(*WRITERS[output], _half_then_fail)
    if output.endswith(".png"):
        code = run("plot", nets, "-o", target)
    else:
        code = run(*networks_args(lines), "-o", target)
    assert code == 1
    assert "No space left on device" in capsys.readouterr().err
    assert target.read_bytes() == b"an earlier result"
    assert leftovers(target.parent, {output}) == []


LINES = "meeting,speaker,t,A,B\nm1,ann,0,1,0\nm1,bo,1,0,1\n"
NETS = "speaker,lines,A & B,self: A,self: B,miss: A & B,self miss: A,self miss: B\n"
FILES = {
    "lines.csv": LINES,
    "twice.csv": "speaker,A,B,A\nann,1,0,1\nbo,0,1,0\n",
    "counted.csv": "meeting,speaker,t,A,B,lines\nm1,ann,0,1,0,8\nm1,bo,1,0,1,7\n",
    "nets.csv": NETS + "ann,1,1,0,0,0,0,0\n",
    "header.csv": NETS,
    "text.csv": NETS + "ann,1,x,0,0,0,0,0\n",
    "afile": "not a folder",
}
NETWORKS = [
    "networks",
    "{d}/lines.csv",
    "--units",
    "speaker",
    "--codes",
    "A,B",
    "--window",
    "2",
    "--conversation",
    "meeting",
]
# name: (command line, exit status, text of the one line)
FAULTS = {
    "output under a file": (
        [*NETWORKS, "-o", "{d}/afile/out.csv"],
        1,
        "cannot write {d}/afile/out.csv: {d}/afile is a file, not a folder",
    ),
    "picture under a file": (
        ["plot", "{d}/nets.csv", "-o", "{d}/afile/p.png"],
        1,
        "{d}/afile is a file, not a folder",
    ),
    "plot of a header": (
        ["plot", "{d}/header.csv", "-o", "{d}/p.png"],
        1,
        "{d}/header.csv has a header but no units",
    ),
    "plot of text": (
        ["plot", "{d}/text.csv", "-o", "{d}/p.png"],
        1,
        "column 'A & B' of {d}/text.csv holds 'x' on line 2 (position 0), not a number",
    ),
    "huge dpi": (
        ["plot", "{d}/nets.csv", "--dpi", "100000", "-o", "{d}/p.png"],
        2,
        "argument --dpi: expected 1 to 1200 dots per inch, not 100000",
    ),
    "image without extension": (
        ["plot", "{d}/nets.csv", "-o", "{d}/p"],
        2,
        "cannot tell the image format of '{d}/p' from its extension",
    ),
    "unknown image extension": (
        ["plot", "{d}/nets.csv", "-o", "{d}/p.docx"],
        2,
        "cannot tell the image format of '{d}/p.docx'",
    ),
    "two time columns": (
        [*NETWORKS, "--time", "t,meeting", "-o", "{d}/o.csv"],
        2,
        "--time names one column, not 2",
    ),
    "sheet of a csv": (
        [*NETWORKS, "--sheet", "s1", "-o", "{d}/o.csv"],
        2,
        "--sheet is for Excel files, and {d}/lines.csv is not one",
    ),
    "no threads": (
        [*NETWORKS, "--n-jobs", "0", "-o", "{d}/o.csv"],
        2,
        "argument --n-jobs: expected a number of threads, or -1 for every core",
    ),
    "threads on a cluster": (
        [*NETWORKS, "--n-jobs", "2", "--workers", "1", "-o", "{d}/o.csv"],
        2,
        "--n-jobs is for a run on this machine",
    ),
    "two clusters": (
        [*NETWORKS, "--workers", "1", "--scheduler", "tcp://127.0.0.1:9", "-o", "{d}/o.csv"],
        2,
        "give --workers (a cluster on this machine) or",
    ),
    "a column twice": (
        [
            "networks",
            "{d}/twice.csv",
            "--units",
            "speaker",
            "--codes",
            "A,B",
            "--window",
            "2",
            "--one-conversation",
            "-o",
            "{d}/o.csv",
        ],
        1,
        "column 'A' appears 2 times in {d}/twice.csv; give each column its own",
    ),
    "a kept column named as a result column": (
        [
            "networks",
            "{d}/counted.csv",
            *NETWORKS[2:],
            "--keep",
            "lines",
            "-o",
            "{d}/o.csv",
        ],
        1,
        "column 'lines' (--keep) has the name of a column of the networks",
    ),
    "unreachable scheduler": (
        [*NETWORKS, "--scheduler", "tcp://127.0.0.1:9", "-o", "{d}/o.csv"],
        1,
        "cannot reach the Dask scheduler at 'tcp://127.0.0.1:9' within",
    ),
}


@pytest.mark.parametrize("argv, status, message", FAULTS.values(), ids=FAULTS.keys())
def test_every_fault_is_one_line_with_its_status(
    tmp_path, capsys, monkeypatch, argv, status, message
):
    if "--scheduler" in argv and "--workers" not in argv:
        pytest.importorskip("distributed")
        # Given up on after one second instead of five: the same retries, the same line.
        monkeypatch.setattr(_cli, "CONNECT_TIMEOUT", 1)
    for name, text in FILES.items():
        (tmp_path / name).write_text(text)
    try:
        code = main([a.format(d=tmp_path) for a in argv])
    except SystemExit as stop:
        code = stop.code
    err = capsys.readouterr().err
    assert code == status
    assert err.count("\n") == 1 and "Traceback" not in err, err
    assert message.format(d=tmp_path) in err
    assert leftovers(tmp_path, FILES) == []


def test_a_bad_value_on_a_cluster_is_one_line_on_the_terminal(tmp_path):
    """What the cluster's servers and workers log about the failing task stays off the
    command's standard error (a test in this process could not see their file descriptor)."""
    pytest.importorskip("distributed")
    (tmp_path / "lines.csv").write_text(LINES.replace("m1,bo,1,0,1", "m1,bo,1,yes,1"))
    argv = [a.format(d=tmp_path) for a in NETWORKS]
    done = subprocess.run(
        [sys.executable, "-m", "libqel", *argv, "--workers", "1", "-o", str(tmp_path / "o.csv")],
        capture_output=True,
        timeout=300,
    )
    err = done.stderr.decode()
    assert done.returncode == 1 and err.count("\n") == 1, err
    assert err.startswith(
        "libqel networks: error: code column 'A' has a non-numeric value 'yes' on line 3"
    )
