"""Runs the README's quick start (its first Python block) and checks that every line
it prints is shown in a comment of the block. Used on installed wheels, outside the
repository: python tests/quickstart.py README.md"""

import contextlib
import io
import re
import sys
from pathlib import Path


def main(readme):
    text = Path(readme).read_text(encoding="utf-8")
    block = re.search(r"^```python\n(.*?)^```", text, re.S | re.M).group(1)
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        exec(compile(block, "README.md quick start", "exec"), {})
    printed = out.getvalue().splitlines()
    missing = [line for line in printed if f"# {line}" not in block]
    if not printed or missing:
        sys.exit(f"quick start printed lines the README does not show: {missing or printed}")
    print("\n".join(printed))


if __name__ == "__main__":
    main(sys.argv[1])
