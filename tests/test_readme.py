from pathlib import Path

from snippets import run_page

README = Path(__file__).resolve().parents[1] / "README.md"


def test_readme_python_snippets_run_and_print_what_they_show():
    """The snippets run in order in one namespace, as a reader would paste them, and
    every line they print is shown in a comment of its snippet."""
    assert run_page(README.read_text(encoding="utf-8"), "README.md").printed
