"""Wrong calls and wrong uses of results: mypy --strict must report exactly the errors
marked on each line (tests/test_stubs.py)."""

import numpy as np

import _libqel

codes = np.eye(3)
times = np.arange(3.0)
no_context = np.zeros((3, 0), dtype=np.int32)

no_axes: list[int] = []
unit = (np.array([1.0, 10.0]), [2], no_axes, no_axes, no_axes, no_context, [0, 2], codes, times)

_libqel.accumulate_unit_networks(*unit, weight="cubic")  # error: arg-type
_libqel.flat_index([1, 0])  # error: call-arg
_libqel.accumulate_unit_networks(*unit, wieght="binary")  # error: call-arg
_libqel.connection_matrix([1.0, 0.0], codes[0])  # error: arg-type
_libqel.accumulate_unit(codes, np.zeros(2), lambda d: d)  # error: arg-type
_libqel.row_connections(codes, binary=1)  # error: arg-type
res = _libqel.accumulate_unit_networks(*unit)
res["conection_counts"]  # error: typeddict-item
total: float = res["connection_counts"]  # error: assignment

import pandas as pd  # noqa: E402

import libqel  # noqa: E402

# The conversation has no default: None (one conversation) is said.
t = pd.DataFrame({"w": ["a", "b"], "A": [1, 0], "B": [0, 1]})
libqel.unit_networks(t, units="w", codes=["A", "B"], window=2)  # error: call-overload
libqel.connection_lines(  # error: call-arg
    t,
    units="w",
    codes=["A"],
    window=2,
    unit_label="a",
    pair="self: A",
)
