"""End to end on the real meetings corpus (skipped where the corpus is absent)."""

import csv
import gzip

import numpy as np
import pytest

import _libqel
from conftest import CORPUS, needs_corpus

MEETINGS = ["Bdb001", "Bro003"]

pytestmark = needs_corpus


@pytest.fixture(scope="module")
def meetings():
    """Code matrix, start times, speaker ids and speaker sex of a few meetings."""
    out = {}
    with gzip.open(CORPUS, "rt", newline="") as f:
        reader = csv.reader(f)
        header = next(reader)
        code_cols = header[6:]
        rows = [r for r in reader if r[0] in MEETINGS]
    for m in MEETINGS:
        lines = [r for r in rows if r[0] == m]
        out[m] = dict(
            codes=np.array([[float(v) for v in r[6:]] for r in lines]),
            times=np.array([float(r[4]) for r in lines]),
            speakers=np.array([r[2] for r in lines]),
            sex=np.array([[0 if r[3] == "f" else 1] for r in lines], dtype=np.int32),
        )
    assert len(code_cols) == 17
    return out


def unit_model(codes, times, unit_rows, window_of, weight_of):
    """Directed per-line counts, summed plainly over every earlier row of the meeting."""
    p = codes.shape[1]
    lines = []
    for i in unit_rows:
        g = np.zeros(p)
        for k in range(i):
            if window_of(k, i) + times[k] > times[i]:
                g += weight_of(k, i) * codes[k]
        r = codes[i]
        rr = np.outer(r, r)
        np.fill_diagonal(rr, 0.0)
        lines.append((rr * 0.5 + np.outer(g, r)).reshape(-1, order="F"))
    return np.array(lines).reshape(len(unit_rows), p * p)


def fold(lines, p):
    return np.array(
        [[ln[i + j * p] + ln[j + i * p] for j in range(p) for i in range(j)] for ln in lines]
    ).reshape(len(lines), -1)


@pytest.mark.parametrize("meeting", MEETINGS)
def test_default_mode_units_match_plain_model(meetings, meeting):
    m = meetings[meeting]
    codes, times, p = m["codes"], m["times"], m["codes"].shape[1]
    no_context = np.zeros((len(times), 0), dtype=np.int32)
    for speaker in np.unique(m["speakers"]):
        rows = np.flatnonzero(m["speakers"] == speaker).tolist()
        res = _libqel.accumulate_unit_networks(
            np.array([1.0, 10.0]), [2], [], [], [], no_context, rows, codes, times
        )
        expected = unit_model(codes, times, rows, lambda k, i: 10.0, lambda k, i: 1.0)
        folded = fold(expected, p)
        np.testing.assert_allclose(res["row_connection_counts"], folded, rtol=1e-12)
        # Binary weighting counts the lines in which each pair connects.
        np.testing.assert_array_equal(res["connection_counts"], (folded > 0).sum(axis=0))
        np.testing.assert_array_equal(
            res["row_self_connection_counts"], expected[:, [j * (p + 1) for j in range(p)]]
        )


def test_general_mode_with_speaker_sex_matches_plain_model(meetings):
    m = meetings["Bdb001"]
    codes, times, sex = m["codes"], m["times"], m["sex"]
    # Axis 0: sex of the responding speaker (receiver axis); axis 1: weight, window.
    dims = [2, 2]
    tensor = np.empty(4)
    for level, (weight, window) in enumerate([(1.5, 4.0), (0.5, 12.5)]):
        tensor[_libqel.flat_index([level, 0], dims)] = weight
        tensor[_libqel.flat_index([level, 1], dims)] = window
    rows = np.flatnonzero(m["speakers"] == m["speakers"][0]).tolist()
    res = _libqel.apply_tensor_unit(tensor, dims, [], [0], [1], sex, rows, codes, times)
    level = int(sex[rows[0], 0])
    expected = unit_model(
        codes,
        times,
        rows,
        window_of=lambda k, i: tensor[_libqel.flat_index([level, 1], dims)],
        weight_of=lambda k, i: tensor[_libqel.flat_index([level, 0], dims)],
    )
    # The response weight is the truncated weight of the responding speaker's level.
    w = float(int(tensor[_libqel.flat_index([level, 0], dims)]))
    p = codes.shape[1]
    for line, i in zip(expected, rows):
        r = codes[i]
        rr = np.outer(r, r)
        np.fill_diagonal(rr, 0.0)
        line += (rr * (w * 0.5 - 0.5)).reshape(-1, order="F")
    np.testing.assert_allclose(res["row_connection_counts"], expected, rtol=1e-12, atol=1e-12)
    np.testing.assert_allclose(res["connection_counts"], expected.sum(axis=0), rtol=1e-12)
    assert res["row_connection_counts"].shape == (len(rows), p * p)


@pytest.mark.parametrize("mode", ["default", "general"])
def test_units_in_the_stacked_corpus_match_their_own_meeting(meetings, mode):
    """Meetings laid end to end in one matrix (times offset past the previous meeting): every
    unit of the later meeting gives bit for bit what its own meeting's matrix gives."""
    first, second = (meetings[m] for m in MEETINGS)
    offset = first["times"].max() + 1000.0
    codes = np.vstack([first["codes"], second["codes"]])
    times = np.concatenate([first["times"], second["times"] + offset])
    sex = np.vstack([first["sex"], second["sex"]])
    tensor, dims, receiver = np.array([1.0, 10.0]), [2], []
    if mode == "general":
        tensor, dims, receiver = np.array([1.0, 1.0, 10.0, 5.0]), [2, 2], [0]
    shift = len(first["codes"])
    for speaker in np.unique(second["speakers"]):
        rows = np.flatnonzero(second["speakers"] == speaker)
        own = _libqel.accumulate_unit_networks(
            tensor,
            dims,
            [],
            receiver,
            [],
            second["sex"],
            rows.tolist(),
            second["codes"],
            second["times"],
        )
        stacked = _libqel.accumulate_unit_networks(
            tensor, dims, [], receiver, [], sex, (rows + shift).tolist(), codes, times
        )
        for key in own:
            assert own[key].tobytes() == stacked[key].tobytes(), (speaker, key)
