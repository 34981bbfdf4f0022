"""unit_networks on Dask past one worker's memory: each worker's peak, spills, pauses,
restarts and the stages' time, on corpora written to disk in pieces.

Run:  bash scripts/dev.sh bench dask_scale                  (every part, full size)
      bash scripts/dev.sh bench dask_scale -- --quick       (every part small: minutes)
      .venv/bin/python benchmarks/bench_dask_scale.py --parts chat --chat-lines 1000000

Parts (--parts, comma-separated; default all):

  chat      a chat-shaped corpus written as Parquet by a generator that holds one file at
            a time: --chat-lines lines (2 x 10^7) in files of about --lines-per-file lines
            (500,000) of whole conversations, labels sorted, so the files' footers show
            them apart; conversations of 3 to 15 lines (9 on average) among 2 to 4 of a
            million speakers, times seconds apart, 17 binary codes (int64, as the meeting
            corpus reads). Units are (conversation, speaker): every unit lies within a
            conversation. Its floor, run first on the same workers: the files read and
            written back by Dask alone (dd.read_parquet(...).to_parquet), whose peak is
            what the reader and writer cost without the networks; the chat run's growth
            and wall are given against it.
  meetings  the meeting corpus (located by tests/real_corpus.py) x each of
            --meetings-factors (10,200), copy k naming its meetings "k~meeting" and its
            meeting groups "k~group", in files of whole meetings of about --lines-per-file
            lines. Units are (meeting_group, speaker): a unit spans the meetings of its
            group, sometimes across files. The stage table shows how each stage's time and
            memory per task grow from the smallest factor to the largest.
  csv       the meeting corpus x --csv-factor (300) as one CSV file, read by
            dd.read_csv(blocksize=--csv-blocksize, 64MiB) on workers of
            --csv-memory-limit (3GiB): blocks cut through meetings, so lines move. Units
            are (meeting, speaker). Its baseline, run first on the same workers: the same
            lines as Parquet files of whole meetings, which move nothing; the CSV's wall
            is given against it.

Each run is a process of its own: a distributed.LocalCluster(n_workers=--workers (2),
threads_per_worker=1, memory_limit=--memory-limit (2GiB)) with the settings of
libqel._dask.cluster_settings (the quieter servers, the C library's trim threshold) and
a client that takes results straight from the workers; every worker first computes a few
lines (imports), then unit_networks(...).to_parquet(folder) runs, written by the workers.
Window 10 (seconds), binary weights, misses on. Recorded:

  - finished or not (with the error, or a --timeout, 3600 s), wall time of to_parquet;
  - every worker process's peak resident set, sampled every 50 ms from the client by its
    process id (restarted workers included), against its resident set before the run
    (the interpreter with its imports) and the largest input partition in memory (a
    Parquet file's, or a CSV block's, columns that the networks read, as Dask reads them);
    the bound is baseline + 2 x that partition;
  - events in the workers' and nannies' logs (their stderr, which they share with the
    run's process): pauses, "unmanaged memory" warnings, terminations over the memory
    budget, worker restarts, KilledWorker, fragmentation warnings; spills to disk (writes
    and bytes) of every worker, restarted ones too, from the metrics that their
    heartbeats bring the scheduler (a shuffle's own files apart), and each live worker's
    own count at the end;
  - per stage (tasks grouped by their key's name): tasks, compute seconds (sum, largest),
    the largest result of one task, and the largest growth of the resident set of the
    worker while one of its tasks ran;
  - equality with the pandas path on a sample (--sample, 3): a few files' (chat) or
    copies' (meetings, csv) lines computed by pandas unit_networks in the run's process,
    against the rows of the written result for their units read back, every value bit for
    bit.

Flags (default; with --quick):

  --parts L             chat,meetings,csv
  --chat-lines N        lines of the chat corpus (20,000,000; 1,000,000)
  --lines-per-file N    lines per Parquet file (500,000; 100,000)
  --chat-runs N         the chat part's split_out, per file (16): each file's result is
                        cut into N runs of conversations, each a task's (1: one task a
                        file, which holds the file's whole result)
  --meetings-factors L  copies of the meeting corpus, comma-separated (10,200; 2,10)
  --csv-factor N        copies in the CSV file (300; 10)
  --csv-blocksize B     dd.read_csv blocks (64MiB; 16MiB)
  --workers N           worker processes (2)
  --memory-limit M      per worker, chat and meetings (2GiB)
  --csv-memory-limit M  per worker, csv and its baseline (3GiB)
  --dtype-backend B     dd.read_parquet(dtype_backend=B) for the Parquet parts: pyarrow
                        keeps the columns in Arrow's memory, with no copy as NumPy
                        arrays (default: Dask's own)
  --timeout S           seconds a run may take (3600)
  --sample N            files or copies checked against pandas (3)
  --data DIR            where the corpora and the runs' logs stay (a temporary folder)

The workers inherit this process's environment, so the C library's and Arrow's
allocators that docs/howto/dask.md ("Settings that matter") weighs are set by running the
benchmark with them, e.g. MALLOC_MMAP_THRESHOLD_=131072 ARROW_DEFAULT_MEMORY_POOL=system.

--data DIR keeps the generated corpora there and reuses them (the before and after runs
of a change then read the same files); by default they go to a temporary folder. Never
more than one cluster runs at a time. Where the meeting corpus is absent, the parts that
need it say so and are skipped.
"""

import argparse
import itertools
import json
import os
import re
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests"))
from real_corpus import CORPUS  # noqa: E402  (the corpus's one locator)

CHAT_CODES = [f"code_{k:02d}" for k in range(1, 18)]
CALLS = {
    "chat": dict(units=["conversation", "speaker"], conversation="conversation", time="time"),
    "meetings": dict(units=["meeting_group", "speaker"], conversation="meeting", time="start"),
    "csv": dict(units=["meeting", "speaker"], conversation="meeting", time="start"),
}
# The csv part's baseline: the same lines as Parquet files of whole meetings.
CALLS["aligned"] = CALLS["csv"]
# The chat part's floor: its files read and written back by Dask alone (no networks).
CALLS["copy"] = CALLS["chat"]
WINDOW = 10
# What the logs say, counted line by line (spills are counted from the workers' metrics).
EVENTS = {
    "pause": r"Pausing worker",
    "unmanaged memory": r"Unmanaged memory use is high",
    "over memory budget": r"memory budget\. Restarting",
    "restart": r"Restarting worker",
    "KilledWorker": r"KilledWorker",
    "worker died": r"workers? died|Worker process \d+ was killed",
    "fragmented": r"PerformanceWarning",
    "large graph": r"Sending large graph",
}


def mib(n):
    return n / 2**20


# --------------------------------------------------------------------------- corpora


def write_chat(folder, lines, per_file, seed=30):
    """The chat corpus in files of whole conversations, one file in memory at a time."""
    import numpy as np
    import pyarrow as pa
    import pyarrow.parquet as pq

    rng = np.random.default_rng(seed)
    pool = pa.array([f"u{k:07d}" for k in range(1_000_000)])
    probs = np.linspace(0.02, 0.4, len(CHAT_CODES))
    files, written, first = [], 0, 0
    while written < lines:
        target = min(per_file, lines - written)
        length = rng.integers(3, 16, target // 3 + 1)
        n_conv = int(np.searchsorted(np.cumsum(length), target)) + 1
        length = length[:n_conv]
        n = int(length.sum())
        conv = np.repeat(np.arange(n_conv), length)
        speakers = rng.integers(2, 5, n_conv)
        who = (rng.random(n) * speakers[conv]).astype(np.int64)
        speaker = rng.integers(0, len(pool), (n_conv, 4))[conv, who]
        clock = np.cumsum(rng.exponential(4.0, n))
        begins = np.concatenate([[0], np.cumsum(length)[:-1]])
        times = clock - clock[begins][conv]
        codes = rng.random((n, len(CHAT_CODES))) < probs
        labels = pa.array([f"c{first + k:09d}" for k in range(n_conv)])
        table = pa.table(
            {
                "conversation": labels.take(pa.array(conv)),
                "speaker": pool.take(pa.array(speaker)),
                "time": times,
                **{c: codes[:, j].astype(np.int64) for j, c in enumerate(CHAT_CODES)},
            }
        )
        path = folder / f"part.{len(files):04d}.parquet"
        pq.write_table(table, path)
        files.append(dict(path=str(path), rows=n, low=labels[0].as_py(), high=labels[-1].as_py()))
        written += n
        first += n_conv
    return files, CHAT_CODES


def corpus_codes(corpus):
    return [
        c
        for c in corpus.columns
        if c not in ("meeting", "meeting_group", "speaker", "speaker_sex", "start", "end")
    ]


def copy_of(corpus, k):
    """Copy k of the corpus: its meetings and meeting groups named "k~..."."""
    return corpus.assign(
        meeting=f"{k:03d}~" + corpus["meeting"], meeting_group=f"{k:03d}~" + corpus["meeting_group"]
    )


def write_meetings(folder, factor, per_file):
    """The corpus x factor in files of whole meetings of about per_file lines, sorted by
    meeting; a file and one copy in memory at a time."""
    import numpy as np
    import pandas as pd

    corpus = pd.read_csv(CORPUS)
    files, pending = [], []

    def flush():
        part = pd.concat(pending, ignore_index=True)
        path = folder / f"part.{len(files):04d}.parquet"
        part.to_parquet(path, index=False)
        files.append(dict(path=str(path), rows=len(part)))
        pending.clear()

    for k in range(factor):
        frame = copy_of(corpus, k)
        starts = np.flatnonzero(frame["meeting"].ne(frame["meeting"].shift()))
        bounds = [*starts, len(frame)]
        for a, b in itertools.pairwise(bounds):
            pending.append(frame.iloc[a:b])
            if sum(len(p) for p in pending) >= per_file:
                flush()
    if pending:
        flush()
    return files, corpus_codes(corpus)


def write_csv(path, factor):
    import pandas as pd

    corpus = pd.read_csv(CORPUS)
    with open(path, "w", newline="") as out:
        for k in range(factor):
            frame = corpus.assign(meeting=f"{k:03d}~" + corpus["meeting"])
            frame.to_csv(out, index=False, header=k == 0)
    return [dict(path=str(path), rows=len(corpus) * factor)], corpus_codes(corpus)


def partition_mib(frame):
    return mib(frame.memory_usage(deep=True).sum())


def largest_parquet_partition(files, columns):
    """The largest file's columns in memory, as Dask reads them (text as Arrow strings)."""
    import dask.dataframe as dd

    big = max(files, key=lambda f: f["rows"])
    return partition_mib(dd.read_parquet(big["path"], columns=columns).compute())


def write(args, part, factor, where):
    """Writes (or finds, under --data) one corpus; returns its description."""
    where.mkdir(parents=True, exist_ok=True)
    stamp = where / "corpus.json"
    if stamp.exists():
        return json.loads(stamp.read_text())
    started = time.perf_counter()
    lines = where / "lines"  # the corpus alone in its folder, as Dask reads it
    lines.mkdir(exist_ok=True)
    if part in ("chat", "copy"):
        files, codes = write_chat(lines, factor, args.lines_per_file)
    elif part in ("meetings", "aligned"):
        files, codes = write_meetings(lines, factor, args.lines_per_file)
    else:
        files, codes = write_csv(lines / "lines.csv", factor)
    info = dict(files=files, codes=codes, lines=sum(f["rows"] for f in files))
    call = CALLS[part]
    columns = list(dict.fromkeys([*call["units"], call["conversation"], call["time"], *codes]))
    if part != "csv":
        info["largest_mib"] = largest_parquet_partition(files, columns)
    info["write_s"] = time.perf_counter() - started
    stamp.write_text(json.dumps(info))
    return info


# --------------------------------------------------------------------------- a run


class Sampler(threading.Thread):
    """Samples the resident set of every worker process of the cluster (the client's
    children that multiprocessing spawned) every `every` seconds, from the client, so a
    worker that dies keeps its figures."""

    def __init__(self, every=0.05):
        super().__init__(daemon=True)
        self.every = every
        self.samples = {}  # pid -> [(time, rss bytes)]
        self.stop = threading.Event()

    def workers(self):
        import psutil

        found = []
        for p in psutil.Process().children(recursive=True):
            try:
                line = " ".join(p.cmdline())
            except psutil.Error:
                continue
            if "spawn_main" in line:
                found.append(p)
        return found

    def run(self):
        import psutil

        procs, listed = [], 0.0
        while not self.stop.is_set():
            now = time.time()
            if now - listed > 0.5:
                procs, listed = self.workers(), now
            for p in procs:
                try:
                    rss = p.memory_info().rss
                except psutil.Error:
                    continue
                self.samples.setdefault(p.pid, []).append((now, rss))
            self.stop.wait(self.every)

    def at(self, pid, when):
        """The last sample at or before `when`."""
        last = None
        for t, r in self.samples.get(pid, []):
            if t > when:
                break
            last = r
        return last

    def peak(self, pid, start=None, stop=None):
        values = [
            r
            for t, r in self.samples.get(pid, [])
            if (start is None or t >= start) and (stop is None or t <= stop)
        ]
        return max(values) if values else None


def stage_plugin(scheduler):
    """A scheduler plugin (the scheduler runs in the client's process) that keeps each
    finished task's name, worker, compute span and result size."""
    from dask.utils import key_split
    from distributed.diagnostics.plugin import SchedulerPlugin

    class Stages(SchedulerPlugin):
        name = "libqel-bench-stages"

        def __init__(self, scheduler):
            self.scheduler = scheduler
            self.done, self.erred, self.pids = [], 0, {}

        def add_worker(self, scheduler, worker):
            ws = scheduler.workers.get(worker)
            if ws is not None:
                self.pids[worker] = ws.pid

        def transition(self, key, start, finish, *args, stimulus_id=None, **kwargs):
            if start == "processing" and finish == "memory":
                spans = [s for s in kwargs.get("startstops", ()) if s["action"] == "compute"]
                if spans:
                    ts = self.scheduler.tasks.get(key)
                    held = sum(d.nbytes for d in ts.dependencies) if ts is not None else 0
                    self.done.append(
                        dict(
                            stage=key_split(key),
                            worker=kwargs.get("worker"),
                            start=spans[0]["start"],
                            stop=spans[-1]["stop"],
                            nbytes=kwargs.get("nbytes") or 0,
                            inputs=max(held, 0),
                        )
                    )
            elif finish == "erred":
                self.erred += 1

    return Stages(scheduler)


def disk_written(dask_worker):
    metrics = getattr(dask_worker.data, "cumulative_metrics", {})
    return dict(
        count=metrics.get(("disk-write", "count"), 0), bytes=metrics.get(("disk-write", "bytes"), 0)
    )


def spilled(scheduler):
    """Writes to disk and their bytes, summed over every worker that ever ran (those
    restarted too), from the metrics that the workers' heartbeats bring the scheduler:
    spills of stored results ("spill") apart from a shuffle's own files ("shuffle")."""
    total = {k: {"count": 0.0, "bytes": 0.0} for k in ("spill", "shuffle")}
    for key, value in list(scheduler.cumulative_worker_metrics.items()):
        if isinstance(key, tuple) and key[-2] == "disk-write" and key[-1] in ("count", "bytes"):
            total["shuffle" if key[0] == "p2p" else "spill"][key[-1]] += value
    return total


def run_part(args):
    """One run in this process: the cluster, the networks written, the figures (JSON)."""
    import dask
    import dask.dataframe as dd
    import distributed
    import pandas as pd

    import libqel
    from libqel._dask import cluster_settings

    info = json.loads(Path(args.info).read_text())
    call = dict(CALLS[args.run], codes=info["codes"], window=WINDOW)
    out = Path(args.out)
    if args.run == "csv":
        path = info["files"][0]["path"]
        data = dd.read_csv(path, blocksize=args.csv_blocksize)
        columns = list(
            dict.fromkeys([*call["units"], call["conversation"], call["time"], *call["codes"]])
        )
        # One whole block (not the first, which is cut at the start of the file only).
        block = data.partitions[min(1, data.npartitions - 1)][columns].compute()
        largest, npartitions = partition_mib(block), data.npartitions
        del block
        memory = args.csv_memory_limit
    else:
        largest, npartitions = info["largest_mib"], len(info["files"])
        memory = args.csv_memory_limit if args.run == "aligned" else args.memory_limit
    result = dict(lines=info["lines"], partitions=npartitions, largest_mib=largest, memory=memory)

    sampler = Sampler()
    sampler.start()
    with dask.config.set(cluster_settings()):
        cluster = distributed.LocalCluster(
            n_workers=args.workers,
            threads_per_worker=1,
            memory_limit=memory,
            dashboard_address=":0",
        )
    client = distributed.Client(cluster, direct_to_workers=True)
    try:
        # Imports are not the run's: each worker computes a few lines first.
        few = pd.read_csv(CORPUS, nrows=3000) if args.run not in ("chat", "copy") else None
        if few is None:
            few = pd.read_parquet(info["files"][0]["path"]).head(3000)
        for address in client.scheduler_info()["workers"]:
            one = libqel.unit_networks(dd.from_pandas(few, npartitions=1), **call)
            client.compute(one, workers=[address], allow_other_workers=False).result()
        pids = client.run(os.getpid)
        time.sleep(0.3)
        before = {}
        for address, pid in pids.items():
            import psutil

            before[address] = psutil.Process(pid).memory_info().rss
        plugin = stage_plugin(cluster.scheduler)
        cluster.scheduler.add_plugin(plugin)
        for address, pid in pids.items():
            plugin.pids[address] = pid

        data = dd.read_csv(path, blocksize=args.csv_blocksize) if args.run == "csv" else None
        if data is None:
            backend = {"dtype_backend": args.dtype_backend} if args.dtype_backend else {}
            data = dd.read_parquet(Path(info["files"][0]["path"]).parent, **backend)
        started = time.time()
        error = None
        try:
            # The chat part cuts each file's result into runs (see --chat-runs).
            runs = args.chat_runs * npartitions if args.run == "chat" else None
            nets = (
                data if args.run == "copy" else libqel.unit_networks(data, split_out=runs, **call)
            )
            write_job = nets.to_parquet(out, compute=False)
            future = client.compute(write_job)
            future.result(timeout=args.timeout)
        except Exception as exc:  # what fails is a figure of the run
            error = f"{type(exc).__name__}: {str(exc).splitlines()[0] if str(exc) else ''}"
        wall = time.time() - started
        result.update(finished=error is None, error=error, wall=wall)
        time.sleep(1.5)  # the workers' last heartbeats, which carry their spill counts
        result["spilled"] = spilled(cluster.scheduler)
        try:
            result["disk"] = client.run(disk_written)
        except Exception:  # a worker that cannot answer: no figure
            result["disk"] = {}
        result["erred_tasks"] = plugin.erred
        result["worker_addresses"] = len(plugin.pids)
    finally:
        client.close()
        cluster.close()
        sampler.stop.set()
        sampler.join()

    # Every worker process's peak, those restarted too (their baseline: the smallest).
    base = min(before.values())
    workers = []
    for pid, samples in sorted(sampler.samples.items()):
        in_run = [r for t, r in samples if t >= started]
        if not in_run:
            continue
        address = next((a for a, p in pids.items() if p == pid), None)
        baseline = before.get(address, base)
        workers.append(
            dict(
                pid=pid, peak_mib=mib(max(in_run)), before_mib=mib(baseline), original=bool(address)
            )
        )
    result["workers"] = workers
    result["restarted_processes"] = sum(1 for w in workers if not w["original"])
    # The stages: per task name, its tasks, compute time, largest result, and the largest
    # growth of its worker's resident set while one of its tasks ran.
    pid_of = plugin.pids
    stages = {}
    for task in plugin.done:
        s = stages.setdefault(
            task["stage"],
            dict(
                tasks=0,
                compute_s=0.0,
                max_s=0.0,
                max_input_mib=0.0,
                max_result_mib=0.0,
                max_growth_mib=0.0,
                max_rise_mib=0.0,
                first=1e300,
            ),
        )
        s["max_input_mib"] = max(s["max_input_mib"], mib(task["inputs"]))
        s["tasks"] += 1
        span = task["stop"] - task["start"]
        s["compute_s"] += span
        s["max_s"] = max(s["max_s"], span)
        s["max_result_mib"] = max(s["max_result_mib"], mib(task["nbytes"]))
        s["first"] = min(s["first"], task["start"])
        pid = pid_of.get(task["worker"])
        peak = sampler.peak(pid, task["start"] - 0.05, task["stop"] + 0.05) if pid else None
        if peak is not None:
            baseline = before.get(task["worker"], base)
            s["max_growth_mib"] = max(s["max_growth_mib"], mib(peak - baseline))
            start = sampler.at(pid, task["start"])
            if start is not None:
                s["max_rise_mib"] = max(s["max_rise_mib"], mib(peak - start))
    result["stages"] = dict(sorted(stages.items(), key=lambda kv: kv[1]["first"]))
    if error is None and args.run != "copy":
        result["equal"] = check_sample(args, info, call, out)
    print(json.dumps(result))
    return 0


# --------------------------------------------------------------------------- equality


def spread(n, k):
    """k of range(n), first and last included, evenly apart."""
    return sorted({round(i * (n - 1) / max(1, k - 1)) for i in range(k)})


def check_sample(args, info, call, out):
    """The pandas path on a few files' (or copies') lines against the result's rows for
    their units, bit for bit: a list of (what, rows, equal, why)."""
    import pandas as pd

    import libqel

    units = call["units"]
    checks = []
    if args.run == "chat":
        files = info["files"]
        picks = spread(len(files), args.sample)
        for i in picks:
            f = files[i]
            lines = pd.read_parquet(f["path"])
            span = [("conversation", ">=", f["low"]), ("conversation", "<=", f["high"])]
            checks.append((f"file {i}", lines, span))
    else:
        factor = args.factor
        picks = spread(factor, args.sample)
        for k in picks:
            column = "meeting_group" if args.run == "meetings" else "meeting"
            span = [(column, ">=", f"{k:03d}~"), (column, "<", f"{k:03d}\x7f")]
            if args.run in ("meetings", "aligned"):
                lines = pd.read_parquet(Path(info["files"][0]["path"]).parent, filters=span)
            else:  # the CSV's copy k, as it was written
                corpus = pd.read_csv(CORPUS)
                lines = corpus.assign(meeting=f"{k:03d}~" + corpus["meeting"])
            checks.append((f"copy {k}", lines, span))
    report = []
    for what, lines, span in checks:
        expected = libqel.unit_networks(lines, **call)
        got = pd.read_parquet(out, filters=span)
        got = got[[c for c in got.columns if c in units or c in expected.columns]]
        report.append([what, len(expected), *same(got, expected, units)])
    return report


def same(got, expected, units):
    """Whether the result's rows are the pandas result's, every value bit for bit."""
    import numpy as np
    import pandas as pd

    if len(got) != len(expected):
        return False, f"{len(got)} rows, pandas {len(expected)}"
    if list(got.columns[len(units) :]) != list(expected.columns):
        return False, "columns differ"
    keys = pd.MultiIndex.from_arrays([got[u].astype(str).to_numpy(object) for u in units])
    want = pd.MultiIndex.from_arrays(
        [expected.index.get_level_values(u).astype(str).to_numpy(object) for u in units]
    )
    at = keys.get_indexer(want)
    if (at < 0).any():
        return False, "units differ"
    for column in expected.columns:
        a = got[column].to_numpy()[at]
        b = expected[column].to_numpy()
        if a.dtype != b.dtype:
            return False, f"dtype of {column!r}: {a.dtype} against {b.dtype}"
        if a.dtype.kind == "f":
            a, b = a.view(np.uint64), b.view(np.uint64)
        if not np.array_equal(a, b):
            return False, f"values of {column!r} differ"
    return True, ""


# --------------------------------------------------------------------------- report


def count_events(text):
    return {name: len(re.findall(pattern, text)) for name, pattern in EVENTS.items()}


def launch(args, part, factor, info_path, out, log_path):
    """The run in a process (and session) of its own, its stderr (the workers' logs too)
    to log_path; stopped with its cluster after --timeout and 5 minutes' grace."""
    command = [
        sys.executable,
        __file__,
        "--run",
        part,
        "--info",
        str(info_path),
        "--out",
        str(out),
        "--factor",
        str(factor),
        "--workers",
        str(args.workers),
        "--memory-limit",
        args.memory_limit,
        "--csv-memory-limit",
        args.csv_memory_limit,
        "--csv-blocksize",
        args.csv_blocksize,
        "--timeout",
        str(args.timeout),
        "--sample",
        str(args.sample),
        "--chat-runs",
        str(args.chat_runs),
        *(["--dtype-backend", args.dtype_backend] if args.dtype_backend else []),
    ]
    with open(log_path, "w") as log:
        proc = subprocess.Popen(
            command, stdout=subprocess.PIPE, stderr=log, text=True, start_new_session=True
        )
        try:
            stdout, _ = proc.communicate(timeout=args.timeout + 300)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, 9)  # this run's own session: its cluster and nothing else
            stdout, _ = proc.communicate()
    events = count_events(Path(log_path).read_text(errors="replace"))
    lines = [s for s in stdout.strip().splitlines() if s.startswith("{")]
    if not lines:
        error = f"the run's process ended with {proc.returncode}"
        return dict(finished=False, error=error, events=events)
    result = json.loads(lines[-1])
    result["events"] = events
    return result


def show(name, info, r, command):
    print(
        f"### {name}: {info['lines']:,} lines, {r.get('partitions', '?')} partitions, "
        f"largest partition in memory {r.get('largest_mib', float('nan')):.0f} MiB; "
        f"workers of {r.get('memory', '?')}"
    )
    print(f"reproduce: {command}")
    if "wall" not in r:
        print(f"  did not run: {r.get('error')}")
        return
    state = "finished" if r["finished"] else f"FAILED ({r['error']})"
    print(f"  {state}; wall {r['wall']:.1f} s (corpus written in {info.get('write_s', 0):.0f} s)")
    largest = r["largest_mib"]
    for w in r["workers"]:
        if w["peak_mib"] < w["before_mib"]:  # a restarted worker still importing at the end
            print(f"  worker pid {w['pid']} (restarted): still starting when the run ended")
            continue
        grown = w["peak_mib"] - w["before_mib"]
        bound = w["before_mib"] + 2 * largest
        print(
            f"  worker pid {w['pid']}{'' if w['original'] else ' (restarted)'}: peak "
            f"{w['peak_mib']:.0f} MiB, before {w['before_mib']:.0f}; growth "
            f"{grown / largest:.2f} x the largest partition; peak / bound "
            f"(before + 2 x partition) {w['peak_mib'] / bound:.2f}"
        )
    ev = {k: v for k, v in r["events"].items() if v}
    print(
        f"  log events: {ev or 'none'}; worker processes restarted: {r['restarted_processes']}; "
        f"erred tasks {r['erred_tasks']}"
    )
    written = r.get("spilled") or {}
    spill, shuffle = written.get("spill", {}), written.get("shuffle", {})
    print(
        f"  spilled to disk (every worker, from the scheduler's metrics): "
        f"{spill.get('count', 0):.0f} writes, {mib(spill.get('bytes', 0)):.0f} MiB; a shuffle's "
        f"files: {shuffle.get('count', 0):.0f} writes, {mib(shuffle.get('bytes', 0)):.0f} MiB"
    )
    disk = r.get("disk") or {}
    print(
        "  written to disk by live workers: "
        + (
            ", ".join(f"{d['count']:.0f} writes, {mib(d['bytes']):.0f} MiB" for d in disk.values())
            or "-"
        )
    )
    print("  per stage, per task at most: its inputs and result (MiB, as Dask sizes them), its")
    print("  worker's growth over the resident set before the run and its rise during the task")
    print(
        f"  {'stage':28} {'tasks':>6} {'sum s':>8} {'max s':>7} {'inputs':>8} {'result':>8} "
        f"{'growth':>7} {'rise':>6}"
    )
    for stage, s in r["stages"].items():
        print(
            f"  {stage[:28]:28} {s['tasks']:6d} {s['compute_s']:8.2f} {s['max_s']:7.2f} "
            f"{s['max_input_mib']:8.1f} {s['max_result_mib']:8.1f} {s['max_growth_mib']:7.0f} "
            f"{s['max_rise_mib']:6.0f}"
        )
    for what, rows, equal, why in r.get("equal", []):
        verdict = "equal bit for bit" if equal else "DIFFERENT: " + why
        print(f"  pandas on {what} ({rows:,} units): {verdict}")


def ratio(x, y):
    return f"{y / x:7.2f}" if x > 0 else "      -"


def growth(results):
    """How each stage's largest task grows from the smallest factor to the largest."""
    factors = sorted(results)
    if len(factors) < 2:
        return
    lo, hi = results[factors[0]], results[factors[-1]]
    if "stages" not in lo or "stages" not in hi:
        return
    print(
        f"### meetings: growth per task from x{factors[0]} to x{factors[-1]} "
        f"(data x{factors[-1] / factors[0]:.0f}; per-partition figures flat = 1.00)"
    )
    for stage in hi["stages"]:
        if stage not in lo["stages"]:
            continue
        a, b = lo["stages"][stage], hi["stages"][stage]
        print(
            f"  {stage[:28]:28} tasks {a['tasks']} -> {b['tasks']}; "
            f"max s {ratio(a['max_s'], b['max_s'])}; "
            f"inputs {ratio(a['max_input_mib'], b['max_input_mib'])}; "
            f"result {ratio(a['max_result_mib'], b['max_result_mib'])}; "
            f"growth {ratio(a['max_growth_mib'], b['max_growth_mib'])}; "
            f"rise {ratio(a['max_rise_mib'], b['max_rise_mib'])}"
        )


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument(
        "--parts", default="chat,meetings,csv", help="which parts (chat,meetings,csv)"
    )
    parser.add_argument(
        "--quick",
        action="store_true",
        help="small sizes: --chat-lines 1000000 --lines-per-file 100000 "
        "--meetings-factors 2,10 --csv-factor 10 --csv-blocksize 16MiB (unless given)",
    )
    parser.add_argument("--chat-lines", type=int, help="lines of the chat corpus (20000000)")
    parser.add_argument("--lines-per-file", type=int, help="lines per Parquet file (500000)")
    parser.add_argument(
        "--chat-runs",
        type=int,
        default=16,
        help="runs of conversations each chat file's result is cut into: split_out = "
        "this x files (16; 1 gives the result the files' partitions)",
    )
    parser.add_argument("--meetings-factors", help="copies of the meeting corpus (10,200)")
    parser.add_argument("--csv-factor", type=int, help="copies of the corpus in the CSV (300)")
    parser.add_argument("--csv-blocksize", help="dd.read_csv blocksize (64MiB)")
    parser.add_argument("--workers", type=int, default=2, help="worker processes (2)")
    parser.add_argument(
        "--memory-limit", default="2GiB", help="per worker, chat and meetings (2GiB)"
    )
    parser.add_argument("--csv-memory-limit", default="3GiB", help="per worker, csv (3GiB)")
    parser.add_argument(
        "--dtype-backend",
        choices=["pyarrow", "numpy_nullable"],
        help="dd.read_parquet's dtype_backend for the Parquet parts (default: Dask's)",
    )
    parser.add_argument("--timeout", type=float, default=3600, help="seconds per run (3600)")
    parser.add_argument(
        "--sample", type=int, default=3, help="files or copies checked against pandas (3)"
    )
    parser.add_argument("--data", type=Path, help="keep the corpora here and reuse them")
    parser.add_argument("--run", help=argparse.SUPPRESS)
    parser.add_argument("--info", help=argparse.SUPPRESS)
    parser.add_argument("--out", help=argparse.SUPPRESS)
    parser.add_argument("--factor", type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.run:
        return run_part(args)
    quick = args.quick
    args.chat_lines = args.chat_lines or (1_000_000 if quick else 20_000_000)
    args.lines_per_file = args.lines_per_file or (100_000 if quick else 500_000)
    args.meetings_factors = args.meetings_factors or ("2,10" if quick else "10,200")
    args.csv_factor = args.csv_factor or (10 if quick else 300)
    args.csv_blocksize = args.csv_blocksize or ("16MiB" if quick else "64MiB")
    parts = args.parts.split(",")
    with tempfile.TemporaryDirectory() as tmp:
        base = args.data or Path(tmp)
        runs = []
        if "chat" in parts:
            chat = f"chat-{args.chat_lines}-{args.lines_per_file}"
            runs += [("copy", args.chat_lines, chat), ("chat", args.chat_lines, chat)]
        for part in ("meetings", "csv"):
            if part in parts and not CORPUS.exists():
                print(f"## {part}: corpus not found at {CORPUS}: skipped")
                parts.remove(part)
        if "meetings" in parts:
            for f in map(int, args.meetings_factors.split(",")):
                runs.append(("meetings", f, f"meetings-x{f}-{args.lines_per_file}"))
        if "csv" in parts:
            aligned = f"aligned-x{args.csv_factor}-{args.lines_per_file}"
            runs.append(("aligned", args.csv_factor, aligned))
            runs.append(("csv", args.csv_factor, f"csv-x{args.csv_factor}"))
        meetings, baseline = {}, {}
        for part, factor, name in runs:
            where = base / name
            # Written by a process of its own, which holds one file at a time.
            proc = subprocess.run(
                [
                    sys.executable,
                    __file__,
                    "--write-only",
                    part,
                    str(factor),
                    str(where),
                    str(args.lines_per_file),
                ],
                capture_output=True,
                text=True,
                check=False,
            )
            if proc.returncode:
                print(proc.stderr, file=sys.stderr)
                return 1
            info_path = where / "corpus.json"
            info = json.loads(info_path.read_text())
            out = Path(tempfile.mkdtemp(prefix="networks-", dir=tmp))
            # The run's stderr: the workers' and nannies' logs (kept with --data).
            log = (args.data or Path(tmp)) / f"{name}.log"
            r = launch(args, part, factor, info_path, out, log)
            size = {
                "chat": f"--chat-lines {factor} --chat-runs {args.chat_runs}",
                "copy": f"--chat-lines {factor}",
                "meetings": f"--meetings-factors {factor}",
                "csv": f"--csv-factor {factor}",
                "aligned": f"--csv-factor {factor}",
            }[part]
            command = (
                "bash scripts/dev.sh bench dask_scale -- --parts "
                f"{part.replace('aligned', 'csv').replace('copy', 'chat')} "
                f"{size} "
                f"--lines-per-file {args.lines_per_file} --memory-limit {args.memory_limit} "
                f"--csv-memory-limit {args.csv_memory_limit} "
                f"--csv-blocksize {args.csv_blocksize}"
                + (f" --dtype-backend {args.dtype_backend}" if args.dtype_backend else "")
            )
            title = {
                "chat": "chat",
                "copy": "chat's floor: its files read and written back by Dask alone",
                "aligned": f"csv x{factor}'s baseline, Parquet of whole meetings",
            }
            show(title.get(part, f"{part} x{factor}"), info, r, command)
            if args.data is None:
                subprocess.run(["rm", "-rf", str(out)], check=False)
            if part == "meetings":
                meetings[factor] = r
            if part in ("aligned", "copy"):
                baseline = r
            if part == "chat" and r.get("finished") and baseline.get("finished"):
                peak = max(w["peak_mib"] - w["before_mib"] for w in r["workers"])
                floor = max(w["peak_mib"] - w["before_mib"] for w in baseline["workers"])
                print(
                    f"  chat's largest growth / its floor's: {peak / floor:.2f}; wall / its "
                    f"floor's: {r['wall'] / baseline['wall']:.2f}"
                )
            if part == "csv" and r.get("finished") and baseline.get("finished"):
                print(f"  csv x{factor} wall / its baseline's: {r['wall'] / baseline['wall']:.2f}")
            sys.stdout.flush()
        growth(meetings)
    return 0


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--write-only":
        _, _, part, factor, where, per_file = sys.argv
        ns = argparse.Namespace(lines_per_file=int(per_file))
        write(ns, part, int(factor), Path(where))
        sys.exit(0)
    sys.exit(main())
