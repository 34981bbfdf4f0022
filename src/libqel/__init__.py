"""Unit networks from a coded table, on top of the native `_libqel` module.

`unit_networks` turns a table of coded lines (a pandas DataFrame) into one network
per unit; `plot_networks` draws the mean network of groups of units. `normalize`,
`group_means`, `compare` and `project` turn the networks into findings, `plot_difference`
and `plot_projection` draw them, and `connection_lines` finds the lines behind a number.
"""

from __future__ import annotations

import importlib

# Not typing's: importing typing would cost the command's start what the lazy names save.
TYPE_CHECKING = False
if TYPE_CHECKING:  # the names as type checkers and editors see them
    from typing import Any

    __version__: str
    from libqel import datasets as datasets
    from libqel._analysis import (
        ConnectionLines,
        Projection,
        compare,
        connection_lines,
        group_means,
        normalize,
        project,
    )
    from libqel._check import TableCheck, check
    from libqel._columns import pair_names
    from libqel._networks import (
        TensorModel,
        conversation_networks,
        tensor_model,
        undirected,
        unit_networks,
    )
    from libqel._plot import plot_difference, plot_networks, plot_projection
    from libqel._synthetic import synthetic_meetings
    from libqel._traps import TableWarning

# Each public name and the module that holds it, imported when first used: `import libqel`
# costs nothing until then, so the command (libqel._command) starts, and answers Ctrl-C,
# before pandas is imported.
_HOMES = {
    "datasets": "datasets",
    **dict.fromkeys(
        [
            "ConnectionLines",
            "Projection",
            "compare",
            "connection_lines",
            "group_means",
            "normalize",
            "project",
        ],
        "_analysis",
    ),
    "TableCheck": "_check",
    "check": "_check",
    "pair_names": "_columns",
    **dict.fromkeys(
        ["TensorModel", "conversation_networks", "tensor_model", "undirected", "unit_networks"],
        "_networks",
    ),
    **dict.fromkeys(["plot_difference", "plot_networks", "plot_projection"], "_plot"),
    "synthetic_meetings": "_synthetic",
    "TableWarning": "_traps",
}


def __getattr__(name: str) -> Any:
    if name == "__version__":
        return _version()
    home = _HOMES.get(name)
    if home is None:
        raise AttributeError(f"module 'libqel' has no attribute {name!r}")
    module = importlib.import_module(f"libqel.{home}")
    value = module if home == name else getattr(module, name)
    globals()[name] = value  # found directly from now on
    return value


def __dir__() -> list[str]:
    return sorted({*globals(), *_HOMES, "__version__"})


def _version() -> str:
    from importlib.metadata import PackageNotFoundError, version

    try:
        found = version("libqel")
    except PackageNotFoundError:  # run from a source tree that was never installed
        found = "0+unknown"
    globals()["__version__"] = found
    return found


__all__ = [
    "ConnectionLines",
    "Projection",
    "TableCheck",
    "TableWarning",
    "TensorModel",
    "check",
    "compare",
    "connection_lines",
    "conversation_networks",
    "group_means",
    "normalize",
    "pair_names",
    "plot_difference",
    "plot_networks",
    "plot_projection",
    "project",
    "synthetic_meetings",
    "tensor_model",
    "undirected",
    "unit_networks",
]
