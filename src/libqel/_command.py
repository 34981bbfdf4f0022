"""The ``libqel`` command's entry point: it imports the command (pandas, NumPy and the
package) only once it runs, so that Ctrl-C in the second or so that those imports take
ends as any other interruption does: one line, status 130."""

from __future__ import annotations

import sys
from collections.abc import Sequence

INTERRUPTED = 130  # as a shell reports a program that SIGINT ended


def main(argv: Sequence[str] | None = None) -> int:
    """Run the ``libqel`` command; returns its exit status."""
    try:
        from libqel._cli import main as run
    except KeyboardInterrupt:
        print("libqel: interrupted", file=sys.stderr)
        return INTERRUPTED
    return run(argv)
