"""Distribution: what a fresh sdist holds, the cibuildwheel configuration, and the
repaired wheel installed into a fresh virtual environment."""

import os
import shutil
import subprocess
import sys
import tarfile
import tomllib
import venv
import zipfile
from pathlib import Path

import pytest
from packaging.utils import parse_wheel_filename

# Builds and installs its own copies of the module: nothing here reaches the sanitised build.
pytestmark = pytest.mark.unsanitized

ROOT = Path(__file__).resolve().parents[1]
PYPROJECT = tomllib.loads((ROOT / "pyproject.toml").read_text(encoding="utf-8"))
PYTHON_TAG = f"cp{sys.version_info.major}{sys.version_info.minor}"


def tracked(*patterns):
    out = subprocess.run(["git", "ls-files", "--", *patterns], cwd=ROOT, check=True,
                         capture_output=True, text=True).stdout
    return set(out.split())


def test_sdist_holds_the_tracked_build_sources_and_docs_only(tmp_path):
    """Built from a copy of the tracked files plus stray files of the kinds a working
    tree collects, which must stay out."""
    src = tmp_path / "src"
    for name in tracked():
        (src / name).parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(ROOT / name, src / name)
    strays = ["notes.txt", "core/kernels.cpp.orig", "dist/libqel-0.0.1.tar.gz",
              "build/dev/CMakeCache.txt", "tests/test_scratch.py", "stubs/draft.pyi"]
    for name in strays:
        (src / name).parent.mkdir(parents=True, exist_ok=True)
        (src / name).write_text("stray\n")
    subprocess.run(
        [sys.executable, "-c",
         "import scikit_build_core.build as b; b.build_sdist('out')"],
        cwd=src, check=True, capture_output=True)
    (sdist,) = (src / "out").glob("*.tar.gz")
    with tarfile.open(sdist) as tar:
        top = f"libqel-{PYPROJECT['project']['version']}/"
        names = {m.name.removeprefix(top) for m in tar.getmembers() if m.isfile()}
    expected = {"PKG-INFO", "pyproject.toml", "CMakeLists.txt", "README.md", "LICENSE",
                "stubs/_libqel.pyi"}
    expected |= tracked("core/*.hpp", "core/*.cpp", "bindings/*.hpp", "bindings/*.cpp",
                        "bindings/surface.py")
    # Python packages that the wheel holds must be in the sdist too.
    for package in PYPROJECT["tool"]["scikit-build"]["wheel"]["packages"]:
        expected |= tracked(f"{package}/*.py", f"{package}/**/*.py", f"{package}/*.pyi",
                            f"{package}/py.typed")
    assert names == expected


@pytest.mark.parametrize("platform, wheel_platform", [
    ("linux", "manylinux_"), ("macos", "macosx_"), ("windows", "win_amd64")])
def test_cibuildwheel_builds_cpython_311_to_313_per_platform(platform, wheel_platform):
    """cibuildwheel reads the configuration (it rejects unknown options) and selects
    one 64-bit build per Python version for the platform."""
    proc = subprocess.run(
        [shutil.which("cibuildwheel", path=Path(sys.executable).parent) or "cibuildwheel",
         "--print-build-identifiers", "--platform", platform],
        cwd=ROOT, capture_output=True, text=True)
    assert proc.returncode == 0, proc.stderr
    identifiers = proc.stdout.split()
    assert sorted(i.split("-")[0] for i in identifiers) == ["cp311", "cp312", "cp313"]
    assert all(i.split("-")[1].startswith(wheel_platform) for i in identifiers), identifiers


linux_only = pytest.mark.skipif(not sys.platform.startswith("linux"),
                                reason="auditwheel repairs Linux wheels")


@pytest.fixture(scope="module")
def wheel(tmp_path_factory):
    """The repaired wheel of `bash scripts/wheel.sh`, packed from the dev build that the
    test command has just made (so it compiles nothing)."""
    out = tmp_path_factory.mktemp("dist")
    proc = subprocess.run(["bash", str(ROOT / "scripts" / "wheel.sh"), "--dev-build", str(out)],
                          capture_output=True, text=True)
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
    payload = {n for n in names
               if not n.endswith("/") and not n.startswith((info, "libqel.libs/", *packages))}
    (module,) = [n for n in payload if n.startswith("_libqel.") and n.endswith(".so")]
    assert payload == {module, "_libqel.pyi", "_libqel-stubs/__init__.pyi",
                       "_libqel-stubs/py.typed"}
    # The package: its tracked files and its private module.
    (package,) = PYPROJECT["tool"]["scikit-build"]["wheel"]["packages"]
    name = Path(package).name
    inside = {n.removeprefix(f"{name}/") for n in names
              if n.startswith(f"{name}/") and not n.endswith("/")}
    (native,) = [n for n in inside if n.startswith("_native.") and n.endswith(".so")]
    assert inside == {native} | {Path(n).name for n in tracked(
        f"{package}/*.py", f"{package}/*.pyi", f"{package}/py.typed")}


@linux_only
def test_wheel_runs_the_quick_start_in_a_fresh_venv(wheel, tmp_path):
    venv.create(tmp_path / "venv", with_pip=True)
    python = tmp_path / "venv" / "bin" / "python"
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "PYTHONHOME")}

    def run(*args):
        proc = subprocess.run([str(python), *args], cwd=tmp_path, env=env,
                              capture_output=True, text=True)
        assert proc.returncode == 0, proc.stderr + proc.stdout
        return proc.stdout

    run("-m", "pip", "install", "-q", "--disable-pip-version-check", str(wheel))
    module = Path(run("-c", "import _libqel; print(_libqel.__file__)").strip())
    assert module.is_relative_to(tmp_path / "venv")
    printed = run(str(ROOT / "tests" / "quickstart.py"), str(ROOT / "README.md"))
    assert "'Statement & Answer': 2.0" in printed
