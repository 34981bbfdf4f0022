"""Calls that the module accepts, written as a user would: mypy --strict must find
no error here (tests/test_stubs.py), and the file runs as it stands."""

from __future__ import annotations

from typing import TYPE_CHECKING

import numpy as np
import pandas as pd
from numpy.typing import NDArray

import _libqel
import libqel

if TYPE_CHECKING:
    from _libqel import TensorNetworks, UnitNetworkCounts

# Integer codes (as read from a 0/1 table), integer times, int64 context factors.
codes = np.array([[1, 0, 0], [0, 1, 0], [1, 0, 1], [1, 1, 0]], dtype=np.int64)
times = np.array([0, 3, 5, 20])
roles = np.array([[1], [0], [1], [0]])
speaker = np.array([1, 2, 1, 2])

# unit_rows from a mask, a range or a list; the tensor in float32.
unit_rows = np.flatnonzero(speaker == 1)
res: UnitNetworkCounts = _libqel.accumulate_unit_networks(
    np.array([1.0, 10.0], dtype=np.float32),
    [2],
    [],
    [],
    [],
    roles[:, :0],
    unit_rows,
    codes,
    times,
    weight="product",
)
counts: NDArray[np.float64] = res["connection_counts"]
misses = res.get("miss_counts")
if misses is not None:
    print(counts + misses)

# Every weight name, the alias and the bool form; read-only and Fortran-ordered input.
frozen = np.asfortranarray(codes.astype(np.float64))
frozen.flags.writeable = False
for weight in ("binary", "product", "sqrt", "log1p", "log", True, False):
    rows = _libqel.accumulate_unit_networks(
        np.array([1.0, 10.0]),
        [2],
        [],
        [],
        [],
        roles[:, :0],
        range(0, 4, 2),
        frozen,
        times.astype(np.float32),
        ordered=True,
        weight=weight,
        misses=False,
    )["row_connection_counts"]
    _libqel.aggregate_row_connections(rows, 3, ordered=True, weight=weight)

tensor_res: TensorNetworks = _libqel.apply_tensor_unit(
    np.ones(4), [2, 2], [], [0], [1], roles.astype(np.int32), [0, 2], codes, times, misses=True
)
_libqel.weight_rows(tensor_res["row_connection_counts"], ordered=True, weight="sqrt")
position: int = _libqel.flat_index(np.array([1, 0]), [2, 2])


# Decay callables: the distances include 0 for the response line itself.
def inverse_distance(distances: NDArray[np.float64]) -> NDArray[np.float64]:
    return 1.0 / np.maximum(distances, 1.0)


def earlier_half(row: int, ground: NDArray[np.int64]) -> NDArray[np.float64]:
    return np.full(ground.shape, 0.5)


network: NDArray[np.float64] = _libqel.accumulate_unit(codes, [0, 2], inverse_distance)
per_row = _libqel.accumulate_unit_with_rows(codes, unit_rows, earlier_half, ordered=True)
print(network.sum() + per_row["networks"].sum() + per_row["row_networks"].sum())

stanza = _libqel.accumulate_stanza(codes.astype(np.bool_), window_back=2)
print(stanza.shape, _libqel.connection_matrix(codes[0], codes[2], 0.5).shape, position)

# The package's calls say the conversation, None for a table that is one.
table = pd.DataFrame({"who": ["a", "b", "a"], "A": [1, 0, 1], "B": [0, 1, 1]})
nets: pd.DataFrame = libqel.unit_networks(
    table, units="who", codes=["A", "B"], window=2, conversation=None
)
found = libqel.connection_lines(
    table,
    units="who",
    codes=["A", "B"],
    window=2,
    unit_label="a",
    pair=("A", "B"),
    conversation=None,
)
print(nets.shape, found.value)
