"""Runs the README's quick start (its first Python block) and checks that every line
it prints is shown in a comment of the block. Used on installed wheels, outside the
repository: python tests/quickstart.py README.md"""

import sys
from pathlib import Path

from snippets import SnippetError, run_page  # beside this file


def main(readme):
    try:
        printed = run_page(
            Path(readme).read_text(encoding="utf-8"), "README.md quick start", first_only=True
        ).printed
    except SnippetError as e:
        sys.exit(str(e))
    if not printed:
        sys.exit("the quick start printed nothing")
    print("\n".join(printed))


if __name__ == "__main__":
    main(sys.argv[1])
