"""The type stub: installed as kept in the repository, in step with the module's
functions, and checking real code with mypy."""

import ast
import inspect
import re
import runpy
import subprocess
import sys
from pathlib import Path

import pytest

import _libqel
from module_surface import FUNCTIONS as TABLE

# Checks the installed build and its stubs, which the sanitised build does not have.
pytestmark = pytest.mark.unsanitized

ROOT = Path(__file__).resolve().parents[1]
STUB = ROOT / "stubs" / "_libqel.pyi"
TYPECHECK = Path(__file__).resolve().parent / "typecheck"
SITE = Path(_libqel.__file__).parent

FUNCTIONS = list(TABLE)


def stub_functions(path):
    tree = ast.parse(path.read_text(encoding="utf-8"))
    return {node.name: node for node in tree.body if isinstance(node, ast.FunctionDef)}


def rendered_parameters(name):
    """(name, default or None) of each parameter of the signature that the module
    renders as the first line of __doc__."""
    signature = getattr(_libqel, name).__doc__.split("\n", 1)[0]
    assert signature.startswith(f"{name}("), name
    params = signature[len(name) + 1 : signature.rindex(") -> ")]
    starts = [m.start(1) for m in re.finditer(r"(?:^|, )(\w+): ", params)]
    out = []
    for start, end in zip(starts, starts[1:] + [len(params)]):
        piece = params[start:end].removesuffix(", ")
        # Types render without " = " (dtype=float64); only a default has it.
        head, _, default = piece.partition(" = ")
        out.append((head.split(":", 1)[0], ast.literal_eval(default) if default else None))
    return out


def stub_parameters(node):
    args = node.args.args
    defaults = [None] * (len(args) - len(node.args.defaults)) + [
        ast.literal_eval(d) for d in node.args.defaults
    ]
    return [(a.arg, d) for a, d in zip(args, defaults)]


def test_installed_stubs_are_the_repository_stub():
    text = STUB.read_text(encoding="utf-8")
    assert (SITE / "_libqel.pyi").read_text(encoding="utf-8") == text
    assert (SITE / "_libqel-stubs" / "__init__.pyi").read_text(encoding="utf-8") == text
    assert (SITE / "_libqel-stubs" / "py.typed").is_file()


def test_stub_functions_match_the_module():
    """Names and order, parameter names and defaults, and docstrings: the stub
    cannot drift from the module without this test failing."""
    functions = stub_functions(STUB)
    assert list(functions) == FUNCTIONS
    assert ast.get_docstring(ast.parse(STUB.read_text("utf-8"))) == _libqel.__doc__
    for name, node in functions.items():
        assert stub_parameters(node) == rendered_parameters(name), name
        body = getattr(_libqel, name).__doc__.split("\n\n", 1)[1]
        assert ast.get_docstring(node) == inspect.cleandoc(body), name


@pytest.fixture(scope="module")
def mypy_errors():
    """mypy over both usage files, with the project's settings (strict, pyproject.toml),
    against the installed stubs: the (file name, line, error code) of every error it
    reports."""
    files = [TYPECHECK / "usage_ok.py", TYPECHECK / "usage_errors.py"]
    proc = subprocess.run(
        [sys.executable, "-m", "mypy", "--no-error-summary", *map(str, files)],
        capture_output=True,
        text=True,
        cwd=ROOT,
    )
    assert proc.returncode in (0, 1), proc.stderr + proc.stdout
    errors = re.findall(r"^(.*?\.py):(\d+): error: .*\[([\w-]+)\]$", proc.stdout, re.M)
    assert len(errors) == proc.stdout.count(": error: "), proc.stdout
    return {(Path(f).name, int(line), code) for f, line, code in errors}


def test_mypy_accepts_correct_calls(mypy_errors):
    assert {e for e in mypy_errors if e[0] == "usage_ok.py"} == set()


def test_correct_calls_run(capsys):
    """What the stub lets through, the module accepts."""
    runpy.run_path(str(TYPECHECK / "usage_ok.py"))
    assert capsys.readouterr().out


def test_mypy_reports_each_wrong_call(mypy_errors):
    lines = (TYPECHECK / "usage_errors.py").read_text(encoding="utf-8").splitlines()
    marked = {
        ("usage_errors.py", n, m.group(1))
        for n, line in enumerate(lines, 1)
        if (m := re.search(r"# error: ([\w-]+)$", line))
    }
    assert len(marked) >= 8
    assert {e for e in mypy_errors if e[0] == "usage_errors.py"} == marked
