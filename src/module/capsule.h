// Capsule getters hand XLA a handler's C entry point. The capsule is
// unnamed and has no destructor: it owns nothing, and any number of them may
// be created and dropped.
#pragma once

#include <nanobind/nanobind.h>

#include "xla/ffi/api/c_api.h"

namespace velmora {

struct EntryCapsule {
  XLA_FFI_Error* (*entry)(XLA_FFI_CallFrame*);
};

}  // namespace velmora

namespace nanobind::detail {

template <>
struct type_caster<velmora::EntryCapsule> {
  NB_TYPE_CASTER(velmora::EntryCapsule, const_name("types.CapsuleType"))

  bool from_python(handle, uint8_t, cleanup_list*) noexcept { return false; }

  static handle from_cpp(const velmora::EntryCapsule& c, rv_policy, cleanup_list*) noexcept {
    return PyCapsule_New(reinterpret_cast<void*>(c.entry), nullptr, nullptr);
  }
};

}  // namespace nanobind::detail
