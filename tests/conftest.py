import os
from pathlib import Path

import numpy as np
import pytest

ROOT = Path(__file__).resolve().parents[1]


def corpus_path() -> Path:
    """The real meetings corpus, a development asset that is not part of the repository:
    $LIBQEL_CORPUS if set, else where the project machines keep it, beside the repository.
    The tests that need it skip where it is absent."""
    return Path(os.environ.get("LIBQEL_CORPUS") or ROOT.parent / "shared" / "data" / "meetings.csv.gz")


CORPUS = corpus_path()
needs_corpus = pytest.mark.skipif(not CORPUS.exists(), reason="meetings corpus not available")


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
