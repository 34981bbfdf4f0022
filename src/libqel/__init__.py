"""Unit networks from a coded table, on top of the native `_libqel` module.

`unit_networks` turns a table of coded lines (a pandas DataFrame) into one network
per unit; `plot_networks` draws the mean network of groups of units. `normalize`,
`group_means`, `compare` and `project` turn the networks into findings, `plot_difference`
and `plot_projection` draw them, and `connection_lines` finds the lines behind a number.
"""

from importlib.metadata import PackageNotFoundError as _NotInstalled
from importlib.metadata import version as _version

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

try:
    __version__ = _version("libqel")
except _NotInstalled:  # run from a source tree that was never installed
    __version__ = "0+unknown"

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
