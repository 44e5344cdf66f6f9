"""The native module's surface: docstring, the functions it registers (names,
order, signature texts), the capsule getters and argument conversion."""

import ctypes
import re

import pytest

import velmora_cpp

NDARRAY_I32 = "ndarray[dtype=int32, shape=(*), order='C', device='cpu', writable=False]"
NDARRAY_F64 = "ndarray[dtype=float64, order='C', device='cpu', writable=False]"

GETTERS = [
    "solve",
    "solve_batched",
    "logdet",
    "selinv",
    "updown_solve",
    "factor_solve",
    "factor_solve_batched",
    "factor",
    "solve_factor",
    "solve_factor_batched",
    "logdet_factor",
    "logdet_factor_batched",
    "lu_solve",
    "lu_solve_batched",
    "lu_factor",
    "lu_solve_factor",
    "lu_solve_factor_batched",
    "lu_logdet",
    "lu_logdet_batched",
    "lu_logdet_factor",
    "lu_logdet_factor_batched",
]

# Every function in registration order with its signature text; "{...}"
# marks a parameter type.
REGISTRATION = [(name + "_f64_capsule", "() -> types.CapsuleType") for name in GETTERS] + [
    ("set_lu_cache_size", "({int}) -> None"),
    ("set_num_cache_size", "({int}) -> None"),
    (
        "solve_np",
        f"({{{NDARRAY_I32}}}, {{{NDARRAY_I32}}}, {{{NDARRAY_F64}}}, {{{NDARRAY_F64}}}, {{int}})"
        " -> numpy.ndarray[dtype=float64]",
    ),
    (
        "logdet_np",
        f"({{{NDARRAY_I32}}}, {{{NDARRAY_I32}}}, {{{NDARRAY_F64}}}, {{int}}) -> float",
    ),
    (
        "selinv_np",
        f"({{{NDARRAY_I32}}}, {{{NDARRAY_I32}}}, {{{NDARRAY_F64}}}, {{int}})"
        " -> numpy.ndarray[dtype=float64]",
    ),
    ("factorization_count", "() -> int"),
    ("clear_cache", "() -> None"),
    ("cache_size", "() -> int"),
    ("set_supernodal", "({int}) -> None"),
]


def rendered_signature(fn):
    """nanobind's rendered text, e.g. "def f(arg: int, /) -> None"."""
    (entry,) = fn.__nb_signature__  # one overload
    text, doc, defaults = entry
    assert doc is None and defaults is None
    return text


def parameter_names(fn):
    return re.findall(r"(arg\d*): ", rendered_signature(fn))


def test_docstring():
    assert velmora_cpp.__doc__ == "CHOLMOD sparse Cholesky as XLA FFI custom calls"


def test_functions_in_registration_order():
    registered = [name for name, value in vars(velmora_cpp).items() if callable(value)]
    assert registered == [name for name, _ in REGISTRATION]


@pytest.mark.parametrize("name, signature", REGISTRATION, ids=[n for n, _ in REGISTRATION])
def test_signature_text(name, signature):
    text = rendered_signature(getattr(velmora_cpp, name))
    match = re.fullmatch(rf"def {name}\((.*)\) -> (.*)", text)
    assert match, text
    params, result = match.groups()
    # Unnamed parameters are rendered "argN: type" and closed by "/": every
    # parameter is positional-only.
    if params:
        assert params.endswith(", /")
        params = re.sub(r"arg\d*: ", "", params[: -len(", /")])
    assert f"({params}) -> {result}" == signature.replace("{", "").replace("}", "")


_capsule_pointer = ctypes.pythonapi.PyCapsule_GetPointer
_capsule_pointer.restype = ctypes.c_void_p
_capsule_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
_capsule_name = ctypes.pythonapi.PyCapsule_GetName
_capsule_name.restype = ctypes.c_char_p
_capsule_name.argtypes = [ctypes.py_object]
_capsule_destructor = ctypes.pythonapi.PyCapsule_GetDestructor
_capsule_destructor.restype = ctypes.c_void_p
_capsule_destructor.argtypes = [ctypes.py_object]


@pytest.mark.parametrize("handler", GETTERS)
def test_capsule_getter_returns_new_unnamed_capsules_of_one_entry_point(handler):
    getter = getattr(velmora_cpp, handler + "_f64_capsule")
    first, second = getter(), getter()
    assert type(first).__name__ == "PyCapsule"
    assert first is not second
    assert _capsule_name(first) is None
    assert _capsule_destructor(first) is None
    pointer = _capsule_pointer(first, None)  # a null name matches an unnamed capsule
    assert pointer
    assert _capsule_pointer(second, None) == pointer


def test_every_handler_has_its_own_entry_point():
    pointers = {_capsule_pointer(getattr(velmora_cpp, h + "_f64_capsule")(), None) for h in GETTERS}
    assert len(pointers) == len(GETTERS)


@pytest.mark.parametrize("name", [name for name, _ in REGISTRATION])
def test_keyword_arguments_are_rejected(name):
    fn = getattr(velmora_cpp, name)
    keywords = parameter_names(fn) or ["arg"]
    with pytest.raises(TypeError):
        fn(**{keyword: 0 for keyword in keywords})


@pytest.mark.parametrize(
    "name, value",
    [
        ("set_lu_cache_size", -1),
        ("set_lu_cache_size", 2**64),
        ("set_num_cache_size", -1),
        ("set_supernodal", 2**31),
        ("set_supernodal", -(2**31) - 1),
        ("set_supernodal", 1.0),
        ("set_lu_cache_size", "1"),
    ],
)
def test_integer_arguments_out_of_range_raise_type_error(name, value):
    with pytest.raises(TypeError):
        getattr(velmora_cpp, name)(value)


class _Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


@pytest.mark.parametrize("value", [2**31 - 1, -(2**31), 7, _Index(1)])
def test_supernodal_accepts_every_int32(value, fresh):
    # Stored unchanged: CHOLMOD reads it at the next symbolic analysis.
    velmora_cpp.set_supernodal(value)
