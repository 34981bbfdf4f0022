"""Whole tables in one native pass: many short conversations, the corpus against reading
it, threads, and peak memory.

Run on demand:  .venv/bin/python benchmarks/bench_batch.py [--repeat N]

Each figure is a ratio of two timings taken side by side in this run (best of N,
interleaved). "per-unit path" is the way unit_networks worked before the batch pass: the
same preparation, then one `_libqel.accumulate_unit_networks` call per unit and
conversation from Python, conversation after conversation. Targets: chat-like data per
line at most 1.5 times the corpus per line; the corpus at most 0.8 times reading it with
pandas.read_csv; two threads at most 0.65 times one on the corpus four times over; peak
memory above the input table at most the code matrix (8 bytes per code and line) plus the
per-unit results. The corpus is in conversation and time order; with its rows shuffled,
unit_networks sorts them (counting each conversation's lines, then sorting its times) and
each chunk gathers its rows from a copy of the codes in a byte or two a value (the corpus's
codes are marks and small counts; others are gathered from their columns), whose time and
memory are shown beside (benchmarks/bench_memory.py: the same on ten million lines).
"""

import argparse
import gc
import hashlib
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor
from itertools import pairwise
from pathlib import Path

import numpy as np
import pandas as pd

import _libqel
import libqel
import libqel._networks as networks

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
from real_corpus import CORPUS

UNITS = ["meeting", "speaker"]


def corpus() -> tuple[pd.DataFrame, list[str]]:
    if not CORPUS.exists():
        sys.exit(f"the meetings corpus is needed: {CORPUS}")
    data = pd.read_csv(CORPUS)
    return data, list(data.columns[6:])


def chats(n_chats: int = 20_000, size: int = 10, seed: int = 7) -> pd.DataFrame:
    """Chat-like data: conversations of `size` lines among 3 of 2,000 users, 8 codes."""
    rng = np.random.default_rng(seed)
    chat = np.repeat(np.arange(n_chats), size)
    cast = rng.integers(0, 2_000, size=(n_chats, 3))
    data = pd.DataFrame(
        {
            "chat": chat,
            "user": [f"u{u}" for u in cast[chat, rng.integers(0, 3, chat.size)]],
        }
    )
    for k in range(8):
        data[f"code{k}"] = (rng.random(chat.size) < 0.2).astype(np.int64)
    return data


class PerUnit:
    """Stands in for the batch entry with what unit_networks did before it: per
    conversation, one accumulate_unit_networks call per unit, in Python."""

    @staticmethod
    def conversation_sums(
        tensor,
        dims,
        sender,
        receiver,
        mode,
        context,
        units,
        offsets,
        codes,
        times,
        ordered=False,
        weight="binary",
        misses=True,
        diagonal=False,
        shared=True,
        token=None,
    ):
        ids_out, lines_out, parts = [], [], []
        for s, e in pairwise(offsets):
            u = units[s:e]
            order = np.argsort(u, kind="stable")
            cuts = np.flatnonzero(np.diff(u[order])) + 1
            block = (codes[s:e], times[s:e], context[s:e])
            for rows in np.split(order, cuts):
                res = _libqel.accumulate_unit_networks(
                    tensor,
                    dims,
                    sender,
                    receiver,
                    mode,
                    block[2],
                    rows.tolist(),
                    block[0],
                    block[1],
                    ordered=ordered,
                    weight=weight,
                    misses=misses,
                    diagonal=diagonal,
                )
                parts.append(
                    np.concatenate(
                        [
                            res[k]
                            for k in (
                                "connection_counts",
                                "self_connection_counts",
                                "miss_counts",
                                "self_miss_counts",
                            )
                            if k in res
                        ]
                    )
                )
                ids_out.append(u[rows[0]])
                lines_out.append(len(rows))
        return (np.array(ids_out, np.int64), None, np.array(lines_out, np.int64), np.array(parts))

    @staticmethod
    def add_rows(values, lines, ids, counts, part):
        np.add.at(values, ids, part)
        np.add.at(lines, ids, counts)

    class CancelToken:
        def interrupt(self):
            pass


def per_unit_path(call):
    native = networks._native
    networks._native = PerUnit
    try:
        return call()
    finally:
        networks._native = native


def parallel_control(threads: int) -> None:
    """Work that needs no lock and shares nothing (hashing, which releases the lock) on
    `threads` threads: what a second core gives on this machine right now."""
    block = b"\0" * (16 << 20)
    with ThreadPoolExecutor(threads) as pool:
        list(pool.map(lambda _: hashlib.sha256(block).digest(), range(16)))


def best(fns, repeat):
    """Best time of each function, the functions interleaved so they share the load."""
    times = [[] for _ in fns]
    for _ in range(repeat):
        for t, fn in zip(times, fns):
            gc.collect()
            start = time.perf_counter()
            fn()
            t.append(time.perf_counter() - start)
    return [min(t) for t in times]


PEAK = """
import gc, sys
import pandas as pd
sys.path.insert(0, {here!r})
import bench_batch as b
data, codes = b.corpus()
if {shuffled}:
    data = data.sample(frac=1.0, random_state=3)
gc.collect()
def status(key):
    for line in open("/proc/self/status"):
        if line.startswith(key):
            return int(line.split()[1]) * 1024
before = status("VmRSS:")
open("/proc/self/clear_refs", "w").write("5")  # the peak starts again from here
run = lambda: b.libqel.unit_networks(data, units=b.UNITS, codes=codes, conversation="meeting",
                                     time="start", window=10)
nets = b.per_unit_path(run) if {per_unit} else run()
print((status("VmHWM:") - before) / len(data), nets.memory_usage().sum() / len(data))
"""


def peak(per_unit: bool, shuffled: bool = False) -> tuple[float, float]:
    """Peak resident bytes per line above the loaded table (its rows shuffled, if asked),
    and the result's bytes per line, in a fresh process (Linux)."""
    here = str(Path(__file__).resolve().parent)
    script = PEAK.format(here=here, per_unit=per_unit, shuffled=shuffled)
    out = subprocess.run(
        [sys.executable, "-c", script], check=True, capture_output=True, text=True
    ).stdout.split()
    return float(out[0]), float(out[1])


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()
    data, codes = corpus()
    chat = chats()
    chat_codes = [c for c in chat.columns if c.startswith("code")]

    def on_corpus(**more):
        return lambda: libqel.unit_networks(
            data, units=UNITS, codes=codes, time="start", conversation="meeting", window=10, **more
        )

    def on_chats():
        return libqel.unit_networks(
            chat, units="user", codes=chat_codes, conversation="chat", window=3
        )

    shuffled = data.sample(frac=1.0, random_state=3)
    t_read, t_corpus, t_chat, t_corpus_before, t_chat_before, t_shuffled = best(
        [
            lambda: pd.read_csv(CORPUS),
            on_corpus(),
            on_chats,
            lambda: per_unit_path(on_corpus()),
            lambda: per_unit_path(on_chats),
            lambda: libqel.unit_networks(
                shuffled, units=UNITS, codes=codes, time="start", conversation="meeting", window=10
            ),
        ],
        args.repeat,
    )
    per_line = (t_chat / len(chat)) / (t_corpus / len(data))
    per_line_before = (t_chat_before / len(chat)) / (t_corpus_before / len(data))
    print(
        f"corpus: {len(data):,} lines, {len(codes)} codes; chat-like: {len(chat):,} lines "
        f"in {chat['chat'].nunique():,} conversations, {len(chat_codes)} codes; "
        f"best of {args.repeat}"
    )
    print(
        f"  chat-like per line / corpus per line: {per_line:.2f} "
        f"(per-unit path: {per_line_before:.2f}; target <= 1.5)"
    )
    print(
        f"  corpus / pandas.read_csv: {t_corpus / t_read:.2f} "
        f"(per-unit path: {t_corpus_before / t_read:.2f}; target <= 0.8)"
    )
    print(
        f"  batch pass / per-unit path: corpus {t_corpus / t_corpus_before:.3f}, "
        f"chat-like {t_chat / t_chat_before:.3f}"
    )
    print(f"  corpus with its rows shuffled / in order: {t_shuffled / t_corpus:.2f}")

    four = pd.concat(
        [data.assign(meeting=data["meeting"] + f"/{k}") for k in range(4)], ignore_index=True
    )
    t1, t2, c1, c2 = best(
        [
            *(
                lambda n=n: libqel.unit_networks(
                    four,
                    units=UNITS,
                    codes=codes,
                    time="start",
                    conversation="meeting",
                    window=10,
                    n_jobs=n,
                )
                for n in (1, 2)
            ),
            lambda: parallel_control(1),
            lambda: parallel_control(2),
        ],
        args.repeat,
    )
    print(
        f"  corpus x4, n_jobs=2 / n_jobs=1: {t2 / t1:.2f} (target <= 0.65; "
        f"a perfectly parallel task on 2 / 1 threads here now: {c2 / c1:.2f})"
    )

    if sys.platform.startswith("linux"):
        after, result = peak(False)
        before, _ = peak(True)
        shuffled, _ = peak(False, shuffled=True)
        print(
            f"  peak memory above the table, bytes per line: {after:.0f} "
            f"(per-unit path: {before:.0f}; code matrix {8 * len(codes)}, "
            f"result {result:.1f}); ratio to the per-unit path {after / before:.2f}; "
            f"rows shuffled: {shuffled:.0f}"
        )


if __name__ == "__main__":
    main()
