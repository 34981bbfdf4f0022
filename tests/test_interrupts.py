"""Ctrl-C and cancellation: a long native call stops soon, leaves its inputs as they were and
the module usable; a cancellation token stops the calls it is given to and no other; the
command stopped by Ctrl-C leaves a whole file or none, and no process of its run."""

import _thread
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pandas as pd
import pytest

import libqel
import libqel._compute
from command_runs import leftovers, networks_args, run, table
from libqel import _native, unit_networks

CODES = [f"c{k}" for k in range(6)]


# --------------------------------------------------------------------------- the batch pass


def long_conversation(lines=24_000):
    """One conversation whose every line reaches every earlier one: about a second of work."""
    codes = np.zeros((lines, 8))
    codes[np.arange(lines), np.arange(lines) % 8] = 1.0
    return (
        np.array([1.0, np.inf]),
        [2],
        [],
        [],
        [],
        np.zeros((lines, 0), np.int32),
        np.arange(lines) % 3,
        np.array([0, lines]),
        codes,
        np.arange(lines, dtype=float),
    )


def ctrl_c():
    """What Ctrl-C does: SIGINT to the main thread, which wakes it from a wait."""
    if hasattr(signal, "pthread_kill"):
        signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)
    else:
        _thread.interrupt_main()


def timed(call):
    start = time.perf_counter()
    try:
        call()
    finally:
        elapsed = time.perf_counter() - start
    return elapsed


@pytest.fixture(scope="module")
def full_time():
    """How long the long conversation takes without an interrupt."""
    args = long_conversation()
    return timed(lambda: _native.conversation_sums(*args))


def test_ctrl_c_stops_a_call_on_the_main_thread(full_time):
    args = long_conversation()
    threading.Timer(full_time / 10, ctrl_c).start()
    start = time.perf_counter()
    with pytest.raises(KeyboardInterrupt):
        _native.conversation_sums(*args)
    assert time.perf_counter() - start < full_time / 2


def test_a_token_stops_the_calls_it_is_given_to_and_no_other(full_time):
    args = long_conversation()
    token = _native.CancelToken()
    outcome = {}

    def work(name, given):
        try:
            outcome[name] = len(_native.conversation_sums(*args, token=given)[0])
        except KeyboardInterrupt:
            outcome[name] = "interrupted"

    calls = {"first": token, "second": token, "other token": _native.CancelToken(), "none": None}
    workers = [threading.Thread(target=work, args=call) for call in calls.items()]
    for w in workers:
        w.start()
    time.sleep(full_time / 10)
    token.interrupt()
    for w in workers:
        w.join()
    assert outcome == {"first": "interrupted", "second": "interrupted", "other token": 3, "none": 3}
    # The token stays interrupted: a call given it later stops too, before any work.
    assert token.interrupted
    with pytest.raises(KeyboardInterrupt):
        _native.conversation_sums(*long_conversation(300), token=token)


@pytest.mark.skipif(not hasattr(signal, "pthread_kill"), reason="needs a signal to the main thread")
def test_ctrl_c_stops_every_thread_of_unit_networks(full_time, monkeypatch):
    lines = 24_000
    data = pd.DataFrame(
        {
            "who": np.arange(2 * lines) % 3,
            "chat": np.arange(2 * lines) // lines,
            **{c: (np.arange(2 * lines) % 6 == k).astype(float) for k, c in enumerate(CODES)},
        }
    )
    monkeypatch.setattr(libqel._compute, "_CHUNK_VALUES", 1)  # a chunk per conversation
    threading.Timer(full_time / 10, ctrl_c).start()
    start = time.perf_counter()
    with pytest.raises(KeyboardInterrupt):
        libqel.unit_networks(
            data, units="who", codes=CODES, conversation="chat", window=1e9, n_jobs=2
        )
    assert time.perf_counter() - start < full_time / 2  # the worker threads stopped too


def sort_child(setup, yardstick, call):
    """A child's script: `setup`, then `yardstick` timed (its time printed after "ready"),
    then `call`, which a SIGINT sent meanwhile should stop with KeyboardInterrupt."""
    return f"""
import sys, time
import numpy as np, pandas as pd
from libqel import _native, unit_networks

{setup}
start = time.perf_counter()
{yardstick}
print("ready", time.perf_counter() - start, flush=True)
try:
    {call}
except KeyboardInterrupt:
    print("interrupted", flush=True)
    sys.exit(0)
print("finished", flush=True)
sys.exit(3)
"""


SORT_CHILD = sort_child(
    """n = 2_000_000
rng = np.random.default_rng(3)
data = pd.DataFrame({"who": rng.integers(0, 50, n), "chat": rng.integers(0, 100, n),
                     "t": rng.random(n), "A": 1, "B": 0})""",
    'np.lexsort((data["t"].to_numpy(), data["chat"].to_numpy()))',
    'unit_networks(data, units="who", codes=["A", "B"], conversation="chat", time="t", window=1)',
)


# One conversation of millions of lines, its rows grouped by unit before the scan: one
# std::sort once did it, which no signal stops.
GROUP_CHILD = sort_child(
    """n = 4_000_000
rng = np.random.default_rng(3)
units = rng.integers(0, 1_000_000, n)
args = (np.array([1.0, 0.5]), [2], [], [], [], np.zeros((n, 0), np.int32), units,
        np.array([0, n]), np.ones((n, 1)), np.arange(n, dtype=float))""",
    "np.argsort(units)",
    "_native.conversation_sums(*args, ordered=True)",
)


# The sort of a table's lines itself, by conversation and then time, each conversation's
# times radix-sorted: so quick that it is its own yardstick (the table's order above, at
# half of numpy.lexsort's time, now lands in the pass after the sort).
LINE_ORDER_CHILD = sort_child(
    """n = 8_000_000
rng = np.random.default_rng(3)
conv, t = rng.integers(0, 1000, n), rng.random(n)""",
    "_native.line_order(conv, t)",
    "_native.line_order(conv, t)",
)


@pytest.mark.skipif(sys.platform == "win32", reason="SIGINT cannot be sent to a child on Windows")
@pytest.mark.parametrize(
    "script",
    [SORT_CHILD, LINE_ORDER_CHILD, GROUP_CHILD],
    ids=["table order", "the line order itself", "unit groups"],
)
def test_ctrl_c_stops_a_sort(script):
    """A table out of order is first sorted into conversations and time: numpy.lexsort once
    did it, which no signal stops (seconds on millions of lines); the rows of a conversation
    are then grouped by unit. The signal comes from outside, as a terminal's does: a timer
    thread of the process itself could not even send it while a call holds the interpreter
    lock. Each child first times a sort of its lines, the yardstick of its own."""
    child = subprocess.Popen(
        [sys.executable, "-c", script],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        word, sort = child.stdout.readline().split()
        assert word == "ready"
        time.sleep(float(sort) / 2)  # inside the sort: the checks before it take less
        child.send_signal(signal.SIGINT)
        sent = time.monotonic()
        line = child.stdout.readline().strip()
        waited = time.monotonic() - sent
        child.wait(timeout=60)
        err = child.stderr.read()
    finally:
        child.kill()
        child.stdout.close()
        child.stderr.close()
    assert (line, child.returncode) == ("interrupted", 0), err
    assert waited < float(sort) / 4


# --------------------------------------------------------------------------- threads


@pytest.mark.skipif(not hasattr(signal, "pthread_kill"), reason="needs a signal to the main thread")
def test_ctrl_c_on_a_threaded_run_stops_that_run_and_no_other_call():
    """Ctrl-C once stopped every batch call of the process, those of unrelated threads too."""
    lines = 24_000
    data = pd.DataFrame(
        {
            "who": np.arange(2 * lines) % 3,
            "chat": np.arange(2 * lines) // lines,
            **{c: (np.arange(2 * lines) % 4 == k).astype(float) for k, c in enumerate("ABCD")},
        }
    )
    other = []

    def unrelated():
        try:
            other.append(len(_native.conversation_sums(*long_conversation())[0]))
        except KeyboardInterrupt:
            other.append("interrupted")

    thread = threading.Thread(target=unrelated)
    thread.start()
    threading.Timer(
        0.3, signal.pthread_kill, (threading.main_thread().ident, signal.SIGINT)
    ).start()
    with pytest.raises(KeyboardInterrupt):
        unit_networks(
            data, units="who", codes=list("ABCD"), conversation="chat", window=1e9, n_jobs=2
        )
    thread.join()
    assert other == [3]


# --------------------------------------------------------------------------- the table module

# Each call takes several seconds: every earlier row is ground for every row.
LONG_CALLS = {
    "accumulate_unit_networks": "_libqel.accumulate_unit_networks(tensor, [2], [], [], [], "
    "lookup, rows, codes, times, weight='product')",
    "apply_tensor_unit general": "_libqel.apply_tensor_unit(np.array([1.0, 1e9, 0.0]), [3], [], "
    "[], [0], lookup, rows, codes, times, misses=True)",
    "accumulate_unit with a decay": "_libqel.accumulate_unit(codes, rows, np.ones_like)",
}

CHILD = """
import sys, time
import numpy as np
import _libqel

n = {n}
codes = np.ones((n, 4))
times = np.zeros(n)
lookup = np.zeros((n, 0), np.int32)
tensor = np.array([1.0, 1e9])
rows = list(range(n))
before = codes.copy()


def small():
    return _libqel.accumulate_unit_networks(tensor, [2], [], [], [], lookup[:3], [2], codes[:3],
                                            times[:3], weight="product")["connection_counts"]


expected = small()
try:
    print("ready", flush=True)
    {call}
except KeyboardInterrupt:
    print("interrupted", flush=True)
    assert (codes == before).all()
    assert (small() == expected).all()
    print("still works", flush=True)
    sys.exit(0)
print("finished", flush=True)
sys.exit(3)
"""


@pytest.mark.skipif(os.name == "nt", reason="SIGINT cannot be sent to a child on Windows")
@pytest.mark.parametrize("call", LONG_CALLS.values(), ids=LONG_CALLS.keys())
def test_ctrl_c_stops_a_long_call(call):
    interrupt_child(textwrap.dedent(CHILD).format(n=120_000, call=call))


def interrupt_child(script):
    """Runs `script`, sends it Ctrl-C half a second after it says "ready", and checks that it
    reports "interrupted" within two seconds, then "still works", and exits with 0."""
    child = subprocess.Popen(
        [sys.executable, "-c", script], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True
    )
    try:
        assert child.stdout.readline().strip() == "ready"
        time.sleep(0.5)  # well inside the call
        child.send_signal(signal.SIGINT)
        sent = time.monotonic()
        line = child.stdout.readline().strip()
        waited = time.monotonic() - sent
        child.wait(timeout=60)
        out, err = child.stdout.read(), child.stderr.read()  # after what readline buffered
    finally:
        child.kill()
        child.stdout.close()
        child.stderr.close()
    assert line == "interrupted", err
    assert waited < 2.0
    assert (out.strip(), child.returncode) == ("still works", 0), err


# --------------------------------------------------------------------------- the scan of one unit

SCAN_CHILD = """
import sys
import numpy as np
from libqel import _native

# Wide directed lines of one unit: several seconds of lines with little ground each.
n, p = 100_000, 60
codes = np.zeros((n, p))
codes[np.arange(n), np.arange(n) % p] = 1.0
args = (np.array([1.0, 3.0]), [2], [], [], [], np.zeros((n, 0), np.int32), np.ones(n, np.int64),
        np.array([0, n]), codes, np.arange(n, dtype=float), 1, 5)
try:
    print("ready", flush=True)
    _native.unit_lines(*args, ordered=True)
except KeyboardInterrupt:
    print("interrupted", flush=True)
    assert len(_native.unit_lines(*args[:5], args[5][:9], args[6][:9], np.array([0, 9]),
                                  codes[:9], args[9][:9], 1, 5)[0]) == 9
    print("still works", flush=True)
    sys.exit(0)
print("finished", flush=True)
sys.exit(3)
"""


@pytest.mark.skipif(sys.platform == "win32", reason="SIGINT cannot be sent to a child on Windows")
def test_ctrl_c_stops_the_scan_of_one_unit():
    interrupt_child(SCAN_CHILD)


# --------------------------------------------------------------------------- the command

# Ctrl-C sent as POSIX sends it (Windows has console events instead).
posix_signals = pytest.mark.skipif(sys.platform == "win32", reason="SIGINT to a process")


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


@pytest.mark.unsanitized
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


# The command as its entry point runs it, saying when it is about to: from there on it has
# its own answer to Ctrl-C (before, Python's start-up is Python's).
STARTS = """
import sys
from libqel._command import main
# Nothing heavy yet: the imports that take a second come inside main, under its answer.
assert "pandas" not in sys.modules, "the entry point imports pandas"
print("starting", file=sys.stderr, flush=True)
sys.exit(main(sys.argv[1:]))
"""


@pytest.mark.unsanitized
@posix_signals
@pytest.mark.parametrize("delay", [0.0, 0.03, 0.1, 0.25, 0.5, 0.8])
def test_ctrl_c_while_the_command_starts_is_one_line(tmp_path, rng, delay):
    """SIGINT while the command imports pandas, the package and its libraries, or soon
    after: the one line and status 130 of any interruption, never a traceback, and no
    file (or the whole file, where the run ended first, and nothing on stderr)."""
    lines = table(tmp_path / "lines.csv", rng, 2_000, 50)
    out = tmp_path / "out.csv"
    child = subprocess.Popen(
        [sys.executable, "-c", STARTS, *map(str, networks_args(lines)), "-o", str(out)],
        stderr=subprocess.PIPE,
        text=True,
    )
    assert child.stderr is not None
    assert child.stderr.readline() == "starting\n"
    time.sleep(delay)
    child.send_signal(signal.SIGINT)
    _, err = child.communicate(timeout=60)
    # Finished before the signal came; or in Python's own exit after the command ended,
    # whose last tenth of a second ends by SIGINT as any program's does.
    if child.returncode in (0, -signal.SIGINT) and out.exists():
        assert err == "" and out.stat().st_size > 0
    else:
        assert child.returncode == 130, err
        assert err.strip() in ("libqel: interrupted", "libqel networks: interrupted"), err
        assert not out.exists()
    assert leftovers(tmp_path, {"lines.csv", "out.csv"}) == []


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


@pytest.mark.unsanitized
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
