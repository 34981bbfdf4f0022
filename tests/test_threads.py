"""Native calls beside other threads: a daemon thread that is inside a native call when the
program ends."""

import subprocess
import sys

import pytest

# Four runs of 20 forked trials, several seconds each under the sanitisers.
pytestmark = pytest.mark.slow

# --------------------------------------------------------------------------- program end

# Each trial is a child forked from one interpreter that has imported everything already: it
# starts a daemon thread that calls into the native modules without pause, sleeps, and ends
# the program normally, so the interpreter finalises while the thread is inside a call (or
# about to take the interpreter lock back after one). The trials run a few at a time.
TRIALS = """
import os, sys, threading, time
import numpy as np, pandas as pd
import _libqel
from libqel import _native, unit_networks

{setup}

def trial():
    def loop():
        while True:
            {call}
    threading.Thread(target=loop, daemon=True).start()
    time.sleep(0.25)
    sys.exit(0)

statuses, running = [], []
for _ in range({trials}):
    pid = os.fork()
    if pid == 0:
        trial()
    running.append(pid)
    if len(running) == 4:
        statuses.append(os.waitpid(running.pop(0), 0)[1])
statuses += [os.waitpid(pid, 0)[1] for pid in running]
print(statuses)
"""

TABLE = """
n = 40_000
lines = pd.DataFrame({"u": np.arange(n) % 20,
                      **{c: np.arange(n) // (k + 1) % 2 for k, c in enumerate("ABCD")}})
"""

PRIVATE = """
n = 40_000
codes = (np.arange(n * 4).reshape(n, 4) // 7 % 2).astype(float)
args = (np.array([1.0, 5.0]), [2], [], [], [], np.zeros((n, 0), dtype=np.int32),
        np.arange(n) % 20, np.array([0, n]), codes, np.arange(n, dtype=float))
"""

DECAY = """
codes = (np.arange(4000 * 4).reshape(-1, 4) % 3 == 0).astype(float)
def decay(distances):
    total = 0
    for k in range(300):  # Python work, during which the thread gives up the lock
        total += k
    return np.ones(len(distances))
"""


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="forks its trials (Linux)")
@pytest.mark.parametrize(
    "setup, call",
    [
        pytest.param(
            TABLE,
            'unit_networks(lines, units="u", codes=list("ABCD"), conversation=None, window=5)',
            id="unit_networks",
        ),
        pytest.param(
            TABLE,
            'unit_networks(lines, units="u", codes=list("ABCD"), conversation=None, window=5, '
            "n_jobs=2)",
            id="unit_networks-two-threads",
        ),
        pytest.param(PRIVATE, "_native.conversation_sums(*args)", id="private-entry"),
        pytest.param(
            DECAY,
            "_libqel.accumulate_unit(codes, list(range(0, 4000, 7)), decay)",
            id="decay-callable",
        ),
    ],
)
def test_the_program_ends_normally_while_a_daemon_thread_computes(setup, call):
    """Once a daemon thread taking the interpreter lock back as the interpreter finalised
    was ended by an unwind that met a frame that may not throw: the process aborted."""
    trials = 20
    code = TRIALS.format(setup=setup, call=call, trials=trials)
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == str([0] * trials), proc.stderr
    # Nor a word at exit about what the thread still held (a thread pool started after
    # the interpreter began to end may say that it cannot, as Python's own pools say).
    assert "leaked" not in proc.stderr, proc.stderr
