"""From unit networks to findings: normalise, compare groups, project, trace back to lines."""

from __future__ import annotations

import math
import warnings
from collections.abc import Hashable, Sequence
from dataclasses import dataclass
from typing import Any, Literal, TypeAlias, cast

import numpy as np
import numpy.typing as npt
import pandas as pd

from libqel import _native, _traps
from libqel._columns import (
    MISS,
    SELF,
    SELF_MISS,
    NetworkColumns,
    network_columns,
    pair_names,
    pairs,
    result_columns,
)
from libqel._networks import Context, FloatArray, Settings, _model_and_times
from libqel._table import (
    WindowValue,
    _check_columns,
    _code_matrix,
    _factor,
    _ids,
    _names,
    _table_columns,
)

Normalization = Literal["length", "lines"]
By: TypeAlias = "str | pd.Series[Any] | Sequence[Any] | npt.NDArray[Any]"


def _select(networks: pd.DataFrame, columns: Sequence[str] | None) -> list[str]:
    """The columns a summary runs over: the connections by default."""
    if columns is None:
        return network_columns(networks).connections
    names = _names(columns, "columns")
    _check_columns(networks, {"columns": names})
    for name in names:
        if not pd.api.types.is_numeric_dtype(networks[name].dtype):
            raise ValueError(f"column '{name}' (columns) is not numeric")
    return names


# --------------------------------------------------------------------------- normalise


def normalize(networks: pd.DataFrame, how: Normalization = "length") -> pd.DataFrame:
    """Networks made comparable across units that talk more or less.

    Parameters
    ----------
    networks : pandas.DataFrame
        A result of `unit_networks` (further columns, such as a group, are kept as
        they are).
    how : {"length", "lines"}
        ``"length"``: each unit's connection vector scaled to Euclidean length 1. The
        self-connections, the miss counts and the self misses are three further vectors,
        each scaled to length 1 on its own, so that none changes the length of another.
        A vector of zeros stays zeros (no NaN); a vector holding NaN has no length and
        becomes NaN throughout. ``"lines"``: every count divided by the
        unit's number of lines (a unit without lines stays zeros; a NaN stays NaN).

    Returns
    -------
    pandas.DataFrame
        A new table with the columns and index of `networks`; ``lines`` is kept.

    Raises
    ------
    ValueError
        For a table that is not a `unit_networks` result, an unknown `how`,
        ``how="lines"`` without a ``lines`` column, or an infinite value (naming its
        unit and column).

    See Also
    --------
    group_means : Means per group of the normalised networks.
    compare : Tests between two groups.
    project : A space for the normalised networks.

    Examples
    --------
    >>> nets = pd.DataFrame({"lines": [4, 2], "A & B": [3.0, 0.0], "A & C": [4.0, 0.0],
    ...                      "B & C": [0.0, 0.0], "self: A": [1.0, 2.0],
    ...                      "self: B": [0.0, 0.0], "self: C": [0.0, 0.0]}, index=["x", "y"])
    >>> normalize(nets)[["lines", "A & B", "A & C", "self: A"]]
       lines  A & B  A & C  self: A
    x      4    0.6    0.8      1.0
    y      2    0.0    0.0      1.0
    >>> normalize(nets, how="lines")[["A & B", "self: A"]]
       A & B  self: A
    x   0.75     0.25
    y   0.00     1.00
    """
    found = network_columns(networks)
    if how not in ("length", "lines"):
        raise ValueError(f"how is 'length' or 'lines', not {how!r}")
    if how == "lines" and "lines" not in networks.columns:
        raise ValueError("how='lines' needs the column 'lines' of a unit_networks result")
    out = networks.copy()
    lines = networks["lines"].to_numpy(dtype=np.float64) if how == "lines" else None
    if lines is not None:
        _refuse_infinite(networks.index, lines[:, None], ["lines"], "normalize")
    for block in found.blocks():
        values = networks[block].to_numpy(dtype=np.float64)
        _refuse_infinite(networks.index, values, block, "normalize")
        if lines is None:
            # A NaN leaves the length unknown: the whole vector is NaN, never zeros.
            scale = np.sqrt(np.einsum("ij,ij->i", values, values))
        else:
            scale = lines
        scaled = np.divide(
            values, scale[:, None], out=np.zeros_like(values), where=scale[:, None] > 0
        )
        scaled[np.isnan(scale)] = np.nan
        scaled[np.isnan(values)] = np.nan
        out[block] = scaled
    return out


def _refuse_infinite(
    index: pd.Index[Any], values: FloatArray, names: Sequence[str], caller: str
) -> None:
    """A ValueError naming the first unit and column holding an infinite value."""
    bad = np.isinf(values)
    if bad.any():
        row, col = np.argwhere(bad)[0]
        raise ValueError(
            f"{caller}: unit {index[row]!r} has an infinite value ({values[row, col]}) in "
            f"'{names[col]}'; drop the unit or replace the value first"
        )


def _refuse_nonfinite(
    index: pd.Index[Any], values: FloatArray, names: Sequence[str], caller: str
) -> None:
    """A ValueError naming the first unit and column holding NaN or an infinite value."""
    _refuse_infinite(index, values, names, caller)
    bad = np.isnan(values)
    if bad.any():
        row, col = np.argwhere(bad)[0]
        raise ValueError(
            f"{caller}: unit {index[row]!r} has a missing value (NaN) in '{names[col]}'; "
            "drop the unit (networks.dropna()) or fill the value first"
        )


def _normalized(networks: pd.DataFrame, how: Normalization | None) -> pd.DataFrame:
    return networks if how is None else normalize(networks, how)


# --------------------------------------------------------------------------- groups


def _labels(networks: pd.DataFrame, by: By) -> pd.Series[Any]:
    """The group of every unit, by position (a missing value where it has none), named."""
    if isinstance(by, str):
        if by in networks.columns:
            # Two columns of one name come back as a frame, whatever the stubs say.
            column: pd.Series[Any] | pd.DataFrame = networks[by]
            if isinstance(column, pd.DataFrame):
                raise ValueError(f"by: the networks have {column.shape[1]} columns named '{by}'")
            return column.reset_index(drop=True)
        if by in networks.index.names:
            level = networks.index.get_level_values(by)
            return pd.Series(level, name=by).reset_index(drop=True)
        raise ValueError(
            f"by: '{by}' is neither a column nor an index level of the networks; the "
            "columns are: " + ", ".join(map(str, networks.columns))
        )
    if isinstance(by, pd.Series):
        if not by.index.is_unique:
            raise ValueError("by: the Series has repeated index labels")
        # Every unit takes its label's group, also where a label repeats in the networks.
        keys = by.reindex(networks.index).reset_index(drop=True)
        keys.name = by.name if by.name is not None else "group"
        return keys
    values = np.asarray(by, dtype=object)
    if values.shape != (len(networks),):
        raise ValueError(
            f"by: {values.shape[0] if values.ndim else 0} values for {len(networks)} units"
        )
    return pd.Series(values, name="group", dtype=object)


def group_keys(networks: pd.DataFrame, by: By) -> pd.Series[Any]:
    """The group of each unit: a column or index level of `networks`, or values aligned
    with it (a Series by its index, anything else by position). Units without a group
    (a missing value) are left out.

    Examples
    --------
    >>> nets = pd.DataFrame({"team": ["red", "blue", None]}, index=["a", "b", "c"])
    >>> group_keys(nets, "team").to_dict()
    {'a': 'red', 'b': 'blue'}
    """
    keys = _labels(networks, by)
    keys.index = networks.index
    return keys[keys.notna().to_numpy()]


def _grouping(
    networks: pd.DataFrame, by: By, order: Sequence[Hashable] | None = None
) -> tuple[str, list[tuple[Hashable, npt.NDArray[np.intp]]]]:
    """The name of the grouping and each group's rows (positions, so that repeated index
    labels count once per row), in `order` or else in a fixed order: the categories of a
    categorical, else sorted (first appearance where labels do not sort)."""
    keys = _labels(networks, by)
    name = str(keys.name) if keys.name is not None else "group"
    kept = keys.notna().to_numpy()
    present = list(pd.unique(keys[kept]))
    if order is not None:
        groups = list(order)
        for label in groups:
            if label not in present:
                raise ValueError(
                    f"order: {name} has no group {label!r}; its groups are "
                    + ", ".join(map(str, present))
                )
    elif isinstance(keys.dtype, pd.CategoricalDtype):
        groups = [c for c in keys.cat.categories if c in present]
    else:
        try:
            groups = sorted(present)
        except TypeError:  # labels of kinds that do not compare
            groups = present
    labels = keys.to_numpy()
    out = []
    for label in groups:
        out.append((label, np.flatnonzero(kept & (labels == label))))
    return name, out


def group_means(
    networks: pd.DataFrame,
    by: By,
    *,
    columns: Sequence[str] | None = None,
    order: Sequence[Hashable] | None = None,
) -> pd.DataFrame:
    """The mean, its standard error and the number of units, per group and connection.

    Parameters
    ----------
    networks : pandas.DataFrame
        A result of `unit_networks`, raw or normalised (see `normalize`). Each row is a
        unit, also where index labels repeat.
    by : str, pandas.Series or array-like
        The group of each unit: a column or index level of `networks`, a Series aligned
        with its index, or one value per unit. Units without a group are left out.
    columns : list of str, optional
        The columns to summarise (default: the connection columns).
    order : list of group labels, optional
        The groups to show, in this order (default: every group, in the order of a
        categorical's categories, else sorted).

    Returns
    -------
    pandas.DataFrame
        Indexed by group and ``connection`` (in column order), with columns ``mean``,
        ``sem`` (the standard deviation with one degree of freedom taken, over the
        square root of the count; NaN for a single unit) and ``count``.

    See Also
    --------
    compare : A test per connection between two groups.
    normalize : Networks made comparable before they are averaged.

    Examples
    --------
    >>> nets = pd.DataFrame({"lines": [1, 1, 1], "A & B": [1.0, 3.0, 2.0],
    ...                      "self: A": [0.0, 0.0, 0.0], "self: B": [0.0, 0.0, 0.0],
    ...                      "team": ["red", "red", "blue"]})
    >>> group_means(nets, "team")
                      mean  sem  count
    team connection
    blue A & B         2.0  NaN      1
    red  A & B         2.0  1.0      2
    """
    names = _select(networks, columns)
    name, groups = _grouping(networks, by, order)
    values = networks[names].to_numpy(dtype=np.float64)
    rows = []
    for _, rows_of in groups:
        part = values[rows_of]
        n = len(part)
        mean = part.mean(axis=0) if n else np.full(len(names), np.nan)
        if n > 1:
            sem = part.std(axis=0, ddof=1) / np.sqrt(n)
        else:
            sem = np.full(len(names), np.nan)
        rows.append(pd.DataFrame({"mean": mean, "sem": sem, "count": n}, index=names))
    index = pd.MultiIndex.from_product([[g for g, _ in groups], names], names=[name, "connection"])
    out = pd.concat(rows) if rows else pd.DataFrame(columns=["mean", "sem", "count"])
    out.index = index
    return out


def holm(p_values: npt.ArrayLike) -> FloatArray:
    """Holm's step-down adjustment of p-values for a family of tests.

    The i-th smallest of m p-values becomes ``max_{j <= i} min(1, (m - j + 1) p_(j))``
    (1-based ranks), which controls the family-wise error rate; ties keep their order.
    NaN values stay NaN and do not count in m.

    Examples
    --------
    >>> holm([0.01, 0.04, 0.03, np.nan]).tolist()
    [0.03, 0.06, 0.06, nan]
    """
    p = np.asarray(p_values, dtype=np.float64)
    out = np.full(p.shape, np.nan)
    kept = np.flatnonzero(~np.isnan(p))
    order = kept[np.argsort(p[kept], kind="stable")]
    m = len(order)
    scaled = np.minimum(1.0, (m - np.arange(m)) * p[order])
    out[order] = np.maximum.accumulate(scaled)
    return out


Method = Literal["holm", "fdr_bh"]
METHODS = ("holm", "fdr_bh")


def _adjusted(p: FloatArray, method: Method | None) -> FloatArray:
    if method == "holm":
        return holm(p)
    if method is None:
        return p.copy()
    from scipy.stats import false_discovery_control

    out = np.full(p.shape, np.nan)
    kept = ~np.isnan(p)
    if kept.any():
        out[kept] = false_discovery_control(p[kept], method="bh")
    return out


def _effect(a: FloatArray, b: FloatArray, test: str, statistic: FloatArray) -> FloatArray:
    """Rank-biserial correlation for Mann-Whitney, Cohen's d for Welch."""
    na, nb = a.shape[0], b.shape[0]
    if test == "mann-whitney":
        return cast(FloatArray, 2.0 * statistic / (na * nb) - 1.0)
    diff = a.mean(axis=0) - b.mean(axis=0)
    pooled = np.sqrt(
        ((na - 1) * a.var(axis=0, ddof=1) + (nb - 1) * b.var(axis=0, ddof=1)) / (na + nb - 2)
    )
    # No spread at all: no difference is no effect, any difference an unbounded one.
    flat = np.where(diff == 0, 0.0, np.copysign(np.inf, diff))
    return cast(FloatArray, np.divide(diff, pooled, out=flat, where=pooled > 0))


def _scores_table(space: Projection, by: By) -> tuple[pd.DataFrame, By]:
    """A projection's scores as a table, with its units' other columns (by position, so
    that repeated labels stay apart), and `by` read from them where it names one."""
    table = space.coordinates.copy()
    for name in space.info.columns:
        if name not in table.columns:
            table[name] = space.info[name].to_numpy()
    if isinstance(by, str) and by in space.info.columns:
        by = space.info[by].reset_index(drop=True).to_numpy()
    return table, by


def compare(
    networks: pd.DataFrame | Projection,
    by: By,
    *,
    groups: tuple[Hashable, Hashable] | None = None,
    test: Literal["mann-whitney", "welch"] = "mann-whitney",
    method: Method | None = "holm",
    columns: Sequence[str] | None = None,
) -> pd.DataFrame:
    """Compare two groups of units, connection by connection or along the dimensions of
    a projection.

    Parameters
    ----------
    networks : pandas.DataFrame or Projection
        A result of `unit_networks`, raw or normalised (see `normalize`); or a result of
        `project`, whose units are then compared by their scores on each dimension.
        Each row is a unit, also where index labels repeat.
    by : str, pandas.Series or array-like
        The group of each unit, as in `group_means` (for a projection, also a column
        kept in its ``info``).
    groups : pair of group labels, optional
        The groups a and b to compare; needed unless `by` has exactly two groups (then
        a and b are in the order of `group_means`: sorted, or a categorical's order).
    test : {"mann-whitney", "welch"}
        The two-sided two-sample test of each connection: `scipy.stats.mannwhitneyu`
        (its effect size the rank-biserial correlation ``2 U_a / (n_a n_b) - 1``), or
        `scipy.stats.ttest_ind` with ``equal_var=False`` (its effect size Cohen's d over
        the pooled standard deviation; 0 or infinite where neither group varies).
    method : {"holm", "fdr_bh"} or None
        The adjustment of the p-values across the rows: Holm's step-down (the
        family-wise error rate, see `holm`), Benjamini-Hochberg
        (`scipy.stats.false_discovery_control`, the false discovery rate), or None (no
        adjustment). A row whose test gives no p-value (NaN) is left out of the family.
    columns : list of str, optional
        The columns to compare (default: the connection columns, or a projection's
        dimensions).

    Returns
    -------
    pandas.DataFrame
        One row per connection (index ``connection``) or dimension (index
        ``dimension``), in the order of the columns, with columns ``mean_a``,
        ``mean_b``, ``difference`` (a - b), ``effect_size`` (positive when a is
        higher), ``statistic``, ``pvalue`` and ``pvalue_adjusted``. ``attrs`` holds
        ``groups``, ``counts`` (the numbers of units), ``test`` (the SciPy function
        and its options) and ``method``.

    Raises
    ------
    ValueError
        For an unknown group or option, or a group of fewer than two units.

    See Also
    --------
    group_means : The mean of every group, per connection.
    holm : The default adjustment of the p-values.
    project : A space whose dimensions can be compared as well.
    plot_difference : The difference of two groups' mean networks, drawn.

    Examples
    --------
    >>> nets = pd.DataFrame({"lines": 1, "A & B": [5.0, 4.0, 6.0, 1.0, 0.0, 2.0],
    ...                      "self: A": 0.0, "self: B": 0.0, "team": list("xxxyyy")})
    >>> found = compare(nets, "team", groups=("x", "y"))
    >>> found[["mean_a", "mean_b", "difference", "effect_size", "pvalue"]]
                mean_a  mean_b  difference  effect_size  pvalue
    connection
    A & B          5.0     1.0         4.0          1.0     0.1
    >>> found.attrs["test"]
    'scipy.stats.mannwhitneyu(alternative="two-sided")'
    """
    if test not in ("mann-whitney", "welch"):
        raise ValueError(f"test is 'mann-whitney' or 'welch', not {test!r}")
    if method is not None and method not in METHODS:
        raise ValueError(f"method is 'holm', 'fdr_bh' or None, not {method!r}")
    index_name = "connection"
    if isinstance(networks, Projection):
        table, by = _scores_table(networks, by)
        names = list(networks.coordinates.columns) if columns is None else _select(table, columns)
        networks, index_name = table, "dimension"
    else:
        names = _select(networks, columns)
    name, found = _grouping(networks, by)
    rows_of = dict(found)
    if groups is None:
        if len(found) != 2:
            raise ValueError(
                f"groups: name the two groups to compare; {name} has "
                + ", ".join(str(g) for g, _ in found)
            )
        groups = (found[0][0], found[1][0])
    samples = []
    values = networks[names].to_numpy(dtype=np.float64)
    for label in groups:
        if label not in rows_of:
            raise ValueError(
                f"groups: {name} has no group {label!r}; its groups are "
                + ", ".join(str(g) for g, _ in found)
            )
        members = rows_of[label]
        if len(members) < 2:
            raise ValueError(f"groups: group {label!r} has {len(members)} unit; a test needs 2")
        samples.append(values[members])
    a, b = samples
    from scipy import stats

    statistic = np.empty(len(names))
    p = np.empty(len(names))
    for k in range(len(names)):  # one call per connection: each picks its own method
        res: Any
        if test == "mann-whitney":
            res = stats.mannwhitneyu(a[:, k], b[:, k], alternative="two-sided")
        else:
            with warnings.catch_warnings():
                # A group whose units all have the same value (often 0) is exact, not a
                # loss of precision: the test is still what the formula gives.
                warnings.filterwarnings("ignore", "Precision loss", RuntimeWarning)
                res = stats.ttest_ind(a[:, k], b[:, k], equal_var=False)
        statistic[k], p[k] = float(res.statistic), float(res.pvalue)
    out = pd.DataFrame(
        {
            "mean_a": a.mean(axis=0),
            "mean_b": b.mean(axis=0),
            "difference": a.mean(axis=0) - b.mean(axis=0),
            "effect_size": _effect(a, b, test, statistic),
            "statistic": statistic,
            "pvalue": p,
            "pvalue_adjusted": _adjusted(p, method),
        },
        index=pd.Index(names, name=index_name),
    )
    out.attrs = {
        "groups": tuple(groups),
        "counts": (len(a), len(b)),
        "test": TESTS[test],
        "method": method,
    }
    return out


TESTS = {
    "mann-whitney": 'scipy.stats.mannwhitneyu(alternative="two-sided")',
    "welch": "scipy.stats.ttest_ind(equal_var=False)",
}


# --------------------------------------------------------------------------- project


Contrast: TypeAlias = "tuple[By, Hashable, Hashable]"


def _signs(vt: FloatArray) -> FloatArray:
    """The signs that make the largest-magnitude entry of each direction (row) positive
    (the first of equal ones), so that directions do not flip between runs or platforms."""
    top = np.argmax(np.abs(vt), axis=1)
    return np.where(vt[np.arange(len(vt)), top] < 0, -1.0, 1.0)


def _complement(d: FloatArray) -> FloatArray:
    """An orthonormal basis (columns) of the directions orthogonal to the unit vector `d`:
    the last columns of the reflection that takes the first axis to `d`."""
    m = len(d)
    u = -d.copy()
    u[0] += 1.0
    norm = np.linalg.norm(u)
    reflection = np.eye(m)
    if norm > 0:
        u /= norm
        reflection -= 2.0 * np.outer(u, u)
    return reflection[:, 1:]


def _pair_ends(found: NetworkColumns) -> list[tuple[int, int]]:
    """The two codes (positions in ``found.codes``) of each connection column, in order."""
    p = len(found.codes)
    if found.ordered:  # ground a -> response b at a + b*p
        return [(a, b) for b in range(p) for a in range(p)]
    return pairs(p, diagonal=found.diagonal)


def _midpoint_weights(values: FloatArray, ends: Sequence[tuple[int, int]], p: int) -> FloatArray:
    """Units by codes: the weights that make ``weights @ positions`` each unit's network
    centroid, the mean of its connections' midpoints weighted by their values (NaN for
    a unit whose values sum to zero or less)."""
    incidence = np.zeros((len(ends), p))
    for k, (i, j) in enumerate(ends):
        incidence[k, i] += 0.5
        incidence[k, j] += 0.5
    total = values.sum(axis=1)
    weights = np.full((len(values), p), np.nan)
    ok = total > 0
    weights[ok] = (values[ok] @ incidence) / total[ok, None]
    return weights


def _correlations(x: FloatArray, y: FloatArray) -> tuple[float, float]:
    """Pearson's and Spearman's correlation; NaN where either side does not vary."""
    from scipy import stats

    if len(x) < 2 or np.ptp(x) == 0 or np.ptp(y) == 0:
        return math.nan, math.nan
    return float(stats.pearsonr(x, y).statistic), float(stats.spearmanr(x, y).statistic)


class Projection:
    """A space for units: the principal components of their networks, or a contrast of
    two groups followed by the principal components of what remains.

    Use `project` to fit one in a call; the class follows scikit-learn's estimators
    (`fit`, `transform`, `fit_transform`, ``components_`` with one row per dimension).

    Parameters
    ----------
    n_components : int
        The number of dimensions to keep, from 1 to the smaller of the numbers of units
        and columns.
    normalization : {"length", "lines"} or None
        How to normalise the networks first (see `normalize`; None: as given).
    columns : list of str, optional
        The columns to decompose (default: the connection columns).
    contrast : (by, group a, group b), optional
        Make the first dimension the difference of the two groups' mean (normalised)
        networks, scaled to length 1 and pointing from b to a; the following ones are
        the principal components of the centred vectors projected off it. `by` is
        read as in `group_means`.

    Attributes
    ----------
    coordinates : pandas.DataFrame
        The fitted units (index of the networks) by dimension (``PC1``, ``PC2``, ...;
        with a contrast ``contrast``, ``PC1``, ...): their scores.
    loadings : pandas.DataFrame
        The connections by dimension: the unit vectors of the dimensions, one column
        each (the transpose of ``components_``).
    components_ : numpy.ndarray
        The same unit vectors, one row per dimension (scikit-learn's orientation).
    explained_variance, explained_variance_ratio : pandas.Series
        The variance of the units' scores on each dimension (one degree of freedom
        taken), and its share of the total variance of the centred vectors; as arrays
        in ``explained_variance_`` and ``explained_variance_ratio_``.
    mean : pandas.Series
        The mean vector taken off before the decomposition (``mean_`` as an array).
    feature_names_in_ : numpy.ndarray
        The columns decomposed; ``n_features_in_`` their number.
    nodes : pandas.DataFrame or None
        One position per code in this space (codes by dimension), fitted by linear
        least squares so that each unit's network centroid (the mean of its
        connections' midpoints, weighted by the connection values) comes as close as
        possible to its score; None where the columns are not a network's connections.
    goodness_of_fit : pandas.DataFrame or None
        Per dimension, Pearson's and Spearman's correlation between the units' network
        centroids and their scores (columns ``pearson``, ``spearman``).
    contrast_groups : pair of group labels or None
        The groups a and b of a contrast.
    info : pandas.DataFrame
        The units' other columns in the networks (neither counts nor ``lines``), such
        as a group, so that `plot_projection` and `compare` can take ``by=`` one of them.

    See Also
    --------
    project : Fit a projection in one call.
    plot_projection : Draw the units, the fitted nodes and networks in the space.
    compare : Test two groups along each dimension.
    """

    coordinates: pd.DataFrame
    loadings: pd.DataFrame
    components_: FloatArray
    explained_variance: pd.Series[Any]
    explained_variance_ratio: pd.Series[Any]
    mean: pd.Series[Any]
    nodes: pd.DataFrame | None
    goodness_of_fit: pd.DataFrame | None
    contrast_groups: tuple[Hashable, Hashable] | None
    info: pd.DataFrame

    def __init__(
        self,
        n_components: int = 2,
        *,
        normalization: Normalization | None = "length",
        columns: Sequence[str] | None = None,
        contrast: Contrast | None = None,
    ) -> None:
        if not isinstance(n_components, (int, np.integer)) or isinstance(n_components, bool):
            raise ValueError(f"n_components must be an integer, not {n_components!r}")
        if normalization not in (None, "length", "lines"):
            raise ValueError(f"normalization is 'length', 'lines' or None, not {normalization!r}")
        if contrast is not None and (not isinstance(contrast, tuple) or len(contrast) != 3):
            raise ValueError(f"contrast: (by, group a, group b), not {contrast!r}")
        self.n_components = int(n_components)
        self.normalization = normalization
        self.columns = columns
        self.contrast = contrast

    # scikit-learn's names for the fitted arrays
    @property
    def explained_variance_(self) -> FloatArray:
        return self.explained_variance.to_numpy(dtype=np.float64)

    @property
    def explained_variance_ratio_(self) -> FloatArray:
        return self.explained_variance_ratio.to_numpy(dtype=np.float64)

    @property
    def mean_(self) -> FloatArray:
        return self.mean.to_numpy(dtype=np.float64)

    @property
    def feature_names_in_(self) -> npt.NDArray[np.object_]:
        return np.asarray(self.loadings.index, dtype=object)

    @property
    def n_features_in_(self) -> int:
        return len(self.loadings)

    def fit(self, networks: pd.DataFrame, y: None = None) -> Projection:
        """Fit the space to the units of `networks` (a result of `unit_networks`).

        Parameters
        ----------
        networks : pandas.DataFrame
            The units to fit; their scores are kept in ``coordinates``.
        y : None
            Ignored (scikit-learn's signature).

        Returns
        -------
        Projection
            This projection, fitted.

        Raises
        ------
        ValueError
            Too few units or columns for the dimensions asked, NaN or infinite values
            (naming the unit), or a contrast of unknown or equal groups.
        """
        names = _select(networks, self.columns)
        values = _normalized(networks, self.normalization)[names].to_numpy(dtype=np.float64)
        _refuse_nonfinite(networks.index, values, names, "project")
        n, m = values.shape
        if n < 2:
            raise ValueError(f"a projection needs at least 2 units, got {n}")
        k = self.n_components
        if not 1 <= k <= min(n, m):
            raise ValueError(
                f"n_components must be from 1 to {min(n, m)} ({n} units, {m} columns), not {k}"
            )
        mean = values.mean(axis=0)
        centred = values - mean
        if self.contrast is None:
            u, s, vt = np.linalg.svd(centred, full_matrices=False)
            signs = _signs(vt)
            components = (vt * signs[:, None])[:k]
            labels = [f"PC{c + 1}" for c in range(k)]
            self.contrast_groups = None
            scores = (u * signs)[:, :k] * s[:k]
            variance = s[:k] ** 2 / (n - 1)
            total = float((s**2).sum()) / (n - 1)
        else:
            d, self.contrast_groups = self._contrast_direction(networks, values)
            basis = _complement(d)
            rest = np.linalg.svd(centred @ basis, full_matrices=False)[2][: k - 1]
            rest = rest @ basis.T
            components = np.vstack([d, rest * _signs(rest)[:, None]])
            labels = ["contrast", *[f"PC{c + 1}" for c in range(k - 1)]]
            scores = centred @ components.T
            variance = np.einsum("ij,ij->j", scores, scores) / (n - 1)
            total = float(np.einsum("ij,ij->", centred, centred)) / (n - 1)
        ratio = variance / total if total > 0 else np.zeros_like(variance)
        self.components_ = components
        self.coordinates = pd.DataFrame(scores, index=networks.index, columns=labels)
        self.loadings = pd.DataFrame(
            components.T, index=pd.Index(names, name="connection"), columns=labels
        )
        self.explained_variance = pd.Series(variance, index=labels)
        self.explained_variance_ratio = pd.Series(ratio, index=labels)
        self.mean = pd.Series(mean, index=names)
        self.info = networks[_other_columns(networks, names)]
        self._values = values  # the fitted units' vectors, for their groups' mean networks
        self._fit_nodes(networks, values, scores, labels)
        return self

    def _contrast_direction(
        self, networks: pd.DataFrame, values: FloatArray
    ) -> tuple[FloatArray, tuple[Hashable, Hashable]]:
        """The unit vector from group b's mean network to group a's."""
        assert self.contrast is not None
        by, a, b = self.contrast
        name, found = _grouping(networks, by)
        rows_of = dict(found)
        for label in (a, b):
            if label not in rows_of:
                raise ValueError(
                    f"contrast: {name} has no group {label!r}; its groups are "
                    + ", ".join(str(g) for g, _ in found)
                )
        diff = values[rows_of[a]].mean(axis=0) - values[rows_of[b]].mean(axis=0)
        length = float(np.linalg.norm(diff))
        if not length > 0:
            raise ValueError(
                f"contrast: groups {a!r} and {b!r} have the same mean network; there is no "
                "direction between them"
            )
        return diff / length, (a, b)

    def _fit_nodes(
        self, networks: pd.DataFrame, values: FloatArray, scores: FloatArray, labels: list[str]
    ) -> None:
        self.nodes = self.goodness_of_fit = None
        self._ends: list[tuple[int, int]] = []
        try:
            found = network_columns(networks)
        except ValueError:  # a table of other columns: no codes to place
            return
        ends = dict(zip(found.connections, _pair_ends(found)))
        names = list(self.loadings.index)
        if not all(name in ends for name in names):
            return
        self._ends = [ends[name] for name in names]
        weights = _midpoint_weights(values, self._ends, len(found.codes))
        ok = ~np.isnan(weights[:, 0])
        if ok.sum() < 2:
            return
        # The minimum-norm least-squares solution: deterministic, also where some codes
        # never meet (their positions are then zero).
        positions = np.linalg.lstsq(weights[ok], scores[ok], rcond=None)[0]
        self.nodes = pd.DataFrame(
            positions, index=pd.Index(found.codes, name="code"), columns=labels
        )
        centroids = weights[ok] @ positions
        fit = [_correlations(centroids[:, c], scores[ok, c]) for c in range(len(labels))]
        self.goodness_of_fit = pd.DataFrame(fit, index=labels, columns=["pearson", "spearman"])

    def _check_fitted(self) -> None:
        if not hasattr(self, "components_"):
            raise ValueError("this Projection is not fitted yet: call fit(networks) first")

    def transform(self, networks: pd.DataFrame) -> pd.DataFrame:
        """Place units in this space: normalised and centred as the fitted units were.

        Parameters
        ----------
        networks : pandas.DataFrame
            A result of `unit_networks` with the connections of the fitted networks.

        Returns
        -------
        pandas.DataFrame
            The units by dimension; for the fitted networks, their coordinates.
        """
        self._check_fitted()
        names = list(self.loadings.index)
        _check_columns(networks, {"networks": names})
        values = _normalized(networks, self.normalization)[names].to_numpy(dtype=np.float64)
        _refuse_nonfinite(networks.index, values, names, "transform")
        points = (values - self.mean.to_numpy()) @ self.components_.T
        return pd.DataFrame(points, index=networks.index, columns=self.loadings.columns)

    def fit_transform(self, networks: pd.DataFrame, y: None = None) -> pd.DataFrame:
        """Fit the space and return the fitted units' scores (``coordinates``).

        Parameters
        ----------
        networks : pandas.DataFrame
            The units to fit.
        y : None
            Ignored (scikit-learn's signature).

        Returns
        -------
        pandas.DataFrame
            The units by dimension.
        """
        return self.fit(networks).coordinates.copy()

    def centroids(self, networks: pd.DataFrame) -> pd.DataFrame:
        """Each unit's network centroid at the fitted nodes: the mean of its connections'
        midpoints, weighted by the (normalised) connection values.

        Parameters
        ----------
        networks : pandas.DataFrame
            A result of `unit_networks` with the connections of the fitted networks.

        Returns
        -------
        pandas.DataFrame
            The units by dimension; NaN for a unit without connections.

        Raises
        ------
        ValueError
            If the projection has no nodes (its columns are not connections).
        """
        self._check_fitted()
        if self.nodes is None:
            raise ValueError("this projection has no nodes: its columns are not connections")
        names = list(self.loadings.index)
        _check_columns(networks, {"networks": names})
        values = _normalized(networks, self.normalization)[names].to_numpy(dtype=np.float64)
        weights = _midpoint_weights(values, self._ends, len(self.nodes))
        return pd.DataFrame(
            weights @ self.nodes.to_numpy(), index=networks.index, columns=self.nodes.columns
        )

    def label(self, component: int) -> str:
        """An axis label: what the dimension is, and on a second line its share of the
        variance and how well the network centroids follow it (Pearson's r)."""
        name = str(self.loadings.columns[component])
        if self.contrast_groups is not None and component == 0:
            a, b = self.contrast_groups
            name = f"{a} − {b}"
        text = f"{name}\n{self.explained_variance_ratio.iloc[component]:.1%} of variance"
        if self.goodness_of_fit is not None:
            r = self.goodness_of_fit["pearson"].iloc[component]
            text += f", nodes fit r = {r:.2f}"
        return text

    def __repr__(self) -> str:
        if not hasattr(self, "components_"):
            return f"Projection(n_components={self.n_components}, not fitted)"
        shares = ", ".join(f"{v:.1%}" for v in self.explained_variance_ratio)
        kind = ""
        if self.contrast_groups is not None:
            kind = f"contrast {self.contrast_groups[0]} − {self.contrast_groups[1]}, "
        return (
            f"Projection({len(self.coordinates)} units, {len(self.loadings)} connections, "
            f"{kind}explained variance {shares})"
        )


def project(
    networks: pd.DataFrame,
    n_components: int = 2,
    *,
    normalization: Normalization | None = "length",
    columns: Sequence[str] | None = None,
    contrast: Contrast | None = None,
) -> Projection:
    """Principal components of the units' connection vectors, or a contrast of two groups.

    The vectors are normalised (see `normalize`), centred on their mean, and decomposed
    by a singular value decomposition (`numpy.linalg.svd`) ``X = U S V^T``. A component
    is defined up to its sign; here the largest-magnitude loading of each component is
    positive (the first of equal ones), so results do not flip between runs or
    platforms. The coordinates are the centred vectors times the loadings (``U S``).

    With `contrast`, the first dimension is the difference of two groups' mean vectors,
    scaled to length 1 (group a scores higher), and the following ones the principal
    components of what remains orthogonal to it. Either way, one position per code is
    fitted in the space (``nodes``, with ``goodness_of_fit``), so that networks can be
    drawn where their units lie.

    Parameters
    ----------
    networks : pandas.DataFrame
        A result of `unit_networks`.
    n_components : int
        The number of dimensions to keep, from 1 to the smaller of the numbers of units
        and columns.
    normalization : {"length", "lines"} or None
        How to normalise the networks first (None: use them as given).
    columns : list of str, optional
        The columns to decompose (default: the connection columns).
    contrast : (by, group a, group b), optional
        The groups whose mean difference is the first dimension; `by` as in
        `group_means` (a column, an index level, a Series or one value per unit).

    Returns
    -------
    Projection
        Coordinates, loadings, explained variance, the mean, the fitted nodes, and
        `Projection.transform` to place new units in the same space.

    Raises
    ------
    ValueError
        Too few units or columns, NaN or infinite values (naming the unit), or a
        contrast of unknown groups or of groups with the same mean network.

    See Also
    --------
    Projection : The same as an estimator (`fit`, `transform`, `fit_transform`).
    plot_projection : Draw the units, group means and fitted nodes.
    compare : Test two groups along each dimension (``compare(space, by)``).

    Examples
    --------
    >>> nets = pd.DataFrame({"lines": 1, "A & B": [2.0, 0.0, 1.0], "A & C": [0.0, 2.0, 1.0],
    ...                      "B & C": [0.0, 0.0, 0.0], "self: A": 0.0, "self: B": 0.0,
    ...                      "self: C": 0.0}, index=["x", "y", "z"])
    >>> space = project(nets, 1, normalization=None)
    >>> space.coordinates.loc[["x", "y"], "PC1"].round(3).tolist()
    [1.414, -1.414]
    >>> space.explained_variance_ratio.tolist()
    [1.0]
    >>> space.loadings.loc[["A & B", "A & C"], "PC1"].round(3).tolist()
    [0.707, -0.707]
    >>> space.components_.shape
    (1, 3)
    """
    return Projection(
        n_components, normalization=normalization, columns=columns, contrast=contrast
    ).fit(networks)


def _other_columns(networks: pd.DataFrame, names: list[str]) -> list[str]:
    """The columns of a result that are neither counts, ``lines`` nor the given names."""
    try:
        counts = {c for block in network_columns(networks).blocks() for c in block}
    except ValueError:  # a table of other columns: leave out only the ones used
        counts = set()
    return [c for c in networks.columns if c not in counts and c not in names and c != "lines"]


# --------------------------------------------------------------------------- lines


@dataclass(frozen=True, repr=False)
class ConnectionLines:
    """The lines of talk behind one connection of one unit.

    Attributes
    ----------
    unit : hashable
        The unit, as it labels the rows of `unit_networks`.
    connection : str
        The column of `unit_networks` that the lines add to.
    value : float
        The sum of the contributions: the unit's value in that column.
    lines : pandas.DataFrame
        The unit's response lines that add to it, by conversation (in order of first
        appearance) and time, indexed by their row labels in the data: ``position`` (the
        line's 0-based position in the data, ``data.iloc[position]``, which labels that
        repeat cannot confuse), the conversation columns, ``time`` (the time column's
        value, or the position within the conversation without one), ``raw`` (the line's
        count before the weight model), ``contribution`` (after it) and ``ground`` (the
        number of ground lines it met).
    ground : pandas.DataFrame
        One row per response line and ground line within its window: ``response`` and
        ``ground`` (row labels) with ``response_position`` and ``ground_position`` (their
        positions in the data), the ground line's unit columns and ``time``, its
        ``weight`` for this response, and its values of the connection's codes. Every
        line within the window is listed, also one that carries neither code.
    """

    unit: Hashable
    connection: str
    value: float
    lines: pd.DataFrame
    ground: pd.DataFrame

    def __repr__(self) -> str:
        return (
            f"ConnectionLines(unit={self.unit!r}, connection={self.connection!r}, "
            f"value={self.value:g}, {len(self.lines)} lines, {len(self.ground)} ground lines)"
        )


def _connection_names(
    codes: list[str], ordered: bool, diagonal: bool
) -> dict[str, tuple[str, list[str]]]:
    """Every name that `pair` can give a connection by: the result's column it names and
    the codes that column is about. Undirected pairs are named in either order."""
    found: dict[str, tuple[str, list[str]]] = {}
    connections: list[tuple[str, list[str], list[str]]]
    if ordered:
        connections = [(f"{a} -> {b}", [], [a, b] if a != b else [a]) for b in codes for a in codes]
    else:
        connections = [
            (f"{codes[i]} & {codes[j]}", [f"{codes[j]} & {codes[i]}"], [codes[i], codes[j]])
            if i != j
            else (f"{codes[i]} & {codes[i]}", [], [codes[i]])
            for i, j in pairs(len(codes), diagonal=diagonal)
        ]
    for prefix in ("", MISS):
        for name, others, about in connections:
            for alias in [name, *others]:
                found.setdefault(prefix + alias, (prefix + name, about))
    for prefix in (SELF, SELF_MISS):
        for code in codes:
            found[prefix + code] = (prefix + code, [code])
    return found


def _column(
    pair: tuple[str, str] | str, codes: list[str], ordered: bool, diagonal: bool
) -> tuple[str, list[str]]:
    """The result column that a pair of codes or a column name names, and its codes."""
    names = _connection_names(codes, ordered, diagonal)
    if isinstance(pair, str):
        if pair not in names:
            connections = pair_names(codes, ordered=ordered, diagonal=diagonal)
            kinds = [f"the connections {_listed(connections)}"] if connections else []
            kinds.append(f"the self-connections {_listed([SELF + c for c in codes])}")
            raise ValueError(
                f"pair: {pair!r} is not a connection column of these codes; they are "
                + " and ".join(kinds)
                + f", each also as a miss count ({MISS!r} or {SELF_MISS!r} before it)"
            )
        return names[pair]
    if not isinstance(pair, (tuple, list)):
        raise TypeError(f"pair must be two codes or a column name, not {type(pair).__name__}")
    if len(pair) != 2:
        raise ValueError(f"pair: two codes, not {pair!r}")
    for code in pair:
        if code not in codes:
            raise ValueError(f"pair: {code!r} is not one of the codes: {_listed(codes)}")
    a, b = pair
    if ordered:
        return names[f"{a} -> {b}"]
    return names.get(f"{a} & {b}", names[SELF + a])


def _listed(names: Sequence[str]) -> str:
    return ", ".join(map(repr, names))


def _unit_mask(data: pd.DataFrame, unit_cols: list[str], unit: Hashable) -> npt.NDArray[np.bool_]:
    """The lines of the unit that `unit` labels, or an error naming `unit_label`."""
    wanted = unit if isinstance(unit, tuple) else (unit,)
    if len(wanted) != len(unit_cols):
        raise ValueError(
            f"unit_label: {unit!r} names {len(wanted)} value(s) for the unit columns "
            + ", ".join(unit_cols)
        )
    mask = np.ones(len(data), dtype=bool)
    for name, value in zip(unit_cols, wanted):
        mask &= (data[name] == value).to_numpy(dtype=bool, na_value=False)
    if not mask.any():
        raise ValueError(f"unit_label: no line of unit {unit!r} (columns {', '.join(unit_cols)})")
    return mask


def connection_lines(
    data: pd.DataFrame,
    *,
    units: str | Sequence[str],
    codes: Sequence[str],
    window: WindowValue,
    unit_label: Hashable,
    pair: tuple[str, str] | str,
    conversation: str | Sequence[str] | None,
    time: str | None = None,
    weight: str | bool = "binary",
    ordered: bool = False,
    diagonal: bool = False,
    context: Context | None = None,
    settings: Settings | None = None,
) -> ConnectionLines:
    """The lines of talk behind one connection of one unit.

    Takes the options of `unit_networks` and finds, for one unit, the response lines
    that add to one of its columns: each line's contribution, as the unit's sum adds it,
    and the ground lines it met within the window. The lines, their ground and their
    values come from the same scan that computes `unit_networks`, so the contributions
    add up to the unit's value there.

    Parameters
    ----------
    data : pandas.DataFrame
        One row per coded line, as for `unit_networks`.
    units : str or list of str
        Columns whose values together name the unit of a line, as in `unit_networks`.
    codes : list of str
        Code columns, as in `unit_networks`.
    window : float, pandas.Timedelta, numpy.timedelta64 or str
        The window, as in `unit_networks`.
    unit_label : hashable
        The unit whose lines are traced, as it labels the rows of `unit_networks`: a
        value of the unit column, or a tuple of values for several.
    pair : (str, str) or str
        The connection: two codes (ground code and response code when `ordered`; the
        same code twice for its self-connection), or a column name of the result, such
        as ``"A & B"``, ``"self: A"`` or ``"miss: A & B"``.
    conversation : str, list of str or None
        Columns naming the conversation of a line, or ``None`` for one conversation, as
        in `unit_networks` (it has no default, and warns as it does).
    time : str, optional
        Column with the time of a line, as in `unit_networks`.
    weight : {"binary", "product", "sqrt", "log1p"} or bool
        Weight model applied to each line, as in `unit_networks`.
    ordered : bool
        Directed networks (ground code -> response code), as in `unit_networks`.
    diagonal : bool
        Undirected networks with the self-connections in the pair order.
    context : str, list of str or dict, optional
        General mode's context columns, as in `unit_networks`.
    settings : dict or list of (levels, dict), optional
        General mode's weights and windows per level, as in `unit_networks`.

    Returns
    -------
    ConnectionLines
        The lines with their contributions and the ground lines behind them.

    Raises
    ------
    ValueError
        The errors of `unit_networks`, an unknown unit, or a pair that names no
        connection (the message lists the connections there are).
    TypeError
        A pair that is neither two codes nor a column name.

    See Also
    --------
    unit_networks : The networks whose numbers this traces.
    compare : Which connections differ between groups, the ones worth tracing.
    ConnectionLines : What it returns.

    Examples
    --------
    >>> lines = pd.DataFrame({
    ...     "speaker": ["ann", "bo", "ann", "bo"], "t": [0.0, 3.0, 5.0, 30.0],
    ...     "A": [1, 0, 1, 1], "B": [0, 1, 1, 1],
    ... })
    >>> found = connection_lines(lines, units="speaker", codes=["A", "B"], time="t",
    ...                          window=10, unit_label="ann", pair=("A", "B"),
    ...                          weight="product", conversation=None)
    >>> found.value
    3.0
    >>> found.lines
         position  time  raw  contribution  ground
    row
    2           2   5.0  3.0           3.0       2
    >>> found.ground[["ground_position", "speaker", "time", "weight", "A", "B"]]
       ground_position speaker  time  weight  A  B
    0                0     ann   0.0     1.0  1  0
    1                1      bo   3.0     1.0  0  1
    >>> lines.iloc[found.lines["position"]]  # the traced lines in full
      speaker    t  A  B
    2     ann  5.0  1  1
    """
    unit_cols, code_cols, conv_cols, time_cols = _table_columns(
        data, units=units, codes=codes, conversation=conversation, time=time
    )
    model, times = _model_and_times(
        data,
        window=window,
        context=context,
        settings=settings,
        time=time_cols[0] if time_cols else None,
    )
    column, pair_codes = _column(pair, code_cols, ordered, diagonal)
    # One code has no pairs: it runs with its self-pair, as in unit_networks.
    run_diagonal = diagonal or (len(code_cols) == 1 and not ordered)

    factors: dict[str, npt.NDArray[np.intp]] = {}
    _ids(data, unit_cols, "unit", factors)  # empty unit labels fail as in unit_networks
    conv = _ids(data, conv_cols, "conversation", factors)
    mine = _unit_mask(data, unit_cols, unit_label)
    n = len(data)
    matrix = _code_matrix(data, code_cols)
    lookup = np.zeros((n, len(model.context)), np.int32)
    for a, name in enumerate(model.context):
        lookup[:, a] = _factor(data, name, "context", sort=True)[0]
    # The warnings of unit_networks, on the same table.
    _traps.warn_near_twins(
        [
            ("unit" if c in unit_cols else "conversation", c, pd.unique(data[c]))
            for c in dict.fromkeys(unit_cols + conv_cols)
        ]
        + [("context", c, levels) for c, levels in zip(model.context, model.levels)]
    )
    if time_cols and not conv_cols:
        _traps.warn_backward_times(
            data,
            conv,
            times,
            time=time_cols[0],
            conversation=conv_cols,
            named=[*unit_cols, *code_cols, *conv_cols, *time_cols],
        )

    # The order of unit_networks: each conversation a block, in time order, stable (the
    # native sort, which Ctrl-C stops).
    rows = _native.line_order(conv, times)
    conv, times = conv[rows], times[rows]
    cuts = np.flatnonzero(np.diff(conv)) + 1
    starts, ends = np.concatenate([[0], cuts]), np.concatenate([cuts, [n]])
    if not time_cols:
        times = np.arange(n, dtype=np.float64) - np.repeat(starts, ends - starts)

    # The unit's lines as the batch pass scans them, at the column's place in a line.
    place = result_columns(code_cols, ordered=ordered, diagonal=run_diagonal, misses=True)
    at, ground_start, met, weights, raw, contribution, value = _native.unit_lines(
        model.tensor,
        model.dims,
        model.dims_sender,
        model.dims_receiver,
        model.dims_mode,
        lookup[rows],
        mine[rows].astype(np.int64),
        np.concatenate([starts, [n]]).astype(np.int64),
        matrix[rows],
        times,
        1,
        place.index(column),
        ordered=ordered,
        weight=cast(Any, weight),
        diagonal=run_diagonal,
    )
    # Lines that add nothing are left out (their ground with them).
    keep = contribution != 0
    counts = np.diff(ground_start)
    met, weights = met[np.repeat(keep, counts)], weights[np.repeat(keep, counts)]
    responses = np.repeat(at[keep], counts[keep])
    at, raw, contribution, counts = at[keep], raw[keep], contribution[keep], counts[keep]

    # Lines are named by their position in the table beside their label: labels can repeat.
    original, behind, before = rows[at], rows[responses], rows[met]
    lines = data.iloc[original][conv_cols].copy()
    lines.insert(0, "position", original)
    lines["time"] = _shown_times(data, time_cols, original, times[at])
    lines["raw"] = raw
    lines["contribution"] = contribution
    lines["ground"] = counts
    lines.index.name = data.index.name or "row"
    found_ground = pd.DataFrame(
        {
            "response": data.index[behind],
            "response_position": behind,
            "ground": data.index[before],
            "ground_position": before,
        }
    )
    for name in unit_cols:
        found_ground[name] = data[name].to_numpy()[before]
    found_ground["time"] = _shown_times(data, time_cols, before, times[met])
    found_ground["weight"] = weights
    for code in pair_codes:
        found_ground[code] = data[code].to_numpy()[before]
    return ConnectionLines(unit_label, column, value, lines, found_ground)


def _shown_times(
    data: pd.DataFrame, time_cols: list[str], positions: npt.NDArray[np.intp], fallback: FloatArray
) -> Any:
    """The times as the table has them, or positions within the conversation."""
    if time_cols:
        return data[time_cols[0]].to_numpy()[positions]
    return fallback.astype(np.int64)
