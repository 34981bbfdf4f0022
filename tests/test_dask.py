"""unit_networks on a Dask DataFrame, on a real cluster of two worker processes: the
same result as the pandas path, bit for bit, however the lines are partitioned."""

import itertools
import pickle
import re
import subprocess
import sys
import textwrap
import types
import warnings
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

import libqel

dask = pytest.importorskip("dask")
get_dependencies = pytest.importorskip("dask.core").get_dependencies
dd = pytest.importorskip("dask.dataframe")
distributed = pytest.importorskip("distributed")

pytestmark = [pytest.mark.unsanitized, pytest.mark.slow]

CODES = ["A", "B", "C"]


@pytest.fixture(scope="module")
def client():
    """Two worker processes of one thread each, with the settings the package recommends,
    closed after the module. Shuffles go through tasks, quicker on small frames than the
    peer-to-peer default, which `test_peer_to_peer_shuffle` takes."""
    from libqel._dask import local_cluster

    with local_cluster(2) as c, dask.config.set({"dataframe.shuffle.method": "tasks"}):
        yield c


def worker_settings():
    import os

    return (
        dask.config.get("distributed.worker.profile.enabled"),
        dask.config.get("distributed.admin.tick.interval"),
        os.environ.get("MALLOC_TRIM_THRESHOLD_"),
    )


def scheduler_saturation(dask_scheduler):
    return dask_scheduler.WORKER_SATURATION


def test_the_local_cluster_runs_with_the_recommended_settings(client):
    """The quieter servers and the C library's own trim threshold reach every worker
    process, the scheduler hands each worker one partition at a time, and results come
    straight from the workers."""
    assert list(client.run(worker_settings).values()) == [(False, "1s", None)] * 2
    assert client.run_on_scheduler(scheduler_saturation) == 1.0
    assert client.direct_to_workers


def test_the_command_starts_its_cluster_with_the_recommended_settings():
    """libqel networks --workers: its workers, which start after the cluster object
    exists, run with the settings of a cluster started for one run, as the how-to says."""
    import argparse

    from libqel._cli import _dask_route

    with _dask_route(argparse.Namespace(scheduler=None, workers=2)) as to_dask:
        assert to_dask is not None
        found = distributed.default_client().run(worker_settings)
        saturation = distributed.default_client().run_on_scheduler(scheduler_saturation)
    assert list(found.values()) == [(False, "1s", None)] * 2
    assert saturation == 1.0


def test_the_dask_page_shows_the_settings_the_package_starts_clusters_with():
    """The how-to's snippets for a cluster started for one run set what `local_cluster`
    and the command set (`cluster_settings`), no more and no less."""
    from libqel._dask import cluster_settings

    page = (Path(__file__).resolve().parents[1] / "docs" / "howto" / "dask.md").read_text()
    blocks = [
        textwrap.dedent(b)
        for b in re.findall(r"^ *```python\n(.*?)^ *```", page, re.S | re.M)
        if any(k in b for k in ("pre-spawn-environ", "profile.enabled", "worker-saturation"))
    ]
    assert len(blocks) == 3
    found = {}
    config = types.SimpleNamespace(
        config=types.SimpleNamespace(get=dask.config.get, set=found.update)
    )
    for block in blocks:
        exec(block.replace("import dask\n", ""), {"dask": config})
    assert found == cluster_settings()


@pytest.fixture
def lines(rng):
    """Six conversations (two groups of three sessions), four speakers who each speak in
    several of them, times with ties, codes with irrational weights under log1p and sqrt
    (so the order of a sum shows in its bits). Session s0 of g1 has only speakers of sex
    f; its index labels are not positions."""
    rows = []
    for g in ("g1", "g2"):
        for s in ("s0", "s1", "s2"):
            n = int(rng.integers(8, 13))
            only_f = (g, s) == ("g1", "s0")
            who = rng.choice(["ann", "eve"] if only_f else ["ann", "bo", "cy", "eve"], n)
            t = np.cumsum(rng.integers(0, 3, n)).astype(float)  # steps of 0: ties
            for k in range(n):
                rows.append([g, s, f"{g}-{s}", who[k], t[k]])
    frame = pd.DataFrame(rows, columns=["group", "session", "meeting", "speaker", "t"])
    frame["sex"] = frame["speaker"].map({"ann": "f", "eve": "f", "bo": "m", "cy": "m"})
    frame[CODES] = rng.integers(0, 3, (len(frame), len(CODES)))  # counts: 0, 1, 2
    frame.index = pd.Index(1000 + 7 * np.arange(len(frame)), name="line")
    return frame


def parts(frame, cuts):
    """A Dask frame whose partitions start at the given row positions."""
    bounds = [0, *cuts, len(frame)]
    return dd.concat(
        [
            dd.from_pandas(frame.iloc[a:b], npartitions=1, sort=False)
            for a, b in itertools.pairwise(bounds)
        ]
    )


def starts(frame):
    """Row positions where a new conversation begins."""
    return list(np.flatnonzero(frame["meeting"].ne(frame["meeting"].shift()))[1:])


def tie_cut(frame):
    """A cut between two lines of one conversation with the same time and different codes."""
    same = frame["meeting"].eq(frame["meeting"].shift()) & frame["t"].eq(frame["t"].shift())
    differ = frame[CODES].ne(frame[CODES].shift()).any(axis=1)
    return [int(np.flatnonzero(same & differ)[0])]


def interleave(frame, rng):
    """The lines of all conversations mixed, each conversation's own order kept."""
    slots = rng.permutation(frame["meeting"].to_numpy())
    order = np.empty(len(frame), np.intp)
    for m in frame["meeting"].unique():
        order[slots == m] = np.flatnonzero(frame["meeting"].to_numpy() == m)
    return frame.iloc[order]


PARTITIONINGS = {
    "one partition": lambda f, rng: parts(f, []),
    "aligned, some with only some context levels": lambda f, rng: parts(f, starts(f)[::2]),
    "conversations split": lambda f, rng: parts(f, [5, 17, 30, 31, 50]),
    "tie in time at a boundary": lambda f, rng: parts(f, tie_cut(f)),
    "an empty partition between two": lambda f, rng: parts(f, [starts(f)[2]] * 2),
    "conversations interleaved": lambda f, rng: dd.from_pandas(
        interleave(f, rng), npartitions=4, sort=False
    ),
}

CALLS = {
    "speaker over conversations, log1p": dict(
        units="speaker", codes=CODES, conversation="meeting", time="t", window=3.5, weight="log1p"
    ),
    "two unit and conversation columns, no time, ordered": dict(
        units=["group", "speaker"],
        codes=CODES,
        conversation=["group", "session"],
        window=2,
        weight="sqrt",
        ordered=True,
    ),
    "context on both sides with settings": dict(
        units="speaker",
        codes=CODES,
        conversation="meeting",
        time="t",
        window=4,
        weight="product",
        context={"sex": "sender", "session": "receiver"},
        settings={("f", "*"): {"weight": 0.7, "window": 2.5}, ("m", "s2"): {"window": 1.5}},
        diagonal=True,
        misses=False,
    ),
    "the whole table one conversation": dict(
        units="speaker", codes=CODES, conversation=None, window=3, weight="log1p"
    ),
}


def check(results, frame, calls):
    """Each lazy result computes (all in one go) to the pandas path's result of its call
    on the same lines, exactly: its declared meta as well."""
    for result, got, call in zip(results, dask.compute(*results), calls):
        units = [call["units"]] if isinstance(call["units"], str) else call["units"]
        expected = libqel.unit_networks(frame, **call)
        pd.testing.assert_frame_equal(got.iloc[:0], result._meta, check_index_type=True)
        if len(units) > 1:
            assert list(got.columns[: len(units)]) == units
            got = got.set_index(units)
        pd.testing.assert_frame_equal(got, expected, check_exact=True)


@pytest.mark.parametrize("partitioning", PARTITIONINGS.values(), ids=PARTITIONINGS.keys())
def test_equals_the_pandas_path(client, lines, rng, partitioning):
    """Every call of the table on every partitioning."""
    data = partitioning(lines, rng)
    calls = list(CALLS.values())
    check([libqel.unit_networks(data, **call) for call in calls], data.compute(), calls)


def test_the_fixture_can_tell_the_order_of_a_sum(lines):
    """A speaker's conversations summed in another order than the frame's give other bits
    somewhere, so the exactness checks above would see a wrong order."""
    call = CALLS["speaker over conversations, log1p"]
    parts_ = libqel.unit_networks(lines, **{**call, "units": ["speaker", "meeting"]})
    total = libqel.unit_networks(lines, **call).drop(columns="lines")
    backwards = parts_.drop(columns="lines").iloc[::-1].groupby(level="speaker", sort=False)
    reversed_sums = backwards.agg(lambda c: float(sum(c.to_list(), 0.0)))
    assert not reversed_sums.loc[total.index].equals(total)


@pytest.mark.parametrize("shuffle", [None, True, False], ids=["check", "always", "trusted"])
def test_shuffle_option_on_aligned_partitions(client, lines, shuffle):
    call = CALLS["context on both sides with settings"]
    data = parts(lines, starts(lines))
    check([libqel.unit_networks(data, shuffle=shuffle, **call)], data.compute(), [call])


def test_peer_to_peer_shuffle(client, lines, rng):
    data = PARTITIONINGS["conversations interleaved"](lines, rng)  # scattered: shuffled
    calls = list(CALLS.values())[:2]
    with dask.config.set({"dataframe.shuffle.method": "p2p"}):
        check([libqel.unit_networks(data, **call) for call in calls], data.compute(), calls)


@pytest.mark.parametrize(
    ("units", "split_out"),
    [("speaker", None), (["meeting", "speaker"], 8)],
    ids=["spanning conversations", "within conversations, cut into runs"],
)
def test_conversation_as_sorted_index(client, lines, units, split_out):
    """A frame indexed by its conversation (known divisions) needs no survey of it; its
    partitions cut into runs of conversations read them from the index too."""
    call = {**CALLS["speaker over conversations, log1p"], "units": units}
    data = dd.from_pandas(lines.reset_index().set_index("meeting"), npartitions=3, sort=True)
    assert data.known_divisions
    result = libqel.unit_networks(data, split_out=split_out, **call)
    assert result.npartitions == (split_out or 3)
    check([result], data.compute().reset_index(), [call])


@pytest.mark.parametrize("shuffle", [None, True, False], ids=["check", "always", "trusted"])
@pytest.mark.parametrize("known", [True, False], ids=["known divisions", "unknown divisions"])
@pytest.mark.parametrize("npartitions", [1, 3])
def test_conversation_as_index_with_context(lines, npartitions, known, shuffle):
    """The index route with context columns: their levels are surveyed beside (or without)
    the conversation, which the index holds."""
    call = CALLS["context on both sides with settings"]
    data = dd.from_pandas(
        lines.reset_index().set_index("meeting"), npartitions=npartitions, sort=True
    )
    if not known:
        data = data.clear_divisions()
    with dask.config.set(scheduler="sync"):
        check(
            [libqel.unit_networks(data, shuffle=shuffle, **call)],
            data.compute().reset_index(),
            [call],
        )


def scattered(frame):
    """The last line of the first conversation moved to the end of the frame."""
    end = starts(frame)[0] - 1
    return frame.iloc[[*range(end), *range(end + 1, len(frame)), end]]


def amid(frame):
    """Two lines of the first conversation, the second conversation, the rest of the
    first, then the others: cut two lines into the second, the first conversation has
    lines in both partitions, in the later one between the second's and the third's."""
    first, second = starts(frame)[:2]
    order = [*range(2), *range(first, second), *range(2, first), *range(second, len(frame))]
    return frame.iloc[order]


# name: (lines, cuts, how the lines are brought together: "moves" or "shuffle")
SPLITS = {
    "random cuts, ties in time at one": (
        lambda f: f,
        lambda f, rng: sorted({*rng.choice(len(f), 4).tolist(), *tie_cut(f)}),
        "moves",
    ),
    "a conversation over three partitions": (
        lambda f: f,
        lambda f, rng: [starts(f)[1] + 2, starts(f)[1] + 5],
        "moves",
    ),
    "an empty partition inside a conversation": (
        lambda f: f,
        lambda f, rng: [starts(f)[1] + 3] * 2,
        "moves",
    ),
    "a partition between two split conversations": (
        lambda f: f,
        lambda f, rng: [starts(f)[1] + 2, starts(f)[2] + 2],
        "moves",
    ),
    "a conversation in partitions apart": (
        scattered,
        lambda f, rng: [starts(f)[1] + 1, starts(f)[3]],
        "shuffle",
    ),
    "a conversation amid a partition and in the next": (
        amid,
        lambda f, rng: [starts(f)[0] + 2],
        "shuffle",
    ),
}


@pytest.fixture
def splits(monkeypatch):
    """How the survey found the conversations to lie, call by call."""
    from libqel import _dask

    found = []
    split = _dask._split
    monkeypatch.setattr(_dask, "_split", lambda *args: found.append(split(*args)) or found[-1])
    return found


def split_calls(frame, cuts, index):
    """The lines cut, each call's lazy results by the survey's moves and by a full
    shuffle, the calls, and the lines as pandas reads them."""
    data = parts(frame.set_index("meeting") if index else frame, cuts)
    calls = [c for c in CALLS.values() if c["conversation"] is not None]
    if index:
        calls = [c for c in calls if c["conversation"] == "meeting"]
    results = [libqel.unit_networks(data, **call) for call in calls]
    results += [libqel.unit_networks(data, shuffle=True, **call) for call in calls]
    lines = data.compute()
    return results, calls * 2, lines.reset_index() if index else lines


@pytest.mark.parametrize("index", [False, True], ids=["by column", "by index"])
@pytest.mark.parametrize(("arrange", "cuts", "how"), SPLITS.values(), ids=SPLITS.keys())
def test_split_conversations_moved_equal_a_shuffle(lines, rng, splits, arrange, cuts, how, index):
    """Conversations split only across neighbouring partitions have just those lines
    moved; scattered ones are shuffled. Either way, and by a full shuffle, the result
    is the pandas path's, bit for bit (with a conversation as the index too)."""
    from libqel._dask import Moves

    frame = arrange(lines)
    results, calls, frame_read = split_calls(frame, cuts(frame, rng), index)
    assert {type(s) for s in splits} == {Moves if how == "moves" else bool}
    assert all(s is not False for s in splits)  # every call found a split
    with dask.config.set({"scheduler": "sync", "dataframe.shuffle.method": "tasks"}):
        check(results, frame_read, calls)


def test_split_conversations_moved_on_a_cluster(client, lines, rng, splits):
    """The moves' tasks on worker processes: every case of the table at once."""
    from libqel._dask import Moves

    results, calls, frames = [], [], []
    for arrange, cuts, _ in SPLITS.values():
        frame = arrange(lines)
        more, more_calls, read = split_calls(frame, cuts(frame, rng), False)
        results += more
        calls += more_calls
        frames += [read] * len(more)
    assert any(isinstance(s, Moves) for s in splits) and True in splits
    for got, result, frame, call in zip(dask.compute(*results), results, frames, calls):
        units = [call["units"]] if isinstance(call["units"], str) else call["units"]
        expected = libqel.unit_networks(frame, **call)
        pd.testing.assert_frame_equal(got.iloc[:0], result._meta, check_index_type=True)
        got = got.set_index(units) if len(units) > 1 else got
        pd.testing.assert_frame_equal(got, expected, check_exact=True)


def test_moves_read_only_neighbours(lines):
    """Each partition's task reads its own partition and the leading lines of the next
    ones of its last conversation: no task depends on every partition."""
    data = parts(lines, [5, 17, 30, 31, 50])
    result = libqel.unit_networks(data, **CALLS["speaker over conversations, log1p"])
    graph = dict(result.__dask_graph__())
    assert not any("shuffle" in str(k) for k in graph)
    joined = [k for k in graph if "joined" in str(k)]
    assert len(joined) == data.npartitions
    # Its own partition and at most the two heads that follow (cut 30|31 leaves a
    # partition of one line inside a conversation).
    assert max(len(get_dependencies(graph, k)) for k in joined) <= 3


@pytest.fixture
def many_codes(rng):
    """110 code columns, each added on its own (a frame of 110 blocks, as a frame made
    column by column is), and conversations in no order."""
    n = 200
    frame = pd.DataFrame(
        {
            "meeting": rng.choice([f"m{k}" for k in range(7)], n),
            "speaker": rng.choice(["ann", "bo", "cy"], n),
            "t": np.arange(n, dtype=float),
        }
    )
    with pytest.warns(pd.errors.PerformanceWarning):  # as pandas says it is
        for k in range(110):
            frame[f"c{k}"] = rng.integers(0, 2, n)
    return frame


@pytest.mark.parametrize("route", ["shuffled", "moved", "indexed by the conversation"])
def test_many_codes_bring_no_fragmentation_warning(many_codes, route):
    """Warnings are errors here: no move of the lines may make pandas warn."""
    call = dict(
        units="speaker",
        codes=list(many_codes.columns[3:]),
        conversation="meeting",
        time="t",
        window=3,
    )
    if route == "shuffled":
        data = dd.from_pandas(many_codes, npartitions=3, sort=False)
    elif route == "moved":  # stored by conversation, cut inside some
        by_meeting = many_codes.sort_values("meeting", kind="stable", ignore_index=True)
        data = dd.from_pandas(by_meeting, npartitions=3, sort=False)
    else:
        data = dd.from_pandas(many_codes.set_index("meeting"), npartitions=3, sort=True)
    with dask.config.set(scheduler="sync"):
        frame = data.compute()
        if route != "shuffled":
            with warnings.catch_warnings():  # the test's own move of the index
                warnings.simplefilter("ignore", pd.errors.PerformanceWarning)
                frame = frame.reset_index()
        check([libqel.unit_networks(data, **call)], frame, [call])


def test_parquet_files_merged_by_the_reader(client, lines, tmp_path):
    """The reader merges Parquet files into partitions by the share of the columns it
    reads: here a pass over the conversation and filter columns alone would see files
    0+1 and 2+3 merged, where the networks read each file on its own. Conversations
    split between files 0|1 and 2|3 must still be found split."""
    first = starts(lines)
    mid = [(a + b) // 2 for a, b in zip([0, *first], first)]
    cuts = [0, mid[0], first[2], mid[3], len(lines)]
    kept = lines[["meeting", "speaker", "t", *CODES]]
    for k, (a, b) in enumerate(itertools.pairwise(cuts)):
        kept.iloc[a:b].to_parquet(tmp_path / f"part.{k}.parquet")
    call = CALLS["speaker over conversations, log1p"]
    with dask.config.set({"dataframe.parquet.minimum-partition-size": 1}):
        data = dd.read_parquet(tmp_path)
        data = data[data["t"] >= 0]
        check([libqel.unit_networks(data, **call)], data.compute(), [call])


@pytest.fixture
def surveys(monkeypatch):
    """The calls of the pass that reads the conversations before the work, as made."""
    from libqel import _dask

    made = []
    survey = _dask._survey
    monkeypatch.setattr(_dask, "_survey", lambda *args: made.append(args) or survey(*args))
    return made


def stored(frame, folder, files, **options):
    """The lines written as Parquet files, file k holding the rows at positions files[k],
    read back by `dd.read_parquet` (with `options`)."""
    kept = frame[["meeting", "speaker", "t", *CODES]]
    for k, rows in enumerate(files):
        kept.iloc[rows].to_parquet(folder / f"part.{k}.parquet", row_group_size=8)
    return dd.read_parquet(folder, **options)


def spans(frame, cuts):
    """Row positions of the pieces between cuts."""
    bounds = [0, *cuts, len(frame)]
    return [np.arange(a, b) for a, b in itertools.pairwise(bounds)]


def by_parity(frame):
    """Two files of whole conversations: the 1st, 3rd, 5th in one, the others in the
    other, so that each file's range of labels takes in the other's."""
    number = frame["meeting"].ne(frame["meeting"].shift()).cumsum().to_numpy()
    return [np.flatnonzero(number % 2 == 1), np.flatnonzero(number % 2 == 0)]


def as_numbers(frame):
    """The conversation labels as integers, in descending order: files of labels 40 and
    31, 12 and 9, 5 and 2 are apart as numbers, not as text ("9" > "40")."""
    number = frame["meeting"].ne(frame["meeting"].shift()).cumsum().to_numpy()
    return frame.assign(meeting=np.array([40, 31, 12, 9, 5, 2])[number - 1])


# name: (lines, files, reader options, whether the footers prove no conversation split)
STORED = {
    "whole conversations, ranges apart": (
        lambda f: f,
        lambda f: spans(f, starts(f)[::2]),
        {},
        True,
    ),
    "integer labels, ranges apart": (as_numbers, lambda f: spans(f, starts(f)[1::2]), {}, True),
    "an empty file among them": (lambda f: f, lambda f: spans(f, [starts(f)[2]] * 2), {}, True),
    "whole conversations, ranges overlap": (lambda f: f, by_parity, {}, False),
    "a conversation split between files": (
        lambda f: f,
        lambda f: spans(f, [starts(f)[1] + 3]),
        {},
        False,
    ),
    "a partition per row group, a conversation across two": (
        lambda f: f,
        lambda f: spans(f, starts(f)[::2]),
        dict(split_row_groups=True),
        False,
    ),
    "a filter given to the reader": (
        lambda f: f,
        lambda f: spans(f, starts(f)[::2]),
        dict(filters=[("t", ">=", 0)]),
        False,
    ),
}


@pytest.mark.parametrize(
    ("relabel", "files", "options", "skipped"), STORED.values(), ids=STORED.keys()
)
def test_parquet_footers_stand_in_for_the_survey(
    client, lines, tmp_path, surveys, relabel, files, options, skipped
):
    """Where the conversation column's statistics show every file's labels apart from
    every other file's, no pass reads the conversations before the work; elsewhere the
    pass runs. Either way the result is the pandas path's, bit for bit."""
    frame = relabel(lines)
    data = stored(frame, tmp_path, files(frame), **options)
    calls = [CALLS["speaker over conversations, log1p"]]
    check([libqel.unit_networks(data, **call) for call in calls], data.compute(), calls)
    assert len(surveys) == (not skipped)


def test_parquet_with_a_missing_conversation_label(client, lines, tmp_path, surveys):
    """A file whose statistics count a missing label is surveyed like any other frame,
    and its line raises the pandas path's error."""
    call = CALLS["speaker over conversations, log1p"]
    frame, label = bad(lines, "meeting", None)
    data = stored(frame, tmp_path, spans(frame, starts(lines)[::2]))
    message = f"conversation column 'meeting' is empty on line {label}"
    with pytest.raises(ValueError) as pandas_error:
        libqel.unit_networks(data.compute(), **call)
    assert str(pandas_error.value) == f"{message} (position {frame.index.get_loc(label)})"
    with pytest.raises(ValueError) as dask_error:
        libqel.unit_networks(data, **call).compute()
    # A partition does not know its lines' positions in the frame: the label alone.
    assert str(dask_error.value) == message
    assert len(surveys) == 1


@pytest.mark.parametrize(
    "chunk_values", [1, 4000], ids=["a chunk a conversation", "chunks of several conversations"]
)
@pytest.mark.parametrize("partitioning", ["one partition", "conversations split"])
def test_partitions_in_chunks_of_conversations(lines, rng, monkeypatch, chunk_values, partitioning):
    """A partition computed in chunks of whole conversations gives the same bits."""
    from libqel import _compute

    monkeypatch.setattr(_compute, "_CHUNK_VALUES", chunk_values)  # in this process
    data = PARTITIONINGS[partitioning](lines, rng)
    calls = list(CALLS.values())
    with dask.config.set({"scheduler": "sync", "dataframe.shuffle.method": "tasks"}):
        check([libqel.unit_networks(data, **call) for call in calls], data.compute(), calls)


def wide_frames():
    """Frames of 70 to 17,031 columns: a result of 130 codes; number columns of several
    types in runs; text (Arrow and Python objects), categories, an index of labels."""
    rng = np.random.default_rng(3)
    n = 40
    lines = pd.DataFrame(rng.integers(0, 2, (n, 130)), columns=[f"c{k}" for k in range(130)])
    lines["u"] = rng.choice(["a", "b", "c"], n)
    nets = libqel.unit_networks(
        lines, units="u", codes=list(lines.columns[:130]), window=2, conversation=None
    )
    mixed = pd.DataFrame(
        {f"x{k}": rng.random(n).astype([np.float64, np.float32, np.int8][k % 3]) for k in range(70)}
    )
    texts = mixed.assign(
        s=pd.array(rng.choice(["p", "q"], n), dtype="string[pyarrow]"),
        k=pd.Categorical(rng.choice(["p", "q"], n)),
    )
    objects = mixed.assign(o=np.array(rng.choice(["p", "q"], n), dtype=object))
    return {
        "result": nets,
        "runs of types": mixed,
        "arrow text, categories": texts,
        "python objects": objects,
        "twice a name": pd.concat([mixed, mixed], axis=1),
    }


@pytest.mark.parametrize("frame", wide_frames().values(), ids=wide_frames().keys())
def test_wide_frames_measured_as_dask_measures_them(frame):
    """The workers' quick estimate of a wide frame's size is Dask's own, to the byte
    (its sampling of Python objects seeded alike)."""
    from libqel import _dask

    np.random.seed(0)  # noqa: NPY002 (Dask samples objects with the legacy generator)
    quick = _dask._frame_size(frame)
    np.random.seed(0)  # noqa: NPY002
    assert quick == _dask._measure_frame(frame)


@pytest.mark.parametrize(
    ("values", "kind"),
    [
        ([0.0, 1.0, 65535.0], np.uint16),
        ([0.0, 65536.0], np.float32),
        ([1.0, -0.0], np.float32),  # uint16 would lose the sign of zero
        ([0.5, -3.0, np.inf], np.float32),
        ([1.0, 0.1], np.float64),
        ([1.0, 1e-40], np.float64),  # a float32 subnormal near it, not it
        ([1.0, 1e300], np.float64),
        ([1.0, np.nan], np.float64),  # a NaN's own bits stay
    ],
)
def test_partition_rows_packed_exactly(values, kind):
    """A partition's rows travel in the narrowest type that gives back every bit."""
    from libqel import _dask

    rows = np.array([values, values[::-1]])
    packed = _dask._packed(rows)
    assert packed.dtype == kind
    assert packed.astype(np.float64).tobytes() == rows.tobytes()


@pytest.mark.parametrize(
    "partitioning", ["aligned, some with only some context levels", "conversations interleaved"]
)
def test_units_summed_piece_by_piece(lines, rng, partitioning):
    """The last task adds a unit's conversations run by run of one partition's rows: one
    run a partition when aligned, many when a shuffle interleaves them. The same bits."""
    data = PARTITIONINGS[partitioning](lines, rng)  # in this process: no cluster
    calls = list(CALLS.values())
    with dask.config.set({"scheduler": "sync"}):
        check([libqel.unit_networks(data, **call) for call in calls], data.compute(), calls)


def test_threads_in_one_process(lines):
    call = CALLS["two unit and conversation columns, no time, ordered"]
    data = parts(lines, [5, 17, 30])
    expected = libqel.unit_networks(data.compute(), **call)
    # Not the cluster: threads in this process (the split conversations' lines moved).
    threads = {"scheduler": "threads", "num_workers": 2, "dataframe.shuffle.method": "tasks"}
    with dask.config.set(threads):
        got = libqel.unit_networks(data, **call).compute()
    pd.testing.assert_frame_equal(got.set_index(call["units"]), expected, check_exact=True)


# --------------------------------------------------------------------------- partitions

# units: (the call, whether every unit lies within one conversation)
UNITS = {
    "within conversations": dict(
        units=["meeting", "speaker"],
        codes=CODES,
        conversation="meeting",
        time="t",
        window=3.5,
        weight="log1p",
    ),
    "one unit column that is the conversation": dict(
        units="meeting", codes=CODES, conversation="meeting", time="t", window=2, weight="sqrt"
    ),
    "spanning conversations": CALLS["speaker over conversations, log1p"],
    "spanning conversations, two columns each": CALLS[
        "two unit and conversation columns, no time, ordered"
    ],
}


@pytest.mark.parametrize("split_out", [None, 1, 3, 7])
@pytest.mark.parametrize(
    "partitioning", ["aligned, some with only some context levels", "conversations split"]
)
@pytest.mark.parametrize("call", UNITS.values(), ids=UNITS.keys())
def test_partitioned_result(client, lines, rng, call, partitioning, split_out):
    """Every route to a partitioned result, each with the partitions promised: as many as
    the input's, or split_out."""
    data = PARTITIONINGS[partitioning](lines, rng)
    result = libqel.unit_networks(data, split_out=split_out, **call)
    assert result.npartitions == (split_out or data.npartitions)
    check([result], data.compute(), [call])


@pytest.fixture
def read_partitions(monkeypatch):
    """The numbers of the input partitions that the compute of a result reads (in this
    process), from the moment the fixture's list is cleared."""
    from libqel import _dask

    read = []
    partials = _dask._partials

    def recorded(part, task, partition_info=None):
        read.append(partition_info["number"] if partition_info else None)
        return partials(part, task, partition_info=partition_info)

    monkeypatch.setattr(_dask, "_partials", recorded)
    return read


def test_each_partition_of_the_result_reads_its_own(lines, read_partitions):
    """Units within conversations on partitions of whole conversations: a partition of
    the result is the networks of one partition of the input, in its order, and nothing
    gathers; an index that is the conversation and the unit keeps its divisions."""
    call = UNITS["within conversations"]
    data = parts(lines, starts(lines)[::2])
    with dask.config.set(scheduler="sync"):
        result = libqel.unit_networks(data, **call)
        for k in range(data.npartitions):
            read_partitions.clear()
            got = result.get_partition(k).compute().set_index(call["units"])
            assert read_partitions == [k]
            own = libqel.unit_networks(data.get_partition(k).compute(), **call)
            pd.testing.assert_frame_equal(got, own, check_exact=True)
        indexed = dd.from_pandas(lines.set_index("meeting"), npartitions=3, sort=True)
        one = UNITS["one unit column that is the conversation"]
        kept = libqel.unit_networks(indexed, **one)
        assert kept.divisions == indexed.divisions
        assert libqel.unit_networks(indexed, **call).known_divisions is False


@pytest.mark.parametrize("order", ["conversations in runs", "conversations interleaved"])
def test_partitions_cut_into_runs_of_conversations(lines, rng, monkeypatch, order):
    """split_out above the input's partitions, units within conversations: each partition
    is cut into runs of whole conversations of about equal lines, each run computed by a
    task of its own (the first partitions take one more where they do not divide evenly),
    so no task computes a partition's whole result. Where a partition's conversations
    interleave, it cannot be cut: one run holds them all, the others are empty. Either way
    the result is the pandas one."""
    from libqel import _dask

    cut = starts(lines)[2]  # three conversations in each partition
    halves = [lines.iloc[:cut], lines.iloc[cut:]]
    if order == "conversations interleaved":
        halves = [interleave(half, rng) for half in halves]
    frame = pd.concat(halves)
    data = parts(frame, [cut])
    computed = []
    read = _dask.read_lines

    def recorded(part, *args):
        computed.append(part["meeting"].value_counts().to_dict())
        return read(part, *args)

    monkeypatch.setattr(_dask, "read_lines", recorded)
    call = UNITS["within conversations"]
    with dask.config.set(scheduler="sync"):
        result = libqel.unit_networks(data, split_out=5, **call)
        assert result.npartitions == 5
        sizes = [len(result.get_partition(k).compute()) for k in range(5)]
        computed.clear()
        check([result], data.compute(), [call])
    whole = frame["meeting"].value_counts().to_dict()
    runs = computed  # the runs with lines, each computed once
    assert all(count == whole[m] for run in runs for m, count in run.items())
    if order == "conversations in runs":  # 3 conversations in 2 runs, 3 in 3
        assert sorted(len(run) for run in runs) == [1, 1, 1, 1, 2]
        assert all(sizes)
    else:
        assert len(runs) == 2 and sum(size > 0 for size in sizes) == 2


@pytest.mark.parametrize("split_out", [None, 3])
@pytest.mark.parametrize(
    "call",
    [UNITS["within conversations"], UNITS["spanning conversations"]],
    ids=["within", "spanning"],
)
def test_written_by_the_workers(client, lines, tmp_path, call, split_out):
    """Each partition of the result written by the task that holds it, read back equal."""
    data = parts(lines, [5, 30])
    result = libqel.unit_networks(data, split_out=split_out, **call)
    result.to_parquet(tmp_path / "nets")
    assert len(list((tmp_path / "nets").glob("*.parquet"))) == result.npartitions
    back = pd.read_parquet(tmp_path / "nets")
    expected = libqel.unit_networks(data.compute(), **call)
    if isinstance(call["units"], list):
        back = back.reset_index(drop=True).set_index(call["units"])
    pd.testing.assert_frame_equal(back, expected, check_exact=True, check_index_type=False)


@pytest.mark.parametrize("split_out", [0, -2, 1.5, True, "3"])
@pytest.mark.parametrize("kind", ["pandas", "dask"])
def test_a_bad_split_out_is_refused(lines, kind, split_out):
    """split_out is the Dask result's; a pandas frame ignores a good one (one code for
    both kinds of frame) and refuses a bad one, as a Dask frame does."""
    call = CALLS["speaker over conversations, log1p"]
    data = lines if kind == "pandas" else parts(lines, [20])
    with pytest.raises(ValueError, match="split_out must be a positive integer or None, not"):
        libqel.unit_networks(data, split_out=split_out, **call)
    if kind == "pandas":
        got = libqel.unit_networks(lines, split_out=3, **call)
        pd.testing.assert_frame_equal(got, libqel.unit_networks(lines, **call))


@pytest.mark.parametrize("shuffle", [None, True, False], ids=["check", "always", "trusted"])
@pytest.mark.parametrize("known", [True, False], ids=["known divisions", "unknown divisions"])
def test_parquet_indexed_by_the_conversation_with_context(lines, tmp_path, known, shuffle):
    """The how-to's route: files of whole conversations, sorted, read with the
    conversation as the index, and context columns."""
    call = CALLS["context on both sides with settings"]
    frame = lines.reset_index(drop=True).sort_values("meeting", kind="stable")
    for k, rows in enumerate(spans(frame, starts(frame)[::2])):
        frame.iloc[rows].set_index("meeting").to_parquet(tmp_path / f"part.{k}.parquet")
    data = dd.read_parquet(tmp_path, index="meeting", calculate_divisions=known)
    assert data.known_divisions is known
    with dask.config.set(scheduler="sync"):
        check(
            [libqel.unit_networks(data, shuffle=shuffle, **call)],
            data.compute().reset_index(),
            [call],
        )


@pytest.mark.parametrize("aligned", [True, False], ids=["as read", "moved"])
def test_many_codes_within_conversations_bring_no_warning(many_codes, aligned):
    """Warnings are errors here: the result's routes for units within conversations, on
    110 codes, make pandas warn nowhere."""
    call = dict(
        units=["meeting", "speaker"],
        codes=list(many_codes.columns[3:]),
        conversation="meeting",
        time="t",
        window=3,
    )
    frame = many_codes.sort_values("meeting", kind="stable") if aligned else many_codes
    data = dd.from_pandas(frame, npartitions=1 if aligned else 3, sort=False)
    with dask.config.set(scheduler="sync"):
        check([libqel.unit_networks(data, split_out=2, **call)], data.compute(), [call])


# --------------------------------------------------------------------------- errors


def bad(frame, column, value):
    """The frame with `value` in `column` on a line of conversation g2-s1, and that
    line's label."""
    label = frame.index[frame["meeting"].eq("g2-s1")][3]
    frame = frame.astype({column: object})
    frame.loc[label, column] = value
    return frame, label


@pytest.mark.parametrize(
    ("column", "value", "message"),
    [
        ("B", np.nan, "code column 'B' has a NaN value"),
        ("t", "soon", "time column 't' has a non-numeric value 'soon'"),
        ("sex", " ", "context column 'sex' is empty"),
        ("speaker", None, "unit column 'speaker' is empty"),
    ],
    ids=["NaN code", "text time", "blank context", "missing unit"],
)
def test_a_bad_line_is_named_by_its_label_and_conversation(client, lines, column, value, message):
    call = dict(CALLS["context on both sides with settings"])
    frame, label = bad(lines, column, value)
    with pytest.raises(ValueError) as pandas_error:
        libqel.unit_networks(frame, **call)
    position = frame.index.get_loc(label)
    assert str(pandas_error.value) == f"{message} on line {label} (position {position})"
    data = parts(frame, [20, 40])
    with pytest.raises(ValueError) as dask_error:
        libqel.unit_networks(data, **call).compute()
    assert str(dask_error.value) == f"{message} on line {label} (conversation 'g2-s1')"


@pytest.mark.parametrize(
    ("units", "split_out"),
    [
        (["group", "speaker"], None),
        (["group", "session", "speaker"], None),
        (["group", "session", "speaker"], 4),
    ],
    ids=["spanning conversations", "within conversations", "cut into runs"],
)
def test_a_bad_line_is_found_by_the_partitions_first_check(lines, monkeypatch, units, split_out):
    """The partition's one check names the line and its conversation: no pass after it
    (one partition of six conversations, the bad line in the fifth, of two columns; or
    that partition cut into runs of conversations, each checked once)."""
    from libqel import _dask

    calls = []
    read_lines = _dask.read_lines
    monkeypatch.setattr(_dask, "read_lines", lambda *a: calls.append(1) or read_lines(*a))
    call = {**CALLS["two unit and conversation columns, no time, ordered"], "units": units}
    frame, label = bad(lines, "A", -1)
    data = parts(frame, [])
    where = f"on line {label} \\(position \\d+\\);"
    with pytest.raises(ValueError, match=f"negative value .* {where}") as pandas_error:
        libqel.unit_networks(data.compute(), **call)
    with dask.config.set(scheduler="sync"), pytest.raises(ValueError) as error:
        libqel.unit_networks(data, split_out=split_out, **call).compute()
    # A partition does not know the line's position in the frame: its conversation instead.
    unplaced = re.sub(r" \(position \d+\)", "", str(pandas_error.value))
    assert str(error.value) == f"{unplaced} (conversation ('g2', 's1'))"
    assert len(calls) == 1 if split_out is None else 1 <= len(calls) <= split_out


@pytest.mark.parametrize(
    ("change", "message"),
    [
        (dict(codes=["A", "Z"]), r"column 'Z' \(codes\) not found"),
        (dict(window=-1), "window must be a finite number of at least 0"),
        (dict(settings={("x", "*"): {"weight": 2}}), "context column 'sex' has no level 'x'"),
        (dict(progress=True), "distributed.progress"),
        (dict(shuffle="yes"), "shuffle must be None, True or False"),
        (dict(time=["t", "t2"]), "time names one column, not 2"),
    ],
    ids=[
        "missing column",
        "bad window",
        "unknown level",
        "progress bar",
        "bad shuffle",
        "two times",
    ],
)
def test_call_errors_are_raised_before_any_work(lines, change, message):
    call = {**CALLS["context on both sides with settings"], **change}
    with pytest.raises(ValueError, match=message):
        libqel.unit_networks(parts(lines, [20]), **call)


@pytest.mark.parametrize(
    "stamps",
    [
        pd.Timestamp("2024-03-01 10:00") + pd.to_timedelta(np.arange(60), "s"),
        [f"2024-03-01 10:{m:02d}:00" for m in range(60)],
    ],
    ids=["datetimes", "text dates"],
)
def test_dates_are_refused_where_partitions_would_count_them_apart(client, lines, stamps):
    """Seconds from each partition's own first date could round unlike the whole table's."""
    call = CALLS["speaker over conversations, log1p"]
    dated = lines.iloc[:60].assign(**{call["time"]: stamps})
    with pytest.raises(ValueError, match="holds dates: on a Dask frame give the times as"):
        libqel.unit_networks(parts(dated, [20, 40]), **call).compute()


@pytest.mark.parametrize(
    "units", ["within conversations", "spanning conversations, two columns each"]
)
def test_a_split_the_check_missed_is_an_error(lines, monkeypatch, units):
    """Should the partitions computed ever split a conversation that the check before
    saw whole (here it sees the lines cut at a conversation's start, and they are cut two
    lines earlier), the result is an error, never wrong numbers: where the units' rows
    meet, and where each partition's rows are final."""
    from libqel import _dask

    survey = _dask._survey
    first = starts(lines)[2]
    seen = parts(lines, [first])
    monkeypatch.setattr(_dask, "_survey", lambda data, *a: survey(seen[list(data.columns)], *a))
    with dask.config.set(scheduler="sync"), pytest.raises(ValueError, match="shuffle=True"):
        libqel.unit_networks(parts(lines, [first - 2]), **UNITS[units]).compute()


@pytest.mark.parametrize("split_out", [None, 3])
@pytest.mark.parametrize("units", ["within conversations", "spanning conversations"])
@pytest.mark.parametrize("empty", ["one partition", "several partitions", "Parquet files"])
def test_no_lines(client, lines, tmp_path, units, empty, split_out):
    """An empty table is refused however it is partitioned, also where each partition's
    task makes a partition of the result (units within conversations, nothing moved),
    whole or cut into runs."""
    if empty == "one partition":
        data = dd.from_pandas(lines.iloc[:0], npartitions=1)
    elif empty == "several partitions":  # a filter keeps the partitions, each empty
        data = parts(lines, [20, 40])
        data = data[data["t"] < 0]
    else:
        data = stored(lines, tmp_path, [np.arange(0), np.arange(0)])
    with pytest.raises(ValueError, match="the table has no lines"):
        libqel.unit_networks(data, split_out=split_out, **UNITS[units]).compute()


def test_result_graph_pickles(client, lines):
    """The tasks carry the model and settings to worker processes."""
    call = CALLS["context on both sides with settings"]
    result = libqel.unit_networks(parts(lines, [20]), **call)
    assert pickle.loads(pickle.dumps(result)).compute().equals(result.compute())


# --------------------------------------------------------------------------- without dask

BLOCK_DASK = """
import sys
class Blocker:
    def find_spec(self, name, path=None, target=None):
        if name.partition(".")[0] in ("dask", "distributed"):
            raise ImportError(f"No module named {name!r} (blocked)")
sys.meta_path.insert(0, Blocker())
"""


def test_without_dask(tmp_path):
    """The pandas path never imports Dask; a Dask frame without the extra installed
    asks for it by name."""
    script = BLOCK_DASK + textwrap.dedent(
        """
        import pandas as pd
        import libqel
        lines = pd.DataFrame({"u": ["a", "b"], "A": [1, 0], "B": [1, 1]})
        libqel.unit_networks(lines, units="u", codes=["A", "B"], window=1, conversation=None)
        assert not any(m.partition(".")[0] == "dask" for m in sys.modules), "dask imported"
        FakeFrame = type("DataFrame", (), {"__module__": "dask.dataframe.dask_expr._collection"})
        try:
            libqel.unit_networks(FakeFrame(), units="u", codes=["A", "B"], window=1,
                                 conversation=None)
        except ImportError as error:
            print(error)
        """
    )
    proc = subprocess.run(
        [sys.executable, "-c", script], capture_output=True, text=True, timeout=120
    )
    assert proc.returncode == 0, proc.stderr
    assert "pip install 'libqel[dask]'" in proc.stdout
