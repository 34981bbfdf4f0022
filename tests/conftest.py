import os
import signal

import numpy as np
import pytest

import libqel
from real_corpus import CORPUS

needs_corpus = pytest.mark.skipif(not CORPUS.exists(), reason="meetings corpus not available")


def pytest_configure(config):
    """The Ctrl-C tests need SIGINT as Python sets it up. A script that starts the suite in
    the background (`cmd &`, no job control) starts it with SIGINT ignored, which Python
    keeps, and so do the workers and every child: its Ctrl-C would do nothing, and the tests
    would wait out whole calls."""
    if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
        signal.signal(signal.SIGINT, signal.default_int_handler)


def pytest_xdist_auto_num_workers(config):
    """`-n auto`: one worker per core this process may run on. pytest-xdist counts the
    machine's physical cores instead, which on a machine shared or limited (a container, a
    CPU set) starts workers that only wait, each collecting the whole suite again."""
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:  # no affinity on macOS and Windows
        return os.cpu_count() or 1


def pytest_collection_modifyitems(items):
    # Files marked slow first (each file's tests keep their order): on several workers
    # (`-n auto --dist loadfile --no-loadscope-reorder`) the long ones then start at once
    # instead of last, alone.
    items.sort(key=lambda item: item.get_closest_marker("slow") is None)


@pytest.fixture
def rng():
    """Seeded generator shared by the randomised comparisons."""
    return np.random.default_rng(20261216)


@pytest.fixture(scope="session")
def corpus_file():
    """The path of the real meetings corpus (the test is skipped without it)."""
    if not CORPUS.exists():
        pytest.skip("meetings corpus not available")
    return CORPUS


@pytest.fixture(scope="module")
def synthetic():
    """Made-up meetings in three groups, shuffled, and their networks with the group."""
    units = ["meeting", "speaker"]
    data = libqel.synthetic_meetings(meetings_per_group=3).sample(frac=1.0, random_state=7)
    codes = list(data.columns[6:])
    nets = libqel.unit_networks(
        data, units=units, codes=codes, conversation="meeting", time="start", window=10
    )
    nets["group"] = data.groupby(units, sort=False)["meeting_group"].first()
    return data, codes, nets
