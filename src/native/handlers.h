// The C entry points of velmora._native's XLA FFI handlers, one per handler,
// each defined with VELMORA_FFI_ENTRY in the file that holds its body.
#pragma once

#include "xla/ffi/api/c_api.h"

extern "C" {
}
