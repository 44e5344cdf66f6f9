"""The built module on the installed jax: the jax and jaxlib in use lie in
the range the package declares, the XLA FFI API the handlers were compiled
against is the oldest supported jaxlib's, and every handler registered at
import is found and runs on this jaxlib."""

import importlib.metadata
import importlib.util
import re
from pathlib import Path

import jax
import numpy as np
import pytest
from packaging.requirements import Requirement

import velmora
from velmora import _ffi, _native, cholesky, lu

OLDEST_JAXLIB = "0.10.2"


def declared(distribution: str) -> Requirement:
    (text,) = [r for r in importlib.metadata.requires("velmora") if Requirement(r).name == distribution]
    return Requirement(text)


@pytest.mark.parametrize("distribution", ["jax", "jaxlib"])
def test_installed_release_is_in_the_declared_range(distribution):
    requirement = declared(distribution)
    assert str(requirement.specifier) == f">={OLDEST_JAXLIB}"  # a range, not a pin
    assert requirement.specifier.contains(importlib.metadata.version(distribution))


def test_build_facts_name_the_oldest_supported_ffi_headers():
    facts = _native.build_facts()
    assert facts["xla_ffi_headers"] == f"jaxlib {OLDEST_JAXLIB}"
    assert facts["velmora"] == importlib.metadata.version("velmora")
    if importlib.metadata.version("jaxlib") != OLDEST_JAXLIB:
        pytest.skip(f"the installed jaxlib is not {OLDEST_JAXLIB}; its headers are not the ones built against")
    header = Path(importlib.util.find_spec("jaxlib").submodule_search_locations[0], "include/xla/ffi/api/c_api.h")
    text = header.read_text()
    assert facts["xla_ffi_api"] == tuple(
        int(re.search(rf"#define XLA_FFI_API_{part} (\d+)", text).group(1)) for part in ("MAJOR", "MINOR")
    )


def compile_call(target: str):
    call = jax.ffi.ffi_call(target, jax.ShapeDtypeStruct((1,), np.float64), has_side_effect=True)
    return jax.jit(lambda x: call(x)).lower(np.zeros(1)).compile()


def test_every_handler_is_registered_with_this_jaxlib():
    # XLA looks the target up when it compiles the call: an unknown name fails
    # there, a registered one compiles (the operands are checked only when it runs).
    with pytest.raises(Exception, match="velmora_not_a_handler"):
        compile_call("velmora_not_a_handler")
    for handler in (*_ffi.HANDLERS, *_ffi.native_handlers()):
        compile_call(_ffi.target_name(handler))


def test_both_engines_run_on_this_jaxlib():
    Ai, Aj, Ax = np.array([0, 0, 1], np.int32), np.array([0, 1, 1], np.int32), np.array([4.0, 2.0, 3.0])
    b = np.array([2.0, 1.0])
    np.testing.assert_allclose(jax.jit(cholesky.solve)(Ai, Aj, Ax, b), [0.5, 0.0], atol=1e-15)
    # LU reads every entry: [[4, 2], [0, 3]].
    np.testing.assert_allclose(jax.jit(lu.solve)(Ai, Aj, Ax, b), [1 / 3, 1 / 3], rtol=1e-15)
