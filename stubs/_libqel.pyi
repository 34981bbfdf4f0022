"""
_libqel — nanobind bindings for libqel (QEL / WUO network accumulation)
"""

# Type stub of the extension module, kept by hand: the build installs this file
# (tests/test_stubs.py checks it against the module). The types say what the module
# accepts at run time, which is wider than its rendered signatures: arrays of any
# bool, integer or float16/32/64 dtype in any memory order (converted to float64 or
# int32, C order), any sequence or integer array for the integer lists, and weight
# names in any letter case (the stub spells them in lower case).

from collections.abc import Callable, Sequence
from typing import Any, Literal, NotRequired, TypeAlias, TypedDict

import numpy as np
from numpy.typing import NDArray

_NumericArray: TypeAlias = NDArray[
    np.bool_ | np.integer[Any] | np.float16 | np.float32 | np.float64
]
_IntSequence: TypeAlias = Sequence[int] | NDArray[np.integer[Any]]
_FloatArray: TypeAlias = NDArray[np.float64]
_Weight: TypeAlias = bool | Literal["binary", "product", "sqrt", "log1p", "log"]
# The weights for the ground lines, one per distance or per ground index.
_DistanceDecay: TypeAlias = Callable[[NDArray[np.float64]], _NumericArray]
_RowDecay: TypeAlias = Callable[[int, NDArray[np.int64]], _NumericArray]

class UnitNetworks(TypedDict):
    """Result of accumulate_unit_with_rows."""

    networks: _FloatArray
    row_networks: _FloatArray

class TensorNetworks(TypedDict):
    """Result of apply_tensor_unit; the miss keys only with misses=True."""

    connection_counts: _FloatArray
    row_connection_counts: _FloatArray
    miss_counts: NotRequired[_FloatArray]
    row_miss_counts: NotRequired[_FloatArray]

class UnitNetworkCounts(TypedDict):
    """Result of accumulate_unit_networks; the miss keys only with misses=True."""

    connection_counts: _FloatArray
    row_connection_counts: _FloatArray
    self_connection_counts: _FloatArray
    row_self_connection_counts: _FloatArray
    miss_counts: NotRequired[_FloatArray]
    row_miss_counts: NotRequired[_FloatArray]
    self_miss_counts: NotRequired[_FloatArray]
    row_self_miss_counts: NotRequired[_FloatArray]

def connection_matrix(
    ground: _NumericArray,
    response: _NumericArray,
    response_weight: float = 1.0,
    ordered: bool = True,
) -> _FloatArray:
    """
    Connection matrix for one ground+response event pair.
    ordered=True (directed):  ground→response cross-product
    ordered=False (undirected): symmetric outer-product
    """

def accumulate_stanza(
    codes: _NumericArray,
    window_back: int = 1,
    window_forward: int = 0,
    binary: bool = True,
    ordered: bool = False,
) -> _FloatArray:
    """
    Stanza-window accumulation.
    ordered=False (default): upper-tri co-occurrences, returns (n_rows × choose_two(n_codes)).
    ordered=True: directed — focal row as response, prior window rows as ground,
    returns (n_rows × n_codes²). window_forward is ignored when ordered=True.
    """

def row_connections(
    codes: _NumericArray,
    binary: bool = True,
) -> _FloatArray:
    """
    Per-row upper-triangle co-occurrence.
    Each row is processed independently (no cross-row accumulation).
    Returns (n_rows × choose_two(n_codes)) matrix.
    """

def rolling_window_sum(
    codes: _NumericArray,
    window_size: int = 1,
) -> _FloatArray:
    """
    Rolling backward window sum of a raw code matrix.
    Row k = sum of rows [max(0, k - window_size + 1), k].
    Returns matrix of same shape as input.
    """

def flat_index(
    indices: _IntSequence,
    dims: _IntSequence,
) -> int:
    """
    Linear index into a column-major multi-dimensional array (equivalent to sub2ind with Fortran/column-major ordering).
    """

def accumulate_unit(
    codes: _NumericArray,
    unit_rows: _IntSequence,
    decay_fn: _DistanceDecay,
    ordered: bool = False,
) -> _FloatArray:
    """
    Ground/response accumulation for one unit (qel model).

    Parameters
    ----------
    codes     : ndarray (n_context_rows x n_codes)
    unit_rows : list[int]  0-based row indices belonging to this unit
    decay_fn  : callable(distances: ndarray 1-D) -> ndarray 1-D
                Maps distance vector to weight vector.
    ordered   : bool  True = directed full matrix, False = undirected upper-tri

    Returns ndarray 1-D — flat connection vector.
    """

def accumulate_unit_with_rows(
    codes: _NumericArray,
    unit_rows: _IntSequence,
    decay_fn: _RowDecay,
    ordered: bool = False,
) -> UnitNetworks:
    """
    Ground/response accumulation returning per-row connection data (qel model).

    decay_fn : callable(unit_row: int, ground_indices: ndarray int64 1-D) -> ndarray float64 1-D
    Returns a dict (UnitNetworks in qel.libqel) with .networks (1-D) and .row_networks (2-D).
    """

def apply_tensor_unit(
    tensor: _NumericArray,
    dims: _IntSequence,
    dims_sender: _IntSequence,
    dims_receiver: _IntSequence,
    dims_mode: _IntSequence,
    context_lookup: _NumericArray,
    unit_rows: _IntSequence,
    codes: _NumericArray,
    times: _NumericArray,
    ordered: bool = True,
    misses: bool = False,
) -> TensorNetworks:
    """
    Tensor-based multi-modal accumulation for one unit (qel model).

    tensor         : ndarray 1-D  flat column-major tensor of weights/windows
    dims           : list[int]    shape of the tensor
    dims_sender    : list[int]    tensor axis indices for sender factors
    dims_receiver  : list[int]    tensor axis indices for receiver factors
    dims_mode      : list[int]    tensor axis indices for mode factors
    context_lookup : ndarray int32 2-D  (n_rows x n_factors) factor indices
    unit_rows      : list[int]    0-based response-row indices for this unit
    codes          : ndarray 2-D  (n_rows x n_codes) code matrix
    times          : ndarray 1-D  timestamp per context row
    ordered        : bool         True = directed, False = undirected upper-tri
    misses         : bool         True = also return missed co-occurrences (ground i
                                  present, response j absent; directed p^2 rows)

    Returns a dict (TensorNetworks in qel.libqel) with .connection_counts (1-D) and .row_connection_counts (2-D);
    with misses=True also .miss_counts (1-D) and .row_miss_counts (2-D).

    Default mode: when dims=[2] and tensor has 2 elements [weight, window], uses
    a simplified single-weight/window path (equivalent to qel's default tensor).
    """

def aggregate_row_connections(
    row_conn: _NumericArray,
    n_codes: int,
    ordered: bool = False,
    weight: _Weight = "binary",
    diagonal: bool = False,
) -> _FloatArray:
    """
    Aggregate apply_tensor_unit's row_connection_counts into a unit vector,
    matching qel's R aggregation (as.unordered + colSums.wuo.matrix), with the
    weight model applied per row before the sum (= rWUO's weight.by).

    row_conn : ndarray 2-D  (n_response_rows x n_codes^2) per-row directed counts
    n_codes  : int          number of codes p
    ordered  : bool         True = directed p^2 rows; False = fold each row to choose(p,2)
    weight   : str | bool   'binary' (unordered: clamp to 1; ordered: raw counts),
                            'product' (raw counts), 'sqrt', 'log1p' (alias 'log');
                            a bool is the legacy binary flag (True = 'binary',
                            False = 'product')

    diagonal : bool         unordered only: keep self-connections (A & A, A & B, B & B, ...)

    Returns a 1-D ndarray of length p^2 (ordered), choose(p,2) (unordered) or
    p(p+1)/2 (unordered with diagonal).
    """

def finalize_row_connections(
    row_conn: _NumericArray,
    n_codes: int,
    ordered: bool = False,
    weight: _Weight = "binary",
    diagonal: bool = False,
) -> _FloatArray:
    """
    Per-row step of aggregate_row_connections (fold + weight model) without
    the sum; its rows sum to aggregate_row_connections.

    Returns a 2-D ndarray (n_response_rows x p^2 ordered, or x choose(p,2)).
    """

def finalize_self_connections(
    row_conn: _NumericArray,
    n_codes: int,
    ordered: bool = False,
    weight: _Weight = "binary",
) -> _FloatArray:
    """
    Per-line self-connections: the diagonal (ground i x response i) of each
    directed row of apply_tensor_unit's row_connection_counts (or
    row_miss_counts, for self-misses), weighted per line as
    finalize_row_connections weights it.

    Returns a 2-D ndarray (n_response_rows x p).
    """

def aggregate_self_connections(
    row_conn: _NumericArray,
    n_codes: int,
    ordered: bool = False,
    weight: _Weight = "binary",
) -> _FloatArray:
    """
    finalize_self_connections summed over the lines.

    Returns a 1-D ndarray of length p.
    """

def accumulate_unit_networks(
    tensor: _NumericArray,
    dims: _IntSequence,
    dims_sender: _IntSequence,
    dims_receiver: _IntSequence,
    dims_mode: _IntSequence,
    context_lookup: _NumericArray,
    unit_rows: _IntSequence,
    codes: _NumericArray,
    times: _NumericArray,
    ordered: bool = False,
    weight: _Weight = "binary",
    misses: bool = True,
    diagonal: bool = False,
) -> UnitNetworkCounts:
    """
    One unit's networks end to end: apply_tensor_unit, then fold (unordered),
    per-line weight model, unit sum and the self-connection diagonal, for hits
    and (misses=True, default) missed co-occurrences.

    Returns a dict with connection_counts, row_connection_counts (raw; folded
    when unordered), self_connection_counts, row_self_connection_counts, and
    with misses miss_counts, row_miss_counts, self_miss_counts,
    row_self_miss_counts. diagonal=True (unordered only) also puts the
    self-connections into the connection / miss vectors: A & A, A & B, B & B, ...
    """

def weight_rows(
    rows: _NumericArray,
    ordered: bool = False,
    weight: _Weight = "binary",
) -> _FloatArray:
    """
    Apply the weight model per line to already-finalised rows (folded when
    unordered), e.g. accumulate_unit_networks' raw row_connection_counts.

    Returns a 2-D ndarray of the same shape.
    """
