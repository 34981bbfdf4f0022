"""The documentation site: it builds with warnings as errors, every example of the
gallery runs, the API reference covers every exported name, and the Python snippets
of its pages run and print what the pages show."""

import contextlib
import html
import io
import os
import re
import subprocess
import sys
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

import libqel

ROOT = Path(__file__).resolve().parents[1]
DOCS = ROOT / "docs"
HTML = ROOT / "build" / "docs" / "html"
CORPUS = ROOT.parent / "shared" / "data" / "meetings.csv.gz"
PAGES = sorted(p for p in DOCS.rglob("*.md") if "auto_examples" not in p.parts)
BLOCK = re.compile(r"^```(python|text)\n(.*?)^```\n", re.S | re.M)

pytestmark = [pytest.mark.unsanitized, pytest.mark.slow]


@pytest.fixture(scope="module")
def site():
    """The site, built from scratch (-E) with warnings as errors, every example run again."""
    proc = subprocess.run(
        [sys.executable, "-m", "sphinx", "-W", "--keep-going", "-q", "-E", "-b", "html",
         "-d", str(ROOT / "build" / "docs" / "doctrees"),
         "-D", "sphinx_gallery_conf.run_stale_examples=1", str(DOCS), str(HTML)],
        cwd=ROOT, capture_output=True, text=True, timeout=1800,
        env={**os.environ, "MPLBACKEND": "Agg"})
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
    for name in ("plot_corpus_networks", "plot_choosing_a_window"):
        page = (site / "auto_examples" / f"{name}.html").read_text(encoding="utf-8")
        assert set(re.findall(rf"sphx_glr_{name}_\d+\.png", page)) == {f"sphx_glr_{name}_001.png"}


def test_reference_has_a_page_per_exported_name_and_native_function(site):
    import _libqel

    for name in libqel.__all__:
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


@pytest.fixture(scope="module")
def workdir(tmp_path_factory):
    """A folder with the files the pages read: the corpus (or a made-up table of its
    layout) and a small coded table as CSV, TSV, Parquet and Excel."""
    d = tmp_path_factory.mktemp("pages")
    if CORPUS.exists():
        (d / "meetings.csv.gz").symlink_to(CORPUS)
    else:
        libqel.synthetic_meetings().to_csv(d / "meetings.csv.gz", index=False)
    lines = libqel.synthetic_meetings(meetings_per_group=1)
    codes = list(lines.columns[6:])
    lines["act"] = np.array(codes)[lines[codes].to_numpy().argmax(axis=1)]
    lines.to_csv(d / "lines.csv", index=False)
    lines.to_csv(d / "lines.tsv", sep="\t", index=False)
    lines.to_parquet(d / "lines.parquet", index=False)
    with pd.ExcelWriter(d / "coding.xlsx") as book:
        for k, (_, meeting) in enumerate(lines.groupby("meeting", sort=False), 1):
            meeting.to_excel(book, sheet_name=f"meeting {k}", index=False)
    return d


@pytest.mark.parametrize(
    "page", [p for p in PAGES if "```python" in p.read_text(encoding="utf-8")],
    ids=lambda p: str(p.relative_to(DOCS)))
def test_page_snippets_run_and_print_what_the_page_shows(page, workdir, monkeypatch):
    """A page's Python blocks run in order in one namespace; every line they print is
    in a comment of the block or in the text block right after it."""
    text = page.read_text(encoding="utf-8")
    if "meetings.csv.gz" in text and not CORPUS.exists():
        pytest.skip("the page shows the meeting corpus' numbers")
    monkeypatch.chdir(workdir)
    blocks = BLOCK.findall(text)
    namespace: dict = {}
    for k, (kind, code) in enumerate(blocks):
        if kind != "python":
            continue
        shown = code + (blocks[k + 1][1] if k + 1 < len(blocks) and blocks[k + 1][0] == "text"
                        else "")
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            exec(compile(code, f"{page.name} python block {k}", "exec"), namespace)
        shown_lines = {s.rstrip() for s in shown.splitlines()}
        for line in out.getvalue().splitlines():
            assert f"# {line}".rstrip() in code or line.rstrip() in shown_lines, (k, line)
