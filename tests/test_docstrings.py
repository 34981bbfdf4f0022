"""The examples in the package's docstrings: each docstring with examples is one test,
run on the package as imported (the installed one, or the sanitised pass's)."""

import doctest
import importlib
import inspect
import io
import pkgutil
from pydoc import locate as pydoc_locate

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
        "libqel.datasets",
    }
    assert sum(len(t.examples) for t in DOCSTRINGS if t.name.startswith("libqel._analysis.")) > 10


# The pictures' examples reach no native line beyond the sanitised pass's other tests (as
# test_plot.py), so they run once, in the normal pass.
@pytest.mark.parametrize(
    "docstring",
    [
        pytest.param(
            t,
            id=t.name.removeprefix("libqel."),
            marks=[pytest.mark.unsanitized] if t.name.startswith("libqel._plot.") else [],
        )
        for t in DOCSTRINGS
    ],
)
def test_docstring_examples_run_and_print_what_they_show(docstring):
    out = io.StringIO()
    runner = doctest.DocTestRunner(optionflags=FLAGS)
    result = runner.run(docstring, out=out.write, clear_globs=True)
    assert result.failed == 0, out.getvalue()


def _public():
    """Every public function, class and method of the package, by its dotted name."""
    names = []
    for name in libqel.__all__:
        obj = getattr(libqel, name)
        names.append(f"libqel.{name}")
        if isinstance(obj, type) and not issubclass(obj, Warning):
            names += [
                f"libqel.{name}.{m}"
                for m, member in vars(obj).items()
                if not m.startswith("_") and callable(member)
            ]
    return names + [f"libqel.datasets.{n}" for n in libqel.datasets.__all__]


# Result classes document their fields as attributes; nobody constructs them.
RESULTS = {"libqel.ConnectionLines", "libqel.TableCheck", "libqel.TensorModel"}


@pytest.mark.parametrize("name", _public())
def test_public_names_have_see_also_and_every_parameter_documented_and_typed(name):
    validate = pytest.importorskip("numpydoc.validate").validate
    found = dict(validate(name)["errors"])
    wanted = ["SA01", "PR02", "PR04", "RT01"] + ([] if name in RESULTS else ["PR01"])
    assert not [f"{c}: {found[c]}" for c in wanted if c in found]
    obj = pydoc_locate(name)
    if callable(obj) and not isinstance(obj, type):
        signature = inspect.signature(obj)
        untyped = [
            p.name
            for p in signature.parameters.values()
            if p.annotation is inspect.Parameter.empty and p.name != "self"
        ]
        assert not untyped and signature.return_annotation is not inspect.Signature.empty
