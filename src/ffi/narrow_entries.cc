// The entry points velmora_<name>_f32 of ffi/narrow_handlers.h: each is
// its double handler behind the one narrow adapter.
#include "ffi/narrow_values.h"
#include "ffi/narrow_handlers.h"

#define VELMORA_DEFINE_NARROW_ENTRY(name, token_args, token_rets)                \
  extern "C" XLA_FFI_Error* velmora_##name##_f32(XLA_FFI_CallFrame* frame) {     \
    return ::velmora::call_narrow(frame, &velmora_##name,                        \
                                  ::velmora::NarrowRoles{token_args, token_rets}); \
  }

VELMORA_NARROW_HANDLERS(VELMORA_DEFINE_NARROW_ENTRY)
