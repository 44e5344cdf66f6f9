"""A user's script, for mypy (tests/test_typing.py): the public signatures
must accept every documented call and report the wrong ones.

A line that must be reported ends with ``# E: <part of mypy's message>``;
every other line must pass. Never run: the calls only need to type-check.
"""

import jax
import jax.numpy as jnp
import numpy as np
import scipy.sparse as sp
from jax.experimental import sparse as jsparse

import velmora
from velmora import Factor, cholesky, lu

Ai = np.array([0, 0, 1], np.int32)
Aj = np.array([0, 1, 1], np.int32)
Ax = jnp.array([4.0, 1.0, 3.0])
b = jnp.ones(2)
S = sp.csc_matrix(np.array([[4.0, 1.0], [1.0, 3.0]]))
B = jsparse.BCOO.fromdense(jnp.array([[4.0, 1.0], [1.0, 3.0]]))
flag: bool = bool(np.random.default_rng().integers(2))

# Both calling forms, positionally and by keyword.
x1: jax.Array = cholesky.solve(Ai, Aj, Ax, b)
x2: jax.Array = cholesky.solve(Ai, Aj, Ax, b, mode=4)
x3: jax.Array = cholesky.solve(Ai=Ai, Aj=Aj, Ax=Ax, b=b)
x4: jax.Array = cholesky.solve(S, b)
x5: jax.Array = cholesky.solve(B, b=b, mode=np.int64(0))
x6: jax.Array = cholesky.solve(A=S, b=b)
x7: jax.Array = lu.solve(Ai, Aj, Ax, [1.0, 2.0], trans="T", refine=False)
x8: jax.Array = lu.solve(B, b, trans=True)
ld1: jax.Array = cholesky.logdet(Ai, Aj, Ax, 2)
ld2: jax.Array = cholesky.logdet(S, n=2)
ld3: jax.Array = lu.logdet(A=B)
sign, logabs = lu.slogdet(S)
z: jax.Array = cholesky.selinv(Ai, Aj, Ax, 2)
ld4, z2 = cholesky.logdet_selinv(B)
r: jax.Array = lu.rcond(Ai, Aj, Ax, n=2)
x9, err, steps = lu.solve_with_info(S, b, trans="H")
x10, ld5 = cholesky.updown_solve(Ai, Aj, Ax, jnp.ones((2, 1)), b, downdate=True)
x11, ld6 = cholesky.updown_solve(S, jnp.ones((2, 1)), b)
xs: list[jax.Array] = cholesky.factor_solve(Ai, Aj, Ax, [b], [[7, 4]], 2)
xs2, ld7 = cholesky.factor_solve(S, [b], [[0]], want_logdet=True)
xs3: list[jax.Array] = cholesky.factor_solve_batched(Ai, Aj, Ax[None], [b[None]], [[0]], 2)
xb: jax.Array = lu.solve_batched(Ai, Aj, Ax[None], b[None], trans="N")
y: jax.Array = lu.matvec(Ai, Aj, Ax, b, trans=True)
jitted = jax.jit(cholesky.solve, static_argnames="mode")

# Held factors.
f: Factor = cholesky.factor(Ai, Aj, Ax, 2)
g: Factor = lu.factor(B)
x12: jax.Array = cholesky.solve_factor(f, b, mode=1)
x13: jax.Array = lu.solve_factor(g, b, trans="T")
ld8: jax.Array = lu.logdet_factor(g)

# throw=False adds ok to the result.
x14, ok1 = cholesky.solve(Ai, Aj, Ax, b, throw=False)
x15, ok2 = lu.solve(S, b, throw=False)
f2, ok3 = lu.factor(S, throw=False)
ld9, ok4 = cholesky.logdet_factor(f, throw=False)
s2, l2, ok5 = lu.slogdet(Ai, Aj, Ax, 2, throw=False)
either = cholesky.solve(S, b, throw=flag)  # a bool known only at run time: either result
n_patterns: int = velmora.cache_size()

# Mistakes a type checker must report.
cholesky.solve(S, b, mdoe=1)  # E: Unexpected keyword argument "mdoe"
cholesky.solve(Ai, Aj, Ax, b, mode="zero")  # E: No overload variant of "solve" matches argument types
cholesky.solve(S, b, 1)  # E: No overload variant of "solve" matches argument types
lu.solve(S, b, trans="X")  # E: No overload variant of "solve" matches argument types
cholesky.logdet(Ai, Aj, Ax)  # E: No overload variant of "logdet" matches argument types
cholesky.logdet(S, 2)  # E: No overload variant of "logdet" matches argument types
cholesky.solve(b, b)  # E: No overload variant of "solve" matches argument types
bad: jax.Array = cholesky.solve(S, b, throw=False)  # E: Incompatible types in assignment
cholesky.solve_factor(f, b, 1)  # E: No overload variant of "solve_factor" matches argument types
lu.matvec(Ai, Aj, Ax, b, refine=True)  # E: Unexpected keyword argument "refine" for "matvec"
