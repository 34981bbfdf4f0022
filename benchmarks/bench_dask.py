"""unit_networks on Dask against pandas, on the corpus replicated as Parquet.

Run:  bash scripts/dev.sh bench dask               (the corpus x 20, about 2.2 M lines)
      .venv/bin/python benchmarks/bench_dask.py --factor 5
      .venv/bin/python benchmarks/bench_dask.py --factor 40 --files 32 --blocks 16MiB --repeat 3

The corpus (located by tests/real_corpus.py) is copied --factor
times, each copy's meetings renamed (so a copy's speakers are units of their own), and
written as --files Parquet files of whole meetings: a frame partitioned by conversation.
Units are (meeting, speaker), conversations are meetings, times are the start column,
window 10, weight binary, misses on. Each set-up runs in a fresh process tree:

  (a) pandas: pd.read_parquet of the folder, then unit_networks, in one process
  (b) Dask on LocalCluster(n_workers=2, threads_per_worker=1): dd.read_parquet, then
      unit_networks(...).compute(); every cluster set-up hands a worker one partition at
      a time (libqel._dask.ONE_PARTITION_AT_A_TIME, which changed nothing measurable here)
  (c) Dask on LocalCluster(n_workers=1, threads_per_worker=2)
  (b') (b) with the nanny's MALLOC_TRIM_THRESHOLD_ left to the C library (the nanny sets
      it to 65536 by default)
  (d) (b) with quieter servers: the workers' statistical profiler off, the event loops'
      tick check every second (not every 20 ms), memory and system monitors every 1 s
      and 5 s (not 100 ms and 500 ms): the settings `libqel networks --workers` starts
      its own cluster with
  (e) (b) with every setting docs/howto/dask.md recommends: those of (b') and (d), and a
      client that takes results straight from the workers (direct_to_workers=True), not
      through the scheduler
  (f) the ideal two-worker floor: the files dealt to two processes in turn (file 0 to the
      first, 1 to the second, 2 to the first...), each doing the pandas path on its files
      (pd.read_parquet of its list, then unit_networks), no Dask at all; wall from the
      start signal to the later of the two results, CPU of both
  (s) the Dask path on the synchronous scheduler in one process: the CPU of its own tasks
      run one after another, with no servers, transfers or worker bookkeeping

With --blocks SIZE (e.g. 16MiB) the benchmark compares instead how lines cut by blocks
are brought together, each on the cluster of (e), the corpus also written as CSV sorted by
meeting (a table stored by conversation), the result of every set-up checked equal:

  (P) aligned: the Parquet files of whole meetings, dd.read_parquet (no pass before)
  (C) aligned CSV: as many CSV files of whole meetings, dd.read_csv with blocks of SIZE
      (a file a block at most: the survey finds no conversation split)
  (M) edge moves: the one CSV file, dd.read_csv with blocks of SIZE: the survey finds a
      meeting split at (nearly) every block edge, and only its lines move
  (S) full shuffle: (M) with shuffle=True, every line shuffled by meeting

Each set-up first computes the first file alone, untimed: the imports that a process
makes once in its life (a worker's first task imports dask.dataframe, with SciPy and
pyarrow: about 1.2 s of CPU per worker process here; pandas imports pyarrow on its first
read) are not the run's. With --repeat N each set-up then runs N times in its process
tree and the fastest run is shown, with the largest peak.

Figures: wall time from the call to the result on the client; CPU time of every process
of the set-up (client with its in-process scheduler, workers, nannies: a LocalCluster's
nannies run in the client's process, so their CPU is in the client's, counted once, and
counted on its own only for a nanny in another process); peak resident set
of each process (ru_maxrss, which includes the interpreter and its imports, given beside
it as the resident set before the run). Ratios are against (a) measured in the same run.
The engine's CPU overhead is (all CPU of a Dask set-up - CPU of (a)) / CPU of (a); the
engine CPU of a cluster set-up is its CPU against that of (s); its wall against the
floor (f) is how close two workers come to two processes that share nothing. Where
the corpus is absent, the benchmark says so and stops. A cluster set-up's CPU is also
given against its tasks' own thread CPU in the same run, as the workers report it (Dask's
execute metrics): the engine's share without a second run.

  --factor N    copies of the corpus (20)
  --files N     Parquet files (16)
  --setups L    which set-ups, comma-separated (a,b,c,b',d,e,f,s)
  --repeat N    runs per set-up in one process tree, the fastest shown (1)
"""

import argparse
import json
import os
import resource
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests"))
from real_corpus import CORPUS  # noqa: E402  (the corpus's one locator)

CALL = dict(units=["meeting", "speaker"], conversation="meeting", time="start", window=10)
SETUPS = {
    "a": ("pandas, one process", None),
    "b": ("Dask, 2 workers x 1 thread", dict(n_workers=2, threads_per_worker=1)),
    "c": ("Dask, 1 worker x 2 threads", dict(n_workers=1, threads_per_worker=2)),
    "b'": ("(b), MALLOC_TRIM_THRESHOLD_ unset", dict(n_workers=2, threads_per_worker=1)),
    "d": ("(b), quieter servers", dict(n_workers=2, threads_per_worker=1)),
    "e": ("(b), every setting recommended", dict(n_workers=2, threads_per_worker=1)),
    "f": ("floor: 2 pandas processes, files dealt", None),
    "s": ("Dask, synchronous, one process", None),
}
# The set-ups of --blocks: (title, what is read, shuffle), each on the cluster of (e).
BLOCK_SETUPS = {
    "P": ("aligned: Parquet of whole meetings", "parquet", None),
    "C": ("aligned: CSV files of whole meetings", "csv files", None),
    "M": ("edge moves: one CSV, cut by blocks", "csv", None),
    "S": ("full shuffle: (M), shuffle=True", "csv", True),
}


def peak_mib():
    """This process's peak resident set so far, in MiB (Linux reports KiB)."""
    scale = 1 if sys.platform == "darwin" else 1024
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * scale / 2**20


def rss_mib():
    import psutil

    return psutil.Process().memory_info().rss / 2**20


def cpu_seconds():
    import psutil

    t = psutil.Process().cpu_times()
    return t.user + t.system


# --------------------------------------------------------------------------- data


def write_corpus(folder, factor, files, csv=False):
    """The corpus x factor as `files` Parquet files of whole meetings (and, with `csv`, as
    as many CSV files, csv/part.NNN.csv, and as one, lines.csv); returns the number of
    lines and the in-memory size of the largest file's frame (MiB)."""
    import numpy as np
    import pandas as pd

    corpus = pd.read_csv(CORPUS)
    codes = [
        c
        for c in corpus.columns
        if c not in ("meeting", "meeting_group", "speaker", "speaker_sex", "start", "end")
    ]
    # Copy k names its meetings "k~meeting": the frame stays sorted by meeting, as a corpus
    # stored by conversation is, so no two files share a range of meeting labels.
    copies = [corpus.assign(meeting=f"{k:03d}~" + corpus["meeting"]) for k in range(factor)]
    frame = pd.concat(copies, ignore_index=True)
    starts = np.flatnonzero(frame["meeting"].ne(frame["meeting"].shift()))
    cuts = starts[np.linspace(0, len(starts), files + 1).astype(int)[1:-1]]
    largest = 0.0
    for i, (a, b) in enumerate(zip([0, *cuts], [*cuts, len(frame)])):
        part = frame.iloc[a:b]
        part.to_parquet(folder / f"part.{i:03d}.parquet", index=False)
        if csv:
            (folder / "csv").mkdir(exist_ok=True)
            part.to_csv(folder / "csv" / f"part.{i:03d}.csv", index=False)
        back = pd.read_parquet(folder / f"part.{i:03d}.parquet")
        largest = max(largest, back.memory_usage(deep=True).sum() / 2**20)
    if csv:
        frame.to_csv(folder / "lines.csv", index=False)
    return len(frame), largest, codes


# --------------------------------------------------------------------------- set-ups


def best(runs):
    """The run of least wall time, with the largest peaks of all runs."""
    out = min(runs, key=lambda r: r["wall"])
    for name, p in out["processes"].items():
        p["peak"] = max(r["processes"][name]["peak"] for r in runs)
    return out


def run_pandas(folder, codes, repeat):
    import pandas as pd

    import libqel

    libqel.unit_networks(pd.read_parquet(first_file(folder)), codes=codes, **CALL)  # imports
    before = rss_mib()
    runs = []
    for _ in range(repeat):
        wall, cpu = time.perf_counter(), cpu_seconds()
        nets = libqel.unit_networks(pd.read_parquet(folder), codes=codes, **CALL)
        wall, cpu = time.perf_counter() - wall, cpu_seconds() - cpu
        del nets
        runs.append(
            dict(
                wall=wall,
                cpu=cpu,
                processes={"client": dict(cpu=cpu, peak=peak_mib(), before=before)},
            )
        )
    return best(runs)


def run_floor(folder, codes, repeat):
    """Set-up (f): two processes, each the pandas path on every other file, started
    together; each has computed its first file before (imports)."""
    workers = [
        subprocess.Popen(
            [
                sys.executable,
                __file__,
                "--floor-worker",
                str(k),
                "--dir",
                str(folder),
                "--codes",
                json.dumps(codes),
            ],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            text=True,
        )
        for k in range(2)
    ]
    for w in workers:
        if w.stdout.readline().strip() != "ready":
            raise RuntimeError("a floor worker did not start")
    runs = []
    for _ in range(repeat):
        wall = time.perf_counter()
        for w in workers:
            w.stdin.write("go\n")
            w.stdin.flush()
        done = [json.loads(w.stdout.readline()) for w in workers]
        wall = time.perf_counter() - wall
        processes = {f"floor {k}": d for k, d in enumerate(done)}
        runs.append(dict(wall=wall, cpu=sum(d["cpu"] for d in done), processes=processes))
    for w in workers:
        w.stdin.close()
        w.wait()
    return best(runs)


def floor_worker(folder, codes, k):
    """One process of (f): the pandas path on files k, k + 2, k + 4, ... at each "go"."""
    import pandas as pd

    import libqel

    files = [str(f) for f in sorted(folder.glob("*.parquet"))[k::2]]
    libqel.unit_networks(pd.read_parquet(files[0]), codes=codes, **CALL)  # imports
    before = rss_mib()
    print("ready", flush=True)
    for _ in sys.stdin:
        wall, cpu = time.perf_counter(), cpu_seconds()
        nets = libqel.unit_networks(pd.read_parquet(files), codes=codes, **CALL)
        wall, cpu = time.perf_counter() - wall, cpu_seconds() - cpu
        del nets
        print(json.dumps(dict(wall=wall, cpu=cpu, peak=peak_mib(), before=before)), flush=True)


def run_sync(folder, codes, repeat):
    """Set-up (s): the Dask path on the synchronous scheduler, in this process."""
    import dask
    import dask.dataframe as dd

    import libqel

    with dask.config.set(scheduler="sync"):
        libqel.unit_networks(dd.read_parquet(first_file(folder)), codes=codes, **CALL).compute()
        before = rss_mib()
        runs = []
        for _ in range(repeat):
            wall, cpu = time.perf_counter(), cpu_seconds()
            nets = libqel.unit_networks(dd.read_parquet(folder), codes=codes, **CALL).compute()
            wall, cpu = time.perf_counter() - wall, cpu_seconds() - cpu
            del nets
            process = dict(cpu=cpu, peak=peak_mib(), before=before)
            runs.append(dict(wall=wall, cpu=cpu, processes={"client": process}))
    return best(runs)


def first_file(folder):
    return sorted(folder.glob("*.parquet"))[0]


def worker_state():
    import psutil

    me = psutil.Process()
    nanny = me.parent()
    t, n = me.cpu_times(), nanny.cpu_times()
    return dict(
        cpu=t.user + t.system,
        nanny=nanny.pid,
        nanny_cpu=n.user + n.system,
        peak=peak_mib(),
        rss=rss_mib(),
        trim=os.environ.get("MALLOC_TRIM_THRESHOLD_"),
    )


def parquet_reader(folder):
    import dask.dataframe as dd

    return lambda first=False: dd.read_parquet(first_file(folder) if first else folder)


def csv_reader(folder, what, blocks):
    """dd.read_csv of the CSV files of whole meetings or of the one file, in blocks."""
    import dask.dataframe as dd

    paths = sorted((folder / "csv").glob("*.csv")) if what == "csv files" else folder / "lines.csv"

    def read(first=False):
        if first:  # the imports' run: a file of whole meetings
            return dd.read_csv(sorted((folder / "csv").glob("*.csv"))[0], blocksize=blocks)
        return dd.read_csv(paths, blocksize=blocks)

    return read


def digest(nets):
    """A digest of a result's labels and bits, to tell that set-ups agree."""
    import hashlib

    import pandas as pd

    nets = nets.reset_index()
    hashes = pd.util.hash_pandas_object(nets, index=False).to_numpy()
    return hashlib.sha256(hashes.tobytes()).hexdigest()[:16]


def run_dask(folder, codes, cluster_options, trim, quiet, direct, repeat, read=None, shuffle=None):
    import libqel
    from libqel._dask import local_cluster

    read = read or parquet_reader(folder)

    with local_cluster(
        cluster_options["n_workers"],
        cluster_options["threads_per_worker"],
        quiet=quiet,
        trim=trim,
        direct=direct,
    ) as client:
        client.run(lambda: __import__("libqel"))
        # Imports are not the run's: every worker computes a file, in tasks of its own.
        for address in client.scheduler_info()["workers"]:
            one = libqel.unit_networks(read(first=True), codes=codes, **CALL)
            client.compute(one, workers=[address], allow_other_workers=False).result()
        runs = []
        for _ in range(repeat):
            time.sleep(1.5)  # the warm-up's metrics reach the scheduler with a heartbeat
            tasks = client.run_on_scheduler(task_cpu)
            start = client.run(worker_state)
            before = rss_mib()
            wall, cpu = time.perf_counter(), cpu_seconds()
            data = read()
            nets = libqel.unit_networks(data, codes=codes, shuffle=shuffle, **CALL).compute()
            wall, cpu = time.perf_counter() - wall, cpu_seconds() - cpu
            result = digest(nets)
            partitions = data.npartitions
            del nets
            end = client.run(worker_state)
            processes = {"client": dict(cpu=cpu, peak=peak_mib(), before=before)}
            total = cpu
            for k, address in enumerate(sorted(end)):
                a, b = start[address], end[address]
                used = b["cpu"] - a["cpu"]
                if b["nanny"] != os.getpid():  # else in the client's CPU already
                    used += b["nanny_cpu"] - a["nanny_cpu"]
                total += used
                processes[f"worker {k}"] = dict(
                    cpu=used, peak=b["peak"], before=a["rss"], trim=b["trim"]
                )
            time.sleep(1.5)  # the run's last metrics, with the next heartbeat
            tasks = client.run_on_scheduler(task_cpu) - tasks
            runs.append(
                dict(
                    wall=wall,
                    cpu=total,
                    tasks=tasks,
                    processes=processes,
                    digest=result,
                    partitions=partitions,
                )
            )
    return best(runs)


def task_cpu(dask_scheduler):
    """The CPU of the tasks' own threads while they ran, summed over every task and worker
    so far, as the workers' heartbeats report it to the scheduler."""
    return sum(
        value
        for key, value in dask_scheduler.cumulative_worker_metrics.items()
        if isinstance(key, tuple) and key[0] == "execute" and key[-2:] == ("thread-cpu", "seconds")
    )


def child(args):
    codes = json.loads(args.codes)
    if args.run in BLOCK_SETUPS:
        _, what, shuffle = BLOCK_SETUPS[args.run]
        read = parquet_reader(args.dir) if what == "parquet" else None
        read = read or csv_reader(args.dir, what, args.blocks)
        out = run_dask(
            args.dir, codes, SETUPS["e"][1], False, True, True, args.repeat, read, shuffle
        )
    elif args.run == "a":
        out = run_pandas(args.dir, codes, args.repeat)
    elif args.run == "f":
        out = run_floor(args.dir, codes, args.repeat)
    elif args.run == "s":
        out = run_sync(args.dir, codes, args.repeat)
    else:
        out = run_dask(
            args.dir,
            codes,
            SETUPS[args.run][1],
            args.run not in ("b'", "e"),
            args.run in ("d", "e"),
            args.run == "e",
            args.repeat,
        )
    print(json.dumps(out))


# --------------------------------------------------------------------------- report


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--factor", type=int, default=20, help="copies of the corpus (20)")
    parser.add_argument("--files", type=int, default=16, help="Parquet files (16)")
    parser.add_argument(
        "--setups", default="a,b,c,b',d,e,f,s", help="which set-ups, comma-separated"
    )
    parser.add_argument(
        "--repeat",
        type=int,
        default=1,
        help="runs per set-up in one process tree; the fastest is shown (1)",
    )
    parser.add_argument(
        "--blocks",
        help="compare edge moves, aligned files and a full shuffle of CSV read in blocks "
        "of this size, e.g. 16MiB (see above)",
    )
    parser.add_argument("--run", help=argparse.SUPPRESS)
    parser.add_argument("--write", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--dir", type=Path, help=argparse.SUPPRESS)
    parser.add_argument("--codes", help=argparse.SUPPRESS)
    parser.add_argument("--floor-worker", type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.floor_worker is not None:
        floor_worker(args.dir, json.loads(args.codes), args.floor_worker)
        return 0
    if args.run:
        return child(args)
    if args.write:
        print(json.dumps(write_corpus(args.dir, args.factor, args.files, bool(args.blocks))))
        return 0
    if not CORPUS.exists():
        print(f"corpus not found at {CORPUS}: skipped")
        return 0
    with tempfile.TemporaryDirectory() as tmp:
        folder = Path(tmp)
        # Written by a process of its own: a child starts with its parent's peak resident
        # set as its own (Linux keeps it across exec), so this one stays small.
        proc = subprocess.run(
            [
                sys.executable,
                __file__,
                "--write",
                "--dir",
                str(folder),
                "--factor",
                str(args.factor),
                "--files",
                str(args.files),
                *(["--blocks", args.blocks] if args.blocks else []),
            ],
            capture_output=True,
            text=True,
            check=True,
        )
        n, largest, codes = json.loads(proc.stdout.strip().splitlines()[-1])
        print(
            f"corpus x {args.factor}: {n:,} lines in {args.files} Parquet files of whole "
            f"meetings; largest file in memory {largest:.0f} MiB"
        )
        results = {}
        setups = list(BLOCK_SETUPS) if args.blocks else args.setups.split(",")
        for key in setups:
            proc = subprocess.run(
                [
                    sys.executable,
                    __file__,
                    "--run",
                    key,
                    "--dir",
                    str(folder),
                    "--codes",
                    json.dumps(codes),
                    "--repeat",
                    str(args.repeat),
                    *(["--blocks", args.blocks] if args.blocks else []),
                ],
                capture_output=True,
                text=True,
                check=False,
            )
            if proc.returncode:
                print(proc.stderr, file=sys.stderr)
                return 1
            results[key] = json.loads(proc.stdout.strip().splitlines()[-1])
    if args.blocks:
        return report_blocks(results, args.blocks)
    base = results.get("a")
    print(
        f"{'set-up':38} {'wall s':>7} {'CPU s':>7} {'wall/a':>7} {'CPU/a':>7}  peak MiB per "
        "process (resident before the run; CPU)"
    )
    for key, r in results.items():
        ratio = (
            f"{r['wall'] / base['wall']:7.2f} {r['cpu'] / base['cpu']:7.2f}"
            if base
            else f"{'':7} {'':7}"
        )
        peaks = ", ".join(
            f"{name} {p['peak']:.0f} ({p['before']:.0f}; CPU {p['cpu']:.1f} s)"
            for name, p in r["processes"].items()
        )
        print(f"({key}) {SETUPS[key][0]:33} {r['wall']:7.2f} {r['cpu']:7.2f} {ratio}  {peaks}")
    if base:
        for key, r in results.items():
            if key != "a":
                extra = (r["cpu"] - base["cpu"]) / base["cpu"]
                print(f"engine CPU overhead of ({key}): {extra:+.0%} of (a)'s CPU")
        for key in ("b", "c", "b'", "d", "e"):
            if key in results:
                grown = max(
                    p["peak"] - p["before"]
                    for name, p in results[key]["processes"].items()
                    if name.startswith("worker")
                )
                print(
                    f"({key}) largest worker growth over its resident set: {grown:.0f} MiB "
                    f"= {grown / largest:.2f} x the largest partition"
                )
    cluster = [k for k in ("b", "c", "b'", "d", "e") if k in results]
    if "f" in results:
        floor = results["f"]
        for key in cluster:
            print(
                f"({key}) wall / the ideal two-worker floor (f): "
                f"{results[key]['wall'] / floor['wall']:.2f}"
            )
    for key in cluster:
        r = results[key]
        if r.get("tasks"):
            print(
                f"({key}) engine CPU: all its CPU / its tasks' own thread CPU on the workers "
                f"({r['tasks']:.2f} s): {r['cpu'] / r['tasks']:.2f}"
            )
    if "s" in results:
        alone = results["s"]
        for key in cluster:
            print(
                f"({key}) engine CPU: all its CPU / the Dask path's own tasks single-threaded "
                f"(s): {results[key]['cpu'] / alone['cpu']:.2f}"
            )
    if "b" in results and "b'" in results:
        b, b2 = results["b"], results["b'"]
        print(
            f"MALLOC_TRIM_THRESHOLD_=65536 (nanny default) / unset: CPU "
            f"{b['cpu'] / b2['cpu']:.2f}, wall {b['wall'] / b2['wall']:.2f}"
        )
    if "b" in results and "d" in results:
        b, d = results["b"], results["d"]
        print(
            f"quieter servers / defaults: CPU {d['cpu'] / b['cpu']:.2f}, "
            f"wall {d['wall'] / b['wall']:.2f}"
        )
    return 0


def report_blocks(results, blocks):
    """The --blocks table: each set-up's wall and CPU, and as ratios against (P) and (C)."""
    p, c = results["P"], results["C"]
    print(
        f"blocks of {blocks}; cluster of (e)\n"
        f"{'set-up':42} {'parts':>5} {'wall s':>7} {'CPU s':>7} {'wall/P':>7} {'CPU/P':>7} "
        f"{'wall/C':>7} {'CPU/C':>7}  largest worker peak MiB"
    )
    for key, r in results.items():
        peak = max(q["peak"] for n, q in r["processes"].items() if n.startswith("worker"))
        print(
            f"({key}) {BLOCK_SETUPS[key][0]:38} {r['partitions']:5} {r['wall']:7.2f} "
            f"{r['cpu']:7.2f} {r['wall'] / p['wall']:7.2f} {r['cpu'] / p['cpu']:7.2f} "
            f"{r['wall'] / c['wall']:7.2f} {r['cpu'] / c['cpu']:7.2f}  {peak:.0f}"
        )
    m, full = results["M"], results["S"]
    print(
        f"full shuffle / edge moves: wall {full['wall'] / m['wall']:.2f}, "
        f"CPU {full['cpu'] / m['cpu']:.2f}"
    )
    same = len({r["digest"] for r in results.values()}) == 1
    print("every result the same bits" if same else "RESULTS DIFFER")
    return 0 if same else 1


if __name__ == "__main__":
    sys.exit(main())
