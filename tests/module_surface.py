"""The module's surface table (bindings/surface.py): names, order, signatures and
docstrings, which the module and its stub are checked against."""

import importlib.util
import sys
from pathlib import Path

_PATH = Path(__file__).resolve().parents[1] / "bindings" / "surface.py"
_spec = importlib.util.spec_from_file_location("_libqel_surface", _PATH)
surface = importlib.util.module_from_spec(_spec)
sys.modules[_spec.name] = surface
_spec.loader.exec_module(surface)

FUNCTIONS = {f.name: f for f in surface.FUNCTIONS}  # in registration order
MODULE_DOC = surface.MODULE_DOC
F64_1D, F64_2D, I32_2D = surface.F64_1D, surface.F64_2D, surface.I32_2D
