"""The documentation site: it builds with warnings as errors, every example of the
gallery runs, the API reference covers every exported name, and the Python snippets
of its pages run and print what the pages show."""

import html
import os
import re
import subprocess
import sys
import tempfile
from pathlib import Path

import pytest

import libqel
from snippets import has_python, run_page

ROOT = Path(__file__).resolve().parents[1]
DOCS = ROOT / "docs"
HTML = ROOT / "build" / "docs" / "html"
PAGES = sorted(p for p in DOCS.rglob("*.md") if "auto_examples" not in p.parts)

pytestmark = [pytest.mark.unsanitized, pytest.mark.slow]


@pytest.fixture(scope="module")
def site():
    """The site, built from scratch (-E) with warnings as errors, every example run again."""
    proc = subprocess.run(
        [
            sys.executable,
            "-m",
            "sphinx",
            "-W",
            "--keep-going",
            "-q",
            "-E",
            "-b",
            "html",
            "-d",
            str(ROOT / "build" / "docs" / "doctrees"),
            "-D",
            "sphinx_gallery_conf.run_stale_examples=1",
            str(DOCS),
            str(HTML),
        ],
        cwd=ROOT,
        capture_output=True,
        text=True,
        timeout=1800,
        env={**os.environ, "MPLBACKEND": "Agg"},
    )
    assert proc.returncode == 0, proc.stderr[-5000:]
    assert proc.stderr.strip() == "", proc.stderr[-5000:]
    return HTML


def test_site_builds_with_every_page_and_example(site):
    examples = sorted(p.stem for p in (ROOT / "examples").glob("*.py"))
    assert examples
    for name in examples:
        page = site / "auto_examples" / f"{name}.html"
        assert page.exists(), name
        assert "Traceback" not in page.read_text(encoding="utf-8"), name
    for page in PAGES:
        html = site / page.relative_to(DOCS).with_suffix(".html")
        assert html.exists(), page
    # one picture per figure: plot_networks' own figure, and a pyplot figure only once
    for name in ("plot_meeting_networks", "plot_choosing_a_window"):
        page = (site / "auto_examples" / f"{name}.html").read_text(encoding="utf-8")
        assert set(re.findall(rf"sphx_glr_{name}_\d+\.png", page)) == {f"sphx_glr_{name}_001.png"}


def test_gallery_shows_no_path_of_the_build_machine(site):
    """What the examples print names files relative to their folder, not where the site
    was built nor the machine's temporary folder."""
    machine = [str(ROOT), str(ROOT.resolve()), tempfile.gettempdir(), str(Path.home())]
    for page in sorted((site / "auto_examples").glob("*.html")):
        text = html.unescape(page.read_text(encoding="utf-8"))
        assert not [m for m in machine if m in text], page.name


def test_reference_has_a_page_per_exported_name_and_native_function(site):
    import _libqel

    for name in [*libqel.__all__, *(f"datasets.{n}" for n in libqel.datasets.__all__)]:
        page = site / "api" / "generated" / f"libqel.{name}.html"
        assert page.exists(), name
    native = html.unescape((site / "api" / "native.html").read_text(encoding="utf-8"))
    functions = [n for n in dir(_libqel) if not n.startswith("_") and callable(getattr(_libqel, n))]
    assert len(functions) == 14
    for name in functions:
        assert re.search(rf'id="_?libqel\.{name}"', native), name  # HTML ids drop the "_"
        # the first line of its docstring after the signature, verbatim
        first = next(t for t in getattr(_libqel, name).__doc__.split("\n")[1:] if t.strip())
        assert first.strip() in native, name


@pytest.mark.parametrize(
    "page",
    [p for p in PAGES if has_python(p.read_text(encoding="utf-8"))],
    ids=lambda p: str(p.relative_to(DOCS)),
)
def test_page_snippets_run_and_print_what_the_page_shows(page, tmp_path, monkeypatch):
    """A page's Python blocks run in order in one namespace, in an empty folder: every
    file they read comes from the shipped data; every line they print is in a comment of
    the block or in the text block right after it."""
    monkeypatch.chdir(tmp_path)
    run_page(page.read_text(encoding="utf-8"), str(page.relative_to(DOCS)))


# A path a reader does not have: one that climbs out of the repository from the file's
# folder, a folder of a build machine, or the corpus's place on the project machines.
OUTSIDE = re.compile(
    r"""(?:^|[\s"'`(=\[])(?P<path>(?:\.\./)+[\w.\-/]*"""
    r"""|/(?:work|home|root|tmp|Users|shared|mnt|opt|data)/[\w.\-/]*)"""
)
READER_FILES = sorted(
    p
    for p in [*DOCS.rglob("*"), *(ROOT / "examples").rglob("*")]
    if p.is_file()
    and p.suffix in {".md", ".py", ".rst", ".txt"}
    and not {"auto_examples", "generated", "out", "__pycache__"} & set(p.parts)
    and p.name != "sg_execution_times.rst"
)  # the build writes it, with the paths it ran


def outside_paths(path, text):
    """The paths of `text` (a file at `path`) that lead out of the repository."""
    found = []
    for m in OUTSIDE.finditer(text):
        name = m.group("path")
        if name.startswith("/") or not (path.parent / name).resolve().is_relative_to(ROOT):
            found.append(name)
        elif "auto_examples" not in name and not any(
            (path.parent / name).resolve().with_suffix(s).exists() for s in ("", ".md")
        ):
            found.append(name)  # a folder the repository does not have
    if "beside the repository" in text:
        found.append("the corpus's place")
    return found


@pytest.mark.parametrize(
    "path, text, expected",
    [
        (DOCS / "howto" / "x.md", "see {doc}`../concepts` and `../auto_examples/index`", []),
        (
            DOCS / "x.md",
            "python examples/unit_networks.py ../shared/data/meetings.csv.gz",
            ["../shared/data/meetings.csv.gz"],
        ),
        (
            ROOT / "examples" / "x.py",
            'read("../../shared/data/a.csv")',
            ["../../shared/data/a.csv"],
        ),
        (ROOT / "examples" / "x.py", 'read("../shared/a.csv")', ["../shared/a.csv"]),
        (DOCS / "x.md", "pictures in /tmp/libqel-findings", ["/tmp/libqel-findings"]),
        (DOCS / "x.md", "lies beside the repository", ["the corpus's place"]),
        (DOCS / "x.md", "tcp://10.0.0.1:8786 and https://docs.dask.org/en/latest/", []),
    ],
    ids=[
        "doc links",
        "parent of the root",
        "two up",
        "a folder that is not there",
        "absolute",
        "in words",
        "addresses",
    ],
)
def test_outside_paths_are_found(path, text, expected):
    assert outside_paths(path, text) == expected


@pytest.mark.parametrize("path", READER_FILES, ids=lambda p: str(p.relative_to(ROOT)))
def test_docs_and_examples_name_no_path_outside_the_repository(path):
    assert outside_paths(path, path.read_text(encoding="utf-8")) == []


# A pip install of a folder or file: its target (without extras and quotes).
PIP_INSTALL = re.compile(r"pip install (?:-\S+ )*[\"']?(?P<target>\.[^\s\"'\[]*)")


@pytest.mark.parametrize(
    "path", [ROOT / "README.md", *PAGES], ids=lambda p: str(p.relative_to(ROOT))
)
def test_install_lines_work_from_the_repository_root(path):
    """Every `pip install ./...` line that a page shows is run where the pages say, in the
    repository's root: its folder is the root (a package to build) or a file of it."""
    for m in PIP_INSTALL.finditer(path.read_text(encoding="utf-8")):
        target = (ROOT / m.group("target")).resolve()
        assert target == ROOT or target.is_relative_to(ROOT / "dist"), m.group(0)
