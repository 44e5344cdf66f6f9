"""Parallel batches: one batch timed with ``velmora.set_threads(1)`` and with
every available thread, in alternating rounds of one process.

    python benchmarks/parallel.py [--quick] [--only NAME,NAME] [--threads K]

Each case is a named entry of ``CASES``: a function of the thread count and
the budget that returns the rows it printed. A row compares the serial
batch with the parallel one (ratio = serial / parallel, > 1 when the
threads help) and checks first that both give the same bits.

Cholesky cases: ``jax.vmap`` of 64 solves, log-determinants and log-det
gradients (value_and_grad) on a 2-D Laplacian of n = 10^4 (100 x 100), new
values on every call (two value sets alternate, each with 64 distinct
matrices), real and complex. The batch takes whatever the policy of
src/cholesky/batch.cc chooses: factorizations below
single_thread_factor_flops (src/cholesky/blas_threads.h) run on the
workers, larger ones in turn on the BLAS's threads (ratio about 1; the
complex n = 10^4 factorization, at four times the real flops, is one).

``threads`` times calls from several Python threads on different patterns,
each a single jitted call (no batch): two 2-D Laplacians of n = 10^4 (a
100 x 100 and an 80 x 125 grid), new values on every call, one thread
making both calls in turn against two threads making one each at the same
time (ratio = in turn / side by side; the native handlers lock only their
pattern, so the two factorizations overlap). Solve, log-determinant and
value_and_grad(logdet), each checked first for the bits of the calls in
turn. The same for LU on two convection-diffusion patterns of 100^2 (the
matrix by columns and its transpose by rows, two patterns to velmora): the
refined solve and the log-determinant.

``crossover`` measures where that constant belongs: for growing grids, a
batch of 64 log-determinants in turn with the BLAS on its own threads
against on the workers with one BLAS thread each (each side in a child
process, as the threshold is read once); where the ratio falls below 1 the
BLAS's threads win.

``crossover-complex`` does the same for complex values, and
``crossover-single`` times single factorizations of larger 2-D and 3-D
Laplacians on the BLAS's threads against on one, up to where the threads
pay (3-D 30^3 and 40^3).

``memory`` measures the peak memory a parallel batch adds: the serial and
the parallel batch and one single solve, each in a fresh child process.
"""

from __future__ import annotations

import argparse
import os
import sys
import time
from pathlib import Path
from typing import Callable

os.environ.setdefault("JAX_ENABLE_X64", "1")

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "tests"))

import jax  # noqa: E402
import numpy as np  # noqa: E402

jax.config.update("jax_enable_x64", True)

import matrices  # noqa: E402
import velmora  # noqa: E402
from timing import Budget, calls, compare, paired  # noqa: E402
from velmora import cholesky, lu  # noqa: E402

BATCH = 64
GRID = 100  # n = 10^4
TARGET = 1.8


def spd_batches(A, batch: int, dtype) -> tuple:
    """Upper-triangle coordinates of A (made Hermitian for complex dtypes),
    two value sets of `batch` distinct SPD matrices each, and right-hand sides."""
    if np.dtype(dtype).kind == "c":
        A = matrices.hermitian_of(A)
    Ai, Aj, Ax, n = matrices.coo(A, "upper")
    diag = (Ai == Aj).astype(np.float64)
    sets = [np.stack([Ax * (1.0 + 1e-3 * k) + (0.01 * s) * diag for k in range(batch)]).astype(dtype)
            for s in (1, 2)]
    rng = np.random.default_rng(0)
    b = rng.standard_normal((batch, n))
    if np.dtype(dtype).kind == "c":
        b = b + 1j * rng.standard_normal((batch, n))
    return Ai, Aj, sets, b.astype(dtype), n


def threaded(fn: Callable, k: int) -> Callable:
    def run(*args):
        velmora.set_threads(k)
        return fn(*args)

    return run


def same_bits(fn: Callable, args: tuple, threads: int) -> bool:
    outs = []
    for k in (1, threads):
        velmora.set_threads(k)
        outs.append([np.asarray(x).tobytes() for x in jax.tree_util.tree_leaves(fn(*args))])
    return outs[0] == outs[1]


def time_pair(name: str, fn: Callable, arg_sets: list, threads: int, budget: Budget) -> dict:
    """Serial against `threads` threads on the same calls; prints one row."""
    if not same_bits(fn, arg_sets[0], threads):
        raise SystemExit(f"{name}: the parallel batch does not give the serial bits")
    sides = {"serial": calls(threaded(fn, 1), arg_sets), "parallel": calls(threaded(fn, threads), arg_sets)}
    stats = compare(sides, budget)
    velmora.set_threads()
    ratio = stats["serial"].median / stats["parallel"].median
    row = {
        "case": name,
        "serial_ms": 1e3 * stats["serial"].median,
        "parallel_ms": 1e3 * stats["parallel"].median,
        "ratio": ratio,
        "paired_ratio": paired(stats, "serial", "parallel"),
    }
    print(f"{name:<44} {row['serial_ms']:10.1f} {row['parallel_ms']:10.1f} {ratio:7.2f}x"
          f" {row['paired_ratio']:7.2f}x")
    return row


def cholesky_rows(threads: int, budget: Budget, dtype) -> list[dict]:
    Ai, Aj, sets, b, n = spd_batches(matrices.poisson2d(GRID), BATCH, dtype)
    kind = "complex" if np.dtype(dtype).kind == "c" else "real"
    ops = {
        "solve": jax.jit(jax.vmap(lambda a, r: cholesky.solve(Ai, Aj, a, r))),
        "logdet": jax.jit(jax.vmap(lambda a, r: cholesky.logdet(Ai, Aj, a, n))),
        "value_and_grad(logdet)": jax.jit(jax.vmap(
            lambda a, r: jax.value_and_grad(lambda x: cholesky.logdet(Ai, Aj, x, n))(a))),
    }
    arg_sets = [(s, b) for s in sets]
    return [time_pair(f"cholesky {kind} vmap {BATCH} {op}, n={n}", fn, arg_sets, threads, budget)
            for op, fn in ops.items()]


def grid_laplacian(rows: int, cols: int):
    """The 5-point Laplacian of a rows x cols grid."""
    import scipy.sparse as sp

    def second(m):
        return sp.diags([-np.ones(m - 1), 2.0 * np.ones(m), -np.ones(m - 1)], [-1, 0, 1])

    return (sp.kron(sp.identity(rows), second(cols)) + sp.kron(second(rows), sp.identity(cols))).tocsc()


THREAD_GRIDS = ((100, 100), (80, 125))
VALUE_SETS = 8


def thread_families() -> list[tuple]:
    """(engine label, problems, ops) of the threads case: two patterns each,
    a problem being (Ai, Aj, n, value sets, b)."""

    def problem(Ai, Aj, Ax, n, seed):
        diag = (Ai == Aj).astype(np.float64)
        sets = [Ax * (1.0 + 1e-3 * k) + 0.01 * diag for k in range(VALUE_SETS)]
        return (Ai, Aj, n, sets, np.random.default_rng(seed).standard_normal(n))

    chol = [problem(*matrices.coo(grid_laplacian(rows, cols), "upper"), rows) for rows, cols in THREAD_GRIDS]

    def chol_ops(Ai, Aj, n, b):
        return {
            "solve": jax.jit(lambda a: cholesky.solve(Ai, Aj, a, b)),
            "logdet": jax.jit(lambda a: cholesky.logdet(Ai, Aj, a, n)),
            "value_and_grad(logdet)": jax.jit(jax.value_and_grad(lambda a: cholesky.logdet(Ai, Aj, a, n))),
        }

    # The transpose has the same sparsity, so its coordinates in the same
    # (column) order would be the same pattern: the second problem lists
    # them row by row, which velmora analyses as a pattern of its own.
    lu_problems = []
    for k, M in enumerate((matrices.convection_diffusion2d(GRID), matrices.convection_diffusion2d(GRID).T)):
        Ai, Aj, Ax, n = matrices.coo(M)
        if k == 1:
            order = np.lexsort((Aj, Ai))
            Ai, Aj, Ax = Ai[order], Aj[order], Ax[order]
        lu_problems.append(problem(Ai, Aj, Ax, n, k))

    def lu_ops(Ai, Aj, n, b):
        return {
            "solve": jax.jit(lambda a: lu.solve(Ai, Aj, a, b)),
            "logdet": jax.jit(lambda a: lu.logdet(Ai, Aj, a, n)),
        }

    return [("cholesky", "n=10^4", chol, chol_ops), ("lu", "100^2", lu_problems, lu_ops)]


def threads_rows(threads: int, budget: Budget) -> list[dict]:
    """Two patterns, one call each per sample: in turn on this thread against
    side by side on two threads of a pool."""
    from concurrent.futures import ThreadPoolExecutor

    pool = ThreadPoolExecutor(2)
    rows = []
    # An LU pattern's ring would hold all the value sets, and the calls would
    # find their factorizations cached: with one entry per ring (the rings
    # start empty) every call factorizes.
    velmora.clear_cache()
    velmora.set_lu_cache_size(1)
    for engine, size, problems, ops_of in thread_families():
        rows += threads_rows_of(engine, size, problems, ops_of, pool, budget)
    velmora.set_lu_cache_size(32)
    pool.shutdown()
    return rows


def threads_rows_of(engine: str, size: str, problems: list, ops_of: Callable, pool, budget: Budget) -> list[dict]:
    per_problem = [ops_of(Ai, Aj, n, b) for Ai, Aj, n, _, b in problems]
    rows = []
    for op in per_problem[0]:
        fns = [ops[op] for ops in per_problem]
        counter = [0]

        def next_args():
            k = counter[0] % VALUE_SETS
            counter[0] += 1
            return [p[3][k] for p in problems]

        def in_turn(args):
            return [jax.block_until_ready(f(a)) for f, a in zip(fns, args)]

        def side_by_side(args):
            futures = [pool.submit(lambda f=f, a=a: jax.block_until_ready(f(a))) for f, a in zip(fns, args)]
            return [fut.result() for fut in futures]

        def bits(out):
            return [np.asarray(x).tobytes() for x in jax.tree_util.tree_leaves(out)]

        for k in range(VALUE_SETS):
            args = [p[3][k] for p in problems]
            if bits(in_turn(args)) != bits(side_by_side(args)):
                raise SystemExit(f"threads {engine} {op}: calls side by side do not give the bits of calls in turn")

        def timed(fn):
            def run(k: int) -> list[float]:
                out = []
                for _ in range(k):
                    args = next_args()
                    t0 = time.perf_counter()
                    fn(args)
                    out.append(time.perf_counter() - t0)
                return out

            return run

        stats = compare({"in turn": timed(in_turn), "side by side": timed(side_by_side)}, budget)
        ratio = stats["in turn"].median / stats["side by side"].median
        name = f"{engine} 2 threads x 1 pattern {op}, {size}"
        row = {"case": name, "serial_ms": 1e3 * stats["in turn"].median,
               "parallel_ms": 1e3 * stats["side by side"].median, "ratio": ratio,
               "paired_ratio": paired(stats, "in turn", "side by side")}
        print(f"{name:<44} {row['serial_ms']:10.1f} {row['parallel_ms']:10.1f} {ratio:7.2f}x"
              f" {row['paired_ratio']:7.2f}x")
        rows.append(row)
    return rows


CROSSOVER_GRIDS = (35, 50, 70, 100, 120, 140)


def crossover_rows(threads: int, budget: Budget, dtype=np.float64) -> list[dict]:
    """Per grid, a batch of 64 log-determinants in turn on the BLAS's own
    threads (threshold 0: no factorization runs on one BLAS thread) against
    on the workers with one BLAS thread each (threshold inf); and a single
    log-determinant on the BLAS's threads against on one, the threshold's
    other role. The threshold is read once per process, so each side runs in
    a child of its own."""
    import json
    import subprocess

    kind = "complex" if np.dtype(dtype).kind == "c" else "real"
    mode = os.environ.get("VELMORA_CROSSOVER_SIDE")
    if mode:
        velmora.set_threads(threads)
        out = {}
        for grid in CROSSOVER_GRIDS:
            Ai, Aj, sets, b, n = spd_batches(matrices.poisson2d(grid), BATCH, dtype)
            fn = jax.jit(jax.vmap(lambda a, r: cholesky.logdet(Ai, Aj, a, n)))
            one = jax.jit(lambda a: cholesky.logdet(Ai, Aj, a, n))
            stats = compare({"batch": calls(fn, [(s, b) for s in sets]),
                             "single": calls(one, [(s[k],) for s in sets for k in range(8)])}, budget)
            out[n] = [stats["batch"].median, stats["single"].median]
        print("CROSSOVER " + json.dumps(out))
        return []

    sides = {}
    name = "crossover" if kind == "real" else "crossover-complex"
    for side, flops in (("blas threads, in turn", "0"), ("workers, one blas thread", "inf")):
        env = dict(os.environ, VELMORA_BLAS_THREADED_FLOPS=flops, VELMORA_CROSSOVER_SIDE=side)
        argv = [sys.executable, __file__, "--only", name, "--threads", str(threads), "--rows-only"]
        if budget.seconds < 10:
            argv.append("--quick")
        proc = subprocess.run(argv, env=env, check=True, capture_output=True, text=True)
        line = next(x for x in proc.stdout.splitlines() if x.startswith("CROSSOVER "))
        sides[side] = {int(k): v for k, v in json.loads(line[len("CROSSOVER "):]).items()}
    rows = []
    print(f"crossover, {kind}: {BATCH} log-determinants, BLAS threads in turn against workers on one BLAS"
          f" thread; one log-determinant, BLAS threads against one")
    for n in sorted(sides["blas threads, in turn"]):
        (turn, single_threads), (workers, single_one) = (sides["blas threads, in turn"][n],
                                                         sides["workers, one blas thread"][n])
        print(f"  n={n:<6} in turn {turn * 1e3:9.1f} ms  workers {workers * 1e3:9.1f} ms  ratio {turn / workers:5.2f}x"
              f"   single: threads {single_threads * 1e3:8.2f} ms  one {single_one * 1e3:8.2f} ms"
              f"  ratio {single_one / single_threads:5.2f}x")
        rows.append({"case": f"crossover {kind} n={n}", "in_turn_ms": turn * 1e3, "workers_ms": workers * 1e3,
                     "ratio": turn / workers, "single_threads_ms": single_threads * 1e3,
                     "single_one_ms": single_one * 1e3})
    return rows


SINGLE_SIZES = (("2-D", 150), ("2-D", 200), ("2-D", 300), ("2-D", 500),
                ("3-D", 15), ("3-D", 20), ("3-D", 25), ("3-D", 30), ("3-D", 40))


def crossover_single_rows(threads: int, budget: Budget) -> list[dict]:
    """Where one BLAS thread stops being enough for a single factorization:
    a jitted log-determinant (new values every call) of growing 2-D and 3-D
    Laplacians, real and complex, on the BLAS's threads (threshold 0)
    against on one (threshold inf), each side in a child of its own."""
    import json
    import subprocess

    if os.environ.get("VELMORA_CROSSOVER_SIDE"):
        velmora.set_threads(threads)
        out = {}
        for dtype in (np.float64, np.complex128):
            for dim, grid in SINGLE_SIZES:
                A = matrices.poisson2d(grid) if dim == "2-D" else matrices.poisson3d(grid)
                Ai, Aj, sets, b, n = spd_batches(A, 4, dtype)
                one = jax.jit(lambda a: cholesky.logdet(Ai, Aj, a, n))
                stats = compare({"single": calls(one, [(s[k],) for s in sets for k in range(4)])}, budget)
                out[f"{np.dtype(dtype).name} {dim} {grid}"] = stats["single"].median
        print("CROSSOVER " + json.dumps(out))
        return []

    sides = {}
    for side, flops in (("threads", "0"), ("one", "inf")):
        env = dict(os.environ, VELMORA_BLAS_THREADED_FLOPS=flops, VELMORA_CROSSOVER_SIDE=side)
        argv = [sys.executable, __file__, "--only", "crossover-single", "--threads", str(threads), "--rows-only"]
        if budget.seconds < 10:
            argv.append("--quick")
        proc = subprocess.run(argv, env=env, check=True, capture_output=True, text=True)
        line = next(x for x in proc.stdout.splitlines() if x.startswith("CROSSOVER "))
        sides[side] = json.loads(line[len("CROSSOVER "):])
    print("crossover, single factorizations: one log-determinant on the BLAS's threads against on one"
          " (ratio = one thread / threads; above 1 the threads pay)")
    rows = []
    for key in sides["one"]:
        on_threads, on_one = sides["threads"][key], sides["one"][key]
        print(f"  {key:<22} threads {on_threads * 1e3:9.2f} ms  one {on_one * 1e3:9.2f} ms"
              f"  ratio {on_one / on_threads:5.2f}x")
        rows.append({"case": f"crossover single {key}", "threads_ms": on_threads * 1e3, "one_ms": on_one * 1e3,
                     "ratio": on_one / on_threads})
    return rows


def cores_rows(threads: int, budget: Budget) -> list[dict]:
    """The real n = 10^4 solve batch on 1 core and on 2 (taskset, each in a
    child process, which sees only its cores), the serial fraction s that
    Amdahl's law gives from the two times (T2 / T1 = s + (1 - s) / 2), and
    the speed-ups it predicts for 8, 32 and 64 cores (1 / (s + (1 - s) / p))."""
    import json
    import shutil
    import subprocess

    if os.environ.get("VELMORA_CORES_SIDE"):
        velmora.set_threads()
        Ai, Aj, sets, b, n = spd_batches(matrices.poisson2d(GRID), BATCH, np.float64)
        fn = jax.jit(jax.vmap(lambda a, r: cholesky.solve(Ai, Aj, a, r)))
        stats = compare({"batch": calls(fn, [(s, b) for s in sets])}, budget)
        # The batch's fixed cost (what does not shrink with more threads:
        # dispatch, pattern lookup, the workers' set-up, the join) from the
        # time of batches of growing size: T(k) = fixed + k * per_element.
        sizes = (4, 16, 64)
        mins = []
        for k in sizes:
            small = jax.jit(jax.vmap(lambda a, r: cholesky.solve(Ai, Aj, a, r)))
            got = compare({"k": calls(small, [(s[:k], b[:k]) for s in sets])}, budget)
            mins.append(min(got["k"].values))
        slope, fixed = np.polyfit(np.array(sizes, float), np.array(mins), 1)
        print("CORES " + json.dumps({"threads": velmora.threads(), "median": stats["batch"].median,
                                     "min": min(stats["batch"].values), "fixed": max(float(fixed), 0.0)}))
        return []
    if shutil.which("taskset") is None or len(os.sched_getaffinity(0)) < 2:
        print("cores: needs taskset and two cores")
        return []
    first_two = ",".join(str(c) for c in sorted(os.sched_getaffinity(0))[:2])
    times = {}
    for cores in (first_two.split(",")[0], first_two):
        argv = ["taskset", "-c", cores, sys.executable, __file__, "--only", "cores", "--rows-only"]
        if budget.seconds < 10:
            argv.append("--quick")
        proc = subprocess.run(argv, env=dict(os.environ, VELMORA_CORES_SIDE="1"), check=True,
                              capture_output=True, text=True)
        line = next(x for x in proc.stdout.splitlines() if x.startswith("CORES "))
        times[len(cores.split(","))] = json.loads(line[len("CORES "):])
    t1, t2 = times[1]["min"], times[2]["min"]
    measured = min(1.0, max(0.0, 2.0 * t2 / t1 - 1.0))
    # The code's own serial part: the fixed cost of a batch on 1 core over
    # the batch's time there (the elements themselves are independent).
    code = min(1.0, times[1]["fixed"] / t1)
    print(f"cores: {BATCH} real solves n={GRID * GRID}: 1 core {t1 * 1e3:.1f} ms, 2 cores {t2 * 1e3:.1f} ms "
          f"(threads {times[2]['threads']}), speed-up {t1 / t2:.2f}x, so serial fraction {measured:.3f} "
          f"on this machine; the batch's fixed cost {times[1]['fixed'] * 1e3:.2f} ms, serial fraction "
          f"{code:.4f} of the code")
    rows = [{"case": "cores", "one_core_ms": t1 * 1e3, "two_cores_ms": t2 * 1e3}]
    for label, s in (("machine", measured), ("code", code)):
        predicted = {p: 1.0 / (s + (1.0 - s) / p) for p in (8, 32, 64)}
        print(f"  Amdahl with the {label}'s serial fraction: "
              + ", ".join(f"{p} cores {v:.1f}x" for p, v in predicted.items()))
        rows[0][f"predicted_{label}"] = predicted
    return rows


def memory_rows(threads: int, budget: Budget) -> list[dict]:
    """Peak memory of the real n = 10^4 solve batch with one thread and
    with ``threads``, and of a single solve, each in a fresh child process:
    the rise of the resident set's peak (VmHWM, reset after compiling) over
    the resident set before the call. Each worker beyond the first holds a
    numeric factorization and a CHOLMOD workspace of its own, so the
    parallel batch may rise above the serial one by at most (workers - 1)
    times what a single solve needs at most (its analysis, factorization
    and workspace)."""
    import json
    import subprocess

    side = os.environ.get("VELMORA_MEMORY_SIDE")
    if side:
        from memory_probe import reset_peak, status_kib

        Ai, Aj, sets, b, n = spd_batches(matrices.poisson2d(GRID), BATCH, np.float64)
        if side == "single":
            fn = jax.jit(lambda a, r: cholesky.solve(Ai, Aj, a, r))
            args = (sets[0][0], b[0])
        else:
            velmora.set_threads(int(side))
            fn = jax.jit(jax.vmap(lambda a, r: cholesky.solve(Ai, Aj, a, r)))
            args = (sets[0], b)
        compiled = fn.lower(*args).compile()
        before = status_kib()
        exact = reset_peak()
        jax.block_until_ready(compiled(*args))
        after = status_kib()
        rise = after["VmHWM"] - before["VmRSS"] if exact else after["VmHWM"] - before["VmHWM"]
        print("MEMORY " + json.dumps({"side": side, "rise_kib": max(rise, 0), "exact": exact}))
        return []
    rises = {}
    for name in ("single", "1", str(threads)):
        argv = [sys.executable, __file__, "--only", "memory", "--rows-only", "--threads", str(threads)]
        proc = subprocess.run(argv, env=dict(os.environ, VELMORA_MEMORY_SIDE=name), check=True,
                              capture_output=True, text=True)
        line = next(x for x in proc.stdout.splitlines() if x.startswith("MEMORY "))
        rises[name] = json.loads(line[len("MEMORY "):])["rise_kib"] / 1024
    single, serial, parallel = rises["single"], rises["1"], rises[str(threads)]
    bound = serial + (threads - 1) * single
    print(f"memory: {BATCH} real solves n={GRID * GRID}, peak rise over the resident set: one solve "
          f"{single:.1f} MB, batch on 1 thread {serial:.1f} MB, on {threads} threads {parallel:.1f} MB "
          f"(bound: serial + {threads - 1} x one solve = {bound:.1f} MB; "
          f"{'within' if parallel <= bound else 'ABOVE'})")
    return [{"case": "memory", "single_mb": single, "serial_mb": serial, "parallel_mb": parallel,
             "bound_mb": bound}]


#: name -> rows(threads, budget). Each engine adds its cases here.
CASES: dict[str, Callable[[int, Budget], list[dict]]] = {
    "cholesky-real": lambda t, budget: cholesky_rows(t, budget, np.float64),
    "cholesky-complex": lambda t, budget: cholesky_rows(t, budget, np.complex128),
    "threads": threads_rows,
    "crossover": crossover_rows,
    "crossover-complex": lambda t, budget: crossover_rows(t, budget, np.complex128),
    "crossover-single": crossover_single_rows,
    "cores": cores_rows,
    "memory": memory_rows,
}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="fewer rounds")
    parser.add_argument("--only", default="", help="comma-separated case names")
    parser.add_argument("--threads", type=int, default=0, help="parallel side's threads (default: all available)")
    parser.add_argument("--rows-only", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    velmora.set_threads()
    threads = args.threads or velmora.threads()
    if threads < 2 and not (os.environ.get("VELMORA_CORES_SIDE") or os.environ.get("VELMORA_MEMORY_SIDE")):
        raise SystemExit("parallel.py: only one thread is available; nothing to compare")
    budget = Budget(seconds=3.0, min_rounds=3, warmup=1) if args.quick else Budget(seconds=15.0, min_rounds=5)
    names = [n for n in args.only.split(",") if n] or list(CASES)
    if not args.rows_only:
        blas = os.environ.get("OPENBLAS_NUM_THREADS", "default")
        print(f"serial (set_threads(1)) against set_threads({threads}), OPENBLAS_NUM_THREADS={blas}; "
              f"target {TARGET}x on the batches of {BATCH}")
        print(f"{'case':<44} {'serial ms':>10} {'par. ms':>10} {'ratio':>8} {'paired':>8}")
    for name in names:
        CASES[name](threads, budget)


if __name__ == "__main__":
    main()
