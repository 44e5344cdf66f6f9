"""Random call histories over the parallel batches: single solves, vmapped
batches under random thread counts, clear_cache, with right-hand sides that
are random, zero, empty (no columns) or hold a NaN. Every answer must carry
the bits the same call gives on a fresh cache with one thread, whatever ran
before it."""

from __future__ import annotations

import random

import jax
import numpy as np
import pytest

import velmora
from matrices import convection_diffusion2d, coo, poisson2d
from velmora import cholesky, lu

BATCH = 6


def rhs_kinds(n: int, rng: np.random.Generator) -> dict[str, np.ndarray]:
    """(BATCH, n, 2) right-hand sides of each kind, and the empty (BATCH, n, 0)."""
    nan = rng.standard_normal((BATCH, n, 2))
    nan[:, n // 2, 1] = np.nan
    return {
        "random": rng.standard_normal((BATCH, n, 2)),
        "zero": np.zeros((BATCH, n, 2)),
        "nan": nan,
        "empty": np.zeros((BATCH, n, 0)),
    }


def engine(name: str):
    if name == "cholesky":
        Ai, Aj, Ax, n = coo(poisson2d(12), "upper")
        solve = cholesky.solve
    else:
        Ai, Aj, Ax, n = coo(convection_diffusion2d(12), "full")
        refine = name == "lu refined"

        def solve(Ai, Aj, a, b):
            return lu.solve(Ai, Aj, a, b, refine=refine)
    diag = (Ai == Aj).astype(np.float64)
    Axs = np.stack([Ax * (1.0 + 0.1 * k) + 0.5 * k * diag for k in range(BATCH)])
    single = jax.jit(lambda a, b: solve(Ai, Aj, a, b))
    batch = jax.jit(jax.vmap(lambda a, b: solve(Ai, Aj, a, b)))
    return Axs, n, single, batch


@pytest.fixture
def threads(fresh):
    yield
    velmora.set_threads()


@pytest.mark.parametrize("name", [
    "cholesky",
    "lu",
    "lu refined",
])
@pytest.mark.parametrize("seed", [0, 1])
def test_random_histories_keep_the_bits(threads, name, seed):
    Axs, n, single, batch = engine(name)
    rhs = rhs_kinds(n, np.random.default_rng(seed))
    # Values: the batch, and the batch scaled (other values of the pattern).
    value_sets = {"A": Axs, "2A": 2.0 * Axs}

    def reference(values, kind, k):
        velmora.set_threads(1)
        velmora.clear_cache()
        return np.asarray(single(value_sets[values][k], rhs[kind][k])).tobytes()

    want = {(v, kind, k): reference(v, kind, k) for v in value_sets for kind in rhs for k in range(BATCH)}

    rng = random.Random(seed)
    for _ in range(40):
        step = rng.choice(["single", "batch", "batch", "clear", "threads"])
        values, kind = rng.choice(list(value_sets)), rng.choice(list(rhs))
        if step == "clear":
            velmora.clear_cache()
        elif step == "threads":
            velmora.set_threads(rng.choice([1, 2, 3, None]))
        elif step == "single":
            k = rng.randrange(BATCH)
            got = np.asarray(single(value_sets[values][k], rhs[kind][k])).tobytes()
            assert got == want[(values, kind, k)], (step, values, kind, k)
        else:
            got = np.asarray(batch(value_sets[values], rhs[kind]))
            for k in range(BATCH):
                assert got[k].tobytes() == want[(values, kind, k)], (step, values, kind, k, velmora.threads())
