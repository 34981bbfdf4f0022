"""The examples: the main script (examples/unit_networks.py) end to end, its numbers
those of direct module calls, with its errors; the gallery's findings and contrast examples
run and write their pictures."""

import csv
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import _libqel
from libqel._synthetic import SYNTHETIC_CODES

# The example drives the package end to end; the package tests reach the same native code.
pytestmark = pytest.mark.unsanitized

ROOT = Path(__file__).resolve().parents[1]
SCRIPT = ROOT / "examples" / "unit_networks.py"
CODES = SYNTHETIC_CODES


def run_example(*args):
    return subprocess.run(
        [sys.executable, str(SCRIPT), *map(str, args)],
        capture_output=True,
        text=True,
        cwd=ROOT,
        timeout=300,
    )


def read_csv(path):
    with open(path, newline="") as f:
        rows = list(csv.reader(f))
    return rows[0], rows[1:]


def meeting_input(lines_csv, meeting, speaker):
    """The code matrix and times of one meeting, and the speaker's rows in it."""
    header, rows = read_csv(lines_csv)
    rows = [r for r in rows if r[0] == meeting]
    codes = np.array([[float(r[header.index(c)]) for c in CODES] for r in rows])
    times = np.array([float(r[header.index("start")]) for r in rows])
    sex = np.array([[r[header.index("speaker_sex")] == "m"] for r in rows], dtype=np.int32)
    unit_rows = [k for k, r in enumerate(rows) if r[2] == speaker]
    return codes, times, sex, unit_rows


@pytest.fixture(scope="module")
def default_run(tmp_path_factory):
    out = tmp_path_factory.mktemp("default")
    return out, run_example("--out", out)


def test_default_run_writes_summary_table_and_plot(default_run):
    out, proc = default_run
    assert proc.returncode == 0, proc.stderr
    for text in (
        "no input given: the shipped meetings, 1764 coded lines",
        "units: ",
        "lines: ",
        "strongest connections (mean over units)",
        "strongest connections per meeting_group",
        "Planning (",
    ):
        assert text in proc.stdout
    assert (out / "group_networks.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    header, rows = read_csv(out / "unit_networks.csv")
    pairs = [f"{CODES[i]} & {CODES[j]}" for j in range(8) for i in range(j)]
    assert header[:6] == [
        "meeting",
        "speaker",
        "meeting_group",
        "lines",
        "Statement & Question",
        "Statement & Answer",
    ]
    assert header[3:] == (
        ["lines"]
        + pairs
        + [f"self: {c}" for c in CODES]
        + [f"miss: {p}" for p in pairs]
        + [f"self miss: {c}" for c in CODES]
    )
    assert len({tuple(r[:2]) for r in rows}) == len(rows) > 10


def test_unit_vector_equals_a_direct_library_call(default_run):
    out, _ = default_run
    _header, rows = read_csv(out / "unit_networks.csv")
    unit = max(rows, key=lambda r: int(r[3]))  # the unit with the most lines
    codes, times, _, unit_rows = meeting_input(out / "synthetic_lines.csv", unit[0], unit[1])
    assert int(unit[3]) == len(unit_rows)
    no_context = np.zeros((len(times), 0), dtype=np.int32)
    res = _libqel.accumulate_unit_networks(
        np.array([1.0, 10.0]), [2], [], [], [], no_context, unit_rows, codes, times
    )
    expected = np.concatenate(
        [
            res["connection_counts"],
            res["self_connection_counts"],
            res["miss_counts"],
            res["self_miss_counts"],
        ]
    )
    np.testing.assert_allclose(np.array(unit[4:], dtype=float), expected, rtol=1e-9)


def test_general_mode_directed_matches_a_hand_built_tensor(tmp_path):
    args = [
        "--out",
        tmp_path,
        "--context",
        "speaker_sex",
        "--set",
        "m:window=5",
        "--set",
        "f:weight=2",
        "--ordered",
        "--weight",
        "product",
    ]
    proc = run_example(*args)
    assert proc.returncode == 0, proc.stderr
    assert "flat_index" in proc.stdout
    header, rows = read_csv(tmp_path / "unit_networks.csv")
    assert header[4:6] == ["Statement -> Statement", "Question -> Statement"]
    unit = rows[0]
    codes, times, sex, unit_rows = meeting_input(tmp_path / "synthetic_lines.csv", unit[0], unit[1])
    # axis 0: sex of the response line (f, m); axis 1: weight, window
    tensor = np.array([2.0, 1.0, 10.0, 5.0])
    res = _libqel.accumulate_unit_networks(
        tensor, [2, 2], [], [0], [1], sex, unit_rows, codes, times, ordered=True, weight="product"
    )
    np.testing.assert_allclose(
        np.array(unit[4 : 4 + 64], dtype=float), res["connection_counts"], rtol=1e-9
    )


BAD_INPUT = {
    "missing column": (
        "meeting,speaker,start,A,B\nm1,s1,0,1,0\nm1,s2,1,0,1\n",
        ["--units", "meeting,person"],
        "column 'person' (--units) not found",
    ),
    "non-numeric code": (
        "meeting,speaker,start,A,B\nm1,s1,0,1,0\nm1,s2,1,yes,1\n",
        ["--codes", "A,B"],
        "code column 'A' has a non-numeric value 'yes' on line 3",
    ),
    "empty unit": (
        "meeting,speaker,start,A,B\nm1,s1,0,1,0\nm1,,1,0,1\n",
        [],
        "unit column 'speaker' is empty on line 3",
    ),
    "non-numeric time": (
        "meeting,speaker,start,A,B\nm1,s1,soon,1,0\n",
        [],
        "time column 'start' has a non-numeric value 'soon' on line 2",
    ),
}


@pytest.mark.parametrize("content, args, message", BAD_INPUT.values(), ids=BAD_INPUT.keys())
def test_bad_input_stops_with_a_clear_message(tmp_path, content, args, message):
    data = tmp_path / "lines.csv"
    data.write_text(content)
    proc = run_example(data, "--out", tmp_path / "out", *args)
    assert proc.returncode != 0
    assert message in proc.stderr
    assert "Traceback" not in proc.stderr


# The gallery's examples that print findings: they run and write their pictures.


@pytest.mark.parametrize(
    ("example", "pictures", "printed"),
    [
        ("plot_findings.py", ["difference.png", "networks.png", "projection.png"], ["Statement"]),
        (
            "plot_contrast.py",
            ["projection.png", "space.png"],
            ["contrast Seminar − Review", "ConnectionLines("],
        ),
    ],
    ids=["findings", "contrast"],
)
def test_findings_examples_run_on_shipped_data(tmp_path, example, pictures, printed):
    proc = subprocess.run(
        [sys.executable, str(ROOT / "examples" / example), str(tmp_path)],
        capture_output=True,
        text=True,
        cwd=ROOT,
        timeout=300,
    )
    assert proc.returncode == 0, proc.stderr
    assert sorted(p.name for p in tmp_path.glob("*.png")) == pictures
    for text in printed:
        assert text in proc.stdout
