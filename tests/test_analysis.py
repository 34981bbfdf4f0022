"""Findings from unit networks: normalise, compare groups, project, trace lines, pictures."""

import math
import re
from pathlib import Path

import numpy as np
import pandas as pd
import pytest
from scipy import stats

import libqel
import libqel._analysis
from conftest import CORPUS, needs_corpus
from libqel import _native
from libqel._analysis import network_columns
from snippets import run_page

ROOT = Path(__file__).resolve().parents[1]
UNITS = ["meeting", "speaker"]


@pytest.fixture(scope="module")
def corpus():
    """The meeting corpus, its codes, and its unit networks with the meeting series."""
    data = pd.read_csv(CORPUS)
    codes = list(data.columns[6:])
    nets = libqel.unit_networks(
        data, units=UNITS, codes=codes, conversation="meeting", time="start", window=10
    )
    nets["series"] = data.groupby(UNITS, sort=False)["meeting_group"].first()
    return data, codes, nets


def small_networks(rows, codes=("A", "B", "C")):
    """A hand-made undirected result with misses: rows of (connections, selfs)."""
    found = libqel.unit_networks(
        pd.DataFrame({"u": ["x"], **{c: [0] for c in codes}}),
        units="u",
        codes=list(codes),
        window=1,
        conversation=None,
    )
    columns = list(found.columns)
    values = [[1, *conn, *selfs, *conn, *selfs] for conn, selfs in rows]
    return pd.DataFrame(
        values, columns=columns, index=[f"u{k}" for k in range(len(rows))], dtype=float
    )


# --------------------------------------------------------------------------- normalise


@needs_corpus
def test_normalized_blocks_have_length_one_on_the_corpus(corpus):
    _, _, nets = corpus
    found = network_columns(nets)
    out = libqel.normalize(nets)
    assert list(out.columns) == list(nets.columns) and out.index.equals(nets.index)
    pd.testing.assert_series_equal(out["lines"], nets["lines"])
    pd.testing.assert_series_equal(out["series"], nets["series"])
    for block in found.blocks():
        raw = np.linalg.norm(nets[block].to_numpy(), axis=1)
        length = np.linalg.norm(out[block].to_numpy(), axis=1)
        assert (raw > 0).any()
        np.testing.assert_allclose(length[raw > 0], 1.0, rtol=0, atol=1e-12)
        assert (length[raw == 0] == 0).all()


def test_normalize_keeps_blocks_apart_and_zeros_at_zero():
    nets = small_networks([([3, 4, 0], [0, 5, 0]), ([0, 0, 0], [2, 0, 0]), ([1, 0, 0], [0, 0, 0])])
    nets["team"] = ["red", "red", "blue"]
    out = libqel.normalize(nets)
    np.testing.assert_array_equal(
        out[["A & B", "A & C", "B & C"]].to_numpy(), [[0.6, 0.8, 0], [0, 0, 0], [1, 0, 0]]
    )
    # The self-connections are their own vector: scaled by their length, not the connections'.
    np.testing.assert_array_equal(
        out[["self: A", "self: B", "self: C"]].to_numpy(), [[0, 1, 0], [1, 0, 0], [0, 0, 0]]
    )
    np.testing.assert_array_equal(
        out.filter(regex="^miss: ").to_numpy(), out[["A & B", "A & C", "B & C"]].to_numpy()
    )
    assert not out.isna().any().any()
    assert out["team"].tolist() == ["red", "red", "blue"]
    # Scaling a unit's counts changes nothing.
    twice = nets.copy()
    twice.iloc[:, 1:-1] *= 7
    pd.testing.assert_frame_equal(libqel.normalize(twice), out)


def test_normalize_by_lines_divides_every_count():
    nets = small_networks([([3, 4, 0], [0, 5, 0]), ([0, 2, 0], [2, 0, 0])])
    nets["lines"] = [4, 0]
    out = libqel.normalize(nets, how="lines")
    np.testing.assert_array_equal(out.iloc[0, 1:], nets.iloc[0, 1:] / 4)
    assert (out.iloc[1, 1:] == 0).all()  # no lines: zeros, not infinities
    assert out["lines"].tolist() == [4, 0]


@pytest.mark.parametrize(
    "ordered, diagonal", [(True, False), (False, True)], ids=["directed", "diagonal"]
)
def test_normalize_reads_every_layout_of_connections(synthetic, ordered, diagonal):
    data, codes, _ = synthetic
    nets = libqel.unit_networks(
        data,
        units=UNITS,
        codes=codes,
        conversation="meeting",
        time="start",
        window=10,
        ordered=ordered,
        diagonal=diagonal,
        misses=False,
    )
    found = network_columns(nets)
    pairs = libqel.pair_names(codes, ordered=ordered, diagonal=diagonal)
    assert (found.connections, found.ordered, found.diagonal) == (pairs, ordered, diagonal)
    assert found.misses == found.self_misses == []
    out = libqel.normalize(nets)
    np.testing.assert_allclose(
        np.linalg.norm(out[pairs].to_numpy(), axis=1), 1.0, rtol=0, atol=1e-12
    )


# --------------------------------------------------------------------------- groups


def test_group_means_equal_pandas(synthetic):
    _, _, nets = synthetic
    found = libqel.group_means(nets, "group")
    pairs = network_columns(nets).connections
    expected = nets.groupby("group")[pairs].agg(["mean", "sem", "count"])  # sorted groups
    assert found.index.names == ["group", "connection"]
    assert list(found.index.get_level_values("group").unique()) == list(expected.index)
    for stat in ("mean", "sem", "count"):
        direct = expected.xs(stat, axis=1, level=1).stack()
        np.testing.assert_allclose(found[stat].to_numpy(), direct.to_numpy(), rtol=1e-12)


def test_group_means_by_index_level_series_or_values():
    nets = small_networks([([1, 0, 0], [0, 0, 0]), ([3, 0, 0], [0, 0, 0]), ([5, 0, 0], [0, 0, 0])])
    nets.index = pd.MultiIndex.from_tuples(
        [("a", "x"), ("a", "y"), ("b", "z")], names=["team", "who"]
    )
    by_level = libqel.group_means(nets, "team", columns=["A & B"])
    assert by_level["mean"].tolist() == [2.0, 5.0]
    assert by_level["count"].tolist() == [2, 1]
    assert by_level["sem"].iloc[0] == 1.0 and math.isnan(by_level["sem"].iloc[1])
    # A Series aligns by its index (given here in another order); a unit without a group is out.
    series = pd.Series(["odd", None, "odd"], index=nets.index[[0, 1, 2]], name="kind")
    by_series = libqel.group_means(nets, series.iloc[::-1], columns=["A & B"])
    assert by_series.index.tolist() == [("odd", "A & B")] and by_series["mean"].iloc[0] == 3.0
    by_values = libqel.group_means(nets, ["p", "q", "q"], columns=["A & B"])
    assert by_values.index.names == ["group", "connection"]
    assert by_values["mean"].tolist() == [1.0, 4.0]


def holm_by_definition(p):
    """Each p-value times the number of p-values not smaller than it, made monotone."""
    p = np.asarray(p, dtype=float)
    out = np.full(len(p), np.nan)
    kept = [k for k in range(len(p)) if not np.isnan(p[k])]
    order = sorted(kept, key=lambda k: p[k])
    m = len(order)
    running = 0.0
    for rank, k in enumerate(order):
        running = max(running, min(1.0, (m - rank) * p[k]))
        out[k] = running
    return out


@pytest.mark.parametrize(
    "p",
    [
        [0.01, 0.04, 0.03, 0.005],
        [0.02, 0.02, 0.5, 0.0001, 0.9],
        [0.3, np.nan, 0.01, np.nan],
        [0.6, 0.7],
        [],
    ],
    ids=["plain", "ties", "nan left out", "capped at one", "empty"],
)
def test_holm_is_the_step_down_adjustment(p):
    np.testing.assert_array_equal(libqel._analysis.holm(p), holm_by_definition(p))


# Reaches no native line that the sanitised pass's other tests leave out (measured with
# scripts/native_coverage.py): its cost is pandas, SciPy and the corpus, which the sanitisers
# only slow down, so it runs once, in the normal pass.
@pytest.mark.unsanitized
@needs_corpus
@pytest.mark.parametrize("test", ["mann-whitney", "welch"])
@pytest.mark.parametrize("method", ["holm", "fdr_bh"])
def test_compare_equals_pandas_and_scipy_on_the_corpus(corpus, test, method):
    _, _, nets = corpus
    normal = libqel.normalize(nets)
    found = libqel.compare(normal, "series", groups=("Bed", "Bmr"), test=test, method=method)
    pairs = network_columns(nets).connections
    assert list(found.index) == pairs  # the input's order
    means = normal.groupby("series")[pairs].mean()
    a = normal.loc[normal["series"] == "Bed", pairs]
    b = normal.loc[normal["series"] == "Bmr", pairs]
    assert found.attrs["counts"] == (len(a), len(b)) == (83, 195)
    assert found.attrs["groups"] == ("Bed", "Bmr")
    for name in pairs:
        row = found.loc[name]
        assert row["mean_a"] == pytest.approx(means.loc["Bed", name], rel=1e-12, abs=1e-15)
        assert row["difference"] == pytest.approx(
            means.loc["Bed", name] - means.loc["Bmr", name], rel=1e-9, abs=1e-15
        )
        if test == "mann-whitney":
            direct = stats.mannwhitneyu(a[name], b[name], alternative="two-sided")
        else:
            direct = stats.ttest_ind(a[name], b[name], equal_var=False)
        assert row["statistic"] == direct.statistic
        assert row["pvalue"] == direct.pvalue
    p = found["pvalue"].to_numpy()
    expected = (
        holm_by_definition(p) if method == "holm" else stats.false_discovery_control(p, method="bh")
    )
    np.testing.assert_allclose(found["pvalue_adjusted"], expected, rtol=1e-12)
    assert found.attrs["method"] == method
    if test == "mann-whitney":  # rank-biserial: 2 U / (n_a n_b) - 1
        expected = 2 * found["statistic"] / (len(a) * len(b)) - 1
    else:  # Cohen's d over the pooled standard deviation
        pooled = np.sqrt(((len(a) - 1) * a.var() + (len(b) - 1) * b.var()) / (len(a) + len(b) - 2))
        expected = (a.mean() - b.mean()) / pooled
    np.testing.assert_allclose(found["effect_size"], expected.loc[found.index], rtol=1e-9)


def unit_table(a, b):
    """Networks of one connection: group x has values a, group y values b."""
    nets = small_networks([([v, 0, 0], [0, 0, 0]) for v in [*a, *b]])
    nets["team"] = ["x"] * len(a) + ["y"] * len(b)
    return nets


@pytest.mark.parametrize(
    "test, a, b, effect",
    [
        ("mann-whitney", [5, 6, 7], [1, 2, 3], 1.0),
        ("mann-whitney", [1, 2, 3], [5, 6, 7, 8], -1.0),
        ("mann-whitney", [1, 2, 3], [1, 2, 3], 0.0),
        ("welch", [4, 6], [1, 3], 3 / math.sqrt(2)),
        ("welch", [2, 2], [1, 1], math.inf),
        ("welch", [2, 2], [2, 2], 0.0),
    ],
    ids=["a higher", "b higher", "same", "cohen's d", "no spread, a higher", "no spread, same"],
)
def test_compare_effect_size_says_which_group_is_higher(test, a, b, effect):
    found = libqel.compare(unit_table(a, b), "team", test=test, columns=["A & B"])
    assert found.loc["A & B", "effect_size"] == pytest.approx(effect)


def test_compare_leaves_a_connection_without_a_test_out_of_the_family():
    nets = small_networks(
        [
            ([1, 5, 0], [0, 0, 0]),
            ([2, 6, 0], [0, 0, 0]),
            ([3, 1, 0], [0, 0, 0]),
            ([3, 9, 0], [0, 0, 0]),
            ([4, 2, 0], [0, 0, 0]),
            ([5, 3, 0], [0, 0, 0]),
        ]
    )
    nets["team"] = list("xxxyyy")
    found = libqel.compare(nets, "team", test="welch", method=None)
    # "B & C" is zero throughout: no test, no effect; left out of the adjustment.
    assert found.index.tolist() == ["A & B", "A & C", "B & C"]
    assert math.isnan(found.loc["B & C", "pvalue"])
    assert found["effect_size"].iloc[0] < 0 and abs(found["effect_size"].iloc[0]) > abs(
        found["effect_size"].iloc[1]
    )
    np.testing.assert_array_equal(found["pvalue_adjusted"], found["pvalue"])
    holm = libqel.compare(nets, "team", test="welch", method="holm")
    np.testing.assert_array_equal(
        holm["pvalue_adjusted"].iloc[:2], holm_by_definition(found["pvalue"].iloc[:2])
    )


# --------------------------------------------------------------------------- project


def signed_svd(matrix):
    """A plain SVD of the centred matrix with the largest loading of each component > 0."""
    centred = matrix - matrix.mean(axis=0)
    u, s, vt = np.linalg.svd(centred, full_matrices=False)
    for k in range(len(s)):
        if vt[k, np.argmax(np.abs(vt[k]))] < 0:
            u[:, k], vt[k] = -u[:, k], -vt[k]
    return u * s, vt.T, s


# No native line beyond the sanitised pass's other tests, as above.
@pytest.mark.unsanitized
@needs_corpus
def test_project_equals_a_numpy_svd_on_the_corpus(corpus):
    _, _, nets = corpus
    pairs = network_columns(nets).connections
    space = libqel.project(nets, n_components=3)
    coordinates, loadings, s = signed_svd(libqel.normalize(nets)[pairs].to_numpy())
    np.testing.assert_allclose(space.coordinates.to_numpy(), coordinates[:, :3], atol=1e-12)
    np.testing.assert_allclose(space.loadings.to_numpy(), loadings[:, :3], atol=1e-12)
    assert list(space.coordinates.columns) == ["PC1", "PC2", "PC3"]
    assert space.coordinates.index.equals(nets.index) and list(space.loadings.index) == pairs
    np.testing.assert_allclose(space.explained_variance_ratio, s[:3] ** 2 / (s**2).sum())
    np.testing.assert_allclose(space.explained_variance, s[:3] ** 2 / (len(nets) - 1))
    # The fitted units land where they were; a few of them alone, too.
    np.testing.assert_allclose(space.transform(nets), space.coordinates, atol=1e-12)
    some = nets.iloc[[5, 17, 300]]
    pd.testing.assert_frame_equal(
        space.transform(some), space.transform(nets).iloc[[5, 17, 300]], atol=1e-12
    )
    assert "19.0% of variance" in space.label(0)


@needs_corpus
def test_a_contrast_of_two_series_reads_on_the_corpus(corpus):
    _, codes, nets = corpus
    space = libqel.project(nets, 2, contrast=("series", "Bro", "Bmr"))
    assert list(space.nodes.index) == codes
    # The network centroids follow both dimensions closely: the codes explain the axes.
    assert (space.goodness_of_fit > 0.95).all().all()
    found = libqel.compare(space, "series", groups=("Bro", "Bmr"))
    assert found.loc["contrast", "effect_size"] > 0.5 and found.loc["contrast", "pvalue"] < 1e-9


def test_project_sign_does_not_depend_on_the_order_of_units(synthetic, rng):
    _, _, nets = synthetic
    space = libqel.project(nets, 4, normalization="lines")
    shuffled = nets.iloc[rng.permutation(len(nets))]
    again = libqel.project(shuffled, 4, normalization="lines")
    np.testing.assert_allclose(again.loadings, space.loadings, atol=1e-10)
    np.testing.assert_allclose(again.coordinates.loc[nets.index], space.coordinates, atol=1e-10)
    top = np.abs(space.loadings.to_numpy()).argmax(axis=0)
    assert (space.loadings.to_numpy()[top, range(4)] > 0).all()


def test_project_places_new_units_in_the_fitted_space(synthetic):
    _, _, nets = synthetic
    fitted, new = nets.iloc[:30], nets.iloc[30:]
    space = libqel.project(fitted, 2)
    expected = (libqel.normalize(new)[space.loadings.index] - space.mean) @ space.loadings
    pd.testing.assert_frame_equal(space.transform(new), expected, atol=1e-12)


# --------------------------------------------------------------------------- errors


BAD_CALLS = {
    "normalize how": (
        lambda n: libqel.normalize(n, how="total"),
        "how is 'length' or 'lines', not 'total'",
    ),
    "not a result": (lambda n: libqel.normalize(n[["lines", "team"]]), "no 'self: CODE' columns"),
    "missing connection": (
        lambda n: libqel.normalize(n.drop(columns="A & C")),
        "no column 'A & C'",
    ),
    "by unknown": (
        lambda n: libqel.group_means(n, "tema"),
        "by: 'tema' is neither a column nor an index level",
    ),
    "by wrong length": (lambda n: libqel.group_means(n, ["x", "y"]), "by: 2 values for 4 units"),
    "columns unknown": (
        lambda n: libqel.group_means(n, "team", columns=["A & D"]),
        "column 'A & D' \\(columns\\) not found",
    ),
    "columns not numeric": (
        lambda n: libqel.group_means(n, "team", columns=["team"]),
        "column 'team' \\(columns\\) is not numeric",
    ),
    "group unknown": (
        lambda n: libqel.compare(n, "team", groups=("x", "z")),
        "team has no group 'z'; its groups are x, y",
    ),
    "group of one": (
        lambda n: libqel.compare(n, "team", groups=("x", "y")),
        "group 'y' has 1 unit; a test needs 2",
    ),
    "which groups": (
        lambda n: libqel.compare(n, ["p", "q", "r", "r"]),
        "groups: name the two groups to compare; group has p, q, r",
    ),
    "test unknown": (
        lambda n: libqel.compare(n, "team", test="t"),
        "test is 'mann-whitney' or 'welch', not 't'",
    ),
    "method unknown": (
        lambda n: libqel.compare(n, "team", method="bh"),
        "method is 'holm', 'fdr_bh' or None, not 'bh'",
    ),
    "too many components": (
        lambda n: libqel.project(n, 4),
        "n_components must be from 1 to 3 \\(4 units, 3 columns\\), not 4",
    ),
    "one unit": (lambda n: libqel.project(n.iloc[:1], 1), "at least 2 units, got 1"),
    "contrast of no group": (
        lambda n: libqel.project(n, 1, contrast=("team", "x", "z")),
        "contrast: team has no group 'z'; its groups are x, y",
    ),
    "contrast of equal means": (
        lambda n: libqel.project(pd.concat([n.iloc[:2]] * 2), 1, contrast=(list("ppqq"), "p", "q")),
        "contrast: groups 'p' and 'q' have the same mean network",
    ),
    "contrast not a triple": (
        lambda n: libqel.project(n, 1, contrast="team"),
        "contrast: \\(by, group a, group b\\), not 'team'",
    ),
    "transform columns": (
        lambda n: libqel.project(n, 1).transform(n.drop(columns="B & C")),
        "column 'B & C' \\(networks\\) not found",
    ),
}


@pytest.mark.parametrize("call, message", BAD_CALLS.values(), ids=BAD_CALLS.keys())
def test_bad_calls_raise_one_value_error(call, message):
    nets = small_networks(
        [
            ([1, 2, 0], [0, 1, 0]),
            ([2, 1, 1], [1, 0, 0]),
            ([0, 3, 1], [0, 0, 2]),
            ([1, 1, 1], [1, 1, 1]),
        ]
    )
    nets["team"] = ["x", "x", "x", "y"]
    with pytest.raises(ValueError, match=message):
        call(nets)


# --------------------------------------------------------------------------- lines


LINE_MODES = {
    "binary": dict(window=10),
    "directed product": dict(window=10, ordered=True, weight="product"),
    "general sender sqrt": dict(
        window=10,
        weight="sqrt",
        context={"speaker_sex": "sender"},
        settings={"m": {"window": 4.5, "weight": 0.5}},
    ),
}


# No native line beyond the sanitised pass's other tests, as above.
@pytest.mark.unsanitized
@needs_corpus
@pytest.mark.parametrize("options", LINE_MODES.values(), ids=LINE_MODES.keys())
def test_connection_lines_sum_to_the_table_on_the_corpus(corpus, options, rng):
    data, codes, _ = corpus
    nets = libqel.unit_networks(
        data, units=UNITS, codes=codes, conversation="meeting", time="start", **options
    )
    ordered = options.get("ordered", False)
    connections = network_columns(nets).connections
    columns = [
        *rng.choice(connections, 2, replace=False),
        f"self: {rng.choice(codes)}",
        f"miss: {rng.choice(connections)}",
    ]
    for k in rng.choice(len(nets), 3, replace=False):
        unit = nets.index[k]
        for column in columns:
            found = libqel.connection_lines(
                data,
                units=UNITS,
                codes=codes,
                conversation="meeting",
                time="start",
                unit_label=unit,
                pair=column,
                **options,
            )
            value = nets.loc[unit, column]
            assert found.connection == column
            assert found.value == value
            assert found.lines["contribution"].sum() == pytest.approx(value, rel=1e-9)
            assert (found.lines["contribution"] != 0).all()
            assert (found.lines["meeting"] == unit[0]).all()
            assert (data.loc[found.lines.index, "speaker"] == unit[1]).all()
            assert found.lines["time"].is_monotonic_increasing
            assert found.lines["ground"].sum() == len(found.ground)
    if ordered:  # two codes name the directed connection from the first to the second
        found = libqel.connection_lines(
            data,
            units=UNITS,
            codes=codes,
            conversation="meeting",
            time="start",
            unit_label=unit,
            pair=("Question", "Answer"),
            **options,
        )
        assert found.connection == "Question -> Answer"
        assert found.value == nets.loc[unit, "Question -> Answer"]


@pytest.fixture(scope="module")
def chats():
    """Three chats interleaved in the table, out of time order with ties, counts up to 3, a
    context column: sums whose rounding depends on the order in which lines are added."""
    gen = np.random.default_rng(5)
    n = 240
    return pd.DataFrame(
        {
            "chat": gen.choice(["c1", "c2", "c3"], n),
            "who": gen.choice(["ann", "bo", "cy", "di"], n),
            "level": gen.choice(["hi", "lo", "mid"], n),
            "t": gen.integers(0, 60, n) + gen.choice([0.0, 0.25, 0.7], n),
            **{c: gen.choice([0, 0, 1, 2, 3], n) for c in "ABCD"},
        }
    )


SCAN_MODES = {
    "default": dict(window=4),
    "fractional window": dict(window=3.3),
    "general sender": dict(
        window=4,
        context={"level": "sender"},
        settings={"lo": {"window": 2.5, "weight": 0.3}, "mid": {"weight": 1.7}},
    ),
    "general receiver": dict(
        window=4, context={"level": "receiver"}, settings={"hi": {"window": 7.25, "weight": 0.6}}
    ),
}


# No native line beyond the sanitised pass's other tests, as above.
@pytest.mark.unsanitized
@pytest.mark.parametrize("ordered", [False, True], ids=["undirected", "directed"])
@pytest.mark.parametrize("weight", ["binary", "product", "sqrt", "log1p"])
@pytest.mark.parametrize("mode", SCAN_MODES.values(), ids=SCAN_MODES.keys())
def test_connection_lines_add_up_to_the_table_bit_for_bit(chats, mode, weight, ordered):
    options = dict(
        units="who",
        codes=list("ABCD"),
        conversation="chat",
        time="t",
        weight=weight,
        ordered=ordered,
        **mode,
    )
    nets = libqel.unit_networks(chats, **options)
    link = "B -> C" if ordered else "B & C"
    for unit in nets.index:
        for column in [link, "self: D", f"miss: {link}", "self miss: A"]:
            found = libqel.connection_lines(chats, unit_label=unit, pair=column, **options)
            assert found.value == nets.loc[unit, column], (unit, column)
            assert math.fsum(found.lines["contribution"]) == pytest.approx(found.value, rel=1e-13)
            assert found.lines["ground"].sum() == len(found.ground)


def ground_by_brute_force(data, unit, window_of, weight_of):
    """Per response line of the unit: its ground rows (positions in time order) and
    weights, scanning every earlier line of its conversation."""
    out = {}
    for _, conv in data.groupby("conv", sort=False):
        conv = conv.sort_values("t", kind="stable")
        for i in range(len(conv)):
            if conv["who"].iloc[i] != unit:
                continue
            hits = [
                (conv.index[k], weight_of(conv.iloc[k], conv.iloc[i]))
                for k in range(i)
                if window_of(conv.iloc[k], conv.iloc[i]) + conv["t"].iloc[k] > conv["t"].iloc[i]
            ]
            out[conv.index[i]] = hits
    return out


@pytest.mark.parametrize(
    "side",
    ["sender", "receiver", 6, 6.7],
    ids=["general sender", "general receiver", "default", "fraction"],
)
def test_connection_lines_list_the_ground_lines_within_each_window(rng, side):
    n = 80
    data = pd.DataFrame(
        {
            "conv": rng.choice(["c1", "c2"], n),
            "who": rng.choice(["ann", "bo", "cy"], n),
            "level": rng.choice(["hi", "lo"], n),
            "t": rng.integers(0, 40, n).astype(float),  # many ties
            "A": rng.integers(0, 2, n),
            "B": rng.integers(0, 3, n),
            "C": rng.integers(0, 2, n),
        },
        index=pd.Index(rng.permutation(1000)[:n] + 5000, name="line"),
    )
    options = dict(
        units="who", codes=["A", "B", "C"], conversation="conv", time="t", weight="product"
    )
    if not isinstance(side, str):  # no context: default mode, or exact for a fraction
        options.update(window=side)
        table = {"lo": {"window": side, "weight": 1}, "hi": {"window": side, "weight": 1}}
    else:
        options.update(
            window=6,
            context={"level": side},
            settings={"lo": {"window": 2.5, "weight": 3}, "hi": {"weight": 0.5}},
        )
        table = {"lo": {"window": 2.5, "weight": 3.0}, "hi": {"window": 6.0, "weight": 0.5}}
    found = libqel.connection_lines(data, unit_label="ann", pair=("A", "B"), **options)
    nets = libqel.unit_networks(data, **options)
    assert found.value == pytest.approx(nets.loc["ann", "A & B"], rel=1e-12)

    def read(level, mode):
        return table[level][mode]

    def level(ground, response):
        return (ground if side == "sender" else response)["level"]

    expected = ground_by_brute_force(
        data,
        "ann",
        lambda g, r: read(level(g, r), "window"),
        lambda g, r: read(level(g, r), "weight"),
    )
    assert len(found.lines) > 5
    for label, line in found.lines.iterrows():
        hits = expected[label]
        listed = found.ground[found.ground["response"] == label]
        assert listed["ground"].tolist() == [h[0] for h in hits]
        assert listed["weight"].tolist() == [h[1] for h in hits]
        assert line["ground"] == len(hits)
        np.testing.assert_array_equal(
            listed["t"] if "t" in listed else listed["time"], data.loc[listed["ground"], "t"]
        )
        assert (listed["who"].to_numpy() == data.loc[listed["ground"], "who"].to_numpy()).all()
        # The line's count from its ground: v_A r_B + v_B r_A + w r_A r_B (w: own weight, whole).
        v = sum((w * data.loc[g, ["A", "B"]].to_numpy(float) for g, w in hits), np.zeros(2))
        r = data.loc[label, ["A", "B"]].to_numpy(float)
        own = int(read(data.loc[label, "level"], "weight"))
        assert line["raw"] == pytest.approx(v[0] * r[1] + v[1] * r[0] + own * r[0] * r[1])
        assert line["time"] == data.loc[label, "t"]


def test_connection_lines_without_time_count_lines():
    data = pd.DataFrame(
        {
            "conv": ["a", "b", "a", "b", "a"],
            "who": ["x", "y", "y", "x", "x"],
            "A": [1, 1, 0, 0, 1],
            "B": [0, 0, 1, 1, 1],
        },
        index=list("pqrst"),
    )
    found = libqel.connection_lines(
        data,
        units="who",
        codes=["A", "B"],
        conversation="conv",
        window=2,
        unit_label="x",
        pair="B & A",
        weight="product",
    )
    # x's line t (third of conversation a) meets r only; s (second of b) meets q.
    assert found.connection == "A & B"
    assert found.lines.index.tolist() == ["t", "s"]  # conversation a comes first
    assert found.lines["time"].tolist() == [2, 1]
    assert found.ground[["response", "ground"]].to_numpy().tolist() == [["t", "r"], ["s", "q"]]
    assert (
        found.value
        == libqel.unit_networks(
            data, units="who", codes=["A", "B"], conversation="conv", window=2, weight="product"
        ).loc["x", "A & B"]
    )


def sheets(data, index):
    """`data` as if read from sheets, one per chat, each numbering its rows afresh."""
    parts = [part for _, part in data.groupby("chat", sort=False)]
    if index == "numbers":
        parts = [part.reset_index(drop=True) for part in parts]
    else:
        parts = [part.set_axis([f"r{k % 7}" for k in range(len(part))]) for part in parts]
    return pd.concat(parts)


@pytest.mark.parametrize("index", ["numbers", "text"])
def test_connection_lines_name_lines_by_position_where_labels_repeat(chats, index):
    data = sheets(chats, index)
    assert data.index.has_duplicates
    options = dict(
        units="who", codes=list("ABCD"), conversation="chat", time="t", weight="product", window=6
    )
    found = libqel.connection_lines(data, unit_label="bo", pair=("A", "C"), **options)
    plain = libqel.connection_lines(
        data.reset_index(drop=True), unit_label="bo", pair=("A", "C"), **options
    )
    # The same lines, told apart by position alone.
    pd.testing.assert_frame_equal(
        found.lines.reset_index(drop=True), plain.lines.reset_index(drop=True)
    )
    pd.testing.assert_frame_equal(
        found.ground.drop(columns=["response", "ground"]),
        plain.ground.drop(columns=["response", "ground"]),
    )
    assert found.value == libqel.unit_networks(data, **options).loc["bo", "A & C"]
    traced = data.iloc[found.lines["position"]]
    assert (traced.index == found.lines.index).all()
    assert (traced["who"] == "bo").all()
    np.testing.assert_array_equal(traced["t"], found.lines["time"])
    met = data.iloc[found.ground["ground_position"]]
    np.testing.assert_array_equal(met.index, found.ground["ground"])
    np.testing.assert_array_equal(met["t"], found.ground["time"])
    np.testing.assert_array_equal(met[["A", "C"]], found.ground[["A", "C"]])
    assert set(found.ground["response_position"]) <= set(found.lines["position"])
    answered = data.iloc[found.ground["response_position"]]
    np.testing.assert_array_equal(answered.index, found.ground["response"])
    assert (met["chat"].to_numpy() == answered["chat"].to_numpy()).all()
    assert (met["t"].to_numpy() <= answered["t"].to_numpy()).all()


def scan_arguments(**changes):
    """The arguments of the batch pass for two conversations of three lines each."""
    n = 6
    args = dict(
        tensor=np.array([1.0, 2.0]),
        dims=[2],
        dims_sender=[],
        dims_receiver=[],
        dims_mode=[],
        context_lookup=np.zeros((n, 0), np.int32),
        units=np.array([1, 0, 1, 0, 1, 1]),
        offsets=np.array([0, 3, 6]),
        codes=np.eye(n, 3) + 1,
        times=np.arange(n, dtype=float),
    )
    return {**args, **changes}


BAD_SCANS = {
    "offsets short of the rows": dict(offsets=np.array([0, 3, 5])),
    "offsets falling": dict(offsets=np.array([0, 4, 3, 6])),
    "an id short": dict(units=np.array([1, 0, 1, 0, 1])),
    "a time short": dict(times=np.arange(5.0)),
    "one code": dict(codes=np.ones((6, 1))),
    "unknown weight": dict(weight="nope"),
    "a level outside its axis": dict(
        tensor=np.ones(4),
        dims=[2, 2],
        dims_sender=[0],
        dims_mode=[1],
        context_lookup=np.full((6, 1), 5, np.int32),
    ),
}


@pytest.mark.parametrize("change", BAD_SCANS.values(), ids=BAD_SCANS.keys())
def test_the_scan_of_one_unit_refuses_what_the_batch_pass_refuses(change):
    with pytest.raises(Exception) as batch:
        _native.conversation_sums(**scan_arguments(**change))
    with pytest.raises(type(batch.value), match=f"^{re.escape(str(batch.value))}$"):
        _native.unit_lines(**scan_arguments(**change), unit=1, column=0)


def test_the_scan_of_one_unit_refuses_what_it_cannot_read():
    with pytest.raises(IndexError, match="column is past the width of a line"):
        _native.unit_lines(**scan_arguments(), unit=1, column=2 * (3 + 3))
    with pytest.raises(IndexError, match="column is past the width of a line"):
        _native.unit_lines(**scan_arguments(), unit=1, column=-1)
    with pytest.raises(TypeError):  # not truncated into other ids
        _native.unit_lines(**scan_arguments(units=np.array([1.5, 0, 1, 0, 1, 1])), unit=1, column=0)
    rows, ground_start, *_found, value = _native.unit_lines(**scan_arguments(), unit=7, column=0)
    assert (rows.tolist(), ground_start.tolist(), value) == ([], [0], 0.0)
    # Arrays at any address, read-only or not, give the same lines.
    memory = np.zeros(6 * 8 + 1, np.uint8)[1:].view(np.int64)
    memory[:] = scan_arguments()["units"]
    codes = scan_arguments()["codes"]
    codes.setflags(write=False)
    want = _native.unit_lines(**scan_arguments(), unit=1, column=4)
    got = _native.unit_lines(**scan_arguments(units=memory, codes=codes), unit=1, column=4)
    for a, b in zip(want, got):
        np.testing.assert_array_equal(a, b)


BAD_LINES = {
    "unknown unit": (
        dict(unit_label=("Bro", "zz")),
        "unit_label: no line of unit \\('Bro', 'zz'\\)",
    ),
    "unit of one value": (
        dict(unit_label="ann"),
        ("unit_label: 'ann' names 1 value\\(s\\) for the unit columns meeting, speaker"),
    ),
    "unknown code": (
        dict(pair=("Statement", "Shout")),
        "pair: 'Shout' is not one of the codes: 'Statement', 'Question', 'Answer'",
    ),
    "unknown column": (dict(pair="Statement & Shout"), "not a connection column"),
    "a code with itself": (
        dict(pair="Statement & Statement"),
        (
            "pair: 'Statement & Statement' is not a connection column of these "
            "codes; they are the connections 'Statement & Question', "
            "'Statement & Answer', 'Question & Answer', .* and the "
            "self-connections 'self: Statement', .*'self: Humor', each also as a "
            "miss count \\('miss: ' or 'self miss: ' before it\\)"
        ),
    ),
    "one code, its pair": (
        dict(codes=["Statement"], pair="Statement & Statement"),
        "they are the self-connections 'self: Statement', each also",
    ),
    "three codes": (dict(pair=("Statement", "Question", "Answer")), "two codes"),
    "missing column": (dict(time="stop"), "column 'stop' \\(time\\) not found"),
}


@pytest.mark.parametrize("change, message", BAD_LINES.values(), ids=BAD_LINES.keys())
def test_connection_lines_bad_input(synthetic, change, message):
    data, codes, nets = synthetic
    options = dict(
        units=UNITS,
        codes=codes,
        conversation="meeting",
        time="start",
        window=10,
        unit_label=nets.index[0],
        pair=("Statement", "Question"),
    )
    with pytest.raises(ValueError, match=message):
        libqel.connection_lines(data, **{**options, **change})
    if "pair" in change:  # the same pair passes the table's own checks
        with pytest.raises(ValueError, match=r"^pair"):
            libqel.connection_lines(data, **{**options, **change, "codes": ["Statement"]})


def test_connection_lines_take_a_pair_as_codes_or_a_name():
    data = pd.DataFrame({"who": ["x", "y", "x"], "A": [1, 1, 1], "B": [0, 1, 1]})
    with pytest.raises(TypeError, match="pair must be two codes or a column name, not int"):
        libqel.connection_lines(
            data, units="who", codes=["A", "B"], window=2, unit_label="x", pair=5, conversation=None
        )


@pytest.mark.parametrize(
    "options, pair, column",
    [
        (dict(), ("A", "A"), "self: A"),
        (dict(), "self miss: A", "self miss: A"),
        (dict(diagonal=True), "A & A", "A & A"),
        (dict(ordered=True), ("A", "A"), "A -> A"),
        (dict(ordered=True, weight="sqrt"), "miss: A -> A", "miss: A -> A"),
    ],
    ids=["self", "self miss", "diagonal", "directed", "directed miss"],
)
def test_connection_lines_of_a_single_code(options, pair, column):
    data = pd.DataFrame(
        {"who": ["x", "y", "x", "x", "y", "x"], "t": [0, 1, 1, 2, 5, 6], "A": [1, 2, 0, 3, 1, 1]}
    )
    options = {
        **dict(units="who", codes=["A"], conversation=None, time="t", window=2, weight="product"),
        **options,
    }
    found = libqel.connection_lines(data, unit_label="x", pair=pair, **options)
    assert found.connection == column
    assert found.value == libqel.unit_networks(data, **options).loc["x", column]


# --------------------------------------------------------------------------- docs


@pytest.mark.unsanitized
@pytest.mark.parametrize("page", ["compare_groups.md", "trace_lines.md"])
def test_howto_code_runs(page, tmp_path, monkeypatch):
    text = (ROOT / "docs" / "howto" / page).read_text()
    assert text.startswith("# ")
    monkeypatch.chdir(tmp_path)
    namespace = run_page(text, page).namespace
    if page == "trace_lines.md":
        assert (
            namespace["found"].value
            == namespace["nets"].loc[namespace["unit"], "Statement & Question"]
        )
        assert len(namespace["exchange"]) == len(namespace["met"]) + 1


# --------------------------------------------------------------------------- faults


@pytest.fixture
def repeated_labels():
    """Two results joined with their index labels repeated: team x holds 1, 2, 3 and team
    y 10, 20, 30 in "A & B", under the labels u0, u1, u2 each."""
    first = small_networks([([v, 0, 0], [0, 0, 0]) for v in (1, 2, 3)])
    second = small_networks([([v, 0, 0], [0, 0, 0]) for v in (10, 20, 30)])
    nets = pd.concat([first.assign(team="x"), second.assign(team="y")])
    assert not nets.index.is_unique
    return nets


@pytest.mark.parametrize("by", ["team", "values"])
def test_repeated_index_labels_count_each_row_once(repeated_labels, by):
    nets = repeated_labels
    groups = nets["team"] if by == "team" else nets["team"].tolist()
    means = libqel.group_means(nets, "team" if by == "team" else groups, columns=["A & B"])
    assert means["mean"].tolist() == [2.0, 20.0] and means["count"].tolist() == [3, 3]
    found = libqel.compare(nets, "team" if by == "team" else groups, columns=["A & B"])
    assert found.attrs["counts"] == (3, 3)
    assert found.loc["A & B", ["mean_a", "mean_b"]].tolist() == [2.0, 20.0]


def test_a_series_of_groups_gives_every_repeated_label_its_group(repeated_labels):
    nets = repeated_labels
    keys = pd.Series({"u0": "p", "u1": "p", "u2": "q"})
    means = libqel.group_means(nets, keys, columns=["A & B"])
    assert means["mean"].tolist() == [(1 + 2 + 10 + 20) / 4, (3 + 30) / 2]
    assert means["count"].tolist() == [4, 2]


def test_normalize_keeps_nan_and_leaves_other_units_and_blocks_alone():
    nets = small_networks([([3, 4, 0], [0, 5, 0]), ([1, np.nan, 2], [2, 0, 0])])
    out = libqel.normalize(nets)
    np.testing.assert_array_equal(out.loc["u0", ["A & B", "A & C"]], [0.6, 0.8])
    # The NaN leaves the vector's length unknown: all of it is NaN, not zeros.
    assert out.loc["u1", ["A & B", "A & C", "B & C"]].isna().all()
    np.testing.assert_array_equal(out.loc["u1", ["self: A", "self: B"]], [1.0, 0.0])
    per_line = libqel.normalize(nets.assign(lines=[4, 2]), how="lines")
    np.testing.assert_array_equal(
        per_line.loc["u1", ["A & B", "A & C", "B & C"]], [0.5, np.nan, 1.0]
    )


@pytest.mark.parametrize(
    "call, column, value",
    [
        (lambda n: libqel.normalize(n), "A & C", np.inf),
        (lambda n: libqel.normalize(n, how="lines"), "self: B", -np.inf),
        (lambda n: libqel.normalize(n, how="lines"), "lines", np.inf),
        (lambda n: libqel.project(n, normalization=None), "A & C", np.inf),
        (lambda n: libqel.project(n, 1, normalization=None), "B & C", np.nan),
        (
            lambda n: libqel.project(n.iloc[[0, 2]], 1, normalization=None).transform(n),
            "B & C",
            np.nan,
        ),
    ],
    ids=["length", "lines", "infinite lines", "project", "project nan", "transform nan"],
)
def test_non_finite_values_are_refused_naming_the_unit(call, column, value):
    nets = small_networks([([3, 4, 0], [0, 5, 0]), ([1, 0, 2], [2, 0, 0]), ([1, 1, 1], [1, 0, 0])])
    nets[column] = nets[column].astype(float)
    nets.loc["u1", column] = value
    kind = "a missing value \\(NaN\\)" if np.isnan(value) else "an infinite value"
    with pytest.raises(ValueError, match=f"unit 'u1' has {kind}.* in '{column}'"):
        call(nets)


# --------------------------------------------------------------------------- conventions


def test_projection_is_an_estimator(synthetic):
    _, _, nets = synthetic
    space = libqel.project(nets, 3)
    estimator = libqel.Projection(3)
    scores = estimator.fit_transform(nets)
    pd.testing.assert_frame_equal(scores, space.coordinates)
    pd.testing.assert_frame_equal(estimator.transform(nets), space.coordinates, atol=1e-12)
    assert estimator.fit(nets) is estimator
    # scikit-learn's orientation: one row per component, over the connections.
    assert space.components_.shape == (3, len(network_columns(nets).connections))
    np.testing.assert_array_equal(space.components_, space.loadings.to_numpy().T)
    np.testing.assert_array_equal(
        space.explained_variance_ratio_, space.explained_variance_ratio.to_numpy()
    )
    np.testing.assert_array_equal(space.mean_, space.mean.to_numpy())
    assert list(space.feature_names_in_) == list(space.loadings.index)
    assert space.n_features_in_ == len(space.loadings)
    with pytest.raises(ValueError, match="not fitted yet"):
        libqel.Projection(2).transform(nets)
    # Settings as scikit-learn reads and changes them (clone, grid search).
    contrast = libqel.Projection(2, contrast=("group", "Seminar", "Review"))
    params = contrast.get_params()
    assert params == {
        "n_components": 2,
        "normalization": "length",
        "columns": None,
        "contrast": ("group", "Seminar", "Review"),
    }
    copy = libqel.Projection(**params).fit(nets)
    np.testing.assert_array_equal(copy.components_, contrast.fit(nets).components_)
    assert estimator.set_params(n_components=2) is estimator
    assert estimator.fit_transform(nets).shape == (len(nets), 2)
    with pytest.raises(ValueError, match="set_params: no setting 'whiten'"):
        estimator.set_params(whiten=True)
    with pytest.raises(ValueError, match="n_components must be an integer"):
        estimator.set_params(n_components=2.5)
    assert estimator.get_params()["n_components"] == 2


def test_groups_do_not_depend_on_the_order_of_rows(synthetic, rng):
    _, _, nets = synthetic
    two = nets[nets["group"] != "Planning"]
    shuffled = two.iloc[rng.permutation(len(two))]
    first, again = (
        libqel.compare(n, "group", columns=["Statement & Question"]) for n in (two, shuffled)
    )
    assert first.attrs["groups"] == again.attrs["groups"] == ("Review", "Seminar")
    pd.testing.assert_frame_equal(first, again)
    as_category = two.assign(group=pd.Categorical(two["group"], ["Seminar", "Review"]))
    assert libqel.compare(as_category, "group").attrs["groups"] == ("Seminar", "Review")
    means = libqel.group_means(nets, "group", order=["Seminar", "Planning"])
    assert list(means.index.get_level_values("group").unique()) == ["Seminar", "Planning"]
    with pytest.raises(ValueError, match="order: group has no group 'Lecture'"):
        libqel.group_means(nets, "group", order=["Lecture"])


def test_compare_keeps_the_order_of_the_columns_and_names_its_test():
    nets = small_networks(
        [
            ([1, 5, 0], [0, 0, 0]),
            ([2, 6, 1], [0, 0, 0]),
            ([3, 1, 0], [0, 0, 0]),
            ([3, 9, 5], [0, 0, 0]),
            ([4, 2, 6], [0, 0, 0]),
            ([5, 3, 7], [0, 0, 0]),
        ]
    )
    nets["team"] = list("xxxyyy")
    columns = ["B & C", "A & B", "A & C"]  # effect sizes not in this order
    found = libqel.compare(nets, "team", columns=columns, test="welch", method="fdr_bh")
    assert list(found.index) == columns
    assert list(found.columns) == [
        "mean_a",
        "mean_b",
        "difference",
        "effect_size",
        "statistic",
        "pvalue",
        "pvalue_adjusted",
    ]
    assert found.attrs == {
        "groups": ("x", "y"),
        "counts": (3, 3),
        "test": "scipy.stats.ttest_ind(equal_var=False)",
        "method": "fdr_bh",
    }


def test_compare_along_the_dimensions_of_a_projection(synthetic):
    _, _, nets = synthetic
    space = libqel.project(nets, 3)
    found = libqel.compare(space, "group", groups=("Seminar", "Review"))
    assert found.index.name == "dimension" and list(found.index) == ["PC1", "PC2", "PC3"]
    scores = space.coordinates.assign(group=nets["group"])
    direct = libqel.compare(
        scores, "group", groups=("Seminar", "Review"), columns=["PC1", "PC2", "PC3"]
    )
    np.testing.assert_array_equal(found.to_numpy(), direct.to_numpy())


# --------------------------------------------------------------------------- contrast


@pytest.mark.parametrize("by", ["group", "series"], ids=["column", "aligned series"])
def test_contrast_is_the_mean_difference_then_what_remains(synthetic, by):
    _, _, nets = synthetic
    groups = "group" if by == "group" else nets["group"].iloc[::-1].rename("kind")
    space = libqel.project(nets, 4, contrast=(groups, "Seminar", "Review"))
    pairs = network_columns(nets).connections
    normal = libqel.normalize(nets)[pairs].to_numpy()
    seminar, review = (nets["group"] == g for g in ("Seminar", "Review"))
    diff = normal[seminar].mean(axis=0) - normal[review].mean(axis=0)
    # The first dimension is parallel to the mean difference (group a on the positive side).
    np.testing.assert_allclose(space.components_[0], diff / np.linalg.norm(diff), atol=1e-12)
    np.testing.assert_allclose(space.components_ @ space.components_.T, np.eye(4), atol=1e-12)
    assert list(space.coordinates.columns) == ["contrast", "PC1", "PC2", "PC3"]
    # The rest: principal components of the centred vectors with the contrast taken off.
    centred = normal - normal.mean(axis=0)
    rest = centred - np.outer(centred @ space.components_[0], space.components_[0])
    s = np.linalg.svd(rest, compute_uv=False)
    np.testing.assert_allclose(
        space.explained_variance.iloc[1:], s[:3] ** 2 / (len(nets) - 1), rtol=1e-10
    )
    np.testing.assert_allclose(space.explained_variance, space.coordinates.var(), rtol=1e-10)
    total = (centred**2).sum() / (len(nets) - 1)
    np.testing.assert_allclose(space.explained_variance_ratio, space.explained_variance / total)
    # Fitted units land on their scores; only the contrast separates the two groups' means.
    pd.testing.assert_frame_equal(space.transform(nets), space.coordinates, atol=1e-12)
    means = space.coordinates.groupby(nets["group"]).mean()
    assert means.loc["Seminar", "contrast"] - means.loc["Review", "contrast"] == pytest.approx(
        np.linalg.norm(diff)
    )
    np.testing.assert_allclose(
        means.loc["Seminar"].iloc[1:], means.loc["Review"].iloc[1:], atol=1e-12
    )
    assert space.contrast_groups == ("Seminar", "Review")
    assert space.label(0).startswith("Seminar − Review\n")


def test_contrast_places_new_units_and_does_not_depend_on_row_order(synthetic, rng):
    _, _, nets = synthetic
    options = dict(n_components=3, contrast=("group", "Planning", "Seminar"))
    fitted = libqel.project(nets.iloc[:30], **options)
    new = nets.iloc[30:]
    expected = (libqel.normalize(new)[fitted.loadings.index] - fitted.mean) @ fitted.loadings
    pd.testing.assert_frame_equal(fitted.transform(new), expected, atol=1e-12)
    space = libqel.project(nets, **options)
    again = libqel.project(nets.iloc[rng.permutation(len(nets))], **options)
    np.testing.assert_allclose(again.components_, space.components_, atol=1e-10)


# --------------------------------------------------------------------------- nodes


def test_nodes_fit_exactly_where_every_unit_holds_one_connection():
    # Units of one connection each: a unit's centroid is its connection's midpoint, so
    # the nodes solve (p_A + p_B) / 2 = s_AB, (p_A + p_C) / 2 = s_AC, (p_B + p_C) / 2 = s_BC.
    nets = small_networks(
        [
            ([2, 0, 0], [1, 0, 0]),
            ([0, 1, 0], [0, 0, 0]),
            ([0, 0, 3], [0, 0, 0]),
            ([5, 0, 0], [0, 0, 0]),
            ([0, 0, 1], [0, 2, 0]),
        ]
    )
    space = libqel.project(nets, 2)
    s = space.coordinates.iloc[[0, 1, 2]].to_numpy()
    known = np.array([s[0] + s[1] - s[2], s[0] + s[2] - s[1], s[1] + s[2] - s[0]])
    np.testing.assert_allclose(space.nodes.to_numpy(), known, atol=1e-12)
    assert list(space.nodes.index) == ["A", "B", "C"] and space.nodes.index.name == "code"
    np.testing.assert_allclose(space.centroids(nets), space.coordinates, atol=1e-12)
    np.testing.assert_allclose(space.goodness_of_fit["pearson"], 1.0, atol=1e-12)


def test_nodes_are_the_least_squares_fit_of_the_centroids(synthetic, rng):
    _, _, nets = synthetic
    nets = nets.copy()
    nets.iloc[3, 1:-1] = 0.0  # a unit without connections has no centroid: left out
    space = libqel.project(nets, 3, contrast=("group", "Seminar", "Review"))
    centroids = space.centroids(nets)
    assert centroids.iloc[3].isna().all()
    assert centroids.drop(index=nets.index[3]).notna().all().all()
    kept = centroids.notna().all(axis=1)
    points = space.coordinates[kept]
    # Least squares: the misfit is orthogonal to every node's column of the centroid map.
    pairs = network_columns(nets).connections
    normal = libqel.normalize(nets[kept])[pairs].to_numpy()
    codes = list(space.nodes.index)
    weights = np.zeros((len(normal), len(codes)))
    for k, pair in enumerate(pairs):
        for code in pair.split(" & "):
            weights[:, codes.index(code)] += normal[:, k] / 2
    weights /= normal.sum(axis=1, keepdims=True)
    np.testing.assert_allclose(weights @ space.nodes.to_numpy(), centroids[kept], atol=1e-12)
    misfit = centroids[kept].to_numpy() - points.to_numpy()
    np.testing.assert_allclose(weights.T @ misfit, 0.0, atol=1e-10)
    for name in space.coordinates.columns:
        r = stats.pearsonr(centroids[kept][name], points[name]).statistic
        rho = stats.spearmanr(centroids[kept][name], points[name]).statistic
        assert space.goodness_of_fit.loc[name].tolist() == pytest.approx([r, rho], rel=1e-12)
    assert (space.goodness_of_fit["pearson"] > 0.9).all()
    shuffled = nets.iloc[rng.permutation(len(nets))]
    again = libqel.project(shuffled, 3, contrast=("group", "Seminar", "Review"))
    np.testing.assert_allclose(again.nodes, space.nodes, atol=1e-9)


def test_directed_networks_have_nodes_and_other_columns_none(synthetic):
    data, codes, nets = synthetic
    directed = libqel.unit_networks(
        data,
        units=UNITS,
        codes=codes,
        conversation="meeting",
        time="start",
        window=10,
        ordered=True,
    )
    space = libqel.project(directed, 2)
    assert list(space.nodes.index) == codes and space.goodness_of_fit.notna().all().all()
    scores = libqel.project(nets, 2).coordinates.join(nets["lines"])
    other = libqel.project(scores, 1, normalization=None, columns=["PC1", "PC2", "lines"])
    assert other.nodes is None and other.goodness_of_fit is None
    with pytest.raises(ValueError, match="this projection has no nodes"):
        other.centroids(scores)
