import contextlib
import io
import re
from pathlib import Path

README = Path(__file__).resolve().parents[1] / "README.md"


def test_readme_python_snippets_run_and_print_what_they_show():
    """The snippets run in order in one namespace, as a reader would paste them, and
    every line they print is shown in a comment of its snippet."""
    blocks = re.findall(r"^```python\n(.*?)^```", README.read_text(encoding="utf-8"), re.S | re.M)
    assert blocks
    namespace: dict = {}
    for k, block in enumerate(blocks, 1):
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            exec(compile(block, f"README.md python block {k}", "exec"), namespace)
        for line in out.getvalue().splitlines():
            assert f"# {line}" in block, (k, line)
