"""The libqel command under faults: a file it writes appears whole or not at all, whatever
stops the run (a failing writer, Ctrl-C), and an earlier file of that name survives."""

import os
import signal
import subprocess
import sys
import time

import matplotlib.figure
import pandas as pd
import pytest

from libqel._cli import main

# Readers, writers and the plot, not the native module: no need to run under the sanitizers.
pytestmark = pytest.mark.unsanitized
# Ctrl-C sent as POSIX sends it (Windows has console events instead).
posix_signals = pytest.mark.skipif(sys.platform == "win32", reason="SIGINT to a process")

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


def _files(folder):
    """What a folder holds, by name and size: it changes when a write begins."""
    return sorted((p.name, p.stat().st_size) for p in folder.iterdir())


# One process runs the command once per folder, as `libqel` does, and says when each run ends;
# a fresh interpreter per run would cost its start-up each time.
RUNS = """
import sys
from pathlib import Path
from libqel._cli import main
args, folders = sys.argv[1:-1], sys.argv[-1].split(",")
for folder in folders:
    code = main([*args, "-o", folder + "/out.csv"])
    Path(folder + ".done").write_text(str(code))
"""


@posix_signals
def test_ctrl_c_while_writing_leaves_no_prefix(tmp_path, rng):
    """SIGINT at several moments of a write of some megabytes: afterwards the output is the
    complete file, or there is none (or the earlier one), never a part of it."""
    lines = table(tmp_path / "lines.csv", rng, 20_000, 10_000)
    whole = tmp_path / "whole.csv"
    assert run(*networks_args(lines), "-o", whole) == 0
    delays = [0.0, 0.05, 0.15, 0.4]
    folders = [tmp_path / f"run{k}" for k in range(len(delays))]
    for k, folder in enumerate(folders):
        folder.mkdir()
        if k % 2:
            (folder / "out.csv").write_bytes(b"an earlier result")
    child = subprocess.Popen(
        [sys.executable, "-c", RUNS, *map(str, networks_args(lines)), ",".join(map(str, folders))]
    )
    try:
        for folder, delay in zip(folders, delays):
            done, before = folder.with_suffix(".done"), _files(folder)
            while _files(folder) == before and not done.exists():
                assert child.poll() is None, "the runs ended early"
                time.sleep(0.002)
            time.sleep(delay)
            if not done.exists():
                child.send_signal(signal.SIGINT)
        child.wait(timeout=60)
    finally:
        child.kill()
    for k, folder in enumerate(folders):
        assert folder.with_suffix(".done").read_text() in ("130", "0")
        out = folder / "out.csv"
        assert leftovers(folder, {"out.csv"}) == []
        if out.exists() and out.read_bytes() != b"an earlier result":
            assert out.read_bytes() == whole.read_bytes()
        else:
            assert out.exists() == bool(k % 2)


def _group(psutil, leader):
    """The live processes of a process group (zombies, already gone, aside)."""
    found = []
    for process in psutil.process_iter(["status"]):
        try:
            if os.getpgid(process.pid) == leader and process.info["status"] != "zombie":
                found.append(process)
        except (ProcessLookupError, psutil.Error):
            pass
    return found


@posix_signals
@pytest.mark.parametrize("moment", ["workers-starting", "workers-running"])
def test_ctrl_c_on_a_cluster_says_interrupted_and_leaves_nothing(tmp_path, rng, moment):
    """Ctrl-C while --workers starts its cluster or computes on it: one line, status 130, no
    output and no process left of the run (its own process group, as a terminal's job)."""
    pytest.importorskip("distributed")
    psutil = pytest.importorskip("psutil")
    lines = table(tmp_path / "lines.csv", rng, 200_000, 2_000)
    out = tmp_path / "out.csv"
    command = [
        sys.executable,
        "-m",
        "libqel",
        *map(str, networks_args(lines)),
        "--workers",
        "2",
        "-o",
        str(out),
    ]
    run = subprocess.Popen(command, stderr=subprocess.PIPE, start_new_session=True)
    try:
        parent = psutil.Process(run.pid)
        workers = 1 if moment == "workers-starting" else 2
        while sum("spawn_main" in " ".join(p.cmdline()) for p in parent.children()) < workers:
            assert run.poll() is None, "the run ended early"
            time.sleep(0.01)
        time.sleep(0 if moment == "workers-starting" else 1)
        os.killpg(run.pid, signal.SIGINT)  # as a terminal's Ctrl-C: to every process of the job
        _, err = run.communicate(timeout=60)
    finally:
        run.kill()
    assert (run.returncode, err.decode()) == (130, "libqel networks: interrupted\n")
    assert not out.exists() and leftovers(tmp_path, {"lines.csv"}) == []
    # multiprocessing's resource tracker ends by itself once the run's process is gone
    psutil.wait_procs(_group(psutil, run.pid), timeout=10)
    assert _group(psutil, run.pid) == []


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
        "column 'A & B' of {d}/text.csv holds 'x' on line 2, not a number",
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
def test_every_fault_is_one_line_with_its_status(tmp_path, capsys, argv, status, message):
    if "--scheduler" in argv and "--workers" not in argv:
        pytest.importorskip("distributed")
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
