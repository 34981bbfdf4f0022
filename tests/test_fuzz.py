"""The fuzzing harness (scripts/fuzz.py): its seeded, bounded run, and how it catches a
crash and a hang."""

import os
import subprocess
import sys
from pathlib import Path

import pytest

pytestmark = pytest.mark.slow

ROOT = Path(__file__).resolve().parents[1]
FUZZ = ROOT / "scripts" / "fuzz.py"


def fuzz(*args, env=None):
    return subprocess.run(
        [sys.executable, str(FUZZ), *args],
        capture_output=True,
        text=True,
        env={**os.environ, **(env or {})},
        cwd=ROOT,
    )


# The sanitised pass runs it; without the sanitisers the same calls end the same way (same
# counts of each outcome, same MemoryError under the address-space cap), and the build's
# values do not depend on its optimisation (no contraction into FMA), so a second run on
# the normal build would check nothing more.
@pytest.mark.sanitized
def test_bounded_run_finds_nothing():
    # Reproducers of whatever it finds are kept in fuzz-findings/.
    # Eighteen entries (the fourteen and the private module's four), 1,500 calls each.
    run = fuzz("--calls", "27000", "--seed", "1", "--jobs", "2")
    assert run.returncode == 0, run.stdout + run.stderr
    assert "(27000 completed)" in run.stdout
    assert "crashes: 0, hangs: 0, findings: 0" in run.stdout


# The harness's own machinery, with simulated faults: its calls are a subset of the
# bounded run's, so it runs once, unsanitised.
@pytest.mark.unsanitized
def test_crash_and_hang_are_caught_with_reproducers(tmp_path):
    run = fuzz(
        "--calls",
        "30",
        "--batch",
        "10",
        "--timeout",
        "10",
        "--out",
        str(tmp_path),
        env={"QEL_FUZZ_SELFTEST": "crash:7,hang:12"},
    )
    assert run.returncode == 1
    assert "(28 completed)" in run.stdout
    assert "crashes: 1, hangs: 1, findings: 2" in run.stdout
    crash = (tmp_path / "crash-seed1-call7.txt").read_text()
    assert "python scripts/fuzz.py --seed 1 --call 7" in crash
    assert (tmp_path / "hang-seed1-call12.txt").exists()
    # The reproducer replays the call in-process (here without the simulated fault).
    replay = fuzz("--seed", "1", "--call", "7")
    assert replay.returncode == 0 and "finding: none" in replay.stdout
