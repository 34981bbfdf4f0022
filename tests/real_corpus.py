"""Where the real meetings corpus lies: the one place that says so, for the tests
(through conftest.py) and the benchmarks. The corpus is a development asset, not part of
the repository: $LIBQEL_CORPUS if set, else where the project machines keep it, beside
the repository. Whoever needs it skips or stops where it is absent."""

import os
from pathlib import Path

CORPUS = Path(
    os.environ.get("LIBQEL_CORPUS")
    or Path(__file__).resolve().parents[2] / "shared" / "data" / "meetings.csv.gz"
)
