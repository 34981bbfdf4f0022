"""The libqel package's private native entry points; not a public interface."""

from collections.abc import Sequence

import numpy as np
import numpy.typing as npt

class CancelToken:
    def interrupt(self) -> None: ...
    @property
    def interrupted(self) -> bool: ...

def conversation_sums(
    tensor: npt.ArrayLike,
    dims: Sequence[int],
    dims_sender: Sequence[int],
    dims_receiver: Sequence[int],
    dims_mode: Sequence[int],
    context_lookup: npt.ArrayLike,
    units: npt.ArrayLike,
    offsets: npt.ArrayLike,
    codes: npt.ArrayLike,
    times: npt.ArrayLike,
    ordered: bool = False,
    weight: bool | str = "binary",
    misses: bool = True,
    diagonal: bool = False,
    shared: bool = True,
    token: CancelToken | None = None,
) -> tuple[
    npt.NDArray[np.int64], npt.NDArray[np.int64], npt.NDArray[np.int64], npt.NDArray[np.float64]
]: ...
def add_rows(
    values: npt.NDArray[np.float64],
    lines: npt.NDArray[np.int64],
    ids: npt.ArrayLike,
    counts: npt.ArrayLike,
    part: npt.ArrayLike,
) -> None: ...
def pair_ids(first: npt.ArrayLike, second: npt.ArrayLike) -> npt.NDArray[np.int64]: ...
def line_order(conversations: npt.ArrayLike, times: npt.ArrayLike) -> npt.NDArray[np.int64]: ...
def unit_lines(
    tensor: npt.ArrayLike,
    dims: Sequence[int],
    dims_sender: Sequence[int],
    dims_receiver: Sequence[int],
    dims_mode: Sequence[int],
    context_lookup: npt.ArrayLike,
    units: npt.ArrayLike,
    offsets: npt.ArrayLike,
    codes: npt.ArrayLike,
    times: npt.ArrayLike,
    unit: int,
    column: int,
    ordered: bool = False,
    weight: bool | str = "binary",
    diagonal: bool = False,
) -> tuple[
    npt.NDArray[np.int64],
    npt.NDArray[np.int64],
    npt.NDArray[np.int64],
    npt.NDArray[np.float64],
    npt.NDArray[np.float64],
    npt.NDArray[np.float64],
    float,
]: ...
