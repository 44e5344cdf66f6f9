"""How the package registers the native handlers with XLA: from the modules'
own getter functions, failing at import when one it calls is missing."""

from __future__ import annotations

import types

import pytest

import velmora_cpp
from velmora import _ffi, _native


def test_every_getter_of_both_modules_is_registered():
    cpp = [n[: -len("_f64_capsule")] for n in vars(velmora_cpp) if n.endswith("_f64_capsule")]
    native = [n[: -len("_capsule")] for n in vars(_native) if n.endswith("_capsule")]
    assert cpp == list(_ffi.HANDLERS)  # the module's own order
    assert list(_ffi._registered) == cpp + native
    assert _ffi.native_handlers() == tuple(native)


def test_a_missing_handler_fails_the_import_naming_it(monkeypatch):
    stub = types.ModuleType("velmora_cpp")
    stub.__file__ = "stale/velmora_cpp.so"
    for name, getter in vars(velmora_cpp).items():
        if name.endswith("_f64_capsule") and name not in ("lu_factor_f64_capsule", "selinv_f64_capsule"):
            setattr(stub, name, getter)
    monkeypatch.setattr(_ffi, "velmora_cpp", stub)
    monkeypatch.setattr(_ffi, "_registered", {})
    with pytest.raises(ImportError, match=r"stale/velmora_cpp.so\) lacks the handler\(s\) selinv, lu_factor;"):
        _ffi.register()
    assert _ffi._registered == {}


def test_calling_an_unknown_handler_names_it():
    with pytest.raises(ImportError, match="no native handler 'lu_refine_solve'"):
        _ffi.call("lu_refine_solve", _ffi.f64((1,)))
