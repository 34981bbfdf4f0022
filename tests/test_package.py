"""The package as a whole: its version, strict mypy over its modules, and no two modules
importing each other."""

import ast
import subprocess
import sys
import tomllib
from pathlib import Path

import pytest

import libqel

ROOT = Path(__file__).resolve().parents[1]


def test_version_comes_from_the_installed_package():
    from importlib.metadata import version

    assert libqel.__version__ == version("libqel")


@pytest.mark.unsanitized
def test_package_passes_strict_mypy():
    """mypy as configured in pyproject.toml: the package, in strict mode."""
    config = tomllib.loads((ROOT / "pyproject.toml").read_text(encoding="utf-8"))["tool"]["mypy"]
    assert config["strict"] is True and config["files"] == ["src/libqel"]
    proc = subprocess.run(
        [sys.executable, "-m", "mypy"], capture_output=True, text=True, cwd=ROOT, timeout=600
    )
    assert proc.returncode == 0, proc.stdout + proc.stderr


def package_imports():
    """Each module of the package -> the package's modules it imports, anywhere in it."""
    source = ROOT / "src" / "libqel"
    found = {}
    for path in source.glob("*.py"):
        names = set()
        for node in ast.walk(ast.parse(path.read_text(encoding="utf-8"))):
            if isinstance(node, ast.Import):
                names |= {a.name for a in node.names}
            elif isinstance(node, ast.ImportFrom):
                module = "libqel" if node.level else node.module or ""
                names |= {module} | {f"{module}.{a.name}" for a in node.names}
        own = {n.partition(".")[2] for n in names if n.startswith("libqel.")}
        found[path.stem] = {n for n in own if (source / f"{n}.py").exists()} - {path.stem}
    return found


def test_no_two_modules_import_each_other():
    imports = package_imports()
    assert imports["_networks"] >= {"_table", "_compute", "_dask"}  # the walk sees the lazy one

    def reach(start):
        seen, todo = set(), [start]
        while todo:
            for name in imports[todo.pop()] - seen:
                seen.add(name)
                todo.append(name)
        return seen

    circles = sorted(m for m in imports if m in reach(m))
    assert circles == []
