// The XLA FFI API version that velmora/_build_info.py reports is the one the
// handlers are compiled against: CMake reads it from the same c_api.h, and a
// mismatch (another header on the include path) stops the build here.
#include "xla/ffi/api/c_api.h"

static_assert(XLA_FFI_API_MAJOR == VELMORA_XLA_FFI_API_MAJOR,
              "XLA FFI major version differs from the one CMake recorded");
static_assert(XLA_FFI_API_MINOR == VELMORA_XLA_FFI_API_MINOR,
              "XLA FFI minor version differs from the one CMake recorded");
