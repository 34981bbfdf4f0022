"""The one runner of the Python snippets of a Markdown page (the README, the docs' pages).

A page's ```python blocks run in order in one namespace, as a reader would paste them,
and every line they print must be shown on the page: in a comment of the block
(``# printed line``) or in the ```text block right after it. Used by the tests, by the
docs build (docs/conf.py) and on installed wheels (tests/quickstart.py); the standard
library only.
"""

from __future__ import annotations

import contextlib
import io
import re
from typing import Any, NamedTuple

BLOCK = re.compile(r"^```(python|text)\n(.*?)^```\n", re.S | re.M)


class SnippetError(AssertionError):
    """A snippet failed or printed a line its page does not show."""


class Run(NamedTuple):
    """What the blocks left: their names, and every line they printed."""

    namespace: dict[str, Any]
    printed: list[str]


def blocks(text: str) -> list[tuple[str, str]]:
    """The page's ```python and ```text blocks, in order, as (kind, code)."""
    return BLOCK.findall(text)


def has_python(text: str) -> bool:
    """Whether the page has a ```python block to run."""
    return any(kind == "python" for kind, _ in blocks(text))


def run_page(text: str, name: str, *, first_only: bool = False) -> Run:
    """Runs the Python blocks of a page (only the first with `first_only`) and returns
    their namespace and output; raises `SnippetError` naming the block for a failure or for a
    printed line that the page does not show."""
    found = blocks(text)
    namespace: dict[str, Any] = {"__name__": "__snippets__"}
    printed: list[str] = []
    ran = 0
    for k, (kind, code) in enumerate(found):
        if kind != "python" or (first_only and ran):
            continue
        ran += 1
        after = found[k + 1][1] if k + 1 < len(found) and found[k + 1][0] == "text" else ""
        where = f"{name}, Python block {ran}"
        out = io.StringIO()
        try:
            with contextlib.redirect_stdout(out):
                exec(compile(code, where, "exec"), namespace)
        except Exception as e:
            raise SnippetError(f"{where} failed: {type(e).__name__}: {e}") from e
        shown = {s.rstrip() for s in after.splitlines()}
        printed += out.getvalue().splitlines()
        for line in out.getvalue().splitlines():
            if f"# {line}".rstrip() not in code and line.rstrip() not in shown:
                raise SnippetError(f"{where} printed a line the page does not show: {line!r}")
    if not ran:
        raise SnippetError(f"{name} has no Python block")
    return Run(namespace, printed)
