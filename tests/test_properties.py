"""Identities that hold for every input: checked on generated inputs."""

import numpy as np
from hypothesis import given, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

import _libqel

settings.register_profile("lib", max_examples=60, deadline=None)
settings.load_profile("lib")

counts = st.floats(min_value=0, max_value=50, allow_nan=False).map(lambda v: float(round(v, 2)))
weights = st.sampled_from(["binary", "product", "sqrt", "log1p"])


@st.composite
def directed_lines(draw, min_codes=2):
    p = draw(st.integers(min_codes, 6))
    n = draw(st.integers(0, 5))
    return p, draw(hnp.arrays(np.float64, (n, p * p), elements=counts))


@st.composite
def unit(draw):
    """A small conversation with one context factor and a general-mode tensor."""
    n, p, levels = draw(st.integers(1, 12)), draw(st.integers(2, 5)), draw(st.integers(1, 3))
    codes = draw(hnp.arrays(np.float64, (n, p), elements=st.sampled_from([0.0, 1.0, 2.0])))
    times = np.sort(draw(hnp.arrays(np.float64, n, elements=st.integers(0, 30).map(float))))
    ctx = draw(hnp.arrays(np.int32, (n, 1), elements=st.integers(0, levels - 1)))
    values = st.sampled_from([0.0, 0.5, 1.0, 2.0, 5.0])
    tensor = draw(hnp.arrays(np.float64, 2 * levels, elements=values))
    rows = draw(st.lists(st.integers(0, n - 1), max_size=6))
    receiver = draw(st.sampled_from([[], [0]]))
    return (tensor, [levels, 2], [], receiver, [], ctx, rows, codes, times)


@given(directed_lines(), st.data())
def test_folding_is_linear(lines, data):
    p, x = lines
    y = data.draw(hnp.arrays(np.float64, x.shape, elements=counts))
    fold = lambda m: _libqel.finalize_row_connections(m, p, False, "product")  # noqa: E731
    np.testing.assert_allclose(fold(x + y), fold(x) + fold(y), rtol=1e-12, atol=1e-12)


@given(directed_lines(min_codes=0), weights, st.booleans(), st.booleans())
def test_finalised_lines_sum_to_the_aggregate(lines, weight, ordered, diagonal):
    p, m = lines
    if not ordered and not diagonal and p < 2:
        return
    rows = _libqel.finalize_row_connections(m, p, ordered, weight, diagonal)
    np.testing.assert_allclose(
        rows.sum(axis=0),
        _libqel.aggregate_row_connections(m, p, ordered, weight, diagonal),
        rtol=1e-12,
        atol=1e-12,
    )
    selfs = _libqel.finalize_self_connections(m, p, ordered, weight)
    np.testing.assert_allclose(
        selfs.sum(axis=0),
        _libqel.aggregate_self_connections(m, p, ordered, weight),
        rtol=1e-12,
        atol=1e-12,
    )


@given(unit(), weights, st.booleans(), st.booleans())
def test_pipeline_equals_its_parts(args, weight, ordered, diagonal):
    p = args[7].shape[1]
    whole = _libqel.accumulate_unit_networks(*args, ordered, weight, True, diagonal)
    parts = _libqel.apply_tensor_unit(*args, True, True)
    for kind in ("connection", "miss"):
        lines = parts[f"row_{kind}_counts"]
        np.testing.assert_allclose(
            whole[f"{kind}_counts"],
            _libqel.aggregate_row_connections(lines, p, ordered, weight, diagonal),
            rtol=1e-12,
        )
        np.testing.assert_array_equal(
            whole[f"row_{kind}_counts"],
            _libqel.finalize_row_connections(lines, p, ordered, "product", diagonal),
        )
        self_key = "self_connection" if kind == "connection" else "self_miss"
        np.testing.assert_allclose(
            whole[f"{self_key}_counts"],
            _libqel.aggregate_self_connections(lines, p, ordered, weight),
            rtol=1e-12,
        )
        np.testing.assert_array_equal(
            whole[f"row_{self_key}_counts"],
            _libqel.finalize_self_connections(lines, p, True, "product"),
        )


@given(unit())
def test_directed_rows_fold_to_undirected_rows(args):
    directed = _libqel.apply_tensor_unit(*args, True, False)["row_connection_counts"]
    undirected = _libqel.apply_tensor_unit(*args, False, False)["row_connection_counts"]
    p = args[7].shape[1]
    # Undirected matrices are symmetric and count the response's own pairs at full weight,
    # so their upper triangle equals the fold of the directed matrix.
    upper = [i + j * p for j in range(p) for i in range(j)]
    np.testing.assert_allclose(
        undirected[:, upper],
        _libqel.finalize_row_connections(directed, p, False, "product"),
        rtol=1e-12,
        atol=1e-12,
    )
