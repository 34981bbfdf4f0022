"""Whole tables in one native pass: bit for bit the per-unit path, for every number of
threads; errors and progress on the way."""

import ast
import contextlib
import os
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

import _libqel
import libqel
import libqel._compute
import model_networks
from conftest import CORPUS, needs_corpus
from libqel import _native

CODES = [f"c{k}" for k in range(6)]
JOBS = [1, 2, -1]


@pytest.fixture
def chats(rng):
    """Many short conversations, rows shuffled: speakers from a pool of 9 (units span
    conversations), three roles, times with ties, codes 0, 1 or 2."""
    n_chats, size = 120, 10
    chat = np.repeat(np.arange(n_chats), size)
    cast = rng.integers(0, 9, size=(n_chats, 3))
    data = pd.DataFrame(
        {
            "chat": [f"chat {c}" for c in chat],
            "speaker": [f"s{s}" for s in cast[chat, rng.integers(0, 3, chat.size)]],
            "role": rng.choice(["bot", "guest", "host"], chat.size),
            "t": rng.integers(0, 6, chat.size).astype(float),
        }
    )
    for c in CODES:
        data[c] = rng.choice([0, 0, 0, 1, 1, 2], chat.size)
    return data.sample(frac=1.0, random_state=5)


@pytest.fixture
def small_chunks(monkeypatch):
    """Chunks of a few dozen lines, so that units span chunks and threads."""
    monkeypatch.setattr(libqel._compute, "_CHUNK_VALUES", 1500)


def same_bits(nets, lines, values):
    np.testing.assert_array_equal(nets["lines"].to_numpy(), lines)
    got = nets.iloc[:, 1:].to_numpy()
    assert got.shape == values.shape
    assert got.tobytes() == values.tobytes()


LAYOUTS = {
    "undirected": dict(),
    "directed": dict(ordered=True),
    "diagonal": dict(diagonal=True),
}
MODELS = {
    "default": dict(window=3),
    "receiver context": dict(
        window=3,
        context="role",
        settings={"bot": {"weight": 0.5, "window": 1.5}, "host": {"window": 5}},
    ),
    "sender context": dict(
        window=2.5,
        context={"role": "sender"},
        settings=[("*", {"weight": 3}), ("guest", {"window": 0})],
    ),
}


@pytest.mark.parametrize("misses", [True, False], ids=["misses", "no misses"])
@pytest.mark.parametrize("weight", ["binary", "product", "sqrt", "log1p"])
@pytest.mark.parametrize("layout", LAYOUTS.values(), ids=LAYOUTS.keys())
@pytest.mark.parametrize("model", MODELS.values(), ids=MODELS.keys())
def test_chats_are_bit_for_bit_the_per_unit_path(
    chats, small_chunks, model, layout, weight, misses
):
    options = dict(
        units="speaker",
        codes=CODES,
        conversation="chat",
        time="t",
        weight=weight,
        misses=misses,
        **layout,
        **model,
    )
    lines, values = model_networks.unit_networks(chats, **options)
    for n_jobs in JOBS:
        same_bits(libqel.unit_networks(chats, n_jobs=n_jobs, **options), lines, values)


@pytest.mark.parametrize(
    "units, conversation, time, in_order",
    [
        (["chat", "speaker"], "chat", None, False),
        ("speaker", None, "t", False),
        ("role", "chat", "t", False),
        ("speaker", "chat", "t", True),
    ],
    ids=[
        "units within chats, no time",
        "one conversation",
        "units across chats",
        "table in order, read in place",
    ],
)
def test_other_tables_are_bit_for_bit_the_per_unit_path(
    chats, small_chunks, units, conversation, time, in_order
):
    if in_order:  # each chat one block in time order, codes of several NumPy types
        chats = chats.sort_values(["chat", "t"], kind="stable").astype(
            {"c0": bool, "c1": np.uint8, "c2": np.float32}
        )
    options = dict(
        units=units, codes=CODES, conversation=conversation, time=time, window=4, weight="product"
    )
    lines, values = model_networks.unit_networks(chats, **options)
    for n_jobs in JOBS:
        # The shuffled chats taken as one conversation: their times go backwards.
        with (
            pytest.warns(libqel.TableWarning, match="times go backwards")
            if conversation is None
            else contextlib.nullcontext()
        ):
            nets = libqel.unit_networks(chats, n_jobs=n_jobs, **options)
        same_bits(nets, lines, values)


@needs_corpus
@pytest.mark.parametrize(
    "model",
    [
        dict(window=10),
        dict(
            window=10,
            context="speaker_sex",
            settings={"m": {"window": 5, "weight": 2}},
            ordered=True,
            weight="sqrt",
        ),
    ],
    ids=["default", "general directed"],
)
def test_corpus_is_bit_for_bit_the_per_unit_path(model):
    data = pd.read_csv(CORPUS)
    options = dict(
        units=["meeting", "speaker"],
        codes=list(data.columns[6:]),
        conversation="meeting",
        time="start",
        **model,
    )
    lines, values = model_networks.unit_networks(data, **options)
    for n_jobs in (1, 2):
        same_bits(libqel.unit_networks(data, n_jobs=n_jobs, **options), lines, values)


def test_conversation_networks_is_bit_for_bit_the_per_unit_calls(rng):
    codes = rng.choice([0.0, 0.0, 1.0, 2.0], size=(40, 5))
    times = np.sort(rng.integers(0, 15, 40)).astype(float)
    context = rng.integers(0, 2, size=(40, 1)).astype(np.int32)
    units = rng.choice([7, -3, 12], 40)
    model = libqel.tensor_model(
        pd.DataFrame({"x": ["a", "b"]}), window=4, context="x", settings={"b": {"weight": 2.5}}
    )
    for options in [
        dict(),
        dict(ordered=True, weight="log1p", misses=False),
        dict(diagonal=True, weight="sqrt"),
    ]:
        got = libqel.conversation_networks(codes, times, context, units, model, **options)
        want = model_networks.conversation_networks(codes, times, context, units, model, **options)
        for g, w in zip(got, want):
            assert g.shape == w.shape and g.tobytes() == w.astype(g.dtype).tobytes()


ID_PATTERNS = {
    "ascending": lambda rng: np.sort(rng.permutation(40)[:30]),
    "distinct": lambda rng: rng.permutation(40)[:30],
    "a few repeats": lambda rng: rng.integers(0, 40, 60),
    "one unit in every row": lambda rng: np.full(60, 3),
    "two units, many rounds": lambda rng: rng.integers(0, 2, 200),
}


@pytest.mark.parametrize("pattern", ID_PATTERNS.values(), ids=ID_PATTERNS.keys())
def test_unit_rows_are_added_as_np_add_at_adds_them(rng, pattern):
    """Each unit's rows added one by one to its sum so far, to the bits of np.add.at."""
    ids = pattern(rng)
    part = rng.normal(size=(len(ids), 5)) * 10.0 ** rng.integers(-8, 8, size=(len(ids), 1))
    part[::7] = -0.0  # 0.0 + -0.0 is 0.0, and a copied -0.0 would show
    counts = rng.integers(1, 50, len(ids))
    values, lines = rng.normal(size=(40, 5)), rng.integers(0, 9, 40)
    values[:4] = 0.0
    want_values, want_lines = values.copy(), lines.copy()
    np.add.at(want_values, ids, part)
    np.add.at(want_lines, ids, counts)
    _native.add_rows(values, lines, ids, counts, part)
    assert values.tobytes() == want_values.tobytes()
    assert lines.tolist() == want_lines.tolist()


def test_adding_rows_checks_ids_before_it_adds(rng):
    values, lines = np.zeros((3, 2)), np.zeros(3, np.int64)
    part, counts = np.ones((2, 2)), np.ones(2, np.int64)
    for bad in (3, -1):
        with pytest.raises(IndexError, match="unit id out of range"):
            _native.add_rows(values, lines, np.array([0, bad]), counts, part)
        assert not values.any() and not lines.any()
    with pytest.raises(ValueError, match="one entry per row"):
        _native.add_rows(values, lines, np.array([0, 1]), counts[:1], part)
    with pytest.raises(ValueError, match="do not match"):
        _native.add_rows(values, lines, np.array([0, 1]), counts, np.ones((2, 3)))
    # Sums it could only write in a copy are refused, not left as they were.
    refused = [
        (np.zeros((3, 4))[:, ::2], lines),  # strided
        (np.zeros((2, 3)).T, lines),  # Fortran-ordered
        (values, lines.astype(np.int32)),
        (values.astype(np.float32), lines),
    ]
    for sums, lines_ in refused:
        with pytest.raises(TypeError):
            _native.add_rows(sums, lines_, np.array([0, 1]), counts, part)


# (One code is no error: the package returns its lines and self columns.)
ERRORS = {
    "unknown weight": (dict(weight="cubic"), ValueError),
    "unknown weight, directed": (dict(weight="cubic", ordered=True), ValueError),
}


@pytest.mark.parametrize("changes, error", ERRORS.values(), ids=ERRORS.keys())
def test_native_errors_are_the_per_unit_errors(chats, small_chunks, changes, error):
    options = {
        **dict(units="speaker", codes=CODES, conversation="chat", time="t", window=3),
        **changes,
    }
    with pytest.raises(error) as expected:
        model_networks.unit_networks(chats, **options)
    for n_jobs in JOBS:
        with pytest.raises(error) as raised:
            libqel.unit_networks(chats, n_jobs=n_jobs, **options)
        assert str(raised.value) == str(expected.value)


BAD_COLUMNS = {  # what is broken -> the error that comes first, whatever the threads
    "unit, conversation, code": ({"speaker", "chat", "c1"}, "unit column 'speaker' is empty"),
    "conversation, code": ({"chat", "c1"}, "conversation column 'chat' is empty"),
    "code": ({"c1"}, "code column 'c1' has a negative value"),
}


@pytest.mark.parametrize("broken, first", BAD_COLUMNS.values(), ids=BAD_COLUMNS.keys())
def test_column_checks_fail_in_order_on_threads(chats, broken, first):
    data = chats.astype({"speaker": object, "chat": object})
    late = data.index[-3]
    for name, bad in {"speaker": " ", "chat": None, "c1": -1}.items():
        if name in broken:
            data.loc[late, name] = bad
    options = dict(units="speaker", codes=CODES, conversation="chat", time="t", window=3)
    for n_jobs in [*JOBS, 0]:  # a bad n_jobs is reported after the table's own errors
        with pytest.raises(ValueError, match=first):
            libqel.unit_networks(data, n_jobs=n_jobs, **options)


@pytest.mark.parametrize("n_jobs", JOBS)
def test_a_bad_value_in_a_late_conversation_fails_the_whole_call(chats, small_chunks, n_jobs):
    data = chats.astype({"c3": object})
    last = data.index[data["chat"] == "chat 119"][-1]
    data.loc[last, "c3"] = "n/a"
    before = data.copy()
    with pytest.raises(
        ValueError,
        match=f"code column 'c3' has a non-numeric value 'n/a' on row {last} "
        rf"\(position {data.index.get_loc(last)}\)$",
    ):
        libqel.unit_networks(
            data,
            units="speaker",
            codes=CODES,
            conversation="chat",
            time="t",
            window=3,
            n_jobs=n_jobs,
        )
    pd.testing.assert_frame_equal(data, before)


@pytest.mark.parametrize("n_jobs", [0, 1.5, True, "2"])
def test_n_jobs_is_a_non_zero_integer(chats, n_jobs):
    with pytest.raises(ValueError, match=f"n_jobs must be a non-zero integer, not {n_jobs!r}"):
        libqel.unit_networks(
            chats, units="speaker", codes=CODES, window=3, n_jobs=n_jobs, conversation=None
        )


def test_progress_counts_every_conversation_with_threads(chats, small_chunks, capsys):
    libqel.unit_networks(
        chats, units="speaker", codes=CODES, conversation="chat", window=3, progress=True, n_jobs=2
    )
    assert "120/120" in capsys.readouterr().err


# --------------------------------------------------------------------------- the module


def test_the_stub_lists_the_private_module():
    stub = Path(libqel.__file__).with_name("_native.pyi")
    tree = ast.parse(stub.read_text(encoding="utf-8"))
    typed = {node.name for node in tree.body if isinstance(node, (ast.FunctionDef, ast.ClassDef))}
    assert typed == {name for name in dir(_native) if not name.startswith("_")}


@pytest.mark.skipif(os.environ.get("QEL_SANITIZED") != "1", reason="the sanitised pass only")
def test_the_sanitised_pass_runs_the_instrumented_private_module():
    # Both instrumented modules come from the sanitiser build, not from the installed package.
    built = Path(_libqel.__file__).resolve().parent
    assert Path(_native.__file__).resolve().parent == built
