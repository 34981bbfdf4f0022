"""A made-up coded conversation, for examples and tests."""

from __future__ import annotations

import numpy as np
import pandas as pd

SYNTHETIC_CODES = [
    "Statement",
    "Question",
    "Answer",
    "Backchannel",
    "Accept",
    "Assessment",
    "Directive",
    "Humor",
]
# act -> codes always present, optional co-codes with their chance, mean duration (s)
ACTS: dict[str, tuple[list[str], dict[str, float], float]] = {
    "statement": (["Statement"], {"Assessment": 0.15, "Humor": 0.05}, 3.0),
    "question": (["Question"], {"Statement": 0.1}, 2.0),
    "answer": (["Answer", "Statement"], {"Assessment": 0.1}, 2.5),
    "backchannel": (["Backchannel"], {"Accept": 0.2}, 0.4),
    "accept": (["Accept"], {"Statement": 0.3}, 0.8),
    "assessment": (["Assessment", "Statement"], {"Humor": 0.1}, 2.0),
    "directive": (["Directive", "Statement"], {"Question": 0.1}, 2.2),
    "humor": (["Humor"], {"Statement": 0.5, "Assessment": 0.3}, 1.5),
}
# Chance of each act in a group when nothing calls for a reply.
GROUP_ACTS: dict[str, dict[str, float]] = {
    "Seminar": dict(
        statement=0.34,
        question=0.20,
        backchannel=0.20,
        assessment=0.08,
        accept=0.08,
        humor=0.06,
        directive=0.02,
        answer=0.02,
    ),
    "Planning": dict(
        statement=0.28,
        question=0.08,
        backchannel=0.14,
        assessment=0.08,
        accept=0.16,
        humor=0.04,
        directive=0.20,
        answer=0.02,
    ),
    "Review": dict(
        statement=0.30,
        question=0.10,
        backchannel=0.14,
        assessment=0.26,
        accept=0.08,
        humor=0.08,
        directive=0.02,
        answer=0.02,
    ),
}
# Acts that call for a reply from someone else, and the replies they call for.
REPLIES: dict[str, dict[str, float]] = {
    "question": dict(answer=0.65, statement=0.15, backchannel=0.10, question=0.10),
    "directive": dict(accept=0.55, question=0.15, statement=0.30),
    "humor": dict(humor=0.35, backchannel=0.35, statement=0.30),
}


def synthetic_meetings(seed: int = 7, meetings_per_group: int = 3) -> pd.DataFrame:
    """A made-up coded conversation: meetings of three groups, speakers, dialog codes.

    Parameters
    ----------
    seed : int
        Seed of the random generator: the same seed gives the same lines.
    meetings_per_group : int
        Meetings of each of the groups Seminar, Planning and Review.

    Returns
    -------
    pandas.DataFrame
        One row per line: ``meeting``, ``meeting_group``, ``speaker``,
        ``speaker_sex``, ``start`` and ``end`` (seconds, to the millisecond), then
        one 0/1 column per code.

    See Also
    --------
    libqel.datasets.load_meetings : The same lines with the defaults, read from a file.
    unit_networks : Their networks.

    Examples
    --------
    >>> lines = synthetic_meetings()
    >>> list(lines.columns[:6])
    ['meeting', 'meeting_group', 'speaker', 'speaker_sex', 'start', 'end']
    """
    rng = np.random.default_rng(seed)
    people = [(f"{sex}{k:02d}", sex) for k, sex in enumerate("fmmfmfmmfmfm")]
    header = [
        "meeting",
        "meeting_group",
        "speaker",
        "speaker_sex",
        "start",
        "end",
        *SYNTHETIC_CODES,
    ]
    rows: list[list[object]] = []

    def draw(probs: dict[str, float]) -> str:
        acts = list(probs)
        w = np.array([probs[a] for a in acts])
        return acts[rng.choice(len(acts), p=w / w.sum())]

    for group, base in GROUP_ACTS.items():
        for m in range(1, meetings_per_group + 1):
            chosen = rng.choice(len(people), size=rng.integers(3, 6), replace=False)
            share = rng.dirichlet(np.full(len(chosen), 2.0))
            t, prev_act, prev_speaker = rng.uniform(2, 30), "", None
            for _ in range(rng.integers(150, 250)):
                reply = prev_act in REPLIES and rng.random() < 0.8
                act = draw(REPLIES[prev_act] if reply else base)
                if act in ("answer", "backchannel", "accept") or reply:
                    # replies and backchannels come from someone else
                    others = [k for k in range(len(chosen)) if k != prev_speaker]
                    s = others[rng.choice(len(others), p=share[others] / share[others].sum())]
                elif prev_speaker is not None and rng.random() < 0.4:
                    s = prev_speaker  # a speaker often goes on
                else:
                    s = rng.choice(len(chosen), p=share)
                present, optional, duration = ACTS[act]
                codes = set(present) | {c for c, q in optional.items() if rng.random() < q}
                length = duration * rng.lognormal(0, 0.4)
                name, sex = people[chosen[s]]
                rows.append(
                    [
                        f"{group}{m}",
                        group,
                        name,
                        sex,
                        round(t, 3),
                        round(t + length, 3),
                        *(int(c in codes) for c in SYNTHETIC_CODES),
                    ]
                )
                t += length * rng.uniform(0.5, 1.1) + rng.exponential(0.4)
                prev_act, prev_speaker = act, s
    return pd.DataFrame(rows, columns=header)
