"""Sphinx configuration of the libqel documentation (built by scripts/docs.sh)."""

from __future__ import annotations

import os
import sys
import tempfile
from pathlib import Path

import matplotlib

matplotlib.use("Agg")

import libqel

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
sys.path.insert(0, str(HERE))  # for the gallery scraper below
sys.path.insert(0, str(ROOT / "tests"))  # the one runner of the pages' snippets

from snippets import SnippetError, has_python, run_page  # noqa: E402

project = "libqel"
author = "libqel developers"
copyright = "libqel developers"
release = version = "0.1.0"

extensions = [
    "myst_parser",
    "sphinx.ext.autodoc",
    "sphinx.ext.autosummary",
    "sphinx.ext.intersphinx",
    "sphinx.ext.mathjax",
    "numpydoc",
    "sphinx_gallery.gen_gallery",
]
source_suffix = {".rst": "restructuredtext", ".md": "markdown"}
exclude_patterns = [
    "_build",
    "**.ipynb_checkpoints",
    "auto_examples/*.py",
    "auto_examples/*.ipynb",
    "auto_examples/*.zip",
    "auto_examples/*.json",
]
myst_enable_extensions = ["colon_fence", "deflist", "dollarmath"]
myst_heading_anchors = 3
default_role = "autolink"  # `name` links where it can and is code where it cannot

# --- API reference: whatever libqel exports, one page each -------------------------
autosummary_generate = True
autodoc_typehints = "none"  # the numpydoc sections give the types
numpydoc_show_class_members = False
numpydoc_class_members_toctree = False
numpydoc_xref_param_type = False


def write_package_reference() -> None:
    """docs/api/package.rst: an autosummary of libqel.__all__, so that every exported
    name has a page without editing the reference by hand."""
    names = sorted(libqel.__all__, key=str.lower)
    rows = "\n".join(f"   {name}" for name in names)
    datasets = "\n".join(f"   {name}" for name in libqel.datasets.__all__)
    text = (
        ".. This file is written by docs/conf.py from libqel.__all__; do not edit.\n\n"
        "Package ``libqel``\n==================\n\n"
        ".. automodule:: libqel\n   :no-members:\n\n"
        ".. currentmodule:: libqel\n\n"
        ".. autosummary::\n   :toctree: generated\n   :nosignatures:\n\n"
        f"{rows}\n\n"
        "Shipped data: ``libqel.datasets``\n---------------------------------\n\n"
        ".. automodule:: libqel.datasets\n   :no-members:\n\n"
        ".. currentmodule:: libqel.datasets\n\n"
        ".. autosummary::\n   :toctree: generated\n   :nosignatures:\n\n"
        f"{datasets}\n"
    )
    target = HERE / "api" / "package.rst"
    if not target.exists() or target.read_text(encoding="utf-8") != text:
        target.write_text(text, encoding="utf-8")


write_package_reference()

# --- gallery: every script in examples/ runs --------------------------------------


sphinx_gallery_conf = {
    "examples_dirs": str(ROOT / "examples"),
    "gallery_dirs": "auto_examples",
    "filename_pattern": r"\.py$",  # run every example, not only plot_*.py
    "ignore_pattern": r"__init__\.py|/out/",
    "image_scrapers": ("gallery_hooks.figures", "matplotlib"),
    "reset_argv": "gallery_hooks.example_argv",
    "abort_on_example_error": True,
    "only_warn_on_example_error": False,
    "download_all_examples": False,
    "remove_config_comments": True,
    "within_subsection_order": "FileNameSortKey",
    "show_memory": False,
    "plot_gallery": "True",
}

# --- HTML -------------------------------------------------------------------------
html_theme = "pydata_sphinx_theme"
html_title = "libqel"
html_static_path: list[str] = []
html_theme_options = {
    "navbar_align": "left",
    "show_toc_level": 2,
    "secondary_sidebar_items": ["page-toc"],
    "footer_start": ["copyright"],
    "footer_end": [],
}
# Pages without sub-pages need no section navigation.
html_sidebars = {
    page: []
    for page in (
        "index",
        "getting_started",
        "concepts",
        "guide",
        "common_mistakes",
        "command",
        "install",
        "performance",
        "reliability",
        "development",
        "glossary",
    )
}
html_show_sourcelink = False

intersphinx_mapping: dict[str, tuple[str, str | None]] = {}
if os.environ.get("LIBQEL_DOCS_INTERSPHINX"):
    intersphinx_mapping = {
        "python": ("https://docs.python.org/3", None),
        "numpy": ("https://numpy.org/doc/stable", None),
        "pandas": ("https://pandas.pydata.org/docs", None),
    }


# --- the native module: its docstrings verbatim -----------------------------------
def native_docstring_verbatim(app, what, name, obj, options, lines):
    """The docstrings of `_libqel` are plain text, not reStructuredText: show each one as
    it is, in a literal block, after numpydoc has had its turn."""
    if not name.startswith("_libqel.") or not getattr(obj, "__doc__", None):
        return
    text = obj.__doc__.split("\n")
    if text and text[0].startswith(obj.__name__ + "("):  # the rendered signature
        text = text[1:]
    while text and not text[0].strip():
        text.pop(0)
    lines[:] = [".. code-block:: text", ""] + ["    " + t for t in text] + [""]


# --- the pages' snippets run on the shipped data ---------------------------------
def run_page_snippets(app) -> None:
    """Every page's Python blocks run, in order, each page in an empty folder of its own,
    and print what the page shows: a page that fails or shows stale output is a warning,
    so an error of the build (-W). LIBQEL_DOCS_SNIPPETS=0 skips them for a quick look."""
    from sphinx.util import logging

    if os.environ.get("LIBQEL_DOCS_SNIPPETS") == "0":
        return
    log = logging.getLogger(__name__)
    here = os.getcwd()
    for page in sorted(HERE.rglob("*.md")):
        relative = page.relative_to(HERE)
        if "auto_examples" in relative.parts:
            continue
        text = page.read_text(encoding="utf-8")
        if not has_python(text):
            continue
        with tempfile.TemporaryDirectory() as folder, tempfile.TemporaryFile() as noise:
            os.chdir(folder)
            # What the snippets' libraries log on the way (a Dask cluster's worker
            # processes closing, say) is no warning of the build: it is shown only when
            # the page fails. The file descriptor is redirected, so child processes too.
            sys.stderr.flush()
            saved = os.dup(2)
            os.dup2(noise.fileno(), 2)
            try:
                run_page(text, str(relative))
                failure = ""
            except SnippetError as e:
                failure = str(e)
            finally:
                sys.stderr.flush()
                os.dup2(saved, 2)
                os.close(saved)
                os.chdir(here)
            if failure:
                noise.seek(0)
                said = noise.read().decode(errors="replace").strip()
                log.warning(
                    failure + (f"\n{said}" if said else ""), location=str(relative.with_suffix(""))
                )


def setup(app):
    app.connect("autodoc-process-docstring", native_docstring_verbatim, priority=900)
    app.connect("builder-inited", run_page_snippets)
