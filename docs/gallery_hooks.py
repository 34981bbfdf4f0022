"""Hooks of the example gallery (named in docs/conf.py by their qualified names).

`figures` is an image scraper for matplotlib figures that pyplot does not know.

`libqel.plot_networks` and the other plot helpers return a `Figure` of their own,
outside pyplot, so the default scraper would not see it. This one saves every such
figure that a code block leaves in the example's global names, once; it runs before
the default scraper, which closes pyplot's figures.
"""

from __future__ import annotations

import os
from pathlib import Path
from typing import Any

ROOT = Path(__file__).resolve().parents[1]
EXAMPLE_OUT = ROOT / "build" / "docs" / "example-out"

_seen: dict[str, set[int]] = {}


def figures(block: Any, block_vars: dict[str, Any], gallery_conf: dict[str, Any]) -> str:
    from matplotlib._pylab_helpers import Gcf
    from matplotlib.figure import Figure
    from sphinx_gallery.scrapers import figure_rst

    pyplots = {id(m.canvas.figure) for m in Gcf.get_all_fig_managers()}

    seen = _seen.setdefault(block_vars["src_file"], set())
    paths = []
    images = block_vars["image_path_iterator"]
    for value in list(block_vars["example_globals"].values()):
        if not isinstance(value, Figure) or id(value) in seen:
            continue
        if id(value) in pyplots:  # pyplot's figures are the default scraper's
            continue
        seen.add(id(value))
        path = next(images)
        value.savefig(path, dpi=100)
        paths.append(path)
    return figure_rst(paths, gallery_conf["src_dir"])


def example_argv(gallery_conf: dict[str, Any], script_vars: dict[str, Any]) -> list[str]:
    """Command-line arguments of the examples: those that write files write them into
    build/docs, named relative to the example's folder (where the gallery runs it), so
    that the paths they print are no build machine's."""
    src = Path(script_vars["src_file"])
    out = os.path.relpath(EXAMPLE_OUT, src.parent)
    if src.name == "unit_networks.py":
        return ["--out", out]
    if src.name in ("plot_findings.py", "plot_contrast.py"):
        return [os.path.join(out, src.stem.removeprefix("plot_"))]
    return []
