"""Malformed-input fuzzing of every handler and every NumPy function.

The handlers are the ones registration finds: every capsule getter of
velmora_cpp and velmora._native. velmora_cpp's handlers have generators
that model each of their messages; every other handler gets cases built
from its signature, which its name spells out (engine, value type, kind,
batched, refined, non-raising). A registered handler that no generator can
call fails test_every_registered_handler_is_fuzzed, so a new handler cannot
go unfuzzed.

A seeded generator (NumPy's RNG) starts from a valid call and breaks one
thing at a time: indices out of range or negative, lengths and ranks that do
not match, zero-sized arrays, NaN and infinite values, indefinite and
singular matrices, dimensions beyond every index type, invalid modes,
stale, forged and misshapen tokens, broken chains, result buffers smaller
than what the handler writes, wrong element types and attributes. Handlers
are called raw, through ``jax.ffi.ffi_call`` under ``jax.jit``, so the call
reaches the handler exactly as generated.

Every call must end in one of:

* a result that is right: compared with a dense NumPy oracle (for NaN or
  infinite inputs: a result carrying non-finite values, or an error);
* an error whose text is the handler's message ("velmora: ..." or
  "velmora(klu): ...") with the kind that message has (invalid argument for
  shape, length, attribute, token and pattern failures; internal for failed
  numeric work). Where the broken piece fixes the message, the exact text is
  required;
* a decoding error of the XLA FFI binding (wrong element type or attribute),
  whose text is XLA's and never one of velmora's.

After every failure a known-good Cholesky and LU solve must still give the
right answer. ``VELMORA_FUZZ_CASES`` sets the number of cases per handler
(default 40) and ``VELMORA_FUZZ_SEED`` the seed; with ``-s`` the counts are
printed as one line starting with "velmora fuzz:", and
``VELMORA_FUZZ_REPORT`` names a file that receives them as JSON.
"""

from __future__ import annotations

import json
import os
import re
import zlib
from collections import Counter
from dataclasses import dataclass, field
from typing import Callable

import jax
import numpy as np
import pytest
from jax.errors import JaxRuntimeError

import velmora
import velmora_cpp
from helpers import BACKWARD_TOL, backward_error, hermitian_dense
from velmora import _ffi, cholesky, lu

CASES = int(os.environ.get("VELMORA_FUZZ_CASES", "40"))
SEED = int(os.environ.get("VELMORA_FUZZ_SEED", "20241215"))
INVALID, INTERNAL = "INVALID_ARGUMENT", "INTERNAL"
# A failed custom call raises JaxRuntimeError; when an operand is the output
# of an earlier computation, JAX raises the same text as ValueError.
RUNTIME_ERRORS = (JaxRuntimeError, ValueError)

HUGE_N = [2**31, 2**32 + 3, 2**40, 2**62, 2**63 - 1]
NEGATIVE_N = [-1, -7, -(2**31), -(2**63)]
BAD_MODES = [9, 10, 255, -1, -8, 2**31, 2**63 - 1, -(2**63)]
INT32_EXTREMES = [2**31 - 1, -(2**31)]


def P(engine: str) -> str:
    return "velmora: " if engine == "chol" else "velmora(klu): "


# Message families and the kind each must come with; any velmora error text
# must start with one of these.
KINDS = [
    (INVALID, r"COO index out of range for matrix dimension -?\d+$"),
    (INVALID, r"Ai, Aj, Ax must (have the same length|be 1D with the same length)$"),
    (INVALID, r"Ai, Aj must have the same length$"),
    (INVALID, r"(batched )?b must be (1D or 2D|2D or 3D)$"),
    (INVALID, r"batched Ax must have shape \(batch, nnz\)( matching b)?$"),
    (INVALID, r"(factor token must be int64\[2\]|token must be int64\[2\] or \(batch, 2\) matching b|batched token must be \(batch, 2\))$"),
    (INVALID, r"invalid factor token \(empty\)$"),
    (INVALID, r"stale factor token \((pattern cleared|slot out of range|slot cleared|slot released)\)$"),
    (INVALID, r"invalid solve mode$"),
    (INVALID, r"result .* must (have the shape of b|hold .*)$"),
    (INVALID, r"each (rhs|batched rhs|result x) .*$"),
    (INVALID, r"number of (right-hand sides|results) must match .*$"),
    (INVALID, r"chain_lens (entries must be >= 0|sum exceeds the length of mode_chain)$"),
    (INVALID, r"C must have shape \(n, k\) matching b's dimension n$"),
    (INVALID, r"(cholmod_allocate_sparse failed|cholmod_analyze failed \(status -?\d+\))$"),
    (INVALID, r"(klu_analyze failed \(status -?\d+\)|matrix dimension -?\d+ is outside 0 to \d+)$"),
    (INVALID, r"right-hand side of .* is too large for KLU$"),
    (INVALID, r"b must have as many rows as the factored matrix$"),
    (INVALID, r"b has \d+ rows; the factor is of order \d+$"),
    (INVALID, r"trans must be 0 \(A\), 1 (or 2 \(transpose\)|\(transpose\) or 2 \(conjugate transpose\))$"),
    (INVALID, r"(max_steps must be >= 0|(measure|reuse_pivots) must be 0 or 1)$"),
    (INVALID, r"factor token names a real factorization, not a complex one$"),
    (INVALID, r"status handlers take (Ax of shape \(batch, nnz\)|b of shape \(batch, n\) or \(batch, n, k\)|"
              r"tokens of shape \(batch, 2\))$"),
    (INVALID, r"results .* (must hold .*|are too small)$"),
    (INVALID, r"result info must (hold two elements|be \(batch, 2\))$"),
    (INTERNAL, r"matrix is not positive definite( \(failure at column \d+\))?$"),
    (INTERNAL, r"cholmod_(factorize|solve|updown|copy_factor) failed( \(status -?\d+\))?$"),
    (INTERNAL, r"cholmod_(change_factor|dense_to_sparse) failed$"),
    (INTERNAL, "updated matrix A \u00b1 C C' is not positive definite$"),
    (INTERNAL, r"klu_factor failed \(status -?\d+; matrix may be singular\)$"),
    (INTERNAL, r"klu_solve failed \(status -?\d+\)$"),
    (INTERNAL, r"klu_z_(factor|solve) failed \(status -?\d+(; matrix may be singular)?\)$"),
    (INTERNAL, r"matrix is singular$"),
]


def message_kind(message: str) -> str | None:
    for prefix in ("velmora: ", "velmora(klu): "):
        if message.startswith(prefix):
            rest = message[len(prefix):]
            for kind, pattern in KINDS:
                if re.match(pattern, rest):
                    return kind
    return None


# --- expectations ---------------------------------------------------------------------


@dataclass
class Ok:
    """Success, with the outputs checked (None: only that the call completed,
    for NaN or infinite inputs whose result is not defined)."""

    check: Callable | None = None


@dataclass
class Fail:
    kind: str
    message: str
    prefix: bool = False


@dataclass
class Decoding:
    kinds: tuple = (INVALID,)


@dataclass
class AnyOf:
    options: tuple


@dataclass
class Case:
    target: str
    mutation: str
    operands: list
    results: list
    attrs: dict
    expect: object
    after: Callable | None = None  # model update on success


def judge(expect, outputs, error: str | None) -> str | None:
    """None when the outcome is one the expectation allows, else why not."""
    options = expect.options if isinstance(expect, AnyOf) else (expect,)
    reasons = []
    for option in options:
        if error is None and isinstance(option, Ok):
            try:
                if option.check is not None:
                    option.check(outputs)
                return None
            except AssertionError as e:
                reasons.append(f"wrong result: {e}")
        elif error is not None and isinstance(option, Fail):
            text = f"{option.kind}: {option.message}"
            if error == text or (option.prefix and error.startswith(text)):
                return None
            reasons.append(f"expected {text!r}{' ...' if option.prefix else ''}")
        elif isinstance(option, (Refused, Clean)):
            reason = clean_or_refused(option, outputs, error)
            if reason is None:
                return None
            reasons.append(reason)
        elif error is not None and isinstance(option, Decoding):
            if "velmora" not in error and any(error.startswith(k + ": ") for k in option.kinds):
                return None
            reasons.append("expected a decoding error")
    if error is not None:
        # Whatever was expected, a velmora message must carry its own kind.
        kind, _, message = error.partition(": ")
        if kind in (INVALID, INTERNAL) and message.startswith("velmora") and message_kind(message) != kind:
            reasons.append(f"message with the wrong kind or unknown: {error!r}")
    got = f"error {error!r}" if error is not None else "success"
    return f"got {got}; " + "; ".join(reasons)


# --- matrices and oracles ---------------------------------------------------------------


@dataclass
class Matrix:
    engine: str
    Ai: np.ndarray
    Aj: np.ndarray
    Ax: np.ndarray
    n: int
    dense: np.ndarray = field(repr=False)


# The matrix the Cholesky engine reads: upper triangle, duplicates summed,
# mirrored as a Hermitian matrix whose diagonal counts by its real part.
chol_dense = hermitian_dense


def lu_dense(Ai, Aj, Ax, n):
    M = np.zeros((n, n), np.result_type(Ax, np.float64))
    np.add.at(M, (Ai, Aj), Ax)
    return M


def make_spd(rng, n) -> Matrix:
    # Tridiagonal plus a few random couplings, diagonally dominant; given as
    # the upper triangle with one entry split in two (summed), plus mirrored
    # lower entries carrying values that must be ignored.
    pairs = {(i, i + 1) for i in range(n - 1)}
    for _ in range(n // 2):
        i, j = sorted(rng.choice(n, 2, replace=False))
        pairs.add((int(i), int(j)))
    off = {p: rng.uniform(-1, 1) for p in sorted(pairs)}
    rows, cols, vals = [], [], []
    for i in range(n):
        rows.append(i), cols.append(i), vals.append(2.0 + sum(abs(v) for p, v in off.items() if i in p))
    for (i, j), v in off.items():
        rows.append(i), cols.append(j), vals.append(v)
    (i, j), v = next(iter(off.items()))
    rows.append(i), cols.append(j), vals.append(0.25)  # duplicate: adds 0.25 at (i, j)
    for (i, j) in list(off)[: n // 2]:
        rows.append(j), cols.append(i), vals.append(1e3)  # below the diagonal: ignored
    order = rng.permutation(len(rows))
    Ai = np.asarray(rows, np.int32)[order]
    Aj = np.asarray(cols, np.int32)[order]
    Ax = np.asarray(vals, np.float64)[order]
    return Matrix("chol", Ai, Aj, Ax, n, chol_dense(Ai, Aj, Ax, n))


def make_unsymmetric(rng, n) -> Matrix:
    rows, cols, vals = list(range(n)), list(range(n)), list(rng.uniform(3, 4, n))
    for _ in range(2 * n):
        i, j = rng.integers(0, n, 2)
        rows.append(int(i)), cols.append(int(j)), vals.append(rng.uniform(-1, 1))
    Ai, Aj, Ax = np.asarray(rows, np.int32), np.asarray(cols, np.int32), np.asarray(vals)
    return Matrix("lu", Ai, Aj, Ax, n, lu_dense(Ai, Aj, Ax, n))


_rng0 = np.random.default_rng(SEED)
SPD = [make_spd(_rng0, 6), make_spd(_rng0, 9)]
UNSYM = [make_unsymmetric(_rng0, 6), make_unsymmetric(_rng0, 8)]
SCALES = [1.0, 2.0, 0.5]
_none = np.zeros(0, np.int32)
ORDER_ZERO = Matrix("chol", _none, _none, np.zeros(0), 0, np.zeros((0, 0)))


def is_pd(M) -> bool:
    return bool(np.all(np.isfinite(M))) and np.linalg.eigvalsh(M).min() > 1e-10 * max(1.0, np.abs(M).max())


def solves(A, b):
    """Check: the output solves A x = b to working precision."""

    def check(outputs):
        x = outputs[0]
        assert np.shape(x) == np.shape(b), f"shape {np.shape(x)} != {np.shape(b)}"
        assert backward_error(A, x, b) < BACKWARD_TOL, f"backward error {backward_error(A, x, b):.2e}"

    return check


def equals(values, rtol=1e-9):
    def check(outputs):
        for got, want in zip(outputs, values):
            if want is None:
                continue
            got, want = np.asarray(got), np.asarray(want)
            assert got.shape == want.shape, f"shape {got.shape} != {want.shape}"
            tol = rtol * max(np.abs(want).max(initial=0.0), 1.0)
            assert np.all(np.abs(got - want) <= tol), f"{got} != {want}"

    return check


def nonfinite(index=0):
    def check(outputs):
        assert not np.all(np.isfinite(outputs[index])), "finite result from non-finite input"

    return check


def logdet_of(A):
    return np.linalg.slogdet(A)[1]


# --- raw calls ----------------------------------------------------------------------------

_compiled: dict = {}


def _attr_key(attrs):
    return tuple(
        sorted((k, type(v).__name__, np.asarray(v).tobytes(), np.asarray(v).shape) for k, v in attrs.items())
    )


def raw_call(case: Case):
    """Run the custom call; returns (outputs, None) or (None, error text)."""
    results = [jax.ShapeDtypeStruct(tuple(s), d) for s, d in case.results]
    key = (case.target, tuple((tuple(s), np.dtype(d).str) for s, d in case.results), _attr_key(case.attrs))
    fn = _compiled.get(key)
    if fn is None:
        call = jax.ffi.ffi_call(_ffi.target_name(case.target), results, has_side_effect=True)
        attrs = dict(case.attrs)
        fn = jax.jit(lambda *ops: call(*ops, **attrs))
        _compiled[key] = fn
    try:
        out = fn(*case.operands)
        out = [np.asarray(o) for o in jax.block_until_ready(out)]
        return out, None
    except RUNTIME_ERRORS as e:
        return None, str(e)


def i64(v):
    return np.int64(v)


F64, I64 = np.float64, np.int64


# --- factor tokens: a model of what the engines hold ----------------------------------------


class TokenModel:
    """What every token issued in this process resolves to. The fuzz run
    starts from empty caches, so every live token is one issued here."""

    def __init__(self):
        self.chol: dict[int, list] = {}  # pattern id -> [(Matrix, scale)] by slot
        self.lu: dict[int, tuple] = {}  # token id -> (Matrix, scale)
        self.stale_chol: list = []
        self.stale_lu: list = []

    def record_chol(self, token, base, scale):
        pid, slot = int(token[0]), int(token[1])
        held = self.chol.setdefault(pid, [])
        if slot == len(held):
            held.append((base, scale))
        assert slot < len(held) and held[slot][0] is base and held[slot][1] == scale, "unexpected token"

    def record_lu(self, token, base, scale):
        assert int(token[1]) == 0 and int(token[0]) not in self.lu, "unexpected LU token"
        self.lu[int(token[0])] = (base, scale)

    def clear(self):
        self.stale_chol += [(pid, s) for pid, held in self.chol.items() for s in range(len(held))]
        self.stale_lu += list(self.lu)
        self.chol.clear()
        self.lu.clear()

    def resolve_chol(self, pid, slot):
        """(Matrix, scale) or the failure message."""
        if pid == 0 or slot < 0:
            return "velmora: invalid factor token (empty)"
        if pid not in self.chol:
            return "velmora: stale factor token (pattern cleared)"
        if slot >= len(self.chol[pid]):
            return "velmora: stale factor token (slot out of range)"
        return self.chol[pid][slot]

    def resolve_lu(self, tid):
        if tid == 0:
            return "velmora(klu): invalid factor token (empty)"
        if tid not in self.lu:
            return "velmora(klu): stale factor token (slot cleared)"
        return self.lu[tid]

    def forged(self, rng, engine):
        """A token word pair: live, stale, empty, out of range or random."""
        live = self.chol if engine == "chol" else self.lu
        stale = self.stale_chol if engine == "chol" else [(t, 0) for t in self.stale_lu]
        pick = rng.integers(0, 8)
        if pick <= 2 and live:
            tid = int(rng.choice(list(live)))
            slot = int(rng.integers(0, len(live[tid]))) if engine == "chol" else int(rng.integers(-5, 9))
            return tid, slot
        if pick == 3 and stale:
            return tuple(stale[rng.integers(0, len(stale))])
        if pick == 4 and live and engine == "chol":
            tid = int(rng.choice(list(live)))
            return tid, len(live[tid]) + int(rng.integers(0, 3))  # slot out of range
        if pick == 5:
            return 0, int(rng.integers(-3, 3))
        if pick == 6:
            return int(rng.integers(1, 2**20)), -int(rng.integers(1, 2**40))
        words = rng.integers(-(2**63), 2**63 - 1, size=2, dtype=np.int64, endpoint=True)
        return int(words[0]), int(words[1])


# --- generators ----------------------------------------------------------------------------


class Fuzzer:
    def __init__(self, seed):
        self.rng = np.random.default_rng(seed)
        self.tokens = TokenModel()

    # shared pieces

    def matrix(self, engine):
        bases = SPD if engine == "chol" else UNSYM
        base = bases[self.rng.integers(0, len(bases))]
        scale = SCALES[self.rng.integers(0, len(SCALES))]
        return base, base.Ai.copy(), base.Aj.copy(), base.Ax * scale, scale

    def dense(self, engine, Ai, Aj, Ax, n):
        return chol_dense(Ai, Aj, Ax, n) if engine == "chol" else lu_dense(Ai, Aj, Ax, n)

    def rhs(self, *shape):
        return self.rng.standard_normal(shape)

    def coordinate_mutation(self, engine, Ai, Aj, Ax, n):
        """Breaks the coordinates or values of a valid matrix. Returns the new
        arrays and either a failure the break decides, or None when the
        outcome depends on the matrix (the caller's oracle decides)."""
        rng = self.rng
        kind = rng.choice(["index", "negative", "int32", "nonfinite", "singular", "empty"])
        Ai, Aj, Ax = Ai.copy(), Aj.copy(), Ax.copy()
        e = int(rng.integers(0, Ai.size))
        target = Ai if rng.random() < 0.5 else Aj
        out_of_range = Fail(INVALID, f"{P(engine)}COO index out of range for matrix dimension {n}")
        if kind == "index":
            target[e] = n + int(rng.integers(0, 3))
            return "index out of range", Ai, Aj, Ax, out_of_range
        if kind == "negative":
            target[e] = -int(rng.integers(1, 5))
            return "negative index", Ai, Aj, Ax, out_of_range
        if kind == "int32":
            target[e] = INT32_EXTREMES[rng.integers(0, 2)]
            return "int32 extreme index", Ai, Aj, Ax, out_of_range
        if kind == "nonfinite":
            Ax[e] = [np.nan, np.inf, -np.inf][rng.integers(0, 3)]
            return "non-finite value", Ai, Aj, Ax, None
        if kind == "singular":
            if engine == "chol":
                diag = np.flatnonzero(Ai == Aj)
                Ax[diag[rng.integers(0, diag.size)]] = -50.0  # strongly indefinite
            else:
                Ax[Aj == rng.integers(0, n)] = 0.0  # an all-zero column
            return "indefinite or singular", Ai, Aj, Ax, None
        return "no entries", Ai[:0], Aj[:0], Ax[:0], None

    def numeric_failure(self, engine, A):
        """The expectation for a factorization of A that may fail."""
        if engine == "chol":
            if not np.all(np.isfinite(A)) or not is_pd(A):
                return Fail(INTERNAL, "velmora: matrix is not positive definite", prefix=True)
            return None
        if not np.all(np.isfinite(A)):
            return AnyOf((Ok(None), Fail(INTERNAL, "velmora(klu): klu_factor failed (status ", prefix=True),
                          Fail(INTERNAL, "velmora(klu): matrix is singular")))
        if np.linalg.matrix_rank(A) < A.shape[0]:
            return AnyOf((Fail(INTERNAL, "velmora(klu): klu_factor failed (status ", prefix=True),
                          Fail(INVALID, "velmora(klu): klu_analyze failed (status ", prefix=True)))
        return None

    def decoding_case(self, operands, attrs, int_attrs, float_operand, index_operands, token_operand):
        """Wrong element type of one operand, or a wrong attribute."""
        rng = self.rng
        operands, attrs = list(operands), dict(attrs)
        choices = ["extra attribute"]
        if int_attrs:
            choices += ["int32 attribute", "float attribute", "missing attribute", "renamed attribute"]
        if float_operand is not None:
            choices.append("float32 values")
        if index_operands:
            choices.append("int64 indices")
        if token_operand is not None:
            choices.append("int32 token")
        what = choices[rng.integers(0, len(choices))]
        if what == "extra attribute":
            attrs["unexpected"] = i64(1)
        elif what == "int32 attribute":
            k = int_attrs[rng.integers(0, len(int_attrs))]
            attrs[k] = np.int32(attrs[k])
        elif what == "float attribute":
            k = int_attrs[rng.integers(0, len(int_attrs))]
            attrs[k] = np.float64(attrs[k])
        elif what == "missing attribute":
            del attrs[int_attrs[rng.integers(0, len(int_attrs))]]
        elif what == "renamed attribute":
            k = int_attrs[rng.integers(0, len(int_attrs))]
            attrs[k.upper()] = attrs.pop(k)
        elif what == "float32 values":
            operands[float_operand] = operands[float_operand].astype(np.float32)
        elif what == "int64 indices":
            k = index_operands[rng.integers(0, len(index_operands))]
            operands[k] = operands[k].astype(np.int64)
        else:
            operands[token_operand] = operands[token_operand].astype(np.int32)
        return what, operands, attrs

    # --- matrix and right-hand side: solve, lu_solve -------------------------------

    def solve(self, engine):
        rng = self.rng
        target = "solve" if engine == "chol" else "lu_solve"
        attr = "mode" if engine == "chol" else "trans"
        base, Ai, Aj, Ax, s = self.matrix(engine)
        n = base.n
        b = self.rhs(n) if rng.random() < 0.6 else self.rhs(n, int(rng.integers(0, 4)))
        A = s * base.dense
        if engine == "chol":
            mode = int(rng.choice([0, 0, 0, 6, 7, 8]))
        else:
            mode = int(rng.choice([0, 0, 1, -7]))
        attrs = {attr: i64(mode)}

        def valid_check(A, b, mode):
            if engine == "lu":
                return solves(A.T if mode else A, b)
            if mode == 0:
                return solves(A, b)
            if mode == 6:  # D of an LL' factor is the identity
                return equals([b])
            def perm(outputs):  # P b and P' b are permutations of b
                np.testing.assert_array_equal(np.sort(outputs[0], axis=0), np.sort(b, axis=0))
            return perm

        mutation = rng.choice(["valid", "coords", "length", "rank", "mode", "result", "decode", "nonfinite b", "huge n",
                               "order 0"])
        results = [(b.shape, F64)]
        expect = Ok(valid_check(A, b, mode))
        if mutation == "order 0":
            Ai, Aj, Ax = ORDER_ZERO.Ai, ORDER_ZERO.Aj, ORDER_ZERO.Ax
            b = np.zeros((0,) + b.shape[1:])
            results = [(b.shape, F64)]
            expect = (Ok(equals([b])) if engine == "chol" else
                      Fail(INVALID, "velmora(klu): klu_analyze failed (status ", prefix=True))
        if mutation == "coords":
            mutation, Ai, Aj, Ax, fail = self.coordinate_mutation(engine, Ai, Aj, Ax, n)
            expect = fail or self.numeric_failure(engine, self.dense(engine, Ai, Aj, Ax, n)) or Ok(
                valid_check(self.dense(engine, Ai, Aj, Ax, n), b, mode))
        elif mutation == "length":
            which = rng.integers(0, 3)
            arrs = [Ai, Aj, Ax]
            arrs[which] = np.concatenate([arrs[which], arrs[which][:1]]) if rng.random() < 0.5 else arrs[which][:-1]
            Ai, Aj, Ax = arrs
            expect = Fail(INVALID, f"{P(engine)}Ai, Aj, Ax must have the same length")
        elif mutation == "rank":
            b = self.rhs(*[n] * int(rng.choice([3]))) if rng.random() < 0.5 else np.float64(1.0)
            results = [(np.shape(b), F64)]
            expect = Fail(INVALID, f"{P(engine)}b must be 1D or 2D")
        elif mutation == "mode":
            if engine == "chol":
                attrs = {attr: i64(int(rng.choice(BAD_MODES)))}
                expect = Fail(INVALID, "velmora: invalid solve mode")
            else:  # every trans value is valid: nonzero solves with the transpose
                t = int(rng.choice([2, -1, 2**62]))
                attrs = {attr: i64(t)}
                expect = Ok(solves(A.T, b))
        elif mutation == "result":
            results = [((max(b.size - 1, 0),), F64)] if b.size else [((0,), F64)]
            if b.size == 0:
                expect = Ok(None)
            else:
                expect = Fail(INVALID, f"{P(engine)}result x must have the shape of b")
        elif mutation == "decode":
            mutation, ops, attrs = self.decoding_case([Ai, Aj, Ax, b], attrs, [attr], 2, [0, 1], None)
            Ai, Aj, Ax, b = ops
            expect = Decoding()
        elif mutation == "nonfinite b":
            if b.size:
                b = b.copy()
                b.flat[rng.integers(0, b.size)] = np.nan
                expect = Ok(nonfinite())
        elif mutation == "huge n":  # a right-hand side of zero columns and huge first dimension
            big = int(rng.choice([2**31, 2**40]))
            b = np.zeros((big, 0))
            results = [(b.shape, F64)]
            expect = (Fail(INVALID, "velmora: cholmod_allocate_sparse failed") if engine == "chol" else
                      Fail(INVALID, f"velmora(klu): matrix dimension {big} is outside 0 to 2147483647"))
        return Case(target, str(mutation), [Ai, Aj, Ax, b], results, attrs, expect)

    # --- batched solves ----------------------------------------------------------

    def solve_batched(self, engine):
        rng = self.rng
        target = "solve_batched" if engine == "chol" else "lu_solve_batched"
        attr = "mode" if engine == "chol" else "trans"
        base, Ai, Aj, _, _ = self.matrix(engine)
        n = base.n
        batch = int(rng.integers(0, 4))
        scales = rng.choice(SCALES, size=batch)
        Ax = np.stack([s * base.Ax for s in scales]) if batch else np.zeros((0, base.Ai.size))
        nrhs = int(rng.integers(0, 3)) if rng.random() < 0.4 else None
        b = self.rhs(batch, n) if nrhs is None else self.rhs(batch, n, nrhs)
        trans = int(rng.integers(0, 2)) if engine == "lu" else 0
        attrs = {attr: i64(trans)}

        def check(outputs):
            x = outputs[0]
            assert x.shape == b.shape
            for k in range(batch):
                A = scales[k] * base.dense
                solves(A.T if trans else A, b[k])([x[k]])

        expect = Ok(check)
        mutation = rng.choice(["valid", "coords", "Ax shape", "Aj length", "rank", "mode", "result", "decode", "bad entry"])
        results = [(b.shape, F64)]
        pre = P(engine)
        if mutation == "coords":  # refused even for a batch of 0: the pattern is built first
            e = int(rng.integers(0, Ai.size))
            (Ai if rng.random() < 0.5 else Aj)[e] = int(rng.choice([n, n + 5, -1, 2**31 - 1]))
            expect = Fail(INVALID, f"{pre}COO index out of range for matrix dimension {n}")
        elif mutation == "Ax shape":
            choice = rng.integers(0, 3)
            if choice == 0:
                Ax = Ax.reshape(-1)
            elif choice == 1:
                Ax = np.concatenate([Ax, Ax[:1] if batch else np.zeros((1, Ax.shape[1]))])
            else:
                Ax = np.concatenate([Ax, np.zeros((batch, 1))], axis=1)
            expect = Fail(INVALID, f"{pre}batched Ax must have shape (batch, nnz) matching b")
        elif mutation == "Aj length":
            Aj = Aj[:-1]
            expect = Fail(INVALID, f"{pre}Ai, Aj must have the same length")
        elif mutation == "rank":
            b = self.rhs(n) if rng.random() < 0.5 else self.rhs(1, 1, n, 1)
            results = [(b.shape, F64)]
            expect = Fail(INVALID, f"{pre}batched b must be 2D or 3D")
        elif mutation == "mode" and engine == "chol":
            attrs = {attr: i64(int(rng.choice(BAD_MODES)))}
            expect = Fail(INVALID, "velmora: invalid solve mode")
        elif mutation == "result" and b.size:
            results = [((b.size - 1,), F64)]
            expect = Fail(INVALID, f"{pre}result x must have the shape of b")
        elif mutation == "decode":
            mutation, ops, attrs = self.decoding_case([Ai, Aj, Ax, b], attrs, [attr], 2, [0, 1], None)
            Ai, Aj, Ax, b = ops
            expect = Decoding()
        elif mutation == "bad entry" and batch:
            k = int(rng.integers(0, batch))
            Ax = Ax.copy()
            if engine == "chol":
                Ax[k, np.flatnonzero(Ai == Aj)[0]] = -50.0
                expect = Fail(INTERNAL, "velmora: matrix is not positive definite", prefix=True)
            else:
                Ax[k, Aj == 0] = 0.0
                expect = Fail(INTERNAL, "velmora(klu): klu_factor failed (status ", prefix=True)
        else:
            mutation = "valid"
        if batch == 0 and isinstance(expect, Ok):
            expect = Ok(None)  # nothing is written
        return Case(target, str(mutation), [Ai, Aj, Ax, b], results, attrs, expect)

    # --- matrix only: logdet, selinv, factor and their LU forms ------------------------

    def matrix_only(self, target):
        rng = self.rng
        engine = "lu" if target.startswith("lu_") else "chol"
        pre = P(engine)
        base, Ai, Aj, Ax, s = self.matrix(engine)
        n = base.n
        token_result = target in ("factor", "lu_factor")
        out_shape = (Ai.size,) if target == "selinv" else ((2,) if token_result else ())
        results = [(out_shape, I64 if token_result else F64)]
        attrs = {"n": i64(n)}

        def valid(Ai, Aj, A):
            """Expectation and model update for a matrix that factorizes
            (A is base * s: the mutations that leave a valid matrix only
            touch entries the engine ignores)."""
            if target in ("logdet", "lu_logdet"):
                return Ok(equals([logdet_of(A)])), None
            if target == "selinv":
                inverse = np.linalg.inv(A)
                upper = {(int(i), int(j)) for i, j in zip(Ai, Aj) if i <= j}

                def check(outputs):
                    out = outputs[0]
                    for e, (i, j) in enumerate(zip(Ai, Aj)):
                        ok = abs(out[e] - inverse[i, j]) <= 1e-9 * np.abs(inverse).max()
                        if i > j and (j, i) not in upper:  # in the pattern of L only through fill-in
                            ok = ok or out[e] == 0.0
                        assert ok, f"entry {e} ({i}, {j}): {out[e]} != {inverse[i, j]}"

                return Ok(check), None
            record = self.tokens.record_chol if engine == "chol" else self.tokens.record_lu
            return Ok(None), (lambda out: record(out[0], base, s))

        expect, after = valid(Ai, Aj, s * base.dense)
        mutation = rng.choice(["valid", "coords", "length", "huge n", "negative n", "small n", "result", "decode",
                               "order 0"])
        if mutation != "valid":
            after = None
        if mutation == "order 0":
            Ai, Aj, Ax = ORDER_ZERO.Ai, ORDER_ZERO.Aj, ORDER_ZERO.Ax
            attrs = {"n": i64(0)}
            if target == "selinv":
                results = [((0,), F64)]
            if engine == "lu":  # KLU refuses a matrix of order 0
                expect = Fail(INVALID, "velmora(klu): klu_analyze failed (status ", prefix=True)
            elif target == "factor":
                expect, after = Ok(None), (lambda out: self.tokens.record_chol(out[0], ORDER_ZERO, 1.0))
            else:
                expect = Ok(equals([np.zeros(0) if target == "selinv" else 0.0]))
        if mutation == "coords":
            mutation, Ai, Aj, Ax, fail = self.coordinate_mutation(engine, Ai, Aj, Ax, n)
            expect = fail or self.numeric_failure(engine, self.dense(engine, Ai, Aj, Ax, n))
            if expect is None:
                expect, after = valid(Ai, Aj, s * base.dense)
            elif isinstance(expect, AnyOf) and any(isinstance(o, Ok) for o in expect.options):
                if target == "lu_logdet":
                    # A non-finite pivot or row scale is refused as singular.
                    # An entry in an off-diagonal block of KLU's block
                    # triangular form takes no part in the determinant, so
                    # success must give the value without that entry.
                    finite = np.where(np.isfinite(Ax), Ax, 0.0)
                    without = logdet_of(lu_dense(Ai, Aj, finite, n))
                    expect = AnyOf(tuple(Ok(equals([without])) if isinstance(o, Ok) else o for o in expect.options))
                elif target == "lu_factor":
                    # A factorization of non-finite values may succeed; its
                    # token answers for no matrix of the model, so drop it.
                    after = lambda out: (velmora.clear_cache(), self.tokens.clear())  # noqa: E731
            if target == "selinv":
                results = [((Ai.size,), F64)]
        elif mutation == "length":
            if rng.random() < 0.5:
                Aj = Aj[:-1]
            else:
                Ax = np.concatenate([Ax, [1.0]])
            expect = Fail(INVALID, f"{pre}Ai, Aj, Ax must have the same length")
        elif mutation == "huge n":
            big = int(rng.choice(HUGE_N))
            attrs = {"n": i64(big)}
            expect = (Fail(INVALID, "velmora: cholmod_allocate_sparse failed") if engine == "chol" else
                      Fail(INVALID, f"velmora(klu): matrix dimension {big} is outside 0 to 2147483647"))
        elif mutation == "negative n":
            neg = int(rng.choice(NEGATIVE_N))
            attrs = {"n": i64(neg)}
            expect = Fail(INVALID, f"{pre}COO index out of range for matrix dimension {neg}")
        elif mutation == "small n":
            small = int(max(Ai.max(), Aj.max()))
            attrs = {"n": i64(small)}
            expect = Fail(INVALID, f"{pre}COO index out of range for matrix dimension {small}")
        elif mutation == "result":
            if target == "selinv":
                results = [((Ai.size - 1,), F64)]
                expect = Fail(INVALID, "velmora: result Ainv must hold nnz elements")
            elif token_result:
                results = [((1,), I64)]
                expect = Fail(INVALID, f"{pre}result token must hold two int64 values")
            else:
                results = [((0,), F64)]
                expect = Fail(INVALID, f"{pre}result logdet must hold one element")
        elif mutation == "decode":
            # Only the token-only handlers ignore attributes they do not declare.
            mutation, ops, attrs = self.decoding_case([Ai, Aj, Ax], attrs, ["n"], 2, [0, 1], None)
            Ai, Aj, Ax = ops
            expect = Decoding()
        return Case(target, str(mutation), [Ai, Aj, Ax], results, attrs, expect, after)

    def lu_logdet_batched(self):
        rng = self.rng
        base, Ai, Aj, _, _ = self.matrix("lu")
        n = base.n
        batch = int(rng.integers(0, 4))
        scales = rng.choice(SCALES, size=batch)
        Ax = np.stack([s * base.Ax for s in scales]) if batch else np.zeros((0, Ai.size))
        results = [((batch,), F64)]
        attrs = {"n": i64(n)}
        expect = Ok(equals([np.array([logdet_of(s * base.dense) for s in scales])]))
        mutation = rng.choice(["valid", "rank", "nnz", "Aj length", "result", "singular entry", "huge n", "decode"])
        if mutation == "rank":
            Ax = Ax.reshape(-1)
            expect = Fail(INVALID, "velmora(klu): batched Ax must have shape (batch, nnz)")
        elif mutation == "nnz":
            Ax = np.concatenate([Ax, np.ones((batch, 1))], axis=1)
            expect = Fail(INVALID, "velmora(klu): batched Ax must have shape (batch, nnz)")
        elif mutation == "Aj length":
            Aj = Aj[:-1]
            expect = Fail(INVALID, "velmora(klu): Ai, Aj must have the same length")
        elif mutation == "result" and batch:
            results = [((batch - 1,), F64)]
            expect = Fail(INVALID, "velmora(klu): result logdet must hold batch elements")
        elif mutation == "singular entry" and batch:
            Ax = Ax.copy()
            Ax[int(rng.integers(0, batch)), Aj == 1] = 0.0
            expect = Fail(INTERNAL, "velmora(klu): klu_factor failed (status ", prefix=True)
        elif mutation == "huge n":
            big = int(rng.choice(HUGE_N))
            attrs = {"n": i64(big)}
            expect = Fail(INVALID, f"velmora(klu): matrix dimension {big} is outside 0 to 2147483647")
        elif mutation == "decode":
            mutation, ops, attrs = self.decoding_case([Ai, Aj, Ax], attrs, ["n"], 2, [0, 1], None)
            Ai, Aj, Ax = ops
            expect = Decoding()
        else:
            mutation = "valid"
        return Case("lu_logdet_batched", str(mutation), [Ai, Aj, Ax], results, attrs, expect)

    # --- update -----------------------------------------------------------------------

    def updown(self):
        rng = self.rng
        base, Ai, Aj, Ax, s = self.matrix("chol")
        n = base.n
        A = s * base.dense
        k = int(rng.integers(0, 3))
        C = 0.3 * self.rhs(n, k)
        b = self.rhs(n) if rng.random() < 0.6 else self.rhs(n, 2)
        down = int(rng.integers(0, 2))
        attrs = {"mode": i64(0), "downdate": i64(down)}
        results = [(b.shape, F64), ((), F64)]

        def expect_for(M):
            if is_pd(M):
                return Ok(lambda out: (solves(M, b)([out[0]]), equals([None, logdet_of(M)])(out)))
            if np.linalg.eigvalsh(M).min() < -1e-8:
                return AnyOf((Fail(INTERNAL, "velmora: updated matrix A \u00b1 C C' is not positive definite"),
                              Fail(INTERNAL, "velmora: cholmod_updown failed (status ", prefix=True)))
            return AnyOf((Ok(None), Fail(INTERNAL, "velmora: updated matrix", prefix=True)))

        sign = -1.0 if down else 1.0
        expect = expect_for(A + sign * C @ C.T)
        mutation = rng.choice(["valid", "big downdate", "C shape", "C rank", "b rank", "length", "mode",
                               "result x", "result logdet", "coords", "decode"])
        if mutation == "big downdate":
            C = self.rhs(n, 2) * 3.0
            attrs["downdate"] = i64(int(rng.choice([1, -1, 2**40])))
            expect = expect_for(A - C @ C.T)
        elif mutation == "C shape":
            C = self.rhs(n + int(rng.choice([1, -1])), max(k, 1))
            expect = Fail(INVALID, "velmora: C must have shape (n, k) matching b's dimension n")
        elif mutation == "C rank":
            C = self.rhs(n)
            expect = Fail(INVALID, "velmora: C must have shape (n, k) matching b's dimension n")
        elif mutation == "b rank":
            b = self.rhs(n, 1, 1)
            results = [(b.shape, F64), ((), F64)]
            expect = Fail(INVALID, "velmora: b must be 1D or 2D")
        elif mutation == "length":
            Ax = Ax[:-1]
            expect = Fail(INVALID, "velmora: Ai, Aj, Ax must have the same length")
        elif mutation == "mode":
            attrs["mode"] = i64(int(rng.choice(BAD_MODES)))
            expect = Fail(INVALID, "velmora: invalid solve mode")
        elif mutation == "result x":
            results = [((b.size - 1,), F64), ((), F64)]
            expect = Fail(INVALID, "velmora: result x must have the shape of b")
        elif mutation == "result logdet":
            results = [(b.shape, F64), ((0,), F64)]
            expect = Fail(INVALID, "velmora: result logdet must hold one element")
        elif mutation == "coords":
            mutation, Ai, Aj, Ax, fail = self.coordinate_mutation("chol", Ai, Aj, Ax, n)
            if fail is None:
                A2 = chol_dense(Ai, Aj, Ax, n)
                fail = self.numeric_failure("chol", A2) or expect_for(A2 + sign * C @ C.T)
            expect = fail
        elif mutation == "decode":
            mutation, ops, attrs = self.decoding_case([Ai, Aj, Ax, C, b], attrs, ["mode", "downdate"], 4,
                                                      [0, 1], None)
            Ai, Aj, Ax, C, b = ops
            expect = Decoding()
        return Case("updown_solve", str(mutation), [Ai, Aj, Ax, C, b], results, attrs, expect)

    # --- chains -----------------------------------------------------------------------

    # Chains whose effect is known for an LL' factor: A^-1 (three ways) or
    # the identity (a permutation and its inverse, or nothing).
    CHAIN_BLOCKS = [([0], 1), ([7, 1, 8], 1), ([7, 4, 6, 5, 8], 1), ([7, 8], 0), ([8, 7], 0), ([], 0)]

    def chain(self, batched):
        rng = self.rng
        target = "factor_solve_batched" if batched else "factor_solve"
        base, Ai, Aj, Ax, s = self.matrix("chol")
        n = base.n
        batch = int(rng.integers(0, 3)) if batched else None
        scales = rng.choice(SCALES, size=batch) if batched else None
        if batched:
            Ax = np.stack([t * base.Ax for t in scales]) if batch else np.zeros((0, Ai.size))
        count = int(rng.integers(0, 3))
        rhs, chains, powers = [], [], []
        for _ in range(count):
            blocks = [self.CHAIN_BLOCKS[rng.integers(0, len(self.CHAIN_BLOCKS))] for _ in range(rng.integers(1, 3))]
            chains.append([m for blk, _ in blocks for m in blk])
            powers.append(sum(p for _, p in blocks))
            cols = () if rng.random() < 0.6 else (int(rng.integers(1, 3)),)
            rhs.append(self.rhs(*((batch,) if batched else ()), n, *cols))
        want_logdet = int(rng.integers(0, 2))
        mode_chain = [m for c in chains for m in c]
        chain_lens = [len(c) for c in chains]

        def results_for(rhs, want):
            res = [(r.shape, F64) for r in rhs]
            if want:
                res.append(((batch,) if batched else (), F64))
            return res

        def check(outputs):
            mats = [t * base.dense for t in scales] if batched else [s * base.dense]
            for i, (r, p) in enumerate(zip(rhs, powers)):
                for m, M in enumerate(mats):
                    x = np.asarray(r[m] if batched else r, dtype=np.float64)
                    for _ in range(p):
                        x = np.linalg.solve(M, x)
                    got = outputs[i][m] if batched else outputs[i]
                    tol = 1e-8 * max(np.abs(x).max(initial=0.0), 1.0)
                    assert np.all(np.abs(got - x) <= tol), f"rhs {i} matrix {m}: {got} != {x}"
            if want_logdet:
                want = [logdet_of(M) for M in mats]
                equals([np.asarray(want if batched else want[0])])([outputs[-1]])

        expect = Ok(check)
        attrs_of = lambda mc, cl, wl, nn: {  # noqa: E731
            "mode_chain": np.asarray(mc, np.int64), "chain_lens": np.asarray(cl, np.int64),
            "want_logdet": i64(wl), "n": i64(nn)}
        attrs = attrs_of(mode_chain, chain_lens, want_logdet, n)
        results = results_for(rhs, want_logdet)
        mutation = rng.choice(["valid", "negative len", "sum past chain", "bad mode", "rhs count", "result count",
                               "rhs shape", "result size", "length", "coords", "huge n", "decode rhs"])
        if mutation == "negative len" and count:
            lens = list(chain_lens)
            lens[rng.integers(0, count)] = -int(rng.choice([1, 2, 2**62]))
            attrs = attrs_of(mode_chain, lens, want_logdet, n)
            expect = Fail(INVALID, "velmora: chain_lens entries must be >= 0")
        elif mutation == "sum past chain" and count:
            lens = list(chain_lens)
            lens[rng.integers(0, count)] += int(rng.choice([1, 5, 2**62, 2**63 - 1 - max(lens)]))
            attrs = attrs_of(mode_chain, lens, want_logdet, n)
            expect = Fail(INVALID, "velmora: chain_lens sum exceeds the length of mode_chain")
        elif mutation == "bad mode" and count and (not batched or batch):
            i = int(rng.integers(0, count))
            chains[i] = chains[i] + [int(rng.choice(BAD_MODES))]
            attrs = attrs_of([m for c in chains for m in c], [len(c) for c in chains], want_logdet, n)
            expect = Fail(INVALID, "velmora: invalid solve mode")
        elif mutation == "rhs count":
            attrs = attrs_of(mode_chain, chain_lens + [0], want_logdet, n)
            results = results_for(rhs, want_logdet) + [((n,), F64)]
            expect = Fail(INVALID, "velmora: number of right-hand sides must match chain_lens")
        elif mutation == "result count":
            results = results[:-1] if results else [((n,), F64)]
            expect = Fail(INVALID, "velmora: number of results must match rhs count (+ logdet)")
        elif mutation == "rhs shape" and count:
            i = int(rng.integers(0, count))
            rhs[i] = self.rhs(*((batch,) if batched else ()), n + 1)
            results = results_for(rhs, want_logdet)
            expect = Fail(INVALID, "velmora: each batched rhs must be (batch, n[, nrhs])" if batched
                          else "velmora: each rhs must be (n) or (n, nrhs) with matching n")
        elif mutation == "result size" and (count and rhs[0].size or want_logdet and (not batched or batch)):
            if count and rhs[0].size:
                results[0] = ((rhs[0].size - 1,), F64)
                expect = Fail(INVALID, "velmora: each result x must have the shape of its rhs")
            else:
                results[-1] = (((batch - 1,) if batched else (0,)), F64)
                expect = Fail(INVALID, "velmora: result logdet must hold batch elements" if batched
                              else "velmora: result logdet must hold one element")
        elif mutation == "length":
            Aj = Aj[:-1]
            expect = Fail(INVALID, "velmora: Ai, Aj must have the same length" if batched
                          else "velmora: Ai, Aj, Ax must have the same length")
        elif mutation == "coords":  # refused even for a batch of 0
            e = int(rng.integers(0, Ai.size))
            (Ai if rng.random() < 0.5 else Aj)[e] = int(rng.choice([n, -1, 2**31 - 1]))
            expect = Fail(INVALID, f"velmora: COO index out of range for matrix dimension {n}")
        elif mutation == "huge n" and count == 0:
            big = int(rng.choice(HUGE_N))
            attrs = attrs_of(mode_chain, chain_lens, want_logdet, big)
            expect = Fail(INVALID, "velmora: cholmod_allocate_sparse failed")
        elif mutation == "decode rhs" and count:
            i = int(rng.integers(0, count))
            rhs[i] = rhs[i].astype(np.float32)
            expect = Decoding(kinds=(INVALID, INTERNAL))
        else:
            mutation = "valid"
        if batched and batch == 0 and isinstance(expect, Ok):
            expect = Ok(None)
        return Case(target, str(mutation), [Ai, Aj, Ax, *rhs], results, attrs, expect)

    # --- tokens -----------------------------------------------------------------------

    def live_token(self, engine, order=None):
        """A live token of the engine (of a matrix of that order, when one
        exists), issuing one first if the engine holds none."""
        live = self.tokens.chol if engine == "chol" else self.tokens.lu
        if not live:
            base, Ai, Aj, Ax, s = self.matrix(engine)
            target = "factor" if engine == "chol" else "lu_factor"
            case = Case(target, "setup", [Ai, Aj, Ax], [((2,), I64)], {"n": i64(base.n)}, Ok(None))
            out, error = raw_call(case)
            assert error is None, error
            (self.tokens.record_chol if engine == "chol" else self.tokens.record_lu)(out[0], base, s)

        def order_of(t):
            return (live[t][0][0] if engine == "chol" else live[t][0]).n

        ids = [t for t in live if order is None or order_of(t) == order] or list(live)
        tid = int(self.rng.choice(ids))
        if engine == "chol":
            return tid, int(self.rng.integers(0, len(live[tid])))
        return tid, int(self.rng.integers(-3, 4))  # word 1 is never read

    def resolve(self, engine, words):
        return self.tokens.resolve_chol(*words) if engine == "chol" else self.tokens.resolve_lu(words[0])

    def token_solve(self, engine, batched):
        rng = self.rng
        pre = P(engine)
        target = ("solve_factor" if engine == "chol" else "lu_solve_factor") + ("_batched" if batched else "")
        attr = "mode" if engine == "chol" else "trans"
        batch = int(rng.integers(0, 4)) if batched else 1
        forged = rng.random() < 0.4
        first = self.tokens.forged(rng, engine) if forged else self.live_token(engine)
        r0 = self.resolve(engine, first)
        n = r0[0].n if not isinstance(r0, str) else (SPD if engine == "chol" else UNSYM)[0].n
        shared = batched and rng.random() < 0.3
        if shared or not batched:
            words = [first] * max(batch, 1)
        else:
            words = [first] + [self.tokens.forged(rng, engine) if forged and rng.random() < 0.5
                               else self.live_token(engine, n) for _ in range(batch - 1)]
            words = words[:batch]
        resolved = [self.resolve(engine, w) for w in words]
        cols = int(rng.integers(0, 3)) if rng.random() < 0.3 else None
        trans = int(rng.choice([0, 1, -3])) if engine == "lu" else 0
        attrs = {attr: i64(trans)}
        if batched:
            token = np.asarray(words[0] if shared else words, np.int64).reshape((2,) if shared else (batch, 2))
        else:
            token = np.asarray(words[0], np.int64).reshape([(2,), (1, 2), (2, 1)][rng.integers(0, 3)])

        def make_b(rows):
            return self.rhs(*(((batch,) if batched else ()) + (rows,) + (() if cols is None else (cols,))))

        def expect_for(b):
            """Entries are resolved and solved in order; the first failure decides."""
            rows = b.shape[1] if batched else b.shape[0]
            for i in range(batch):
                r = resolved[i]
                if isinstance(r, str):
                    return Fail(INVALID, r)
                if rows != r[0].n:
                    if engine == "chol":
                        return Fail(INTERNAL, "velmora: cholmod_solve failed (status ", prefix=True)
                    return Fail(INVALID, "velmora(klu): b must have as many rows as the factored matrix")
            if batch == 0:
                return Ok(None)

            def check(outputs):
                x = outputs[0]
                assert x.shape == b.shape
                for i in range(batch):
                    base, scale = resolved[i]
                    A = scale * base.dense
                    A = A.T if trans else A
                    bi, xi = (b[i], x[i]) if batched else (b, x)
                    if bi.size:
                        solves(A, bi)([xi])

            return Ok(check)

        b = make_b(n)
        results = [(b.shape, F64)]
        expect = expect_for(b)
        mutation = rng.choice(["valid", "rows", "b rank", "token shape", "mode", "result", "decode"])
        if mutation == "valid" and forged:
            mutation = "forged token"
        if mutation == "rows":
            b = make_b(max(n + int(rng.choice([-1, 1, 3])), 0))
            results = [(b.shape, F64)]
            expect = expect_for(b)
        elif mutation == "b rank":
            b = self.rhs(*([n] * (4 if batched else 3))) if rng.random() < 0.5 else (
                self.rhs(n) if batched else np.float64(2.0))
            results = [(np.shape(b), F64)]
            expect = Fail(INVALID, f"{pre}batched b must be 2D or 3D" if batched else f"{pre}b must be 1D or 2D")
        elif mutation == "token shape":
            if batched:
                token = np.zeros((batch + 1, 2) if rng.random() < 0.5 else (batch, 3), np.int64)
                expect = Fail(INVALID, f"{pre}token must be int64[2] or (batch, 2) matching b")
            else:
                shape = [(3,), (1,), (2, 2)][rng.integers(0, 3)]
                token = np.zeros(shape, np.int64) if rng.random() < 0.7 else np.int64(5)
                expect = Fail(INVALID, f"{pre}factor token must be int64[2]")
        elif mutation == "mode" and engine == "chol":
            attrs = {attr: i64(int(rng.choice(BAD_MODES)))}
            expect = Fail(INVALID, "velmora: invalid solve mode")
        elif mutation == "result" and b.size:
            results = [((b.size - 1,), F64)]
            expect = Fail(INVALID, f"{pre}result x must have the shape of b")
        elif mutation == "decode":
            mutation, ops, attrs = self.decoding_case([token, b], attrs, [attr], 1, [], 0)
            token, b = ops
            expect = Decoding()
        elif mutation not in ("valid", "forged token"):
            mutation = "forged token" if forged else "valid"
        return Case(target, str(mutation), [token, b], results, attrs, expect)

    def token_logdet(self, engine, batched):
        rng = self.rng
        pre = P(engine)
        target = ("logdet_factor" if engine == "chol" else "lu_logdet_factor") + ("_batched" if batched else "")
        batch = int(rng.integers(0, 4)) if batched else 1
        forged = rng.random() < 0.4
        words = [self.tokens.forged(rng, engine) if forged else self.live_token(engine) for _ in range(batch)]
        resolved = [self.resolve(engine, w) for w in words]
        token = (np.asarray(words, np.int64).reshape(batch, 2) if batched else
                 np.asarray(words[0], np.int64).reshape([(2,), (1, 2), (2, 1)][rng.integers(0, 3)]))
        results = [((batch,) if batched else (), F64)]
        attrs = {}
        bad = next((r for r in resolved if isinstance(r, str)), None)
        want = [logdet_of(r[1] * r[0].dense) for r in resolved if not isinstance(r, str)]
        expect = Fail(INVALID, bad) if bad else Ok(equals([np.asarray(want if batched else want[0])]))
        mutation = rng.choice(["valid", "token shape", "result", "extra attribute", "int32 token"])
        mutation = "forged token" if forged and mutation == "valid" else mutation
        if mutation == "token shape":
            if batched:
                token = np.zeros([(2,), (batch, 3), (1, 2, 2)][rng.integers(0, 3)], np.int64)
                expect = Fail(INVALID, f"{pre}batched token must be (batch, 2)")
            else:
                token = np.zeros([(3,), (4, 1)][rng.integers(0, 2)], np.int64) if rng.random() < 0.7 else np.int64(1)
                expect = Fail(INVALID, f"{pre}factor token must be int64[2]")
        elif mutation == "result" and batch:
            results = [((batch - 1,) if batched else (0,), F64)]
            expect = Fail(INVALID, f"{pre}result logdet must hold batch elements" if batched
                          else f"{pre}result logdet must hold one element")
        elif mutation == "extra attribute":
            attrs = {"n": i64(3)}  # the token-only binding ignores attributes
        elif mutation == "int32 token":
            token = token.astype(np.int32)
            expect = Decoding()
        elif mutation not in ("valid", "forged token"):
            mutation = "valid"
        if batched and batch == 0 and isinstance(expect, Ok):
            expect = Ok(None)
        return Case(target, str(mutation), [token], results, attrs, expect)

    def generate(self, target) -> Case:
        if self.rng.random() < 0.02:
            # Every token issued so far goes stale.
            velmora.clear_cache()
            self.tokens.clear()
        table = {
            "solve": lambda: self.solve("chol"),
            "lu_solve": lambda: self.solve("lu"),
            "solve_batched": lambda: self.solve_batched("chol"),
            "lu_solve_batched": lambda: self.solve_batched("lu"),
            "logdet": lambda: self.matrix_only("logdet"),
            "selinv": lambda: self.matrix_only("selinv"),
            "factor": lambda: self.matrix_only("factor"),
            "lu_logdet": lambda: self.matrix_only("lu_logdet"),
            "lu_factor": lambda: self.matrix_only("lu_factor"),
            "lu_logdet_batched": self.lu_logdet_batched,
            "updown_solve": self.updown,
            "factor_solve": lambda: self.chain(False),
            "factor_solve_batched": lambda: self.chain(True),
            "solve_factor": lambda: self.token_solve("chol", False),
            "solve_factor_batched": lambda: self.token_solve("chol", True),
            "lu_solve_factor": lambda: self.token_solve("lu", False),
            "lu_solve_factor_batched": lambda: self.token_solve("lu", True),
            "logdet_factor": lambda: self.token_logdet("chol", False),
            "logdet_factor_batched": lambda: self.token_logdet("chol", True),
            "lu_logdet_factor": lambda: self.token_logdet("lu", False),
            "lu_logdet_factor_batched": lambda: self.token_logdet("lu", True),
        }
        return table[target]()


# --- every other handler, from its signature -------------------------------------------------
#
# The handlers velmora._native adds (complex values of both engines, the
# refined LU solves, the condition estimates, the selected inverse with its
# log-determinant, the non-raising "_status" forms) follow a few calling
# shapes, which their names spell out. One generator builds a valid call
# from the name and breaks one thing of it at a time; a handler whose name
# it cannot read has no fuzz case, and test_every_registered_handler_is_fuzzed
# fails for it.

SIGNATURE = re.compile(
    r"(?P<complex>complex_)?(?P<engine>lu_|chol_)?(?P<parallel>parallel_)?(?P<refined>refined_)?"
    r"(?P<kind>solve_factor|solve|logdet_factor|logdet_selinv|logdet|factor|rcond_factor|rcond)"
    r"(?P<batched>_batched)?(?P<status>_status)?"
)
C128 = np.complex128


@dataclass(frozen=True)
class Signature:
    engine: str  # "chol" or "lu"
    dtype: type  # of the matrix values, right-hand sides and solutions
    kind: str
    refined: bool
    batched: bool
    status: bool

    @property
    def takes_matrix(self):
        return self.kind in ("solve", "logdet", "logdet_selinv", "factor", "rcond")

    @property
    def takes_token(self):
        return self.kind in ("solve_factor", "logdet_factor", "rcond_factor")

    @property
    def takes_b(self):
        return self.kind in ("solve", "solve_factor")

    @property
    def leading_batch(self):
        return self.batched or self.status

    @property
    def option(self):
        if not self.takes_b:
            return None
        return "option" if self.status else ("trans" if self.engine == "lu" else "mode")


def signature(name: str) -> Signature | None:
    """The calling shape of the handler ``name``; None for a name that no
    shape below describes."""
    m = SIGNATURE.fullmatch(name)
    if m is None:
        return None
    engine = "lu" if m["engine"] == "lu_" else "chol"
    sig = Signature(engine, C128 if m["complex"] else F64, m["kind"], bool(m["refined"]), bool(m["batched"]),
                    bool(m["status"]))
    known = (
        (sig.status and not sig.refined and not sig.batched
         and sig.kind in ("factor", "solve", "solve_factor", "logdet", "logdet_factor"))
        or (sig.refined and engine == "lu" and not sig.status and sig.kind in ("solve", "solve_factor"))
        or (sig.kind in ("rcond", "rcond_factor") and engine == "lu" and sig.dtype is F64
            and not (sig.batched or sig.status or sig.refined))
        or (sig.kind == "logdet_selinv" and engine == "chol" and not (sig.status or sig.refined))
        or (not (sig.status or sig.refined) and sig.kind in ("solve", "solve_factor", "logdet", "logdet_factor",
                                                             "factor") and not (sig.kind == "factor" and sig.batched))
    )
    return sig if known else None


def complex_matrix(base: Matrix, rng) -> Matrix:
    """``base`` with complex values of the same engine: D A D^H for the
    Cholesky engine (D a diagonal of unit phases: Hermitian, with A's
    eigenvalues), D1 A D2 for LU (singular exactly when A is)."""
    p = np.exp(2j * np.pi * rng.random(base.n))
    q = p.conj() if base.engine == "chol" else np.exp(2j * np.pi * rng.random(base.n))
    Ax = base.Ax * p[base.Ai] * q[base.Aj]
    dense = (chol_dense if base.engine == "chol" else lu_dense)(base.Ai, base.Aj, Ax, base.n)
    return Matrix(base.engine, base.Ai, base.Aj, Ax, base.n, dense)


_rng1 = np.random.default_rng(SEED + 1)
BASES = {
    ("chol", F64): SPD, ("lu", F64): UNSYM,
    ("chol", C128): [complex_matrix(M, _rng1) for M in SPD],
    ("lu", C128): [complex_matrix(M, _rng1) for M in UNSYM],
}
# Handlers that issue the tokens the token handlers of each engine and dtype take.
FACTOR_HANDLER = {("chol", F64): "factor", ("lu", F64): "lu_factor",
                  ("chol", C128): "complex_chol_factor", ("lu", C128): "complex_lu_factor"}
# Held factors issued before the generator clears the caches, well below the
# default limit on held factors, so that no token it counts on is released.
HELD_BUDGET = 48


@dataclass
class Refused:
    """An error of one of these kinds whose velmora message (after the
    engine's prefix) contains a match of ``pattern``."""

    kinds: tuple
    pattern: str = ""


@dataclass
class Clean:
    """Any clean outcome: a result, a velmora error of the right kind, or a
    decoding error. For breaks whose outcome depends on details the
    generator does not model (non-finite values, random token words)."""


def clean_or_refused(expect, outputs, error):
    """judge() for the two expectations above; None when they allow it."""
    if isinstance(expect, Clean):
        return None if error is None or "velmora" not in error else _known(error)
    if error is None:
        return f"got success; expected an error matching {expect.pattern!r}"
    kind, _, message = error.partition(": ")
    text = re.sub(r"^velmora(\(klu\))?: ", "", message)
    if kind not in expect.kinds or text == message or not re.search(expect.pattern, text):
        return f"got {error!r}; expected {'/'.join(expect.kinds)} matching {expect.pattern!r}"
    return _known(error)


def _known(error):
    kind, _, message = error.partition(": ")
    if kind in (INVALID, INTERNAL) and message_kind(message) == kind:
        return None
    return f"message with the wrong kind or unknown: {error!r}"


class SignatureFuzzer:
    """Valid calls built from a handler's signature, each broken in one way."""

    def __init__(self, seed):
        self.rng = np.random.default_rng(seed)
        self.held: dict = {key: [] for key in FACTOR_HANDLER}  # (engine, dtype) -> [(words, Matrix)]
        self.stale: dict = {key: [] for key in FACTOR_HANDLER}
        self.issued = 0

    def clear(self):
        velmora.clear_cache()
        for key, held in self.held.items():
            self.stale[key] += [words for words, _ in held]
            held.clear()
        self.issued = 0

    def issue(self, key, base, count=1):
        """Tokens of ``base`` from the engine's own factor handler."""
        if self.issued + count > HELD_BUDGET:
            self.clear()
        words = []
        for _ in range(count):
            case = Case(FACTOR_HANDLER[key], "setup", [base.Ai, base.Aj, base.Ax], [((2,), I64)],
                        {"n": i64(base.n)}, Ok(None))
            out, error = raw_call(case)
            assert error is None, error
            words.append(tuple(int(w) for w in out[0]))
            self.held[key].append((words[-1], base))
        self.issued += count
        return words

    def stale_token(self, key):
        if not self.stale[key]:
            self.issue(key, BASES[key][0])
            self.clear()
        stale = self.stale[key]
        return stale[self.rng.integers(0, len(stale))]

    def generate(self, target, sig: Signature) -> Case:
        rng = self.rng
        key = (sig.engine, sig.dtype)
        bases = BASES[key]
        base = bases[rng.integers(0, len(bases))]
        n, nnz = base.n, base.Ai.size
        batch = int(rng.integers(1, 4)) if sig.leading_batch else 1
        lead = (batch,) if sig.leading_batch else ()
        scales = rng.choice(SCALES, size=batch)
        entries = [scaled(base, s) for s in scales]
        mats = [M.dense for M in entries]
        cols = () if rng.random() < 0.6 else (int(rng.integers(1, 3)),)
        b = self.rhs(sig.dtype, *lead, n, *cols) if sig.takes_b else None
        option = 0
        if sig.option is not None and sig.engine == "lu":
            option = int(rng.integers(0, 3 if sig.dtype is C128 or sig.status or sig.refined else 2))
        max_steps = int(rng.integers(0, 3))
        attrs = {}
        if sig.option is not None:
            attrs[sig.option] = i64(option)
        if sig.refined or (sig.status and sig.takes_b):
            attrs["max_steps"] = i64(max_steps)
        if sig.refined and sig.kind == "solve":
            attrs["measure"] = i64(int(rng.integers(0, 2)))
        if (sig.refined and sig.kind == "solve") or (sig.status and sig.takes_b and sig.takes_matrix):
            attrs["reuse_pivots"] = i64(int(rng.integers(0, 2)))
        if sig.takes_matrix and not sig.takes_b:
            attrs["n"] = i64(n)

        operands = []
        if sig.takes_matrix:
            Ax = np.stack([s * base.Ax for s in scales]) if sig.leading_batch else scales[0] * base.Ax
            operands = [base.Ai.copy(), base.Aj.copy(), Ax]
        else:
            words = self.issue(key, base, 1) if rng.random() < 0.5 or not self.held[key] else []
            if not words:
                words = [self.held[key][rng.integers(0, len(self.held[key]))][0]]
            held = dict(self.held[key])
            base = held[words[0]]
            n = base.n
            if sig.leading_batch:  # a row per entry, all of the same order
                same = [w for w, M in self.held[key] if M.n == n]
                words = [same[rng.integers(0, len(same))] for _ in range(batch)]
            entries = [held[w] for w in words]
            mats = [M.dense for M in entries]
            token = np.asarray(words if sig.leading_batch else words[0], np.int64)
            operands = [token]
            if sig.takes_b:
                b = self.rhs(sig.dtype, *lead, n, *cols)
        if sig.takes_b:
            operands.append(b)
        results = self.results(sig, batch, b, nnz)
        def oracle(option):
            return Ok(self.check(sig, entries, b, option, max_steps, key))

        return self.mutate(target, sig, operands, results, attrs, oracle(option), base, batch, key, oracle)

    def rhs(self, dtype, *shape):
        x = self.rng.standard_normal(shape)
        return x + 1j * self.rng.standard_normal(shape) if dtype is C128 else x

    @staticmethod
    def results(sig, batch, b, nnz):
        lead = (batch,) if sig.leading_batch else ()
        one = lead or (1,)
        status = [((batch,), I64)] if sig.status else []
        if sig.kind in ("solve", "solve_factor"):
            info = [(lead + (2,), F64)] if sig.refined else []
            return [(b.shape, sig.dtype)] + info + status
        if sig.kind == "factor":
            return [(lead + (2,), I64)] + status
        if sig.kind in ("logdet", "logdet_factor"):
            with_sign = sig.status or (sig.engine == "lu" and sig.dtype is C128)
            return [(one, F64)] + ([(one, sig.dtype)] if with_sign else []) + status
        if sig.kind == "logdet_selinv":
            return [(one, F64), (lead + (nnz,), sig.dtype)]
        return [((1,), F64)]  # rcond

    def check(self, sig, entries, b, option, max_steps, key):
        """The oracle of a valid call: dense NumPy per batch entry."""
        mats = [M.dense for M in entries]

        def op(A):
            if sig.engine == "chol" or option == 0:
                return A
            return A.conj().T if option == 2 and sig.dtype is C128 else A.T

        def check(outputs):
            out = list(outputs)
            if sig.status:
                np.testing.assert_array_equal(out.pop(), 0, err_msg="status")
            if sig.kind in ("solve", "solve_factor"):
                x = out[0]
                for k in range(len(mats)):
                    xk, bk = (x[k], b[k]) if sig.leading_batch else (x, b)
                    solves(op(mats[k]), bk)([xk])
                if sig.refined:
                    steps = out[1].reshape(-1, 2)[:, 1]
                    assert np.all((steps >= 0) & (steps <= max_steps)), f"refinement steps {steps}"
            elif sig.kind == "factor":
                tokens = out[0].reshape(-1, 2)
                for words, entry in zip(tokens, entries):
                    self.held[key].append((tuple(int(w) for w in words), entry))
                self.issued += len(tokens)
            elif sig.kind in ("logdet", "logdet_factor", "logdet_selinv"):
                signs, logs = zip(*(np.linalg.slogdet(A) for A in mats))
                equals([np.asarray(logs).reshape(out[0].shape)])([out[0]])
                if sig.kind == "logdet_selinv":
                    for k, A in enumerate(mats):
                        got = out[1][k] if sig.leading_batch else out[1]
                        selected_inverse(entries[k].Ai, entries[k].Aj, A)([got])
                elif len(out) > 1 and (sig.engine == "chol" or sig.dtype is C128):
                    want = np.ones(len(mats)) if sig.engine == "chol" else np.asarray(signs)
                    equals([want.reshape(out[1].shape)])([out[1]])
            else:  # rcond: KLU's estimate bounds cond from below, so rcond from above
                A = mats[0]
                true = 1.0 / (np.abs(A).sum(axis=0).max() * np.abs(np.linalg.inv(A)).sum(axis=0).max())
                assert true * (1 - 1e-9) <= out[0][0] <= 1.0, f"rcond {out[0][0]} against {true}"

        return check

    def mutate(self, target, sig, operands, results, attrs, expect, base, batch, key, oracle):
        rng = self.rng
        choices = ["valid", "decode", "result"]
        if sig.takes_matrix:
            choices += ["index", "negative index", "length", "nan values", "not factorizable"]
        if sig.takes_matrix and "n" in attrs:
            choices += ["huge n", "negative n"]
        if sig.takes_token:
            choices += ["empty token", "stale token", "forged token", "token shape", "other dtype's token"]
        if sig.takes_b:
            choices += ["b rank", "b rows", "nan b", "bad " + sig.option]
        if "max_steps" in attrs:
            choices.append("negative max_steps")
        if "measure" in attrs:
            choices.append("bad measure")
        if "reuse_pivots" in attrs:
            choices.append("bad reuse_pivots")
        if sig.leading_batch:
            choices += ["batch mismatch", "empty batch"]
        mutation = choices[rng.integers(0, len(choices))]
        operands = list(operands)
        n = base.n
        if mutation == "decode":
            value_ops = [i for i, o in enumerate(operands) if np.iscomplexobj(o) or o.dtype == F64]
            i = value_ops[rng.integers(0, len(value_ops))] if value_ops else None
            if i is None or rng.random() < 0.3:
                attrs = dict(attrs, unexpected=i64(1)) if attrs else attrs
                if not attrs:  # a binding without attributes ignores extra ones
                    operands[0] = operands[0].astype(np.int32)
            else:  # the other dtype, or float32
                operands[i] = operands[i].real if np.iscomplexobj(operands[i]) else operands[i].astype(
                    np.float32 if rng.random() < 0.5 else C128)
            expect = Decoding()
        elif mutation == "result":
            sized = [i for i, (shape, _) in enumerate(results) if int(np.prod(shape)) > 0]
            i = sized[rng.integers(0, len(sized))]
            shape, dtype = results[i]
            results = list(results)
            results[i] = ((int(np.prod(shape)) - 1,), dtype)
            expect = Refused((INVALID,), r"results? .*(must|too small)")
        elif mutation in ("index", "negative index"):
            Ai, Aj = operands[0].copy(), operands[1].copy()
            e = int(rng.integers(0, Ai.size))
            bad = n + int(rng.integers(0, 3)) if mutation == "index" else -int(rng.integers(1, 5))
            (Ai if rng.random() < 0.5 else Aj)[e] = bad
            operands[:2] = [Ai, Aj]
            expect = Refused((INVALID,), rf"^COO index out of range for matrix dimension {n}$")
        elif mutation == "length":
            which = int(rng.integers(0, 2))
            operands[which] = operands[which][:-1]
            expect = Refused((INVALID,), r"^(Ai, Aj(, Ax)? must have the same length|batched Ax must have shape|"
                                         r"status handlers take Ax)")
        elif mutation == "nan values":
            Ax = operands[2].copy()
            Ax.reshape(-1)[rng.integers(0, Ax.size)] = [np.nan, np.inf][rng.integers(0, 2)]
            operands[2] = Ax
            expect = Clean()
        elif mutation == "not factorizable":
            Ax = operands[2].copy()
            k = int(rng.integers(0, batch))
            row = Ax[k] if sig.leading_batch else Ax
            if sig.engine == "chol":
                row[np.flatnonzero(base.Ai == base.Aj)[0]] = -50.0
            else:
                row[base.Aj == rng.integers(0, n)] = 0.0
            operands[2] = Ax
            if sig.status:
                expect = Ok(lambda out, k=k: self.failed_entry(out, k))
            elif sig.engine == "chol":
                expect = Refused((INTERNAL,), "")
            else:  # a zero column: singular, though a condition estimate may say so with a value
                expect = Refused((INTERNAL,), "") if sig.kind != "rcond" else Clean()
        elif mutation in ("huge n", "negative n"):
            attrs = dict(attrs, n=i64(int(rng.choice(HUGE_N if mutation == "huge n" else NEGATIVE_N))))
            expect = Refused((INVALID, INTERNAL), "")
            if sig.status:
                expect = AnyOf((expect, Ok(lambda out: self.failed_entry(out, None))))
        elif mutation == "empty token":
            token = operands[0].copy()
            k = int(rng.integers(0, batch))
            token.reshape(-1, 2)[k] = 0
            operands[0] = token
            expect = (Ok(lambda out, k=k: self.failed_entry(out, k)) if sig.status
                      else Refused((INVALID,), r"^invalid factor token \(empty\)$"))
        elif mutation == "stale token":
            token = operands[0].copy()
            token.reshape(-1, 2)[int(rng.integers(0, batch))] = self.stale_token(key)
            operands[0] = token
            expect = Refused((INVALID,), r"^stale factor token \(")
        elif mutation == "forged token":
            token = operands[0].copy()
            token.reshape(-1, 2)[int(rng.integers(0, batch))] = rng.integers(
                -(2**63), 2**63 - 1, size=2, dtype=np.int64, endpoint=True)
            operands[0] = token
            expect = Clean()
        elif mutation == "token shape":
            operands[0] = np.zeros([(3,), (1,), (batch, 3), (batch + 1, 2, 1)][rng.integers(0, 4)], np.int64)
            expect = Refused((INVALID,), r"token")
        elif mutation == "other dtype's token":
            other = (sig.engine, F64 if sig.dtype is C128 else C128)
            token = operands[0].copy()
            token.reshape(-1, 2)[:] = self.issue(other, BASES[other][0])[0]
            operands[0] = token
            refused = Refused((INVALID,), "")
            expect = AnyOf((refused, Ok(lambda out: self.failed_entry(out, None)))) if sig.status else refused
        elif mutation == "b rank":
            b = operands[-1]
            operands[-1] = b.reshape(b.shape + (1, 1)) if rng.random() < 0.5 else b.reshape(-1)[:1].reshape(())
            results = [(operands[-1].shape, results[0][1])] + list(results[1:])
            expect = Refused((INVALID,), r"(b must be|status handlers take b)")
        elif mutation == "b rows":
            b = operands[-1]
            axis = 1 if sig.leading_batch else 0
            rows = max(n + int(rng.choice([-2, -1, 1, 3])), 0)
            shape = list(b.shape)
            shape[axis] = rows
            operands[-1] = self.rhs(sig.dtype, *shape)
            results = [(tuple(shape), results[0][1])] + list(results[1:])
            # A matrix solve takes its order from b: fewer rows leave an index
            # out of range, more an empty row and column.
            expect = Refused((INVALID, INTERNAL), "") if sig.takes_token or rows < n else Clean()
        elif mutation == "nan b":
            b = operands[-1].copy()
            b.reshape(-1)[rng.integers(0, b.size)] = np.nan
            operands[-1] = b
            expect = Clean()
        elif mutation == "bad " + str(sig.option):
            attrs = dict(attrs, **{sig.option: i64(int(rng.choice(BAD_MODES)))})
            expect = Refused((INVALID,), r"^(invalid solve mode|trans must be 0 \(A\), 1 )")
            if sig.engine == "lu" and sig.dtype is F64 and not sig.status:
                # The real LU solves read any nonzero trans as the transpose.
                expect = AnyOf((expect, oracle(1)))
        elif mutation == "negative max_steps":
            attrs = dict(attrs, max_steps=i64(-int(rng.integers(1, 2**40))))
            expect = Refused((INVALID,), r"^max_steps must be >= 0$")
        elif mutation == "bad measure":
            attrs = dict(attrs, measure=i64(int(rng.choice([2, -1, 2**62]))))
            expect = Refused((INVALID,), r"^measure must be 0 or 1$")
        elif mutation == "bad reuse_pivots":
            attrs = dict(attrs, reuse_pivots=i64(int(rng.choice([2, -1, 2**62]))))
            expect = Refused((INVALID,), r"^reuse_pivots must be 0 or 1$")
        elif mutation == "batch mismatch":
            i = 2 if sig.takes_matrix else 0  # the operand that carries the batch
            if sig.takes_b or sig.status:
                operands[i] = np.concatenate([operands[i], operands[i][:1]])
                expect = Refused((INVALID,), "")
            else:  # the batch comes from Ax or the token: results too small
                results = [((max(int(np.prod(s)) - 1, 0),) if j == 0 else s, d) for j, (s, d) in enumerate(results)]
                expect = Refused((INVALID,), r"results? .*(must|too small)")
        elif mutation == "empty batch":
            i = 2 if sig.takes_matrix else 0
            operands[i] = operands[i][:0]
            if sig.takes_b:
                operands[-1] = operands[-1][:0]
            results = [((0,) + tuple(s)[1:], d) for s, d in results]
            expect = Clean()
        return Case(target, mutation, operands, results, attrs, expect)

    @staticmethod
    def failed_entry(outputs, k):
        """A non-raising handler reports entry k (None: every entry) as
        failed, with NaN answers or the empty token."""
        status = outputs[-1]
        entries = range(status.size) if k is None else [k]
        for i in entries:
            assert status[i] == 1, f"status {status}"
            first = outputs[0].reshape(status.size, -1)[i]
            if outputs[0].dtype == np.int64:
                assert np.all(first == 0), f"token {first} of a failed entry"
            else:
                assert np.all(np.isnan(first)), f"answer {first} of a failed entry"


def scaled(base: Matrix, s: float) -> Matrix:
    return Matrix(base.engine, base.Ai, base.Aj, s * base.Ax, base.n, s * base.dense)


def selected_inverse(Ai, Aj, A):
    """Check: entry e is A^-1[Ai[e], Aj[e]]; an entry below the diagonal whose
    mirror is not in the pattern may be 0 (in L's pattern only by fill)."""
    inverse = np.linalg.inv(A)
    upper = {(int(i), int(j)) for i, j in zip(Ai, Aj) if i <= j}

    def check(outputs):
        out = outputs[0]
        for e, (i, j) in enumerate(zip(Ai, Aj)):
            ok = abs(out[e] - inverse[i, j]) <= 1e-9 * np.abs(inverse).max()
            if i > j and (j, i) not in upper:
                ok = ok or out[e] == 0.0
            assert ok, f"entry {e} ({i}, {j}): {out[e]} != {inverse[i, j]}"

    return check


# --- known-good calls after every failure ------------------------------------------------

_canary_solve = jax.jit(lambda Ai, Aj, Ax, b: cholesky.solve(Ai, Aj, Ax, b))
_canary_lu = jax.jit(lambda Ai, Aj, Ax, b: lu.solve(Ai, Aj, Ax, b))


def canary() -> None:
    S, U = SPD[0], UNSYM[0]
    b = np.arange(1.0, S.n + 1)
    solves(S.dense, b)([np.asarray(_canary_solve(S.Ai, S.Aj, S.Ax, b))])
    solves(S.dense, b)([velmora.solve_np(S.Ai, S.Aj, S.Ax, b, 0)])
    c = np.arange(1.0, U.n + 1)
    solves(U.dense, c)([np.asarray(_canary_lu(U.Ai, U.Aj, U.Ax, c))])


# --- counts ------------------------------------------------------------------------------------

COUNTS: Counter = Counter()


@pytest.fixture(scope="module", autouse=True)
def fuzz_summary():
    velmora.clear_cache()
    yield
    velmora.clear_cache()
    by_outcome = Counter()
    by_target = Counter()
    for (target, mutation, outcome), count in COUNTS.items():
        by_outcome[outcome] += count
        by_target[target] += count
    summary = {
        "seed": SEED,
        "cases": sum(by_outcome.values()),
        "outcomes": dict(by_outcome),
        "cases_by_function": dict(sorted(by_target.items())),
        "cases_by_mutation": {
            f"{t}/{m}/{o}": c for (t, m, o), c in sorted(COUNTS.items())
        },
    }
    print("velmora fuzz: " + json.dumps({k: v for k, v in summary.items() if k != "cases_by_mutation"}))
    path = os.environ.get("VELMORA_FUZZ_REPORT")
    if path:
        with open(path, "w") as f:
            json.dump(summary, f, indent=2)


def outcome_of(outputs, error, expect) -> str:
    if error is None:
        checked = not (isinstance(expect, Ok) and expect.check is None) and not (
            isinstance(expect, AnyOf) and all(not isinstance(o, Ok) or o.check is None for o in expect.options))
        return "result checked" if checked else "result (not checked)"
    if "velmora" not in error:
        return "decoding error"
    return "invalid-argument error" if error.startswith(INVALID) else "internal error"


def registered_handlers() -> list[str]:
    """Every handler the two native modules provide, from their own capsule
    getters, as registration finds them."""
    from velmora import _native

    _ffi.register()
    names = set(_ffi._registered)
    names |= {name[: -len("_f64_capsule")] for name in dir(velmora_cpp) if name.endswith("_f64_capsule")}
    names |= {name[: -len("_capsule")] for name in dir(_native) if name.endswith("_capsule")}
    # A narrow variant (<name>_f32) is the one call-frame adapter in front of
    # its double handler, which is fuzzed here; the adapter's own refusals
    # (dtypes, token shapes) are tested in test_float32.py.
    return sorted(name for name in names if not is_narrow(name))


def is_narrow(name: str) -> bool:
    from velmora import _native

    return name.endswith("_f32") and name[: -len("_f32")] in _native.narrow_roles()


DETAILED = list(_ffi.HANDLERS)  # velmora_cpp's handlers, whose generators model every message
ALL_HANDLERS = registered_handlers()


def fuzzer_for(target):
    """A fresh generator of cases for ``target``, or None when nothing here
    can call it."""
    if target in DETAILED:
        fuzzer = Fuzzer(SEED + DETAILED.index(target))
        return lambda: fuzzer.generate(target)
    sig = signature(target)
    if sig is None:
        return None
    fuzzer = SignatureFuzzer(SEED + zlib.crc32(target.encode()))
    return lambda: fuzzer.generate(target, sig)


def test_every_registered_handler_is_fuzzed():
    assert {name for name in _ffi.native_handlers() if not is_narrow(name)} <= set(ALL_HANDLERS)
    missing = [name for name in ALL_HANDLERS if fuzzer_for(name) is None]
    assert not missing, f"registered handlers without a fuzz case: {missing}"


@pytest.mark.parametrize("target", ALL_HANDLERS)
def test_fuzz_handler(target):
    velmora.clear_cache()  # the token models start from an empty engine
    generate = fuzzer_for(target)
    if generate is None:
        pytest.fail(f"no fuzz case for the registered handler {target}")
    problems = []
    for index in range(CASES):
        case = generate()
        outputs, error = raw_call(case)
        verdict = judge(case.expect, outputs, error)
        COUNTS[(target, case.mutation, outcome_of(outputs, error, case.expect))] += 1
        if verdict is not None:
            problems.append(f"case {index} ({case.mutation}): {verdict}")
        elif error is None and case.after is not None:
            case.after(outputs)
        if error is not None:
            canary()
    assert not problems, "\n".join(problems[:20])


# --- the NumPy functions ------------------------------------------------------------------------


def numpy_case(rng, function):
    """(arguments, expectation, mutation) for one call of a NumPy function."""
    S = SPD[rng.integers(0, len(SPD))]
    s = SCALES[rng.integers(0, len(SCALES))]
    Ai, Aj, Ax, n = S.Ai.copy(), S.Aj.copy(), S.Ax * s, S.n
    A = s * S.dense
    b = rng.standard_normal(n) if rng.random() < 0.6 else rng.standard_normal((n, int(rng.integers(0, 3))))
    mode = 0

    def ok():
        """The oracle for the arguments as they are now (the mutations below
        replace them)."""
        I, J = np.asarray(Ai).astype(np.int32), np.asarray(Aj).astype(np.int32)
        M = chol_dense(I, J, np.asarray(Ax, np.float64), n)
        if function == "solve_np":
            return Ok(solves(M, b))
        if function == "logdet_np":
            return Ok(equals([logdet_of(M)]))
        inverse = np.linalg.inv(M)
        upper = {(int(i), int(j)) for i, j in zip(I, J) if i <= j}

        def check(out):
            for e, (i, j) in enumerate(zip(I, J)):
                good = abs(out[0][e] - inverse[i, j]) <= 1e-9 * np.abs(inverse).max()
                assert good or (i > j and (j, i) not in upper and out[0][e] == 0.0), f"entry {e}"

        return Ok(check)

    expect = ok()
    kinds = ["valid", "index", "negative", "length", "Ax rank", "nonfinite", "indefinite", "empty", "int64 indices",
             "non-contiguous", "2-D indices", "float indices"]
    kinds += ["b rank", "mode", "mode overflow", "nonfinite b"] if function == "solve_np" else ["huge n", "negative n"]
    mutation = kinds[rng.integers(0, len(kinds))]
    not_pd = Fail("RuntimeError", "velmora: matrix is not positive definite", prefix=True)
    out_of_range = Fail("RuntimeError", f"velmora: COO index out of range for matrix dimension {n}")
    if mutation in ("index", "negative"):
        e = int(rng.integers(0, Ai.size))
        (Ai if rng.random() < 0.5 else Aj)[e] = n + 1 if mutation == "index" else -3
        expect = out_of_range
    elif mutation == "length":
        if rng.random() < 0.5:
            Aj = Aj[:-1]
        else:
            Ax = Ax[:-1]
        expect = Fail("RuntimeError", "velmora: Ai, Aj, Ax must be 1D with the same length")
    elif mutation == "Ax rank":
        Ax = Ax.reshape(1, -1)
        expect = Fail("RuntimeError", "velmora: Ai, Aj, Ax must be 1D with the same length")
    elif mutation == "nonfinite":
        e = int(rng.integers(0, Ax.size))
        Ax[e] = [np.nan, np.inf, -np.inf][rng.integers(0, 3)]
        expect = not_pd if Ai[e] <= Aj[e] else ok()
    elif mutation == "indefinite":
        Ax[np.flatnonzero(Ai == Aj)[0]] = -50.0
        expect = not_pd
    elif mutation == "empty":
        Ai, Aj, Ax = Ai[:0], Aj[:0], Ax[:0]
        expect = not_pd
    elif mutation == "int64 indices":
        Ai = Ai.astype(np.int64)  # converted by the binding
        expect = ok()
    elif mutation == "non-contiguous":
        Ax = np.repeat(Ax, 2)[::2]
        expect = ok()
    elif mutation == "2-D indices":
        Ai = Ai.reshape(1, -1)
        expect = Fail("TypeError", "", prefix=True)
    elif mutation == "float indices":
        Aj = Aj.astype(np.float64)
        expect = AnyOf((ok(), Fail("TypeError", "", prefix=True)))
    elif mutation == "b rank":
        b = rng.standard_normal((n, 1, 1)) if rng.random() < 0.5 else np.float64(1.0)
        expect = Fail("RuntimeError", "velmora: b must be 1D or 2D")
    elif mutation == "mode":
        mode = int(rng.choice(BAD_MODES))
        expect = Fail("RuntimeError", "velmora: invalid solve mode")
    elif mutation == "mode overflow":
        mode = 2**63
        expect = Fail("TypeError", "", prefix=True)
    elif mutation == "nonfinite b":
        if b.size:
            b = b.copy()
            b.flat[0] = np.inf
            expect = Ok(nonfinite())
    elif mutation == "huge n":
        n = int(rng.choice(HUGE_N))
        expect = Fail("RuntimeError", "velmora: cholmod_allocate_sparse failed")
    elif mutation == "negative n":
        n = int(rng.choice(NEGATIVE_N))
        expect = Fail("RuntimeError", f"velmora: COO index out of range for matrix dimension {n}")
    if function == "solve_np":
        return (Ai, Aj, Ax, b, mode), expect, mutation
    return (Ai, Aj, Ax, n), expect, mutation


@pytest.mark.parametrize("function", ["solve_np", "logdet_np", "selinv_np"])
def test_fuzz_numpy_function(function):
    rng = np.random.default_rng(SEED + 100 + len(function))
    fn = getattr(velmora, function)
    problems = []
    for index in range(CASES * 2):
        args, expect, mutation = numpy_case(rng, function)
        try:
            out, error = [np.asarray(fn(*args))], None
        except (RuntimeError, TypeError, MemoryError) as e:
            out, error = None, f"{type(e).__name__}: {e}"
        verdict = None
        if error is not None and error.startswith("RuntimeError: "):
            message = error[len("RuntimeError: "):]
            if not (message.startswith("velmora: ") and message_kind(message) is not None
                    or message in ("velmora: solve failed", "velmora: selinv failed")):
                verdict = f"unknown message {error!r}"
        verdict = verdict or judge(expect, out, error)
        kind = ("result checked" if error is None and not (isinstance(expect, Ok) and expect.check is None)
                else "result (not checked)" if error is None else error.split(":")[0])
        COUNTS[(function, mutation, kind)] += 1
        if verdict is not None:
            problems.append(f"case {index} ({mutation}): {verdict}")
        if error is not None:
            canary()
    assert not problems, "\n".join(problems[:20])
