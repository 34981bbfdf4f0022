"""The examples in the package's docstrings: each docstring with examples is one test,
run on the package as imported (the installed one, or the sanitised pass's)."""

import doctest
import importlib
import io
import pkgutil

import pytest

import libqel

# Every module of the package but the command's entry point, which runs when imported.
MODULES = [libqel] + [
    importlib.import_module(f"libqel.{m.name}")
    for m in pkgutil.iter_modules(libqel.__path__)
    if m.name != "__main__"
]
# pandas pads some printed lines with trailing blanks, which the examples leave out.
FLAGS = doctest.NORMALIZE_WHITESPACE
DOCSTRINGS = sorted(
    (t for m in MODULES for t in doctest.DocTestFinder().find(m) if t.examples),
    key=lambda t: t.name,
)


def test_the_package_has_docstring_examples():
    # A finder that finds nothing would pass every test below.
    assert {t.name.rsplit(".", 1)[0] for t in DOCSTRINGS} >= {
        "libqel._analysis",
        "libqel._networks",
        "libqel._plot",
        "libqel._synthetic",
    }


@pytest.mark.parametrize("docstring", DOCSTRINGS, ids=lambda t: t.name.removeprefix("libqel."))
def test_docstring_examples_run_and_print_what_they_show(docstring):
    out = io.StringIO()
    runner = doctest.DocTestRunner(optionflags=FLAGS)
    result = runner.run(docstring, out=out.write, clear_globs=True)
    assert result.failed == 0, out.getvalue()
