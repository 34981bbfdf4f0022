"""The straightforward path to unit networks, shared by the tests as their reference: one
`_libqel.accumulate_unit_networks` call per unit and conversation, each conversation's
lines in time order (a stable sort), and each unit's sums added conversation by
conversation, from zero, in the order in which the conversations first appear."""

import numpy as np
import pandas as pd

import _libqel
import libqel

SUMS = ["connection_counts", "self_connection_counts", "miss_counts", "self_miss_counts"]


def conversation_networks(
    codes,
    times,
    context,
    units,
    model,
    *,
    ordered=False,
    weight="binary",
    misses=True,
    diagonal=False,
):
    """One conversation's units, ascending: their ids, line counts and sums."""
    ids = np.unique(units)
    p = codes.shape[1]
    e = p * p if ordered else p * (p - 1) // 2 + (p if diagonal else 0)
    values = np.zeros((len(ids), (e + p) * (2 if misses else 1)))
    lines = np.zeros(len(ids), np.int64)
    for k, unit in enumerate(ids):
        rows = np.flatnonzero(units == unit)
        found = _libqel.accumulate_unit_networks(
            model.tensor,
            model.dims,
            model.dims_sender,
            model.dims_receiver,
            model.dims_mode,
            context,
            rows.tolist(),
            codes,
            times,
            ordered=ordered,
            weight=weight,
            misses=misses,
            diagonal=diagonal,
        )
        values[k] = np.concatenate([found[name] for name in SUMS if name in found])
        lines[k] = len(rows)
    return ids, lines, values


def unit_networks(
    data,
    *,
    units,
    codes,
    window,
    conversation=None,
    time=None,
    context=None,
    settings=None,
    **options,
):
    """Each unit's line count and sums, units in order of first appearance. Times are
    numbers, or without `time` the line's position in its conversation."""
    model = libqel.tensor_model(data, window=window, context=context, settings=settings)
    unit = data.groupby(units, sort=False).ngroup().to_numpy()
    conv = (
        data.groupby(conversation, sort=False).ngroup().to_numpy()
        if conversation
        else np.zeros(len(data), np.int64)
    )
    matrix = data[codes].to_numpy(np.float64)
    lookup = np.column_stack(
        [pd.Index(lv).get_indexer(data[c]) for c, lv in zip(model.context, model.levels)]
        or [np.zeros((len(data), 0))]
    ).astype(np.int32)
    values, lines = None, np.zeros(unit.max() + 1, np.int64)
    for c in range(conv.max() + 1):
        rows = np.flatnonzero(conv == c)
        if time is not None:
            rows = rows[np.argsort(data[time].to_numpy(np.float64)[rows], kind="stable")]
        times = (
            data[time].to_numpy(np.float64)[rows]
            if time is not None
            else np.arange(len(rows), dtype=np.float64)
        )
        ids, counts, part = conversation_networks(
            np.ascontiguousarray(matrix[rows]),
            times,
            np.ascontiguousarray(lookup[rows]),
            unit[rows],
            model,
            **options,
        )
        if values is None:
            values = np.zeros((len(lines), part.shape[1]))
        values[ids] += part
        lines[ids] += counts
    return lines, values
