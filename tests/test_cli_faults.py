"""The libqel command under faults: a file it writes appears whole or not at all, whatever
stops the run (a failing writer, Ctrl-C), and an earlier file of that name survives."""

import os
import signal
import subprocess
import sys
import time

import matplotlib.figure
import pandas as pd
import psutil
import pytest

from libqel._cli import main

# Readers, writers and the plot, not the native module: no need to run under the sanitizers.
pytestmark = pytest.mark.unsanitized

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
    return ["networks", lines, "--units", "u", "--codes", ",".join(CODES), "--window", "3"]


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
def test_a_failing_write_leaves_the_earlier_file_and_no_other(tmp_path, rng, monkeypatch, capsys,
                                                               output):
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
    child = subprocess.Popen([sys.executable, "-c", RUNS, *map(str, networks_args(lines)),
                              ",".join(map(str, folders))])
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


def _group(leader):
    """The live processes of a process group (zombies, already gone, aside)."""
    found = []
    for process in psutil.process_iter(["status"]):
        try:
            if os.getpgid(process.pid) == leader and process.info["status"] != "zombie":
                found.append(process)
        except (ProcessLookupError, psutil.Error):
            pass
    return found


@pytest.mark.skipif(not hasattr(os, "getpgid"), reason="process groups")
@pytest.mark.parametrize("moment", ["workers-starting", "workers-running"])
def test_ctrl_c_on_a_cluster_says_interrupted_and_leaves_nothing(tmp_path, rng, moment):
    """Ctrl-C while --workers starts its cluster or computes on it: one line, status 130, no
    output and no process left of the run (its own process group, as a terminal's job)."""
    pytest.importorskip("distributed")
    lines = table(tmp_path / "lines.csv", rng, 200_000, 2_000)
    out = tmp_path / "out.csv"
    command = [sys.executable, "-m", "libqel", *map(str, networks_args(lines)), "--workers", "2",
               "-o", str(out)]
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
    assert _group(run.pid) == []
