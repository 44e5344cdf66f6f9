"""velmora._native: build facts, and one engine state shared with velmora_cpp."""

import re

import jax
import numpy as np

import velmora
import velmora_cpp
from velmora import _native


def test_show_config_names_every_library(capsys):
    velmora.show_config()
    out = capsys.readouterr().out
    for label in ("SuiteSparse", "CHOLMOD", "KLU", "BLAS", "BLAS threads", "XLA FFI API", "jax / jaxlib"):
        assert re.search(rf"^{re.escape(label)}\s", out, re.M), label
    facts = _native.build_facts()
    assert facts["cholmod_runtime"] == facts["cholmod_compiled"]
    assert all(isinstance(v, int) for v in facts["xla_ffi_api"])
    assert jax.__version__ in out


def test_blas_is_the_library_cholmod_resolved():
    blas = _native.blas_facts()
    assert blas["library"], "dgemm_ must resolve through CHOLMOD"
    assert blas["num_threads"] == -1 or blas["num_threads"] >= 1


def test_both_modules_see_one_engine_state():
    velmora.clear_cache()
    before = velmora.cache_info()
    assert before["cholesky_patterns"] == before["lu_patterns"] == 0
    Ai = np.array([0, 0, 1], np.int32)
    Aj = np.array([0, 1, 1], np.int32)
    velmora_cpp.solve_np(Ai, Aj, np.array([4.0, 2.0, 3.0]), np.array([1.0, 1.0]), 0)
    after = velmora.cache_info()
    assert after["cholesky_patterns"] == 1
    assert after["factorizations"] == velmora_cpp.factorization_count()
    velmora.clear_cache()
    assert velmora.cache_info()["cholesky_patterns"] == 0
    assert velmora_cpp.cache_size() == 0
