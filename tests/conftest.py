import numpy as np
import pytest


@pytest.fixture
def rng():
    """Seeded generator shared by the randomised comparisons."""
    return np.random.default_rng(20261216)
