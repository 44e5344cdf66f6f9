// The narrow entry point velmora_<name>_f32 of every row of the handler
// table: each is its double handler behind the one narrow adapter.
#include "ffi/narrow_values.h"
#include "ffi/handlers.h"

#define VELMORA_DEFINE_NARROW_ENTRY(name, token_args, token_rets)                \
  extern "C" XLA_FFI_Error* velmora_##name##_f32(XLA_FFI_CallFrame* frame) {     \
    return ::velmora::call_narrow(frame, &velmora_##name,                        \
                                  ::velmora::NarrowRoles{token_args, token_rets}); \
  }

#define VELMORA_NO_NARROW_ENTRY(name, token_args, token_rets)
VELMORA_HANDLER_TABLE(VELMORA_DEFINE_NARROW_ENTRY, VELMORA_DEFINE_NARROW_ENTRY, VELMORA_NO_NARROW_ENTRY)
