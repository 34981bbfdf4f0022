"""Corpus-scale figures B1-B6 and the peak memory of B1, each a ratio taken in one run.

Run:  bash scripts/dev.sh bench corpus     (or .venv/bin/python benchmarks/bench_corpus.py)

All 75 meetings of the meetings corpus (located by tests/real_corpus.py) in
one code matrix (108,089 lines x 17 codes), times = meeting index x 100,000 + start, one
unit per speaker within a meeting (462 units). Skipped with a message where the corpus
is absent.

Every time is the best (minimum) of a few runs, for the library and for its baseline
alike, with the number of runs beside it. By default it is the processor time of this
process, which other load on a shared machine barely changes (--clock wall for elapsed
time). The two sides of a ratio are run in turns, so that other load falls on both; the
turns stop once they have used their time budget (--budget, 10 s), so slow code is
measured fewer times: once, where a single turn takes longer than that. Results are
dropped as soon as they are made, by the library call and by its baseline.

  B1  all units through accumulate_unit_networks in default mode (tensor [1, 10], dims
      [2], no context columns, weight 'binary', misses on) / np.ones of every array of
      every result dict
  B2  the same on the corpus concatenated with itself (the copy's meetings numbered on,
      its units distinct) / B1
  B3  accumulate_stanza(codes, 4), row_connections(codes), rolling_window_sum(codes, 4),
      each / np.ones of its result shape
  B4  accumulate_unit on the largest unit with lambda d: np.exp(-d / 5.0) / the callable
      alone on the same distance arrays (views of one array built before timing: only
      the calls are timed)
  B5  a plain NumPy implementation of the unit pipeline (B1's settings: the tests' model,
      its scan over the earlier rows done by NumPy) / the library, on the first three
      meetings (4,464 lines, 16 units)
  B6  B1 in general mode, speaker sex on a receiver axis, weight 1 and window 10 for both
      sexes (the same results as B1) / B1
  Peak memory of B1: in a fresh process that loads only the arrays and runs only B1, the
      growth of the peak resident set size (ru_maxrss) over that after loading, for 50
      units and for all units.
"""

import argparse
import csv
import gc
import gzip
import json
import subprocess
import sys
import tempfile
import time
from itertools import pairwise
from pathlib import Path

import numpy as np

import _libqel

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests"))
from model_weighting import model_finalize, model_weight  # noqa: E402  (the tests' model)
from real_corpus import CORPUS  # noqa: E402  (the corpus's one locator)
from test_tensor import model as tensor_model  # noqa: E402

MEETING_SPAN = 100_000.0  # meeting m's times are m * MEETING_SPAN + start
WINDOW_STANZA = 4
WINDOW_ROLLING = 4
HIT_KEYS = [
    "connection_counts",
    "row_connection_counts",
    "self_connection_counts",
    "row_self_connection_counts",
]
MISS_KEYS = ["miss_counts", "row_miss_counts", "self_miss_counts", "row_self_miss_counts"]
# Processor time of this process (the library and NumPy's baselines run on this thread
# alone), except on Windows, where it ticks in steps of about 16 ms.
DEFAULT_CLOCK = "wall" if sys.platform == "win32" else "cpu"
DEFAULT = dict(
    tensor=np.array([1.0, 10.0]), dims=[2], dims_sender=[], dims_receiver=[], dims_mode=[]
)


# --- data -----------------------------------------------------------------------------


def load():
    """codes (n x 17), times, speaker sex (n x 1 int32, f = 0, m = 1) and the rows of every
    speaker-meeting unit (meeting order, then speaker id)."""
    with gzip.open(CORPUS, "rt", newline="") as f:
        reader = csv.reader(f)
        header = next(reader)
        lines = list(reader)
    col = {name: header.index(name) for name in ["meeting", "speaker", "speaker_sex", "start"]}
    first_code = header.index("end") + 1
    meeting_index, units = {}, {}
    times = np.empty(len(lines))
    for row, line in enumerate(lines):
        m = meeting_index.setdefault(line[col["meeting"]], len(meeting_index))
        times[row] = m * MEETING_SPAN + float(line[col["start"]])
        units.setdefault((m, line[col["speaker"]]), []).append(row)
    codes = np.array([line[first_code:] for line in lines], dtype=float)
    sex = np.array([[line[col["speaker_sex"]] == "m"] for line in lines], dtype=np.int32)
    starts = times - np.floor(times / MEETING_SPAN) * MEETING_SPAN
    assert starts.max() < MEETING_SPAN, "a meeting runs past its time span"
    return codes, times, sex, [units[k] for k in sorted(units)]


def result_shapes(units, p):
    """Shapes of the eight arrays of each unit's dict (undirected, no diagonal, misses)."""
    e = p * (p - 1) // 2
    return [[(e,), (len(rows), e), (p,), (len(rows), p)] * 2 for rows in units]


# --- timing ---------------------------------------------------------------------------


def best(fns, rounds, budget, clock):
    """Times the functions in turns, so that other load on the machine falls on each
    alike: a turn runs every function once (one that took under 50 ms, five times). After
    the first turn, turns follow while less than `budget` seconds (on `clock`) are spent,
    `rounds` at most. Returns (minimum time, number of runs) per function. The collector
    is off while timing, as timeit does."""
    runs = [[] for _ in fns]
    spent, turn = 0.0, 0
    while turn < rounds and (turn == 0 or spent < budget):
        for fn, own in zip(fns, runs):
            start = len(own)
            while len(own) == start or (len(own) - start < 5 and min(own) < 0.05):
                gc.collect()
                gc.disable()
                try:
                    t0 = clock()
                    fn()
                    own.append(clock() - t0)
                finally:
                    gc.enable()
                spent += own[-1]
        turn += 1
    return [(min(own), len(own)) for own in runs]


def run_units(codes, times, ctx, units, mode=DEFAULT):
    for rows in units:
        _libqel.accumulate_unit_networks(
            **mode, context_lookup=ctx, unit_rows=rows, codes=codes, times=times
        )


def make_ones(shapes):
    for unit in shapes:
        [np.ones(s) for s in unit]


def assert_same(got, expected, what):
    assert list(got) == list(expected), what
    for key in expected:
        assert got[key].shape == expected[key].shape, (what, key)
        np.testing.assert_array_equal(got[key], expected[key], err_msg=f"{what}: {key}")


# --- the plain NumPy pipeline (B5) ---------------------------------------------------


def numpy_unit_networks(codes, times, unit_rows, weight=1.0, window=10.0):
    """Default mode as the tests' model defines it: every earlier row k with
    times[k] + window > times[i] is ground of row i; directed lines g_a r_b plus w/2 r_a r_b
    (a != b), misses g_a where r_b = 0; then folded, weighted ('binary') and summed with
    the tests' weighting model. Only the scan over earlier rows is vectorised."""
    p = codes.shape[1]
    hits, misses = [], []
    for i in unit_rows:
        g = weight * codes[:i][times[:i] + window > times[i]].sum(axis=0)
        r = codes[i]
        rr = np.multiply.outer(r, r)
        np.fill_diagonal(rr, 0.0)
        hits.append((rr * (weight * 0.5) + np.multiply.outer(g, r)).ravel(order="F"))
        misses.append(np.where(r[None, :] == 0.0, g[:, None], 0.0).ravel(order="F"))
    return finish(
        np.array(hits).reshape(len(unit_rows), p * p),
        np.array(misses).reshape(len(unit_rows), p * p),
        p,
    )


def finish(hits, misses, p):
    """The pipeline's dict from directed hit and miss lines: folded, weighted ('binary')
    and summed with the tests' weighting model."""
    out = {}
    for keys, directed in [(HIT_KEYS, hits), (MISS_KEYS, misses)]:
        folded = model_finalize(directed, p, False, "product", False)
        self_rows = directed[:, :: p + 1]
        values = [
            model_weight(folded, False, "binary").sum(axis=0),
            folded,
            model_weight(self_rows, False, "binary").sum(axis=0),
            self_rows,
        ]
        out.update(zip(keys, values))
    return out


def tests_model_unit_networks(codes, times, unit_rows, weight=1.0, window=10.0):
    """numpy_unit_networks with the directed lines from the tests' scan model
    (tests/test_tensor.py), which visits every earlier row in a Python loop."""
    p = codes.shape[1]
    ctx = np.zeros((len(codes), 0), dtype=np.int32)
    lines = tensor_model(
        np.array([weight, window]), [2], [], ctx, unit_rows, codes, times, True, True
    )
    return finish(lines["row_connection_counts"], lines["row_miss_counts"], p)


# --- separate processes: the data, the peak memory ------------------------------------
# ru_maxrss of a new process starts from the peak of the process that launched it, so the
# memory runs are launched before this process holds the corpus: from a process that has
# only imported the modules, which each of them imports as well.


def save(folder, codes, times, sex, units):
    np.save(folder / "codes.npy", codes)
    np.save(folder / "times.npy", times)
    np.save(folder / "sex.npy", sex)
    np.save(folder / "rows.npy", np.concatenate([np.asarray(u, dtype=np.int64) for u in units]))
    np.save(folder / "offsets.npy", np.cumsum([0] + [len(u) for u in units]))


def load_saved(folder):
    """The arrays that save wrote (np.load of .npy reads straight into the array, so the
    peak after loading is the data itself)."""
    codes, times, sex, flat, offsets = (
        np.load(folder / f"{name}.npy") for name in ["codes", "times", "sex", "rows", "offsets"]
    )
    units = [flat[a:b].tolist() for a, b in pairwise(offsets)]
    return codes, times, sex, units


def max_rss_bytes():
    import resource

    rss = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    return rss if sys.platform == "darwin" else rss * 1024  # macOS bytes, Linux KiB


def memory_child(folder, count):
    """Runs B1 on `count` units and prints the peak resident set size after loading the
    arrays and after B1, as JSON."""
    codes, times, _, units = load_saved(folder)
    if count < len(units):
        # The largest unit and the first others, in corpus order: the same largest result
        # as with all units, so a peak that does not grow with the units stays the same.
        largest = max(range(len(units)), key=lambda u: len(units[u]))
        units = [units[u] for u in sorted(set(range(count - 1)) | {largest})]
    ctx = np.zeros((len(codes), 0), dtype=np.int32)
    before = max_rss_bytes()
    run_units(codes, times, ctx, units)
    print(json.dumps(dict(units=len(units), before=before, after=max_rss_bytes())))


def peak_memory(folder, n_units):
    """Lines that report B1's peak memory for 50 units and for all units."""
    try:
        import resource  # noqa: F401  (POSIX only)
    except ImportError:
        return ["peak memory of B1: skipped (no resource module on this platform)"]
    mib = 2.0**20
    launcher = max_rss_bytes()
    lines = [
        ("peak memory of B1: ru_maxrss of a fresh process that loads the arrays and runs only B1,"),
        "growth of its peak over that after loading:",
    ]
    for count in [50, n_units]:
        out = subprocess.run(
            [sys.executable, __file__, "--memory-child", str(folder), str(count)],
            check=True,
            capture_output=True,
            text=True,
        ).stdout
        m = json.loads(out)
        lines.append(
            f"  {m['units']:4d} units: after loading {m['before'] / mib:7.1f} MiB, "
            f"peak {m['after'] / mib:7.1f} MiB, "
            f"growth {(m['after'] - m['before']) / mib:6.1f} MiB"
        )
        if m["before"] <= launcher:
            lines.append("  (not measured: the launching process's peak was higher)")
    return lines


# --- the figures -----------------------------------------------------------------------


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--repeat", type=int, default=5, help="most turns per timing (default 5)")
    ap.add_argument(
        "--budget",
        type=float,
        default=10.0,
        help="seconds after which a timing stops repeating (default 10)",
    )
    ap.add_argument(
        "--clock",
        choices=["cpu", "wall"],
        default=DEFAULT_CLOCK,
        help=f"cpu: this process's processor time, robust to other load on a "
        f"shared machine; wall: elapsed time (default {DEFAULT_CLOCK})",
    )
    ap.add_argument("--prepare", help=argparse.SUPPRESS)
    ap.add_argument("--memory-child", nargs=2, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.prepare:
        save(Path(args.prepare), *load())
        return 0
    if args.memory_child:
        memory_child(Path(args.memory_child[0]), int(args.memory_child[1]))
        return 0
    if not CORPUS.exists():
        print(f"skipped: the meetings corpus is not at {CORPUS}")
        return 0
    wall = time.perf_counter()

    with tempfile.TemporaryDirectory() as tmp:
        folder = Path(tmp)
        subprocess.run([sys.executable, __file__, "--prepare", tmp], check=True)
        memory = peak_memory(folder, len(np.load(folder / "offsets.npy")) - 1)
        codes, times, sex, units = load_saved(folder)
    n_meetings = int(times.max() // MEETING_SPAN) + 1
    n, p = codes.shape
    no_ctx = np.zeros((n, 0), dtype=np.int32)
    print(
        f"corpus: {n} lines x {p} codes, {n_meetings} meetings, {len(units)} units "
        f"(speaker within meeting); times = meeting index x {MEETING_SPAN:,.0f} + start"
    )
    clock = time.process_time if args.clock == "cpu" else time.perf_counter
    clock_name = "processor time of this process" if args.clock == "cpu" else "wall time"
    print(f"every time: {clock_name}, the best of the runs counted in brackets\n")

    def figure(name, what, num, den, target):
        """Prints num / den, each (best time, runs), with the target, and returns it."""
        (t, k), (bt, bk) = num, den
        ratio = t / bt
        mark = "" if target is None else f"  target {target[0]} {target[1]:g}"
        print(
            f"{name:3s} {what:58s} {t * 1e3:10.1f} ms ({k}) / {bt * 1e3:10.1f} ms ({bk})"
            f" = {ratio:7.2f}{mark}",
            flush=True,
        )
        return ratio

    e = p * (p - 1) // 2
    shapes = result_shapes(units, p)
    big = max(units, key=len)

    # B1, B2, B6 (timed together in turns) ---------------------------------------------
    # B2: the copy's meetings numbered on after the last, its units distinct.
    codes2 = np.vstack([codes, codes])
    times2 = np.concatenate([times, times + n_meetings * MEETING_SPAN])
    units2 = units + [[r + n for r in rows] for rows in units]
    no_ctx2 = np.zeros((2 * n, 0), dtype=np.int32)
    # B6: axis 0 the sex of the response line's speaker, axis 1 weight and window.
    dims = [2, 2]
    tensor = np.empty(4)
    for level in (0, 1):
        tensor[_libqel.flat_index([level, 0], dims)] = 1.0
        tensor[_libqel.flat_index([level, 1], dims)] = 10.0
    general = dict(tensor=tensor, dims=dims, dims_sender=[], dims_receiver=[0], dims_mode=[1])

    def unit_result(rows, mode=DEFAULT, ctx=no_ctx, c=codes, t=times):
        return _libqel.accumulate_unit_networks(
            **mode, context_lookup=ctx, unit_rows=rows, codes=c, times=t
        )

    # Checks: the shapes that np.ones makes, a copy's unit gives its original's results,
    # and general mode gives B1's results (on every tenth unit and the largest).
    for rows, unit_shapes in zip(units[::10], shapes[::10]):
        assert [a.shape for a in unit_result(rows).values()] == unit_shapes
    assert_same(
        unit_result([r + n for r in units[-1]], ctx=no_ctx2, c=codes2, t=times2),
        unit_result(units[-1]),
        "B2: the copy",
    )
    for rows in units[::10] + [big]:
        assert_same(unit_result(rows, general, sex), unit_result(rows), "B6 against B1")

    b1, ones, b2, b6 = best(
        [
            lambda: run_units(codes, times, no_ctx, units),
            lambda: make_ones(shapes),
            lambda: run_units(codes2, times2, no_ctx2, units2),
            lambda: run_units(codes, times, sex, units, general),
        ],
        args.repeat,
        args.budget,
        clock,
    )
    # The copy freed (rebound, not deleted: the closures above name it).
    codes2 = times2 = no_ctx2 = units2 = None
    r1 = figure(
        "B1", f"{len(units)} units, accumulate_unit_networks / np.ones", b1, ones, ("<=", 6)
    )
    r2 = figure("B2", f"corpus twice ({2 * len(units)} units) / B1", b2, b1, ("<=", 2.2))

    # B3 -------------------------------------------------------------------------------
    r3 = {}
    for name, fn, shape in [
        (
            f"accumulate_stanza(codes, {WINDOW_STANZA})",
            lambda: _libqel.accumulate_stanza(codes, WINDOW_STANZA),
            (n, e),
        ),
        ("row_connections(codes)", lambda: _libqel.row_connections(codes), (n, e)),
        (
            f"rolling_window_sum(codes, {WINDOW_ROLLING})",
            lambda: _libqel.rolling_window_sum(codes, WINDOW_ROLLING),
            (n, p),
        ),
    ]:
        assert fn().shape == shape, name
        lib, base = best([fn, lambda: np.ones(shape)], args.repeat, args.budget, clock)
        r3[name] = figure("B3", f"{name} / np.ones{shape}", lib, base, ("<=", 2))

    # B4 -------------------------------------------------------------------------------
    decay = lambda d: np.exp(-d / 5.0)  # noqa: E731
    top = max(big)
    distances = np.arange(top, -1, -1, dtype=float)  # row r's are its last r + 1 values
    # Check on the unit's first rows that the callable gets exactly these arrays.
    rows_seen = iter([r for r in big[:20] if r > 0])

    def checking(d):
        r = next(rows_seen)
        assert d.dtype == np.float64 and np.array_equal(d, distances[top - r :]), r
        return decay(d)

    _libqel.accumulate_unit(codes, big[:20], checking)

    def callable_alone():
        for r in big:
            if r > 0:
                decay(distances[top - r :])

    b4, alone = best(
        [lambda: _libqel.accumulate_unit(codes, big, decay), callable_alone],
        args.repeat,
        args.budget,
        clock,
    )
    r4 = figure(
        "B4",
        f"accumulate_unit, largest unit ({len(big)} rows) / the callable",
        b4,
        alone,
        ("<=", 1.3),
    )

    # B5 -------------------------------------------------------------------------------
    first3 = int(np.searchsorted(times, 3 * MEETING_SPAN))
    c3, t3, ctx3 = codes[:first3], times[:first3], no_ctx[:first3]
    units3 = [rows for rows in units if rows[0] < first3]
    for rows in units3:
        assert_same(
            numpy_unit_networks(c3, t3, rows),
            unit_result(rows, ctx=ctx3, c=c3, t=t3),
            "B5: the NumPy pipeline",
        )

    def numpy_pipeline():
        for rows in units3:
            numpy_unit_networks(c3, t3, rows)

    np5, lib5 = best(
        [numpy_pipeline, lambda: run_units(c3, t3, ctx3, units3)], args.repeat, args.budget, clock
    )
    r5 = figure(
        "B5",
        f"NumPy pipeline / library, {first3} lines, {len(units3)} units",
        np5,
        lib5,
        (">=", 150),
    )
    # The same against the tests' own model, which scans the earlier rows one by one in
    # Python (slow: one run).
    tests_model, lib5b = best(
        [
            lambda: [tests_model_unit_networks(c3, t3, rows) for rows in units3],
            lambda: run_units(c3, t3, ctx3, units3),
        ],
        1,
        0,
        clock,
    )
    figure("B5", "for reference: the tests' scan model / library", tests_model, lib5b, None)

    # B6 -------------------------------------------------------------------------------
    figure("B6", "B1 in general mode, speaker sex on a receiver axis / B1", b6, b1, None)

    largest_result = 8 * 2 * (e + p + len(big) * (e + p))
    print(
        f"\ncode matrix {codes.nbytes / 2**20:.1f} MiB, largest unit's result dict "
        f"{largest_result / 2**20:.1f} MiB"
    )
    print("\n".join(memory))

    print("\ntargets:")
    checks = [("B1", r1, "<=", 6), ("B2", r2, "<=", 2.2)]
    checks += [(f"B3 {name}", r, "<=", 2) for name, r in r3.items()]
    checks += [("B4", r4, "<=", 1.3), ("B5", r5, ">=", 150)]
    for name, ratio, op, target in checks:
        ok = ratio <= target if op == "<=" else ratio >= target
        print(f"  {'pass' if ok else 'FAIL'}  {name}: {ratio:.2f} {op} {target:g}")
    print(f"\nwall time of this script: {time.perf_counter() - wall:.0f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
