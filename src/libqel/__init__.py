"""Unit networks from a coded table, on top of the native `_libqel` module.

`unit_networks` turns a table of coded lines (a pandas DataFrame) into one network
per unit; `plot_networks` draws the mean network of groups of units.
"""

from libqel._networks import (
    TensorModel,
    conversation_networks,
    pair_names,
    tensor_model,
    undirected,
    unit_networks,
)
from libqel._plot import plot_networks
from libqel._synthetic import synthetic_meetings

__all__ = [
    "TensorModel",
    "conversation_networks",
    "pair_names",
    "plot_networks",
    "synthetic_meetings",
    "tensor_model",
    "undirected",
    "unit_networks",
]
