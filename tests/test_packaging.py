"""Distribution: what a fresh sdist holds, the cibuildwheel configuration, and the
repaired wheel installed into a fresh virtual environment."""

import os
import shlex
import shutil
import subprocess
import sys
import tarfile
import tomllib
import zipfile
from pathlib import Path

import pytest
from packaging.utils import parse_wheel_filename

# Builds and installs its own copies of the module: nothing here reaches the sanitised build.
pytestmark = [pytest.mark.unsanitized, pytest.mark.slow]

ROOT = Path(__file__).resolve().parents[1]
PYPROJECT = tomllib.loads((ROOT / "pyproject.toml").read_text(encoding="utf-8"))
PYTHON_TAG = f"cp{sys.version_info.major}{sys.version_info.minor}"


def tracked(*patterns):
    out = subprocess.run(
        ["git", "ls-files", "--", *patterns], cwd=ROOT, check=True, capture_output=True, text=True
    ).stdout
    return set(out.split())


def test_sdist_holds_the_tracked_build_sources_and_docs_only(tmp_path):
    """Built from a copy of the tracked files plus stray files of the kinds a working
    tree collects, which must stay out."""
    src = tmp_path / "src"
    for name in tracked():
        (src / name).parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(ROOT / name, src / name)
    strays = [
        "notes.txt",
        "core/kernels.cpp.orig",
        "dist/libqel-0.0.1.tar.gz",
        "build/dev/CMakeCache.txt",
        "tests/test_scratch.py",
        "stubs/draft.pyi",
    ]
    for name in strays:
        (src / name).parent.mkdir(parents=True, exist_ok=True)
        (src / name).write_text("stray\n")
    subprocess.run(
        [sys.executable, "-c", "import scikit_build_core.build as b; b.build_sdist('out')"],
        cwd=src,
        check=True,
        capture_output=True,
    )
    (sdist,) = (src / "out").glob("*.tar.gz")
    with tarfile.open(sdist) as tar:
        top = f"libqel-{PYPROJECT['project']['version']}/"
        names = {m.name.removeprefix(top) for m in tar.getmembers() if m.isfile()}
    expected = {
        "PKG-INFO",
        "pyproject.toml",
        "CMakeLists.txt",
        "README.md",
        "LICENSE",
        "stubs/_libqel.pyi",
    }
    expected |= tracked(
        "core/*.hpp", "core/*.cpp", "bindings/*.hpp", "bindings/*.cpp", "bindings/surface.py"
    )
    # Python packages that the wheel holds must be in the sdist too.
    for package in PYPROJECT["tool"]["scikit-build"]["wheel"]["packages"]:
        expected |= tracked(
            f"{package}/*.py",
            f"{package}/**/*.py",
            f"{package}/*.pyi",
            f"{package}/py.typed",
            f"{package}/data/*",
        )
    assert names == expected


@pytest.mark.parametrize(
    "platform, wheel_platform",
    [("linux", "manylinux_"), ("macos", "macosx_"), ("windows", "win_amd64")],
)
def test_cibuildwheel_builds_cpython_311_to_313_per_platform(platform, wheel_platform):
    """cibuildwheel reads the configuration (it rejects unknown options) and selects
    one 64-bit build per Python version for the platform."""
    proc = subprocess.run(
        [
            shutil.which("cibuildwheel", path=Path(sys.executable).parent) or "cibuildwheel",
            "--print-build-identifiers",
            "--platform",
            platform,
        ],
        cwd=ROOT,
        capture_output=True,
        text=True,
    )
    assert proc.returncode == 0, proc.stderr
    identifiers = proc.stdout.split()
    assert sorted(i.split("-")[0] for i in identifiers) == ["cp311", "cp312", "cp313"]
    assert all(i.split("-")[1].startswith(wheel_platform) for i in identifiers), identifiers


linux_only = pytest.mark.skipif(
    not sys.platform.startswith("linux"), reason="auditwheel repairs Linux wheels"
)


@pytest.fixture(scope="module")
def wheel(tmp_path_factory):
    """The repaired wheel of `bash scripts/wheel.sh`, packed from the dev build that the
    test command has just made (so it compiles nothing)."""
    out = tmp_path_factory.mktemp("dist")
    proc = subprocess.run(
        ["bash", str(ROOT / "scripts" / "wheel.sh"), "--dev-build", str(out)],
        capture_output=True,
        text=True,
    )
    assert proc.returncode == 0, proc.stderr
    return Path(proc.stdout.split()[0])


@linux_only
def test_wheel_is_repaired_for_this_python_and_holds_module_stubs_and_license(wheel):
    _, version, _, tags = parse_wheel_filename(wheel.name)
    assert {t.interpreter for t in tags} == {PYTHON_TAG}
    assert all(t.platform.startswith("manylinux_") for t in tags), tags
    with zipfile.ZipFile(wheel) as zf:
        names = set(zf.namelist())
    info = f"libqel-{version}.dist-info/"
    assert f"{info}licenses/LICENSE" in names
    # Shared libraries that auditwheel copied in would sit in libqel.libs/; Python
    # packages of wheel.packages are checked by their own tests.
    packages = [Path(p).name + "/" for p in PYPROJECT["tool"]["scikit-build"]["wheel"]["packages"]]
    payload = {
        n
        for n in names
        if not n.endswith("/") and not n.startswith((info, "libqel.libs/", *packages))
    }
    (module,) = [n for n in payload if n.startswith("_libqel.") and n.endswith(".so")]
    assert payload == {
        module,
        "_libqel.pyi",
        "_libqel-stubs/__init__.pyi",
        "_libqel-stubs/py.typed",
    }
    # The package: its tracked files and its private module.
    (package,) = PYPROJECT["tool"]["scikit-build"]["wheel"]["packages"]
    name = Path(package).name
    inside = {
        n.removeprefix(f"{name}/")
        for n in names
        if n.startswith(f"{name}/") and not n.endswith("/")
    }
    (native,) = [n for n in inside if n.startswith("_native.") and n.endswith(".so")]
    assert inside == {native} | {
        str(Path(n).relative_to(package))
        for n in tracked(
            f"{package}/*.py", f"{package}/*.pyi", f"{package}/py.typed", f"{package}/data/*"
        )
    }


@pytest.fixture(scope="module")
def installed(wheel, tmp_path_factory):
    """A fresh virtual environment with only the wheel (and what it depends on)
    installed; runs its programs and returns what they print."""
    home = tmp_path_factory.mktemp("installed")
    env = {
        k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "PYTHONHOME", "VIRTUAL_ENV")
    }
    # uv (a pinned dev requirement) makes the venv and installs from its cache in seconds
    for args in (
        ["venv", "-q", "--python", sys.executable, home / "venv"],
        ["pip", "install", "-q", "--python", home / "venv" / "bin" / "python", wheel],
    ):
        proc = subprocess.run(
            [sys.executable, "-m", "uv", *map(str, args)], env=env, capture_output=True, text=True
        )
        assert proc.returncode == 0, proc.stderr + proc.stdout

    def run(program, *args, cwd=home, status=0):
        proc = subprocess.run(
            [str(home / "venv" / "bin" / program), *map(str, args)],
            cwd=cwd,
            env=env,
            capture_output=True,
            text=True,
        )
        assert proc.returncode == status, proc.stderr + proc.stdout
        return proc

    run.home = home
    return run


@linux_only
def test_wheel_runs_the_quick_start_in_a_fresh_venv(installed):
    where = installed("python", "-c", "import _libqel; print(_libqel.__file__)").stdout
    module = Path(where.strip())
    assert module.is_relative_to(installed.home / "venv")
    printed = installed("python", ROOT / "tests" / "quickstart.py", ROOT / "README.md").stdout
    assert "ann      3                   1.0                 2.0                1.0" in printed


def readme_command(name):
    """The README's command line that starts with `libqel NAME`, continuations joined."""
    text = (ROOT / "README.md").read_text(encoding="utf-8").replace("\\\n", " ")
    (line,) = [t for t in text.splitlines() if t.startswith(f"libqel {name} ")]
    return shlex.split(line)[1:]


SAVE_QUICK_START = """
import sys
from pathlib import Path
sys.path.insert(0, sys.argv[2])
from snippets import run_page
readme = Path(sys.argv[1])
namespace = run_page(readme.read_text(encoding="utf-8"), "README.md", first_only=True).namespace
namespace["lines"].to_csv("lines.csv", index=False)
namespace["nets"].to_csv("expected.csv")
"""


@linux_only
def test_installed_command_reproduces_the_quick_start_from_a_csv(installed, tmp_path):
    version = PYPROJECT["project"]["version"]
    assert installed("libqel", "--version").stdout.strip() == f"libqel {version}"
    installed("python", "-c", SAVE_QUICK_START, ROOT / "README.md", ROOT / "tests", cwd=tmp_path)
    installed("libqel", *readme_command("networks"), cwd=tmp_path)
    expected = (tmp_path / "expected.csv").read_text(encoding="utf-8")
    assert (tmp_path / "nets.csv").read_text(encoding="utf-8") == expected
    assert "ann,3,1.0,2.0,1.0," in expected


def networks_argv(table, units="speaker", codes="A,B", window="5", conversation=True):
    """A `libqel networks` command line writing n.csv."""
    talk = ["--one-conversation"] if conversation else []
    return [
        "networks",
        table,
        "--units",
        units,
        "--codes",
        codes,
        "--window",
        window,
        *talk,
        "-o",
        "n.csv",
    ]


# name: (command line, exit status, text of the one line on stderr); the venv has no
# matplotlib, pyarrow or openpyxl
INSTALLED_ERRORS = {
    "bad window": (
        networks_argv("lines.csv", codes="Answer,Question", window="soon", conversation=False),
        2,
        "argument --window: must be a number",
    ),
    "missing column": (
        networks_argv("lines.csv", units="person", codes="Answer,Question"),
        1,
        "column 'person' (--units) not found",
    ),
    "unreadable file": (networks_argv("none.csv"), 1, "cannot read none.csv"),
    "no plot extra": (["plot", "nets.csv", "-o", "n.png"], 1, "pip install 'libqel[plot]'"),
    "no io extra": (networks_argv("lines.parquet"), 1, "pip install 'libqel[io]'"),
}


@linux_only
@pytest.mark.parametrize(
    "argv, status, message", INSTALLED_ERRORS.values(), ids=INSTALLED_ERRORS.keys()
)
def test_installed_command_errors_are_one_line_with_their_status(
    installed, tmp_path, argv, status, message
):
    (tmp_path / "lines.csv").write_text("speaker,Answer,Question\nann,1,0\nbo,0,1\n")
    (tmp_path / "lines.parquet").write_bytes(b"PAR1")
    (tmp_path / "nets.csv").write_text("speaker,lines,A & B,self: A,self: B\nann,2,1,0,1\n")
    err = installed("libqel", *argv, cwd=tmp_path, status=status).stderr
    assert err.count("\n") == 1 and message in err, err
