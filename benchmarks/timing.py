"""Side-by-side timing: warm-up, then interleaved rounds, then medians.

A comparison has two or more *sides* (velmora, raw CHOLMOD, scipy, ...).
Each side is a callable ``run(k) -> list of k per-iteration seconds``; the
raw sides time themselves in C++, the Python sides with ``perf_counter``
around one call (including ``block_until_ready``). After a warm-up the
sides take turns round by round (A, B, A, B, ...), so that a slow phase of
a shared machine hits every side alike, and each side's figure is the
median of all its samples from this one run.
"""

from __future__ import annotations

import gc
import math
import time
from dataclasses import dataclass, field
from typing import Callable, Sequence

import jax
import numpy as np

Run = Callable[[int], Sequence[float]]


@dataclass
class Budget:
    """How long a comparison may take and how many rounds it needs at least."""

    seconds: float  # rough wall time for the timed rounds of one comparison
    min_rounds: int
    max_rounds: int = 400
    warmup: int = 2  # calls per side before timing (compilation, analysis, caches)
    round_seconds: float = 0.003  # cheap sides repeat within a round up to this


@dataclass
class Stats:
    median: float
    p25: float
    p75: float
    samples: int
    values: list = field(default_factory=list, repr=False)
    rounds: list = field(default_factory=list, repr=False)  # median of each round

    def as_dict(self) -> dict:
        return {
            "median_s": self.median,
            "p25_s": self.p25,
            "p75_s": self.p75,
            "samples": self.samples,
        }


def calls(fn: Callable, arg_sets: Sequence[tuple], block: bool = True) -> Run:
    """Time ``fn(*args)`` per call, cycling through ``arg_sets`` across rounds.

    The argument tuple is chosen before the clock starts; with ``block`` the
    clock stops after :func:`jax.block_until_ready` on the result, so JAX's
    asynchronous dispatch does not hide the work.
    """
    counter = [0]
    count = len(arg_sets)

    def run(k: int) -> list[float]:
        out = []
        for _ in range(k):
            args = arg_sets[counter[0] % count]
            counter[0] += 1
            t0 = time.perf_counter()
            r = fn(*args)
            if block:
                jax.block_until_ready(r)
            out.append(time.perf_counter() - t0)
        return out

    return run


def grouped(run: Run, group: int) -> Run:
    """Sum ``group`` consecutive iterations of ``run`` into one sample."""

    def wrapped(k: int) -> list[float]:
        t = np.asarray(run(k * group), dtype=np.float64)
        return list(t.reshape(k, group).sum(axis=1))

    return wrapped


def compare(sides: dict[str, Run], budget: Budget) -> dict[str, Stats]:
    """Warm every side up, then time them in alternating rounds.

    Returns the statistics of every side, all from this call.
    """
    names = list(sides)
    estimate = {}
    for name in names:
        warm = list(sides[name](budget.warmup))
        estimate[name] = max(min(warm[1:] or warm), 1e-7)
    per_round = {
        name: max(1, min(200, math.floor(budget.round_seconds / estimate[name])))
        for name in names
    }
    round_cost = sum(per_round[n] * estimate[n] for n in names)
    rounds = int(min(budget.max_rounds, max(budget.min_rounds, budget.seconds / round_cost)))

    samples: dict[str, list[float]] = {name: [] for name in names}
    rounds_of: dict[str, list[float]] = {name: [] for name in names}
    was_enabled = gc.isenabled()
    gc.collect()
    gc.disable()
    try:
        for _ in range(rounds):
            for name in names:
                got = list(sides[name](per_round[name]))
                samples[name].extend(got)
                rounds_of[name].append(float(np.median(got)))
    finally:
        if was_enabled:
            gc.enable()

    stats = {}
    for name in names:
        v = np.asarray(samples[name], dtype=np.float64)
        p25, med, p75 = np.percentile(v, [25, 50, 75])
        stats[name] = Stats(float(med), float(p25), float(p75), int(v.size), v.tolist(),
                            rounds_of[name])
    return stats


def paired(stats: dict[str, Stats], numerator: str, *denominator: str) -> float:
    """Median over rounds of numerator / sum(denominators), each from one round.

    A cross-check of the ratio of medians that cancels load changes slower
    than one round (a shared machine's background jobs).
    """
    num = np.asarray(stats[numerator].rounds)
    den = np.sum([np.asarray(stats[d].rounds) for d in denominator], axis=0)
    return float(np.median(num / den))
