// The checks and the report every refined LU handler shares, for either
// value type.
#pragma once

#include <cstdint>
#include <string>

#include "ffi/lu_steps.h"
#include "lu/refine.h"

namespace velmora {

// The attribute checks of every refined handler: the solve kind and the
// step limit.
template <typename T>
ffi::Error check_refine_attrs(int64_t trans, int64_t max_steps) {
  if (ffi::Error e = check_lu_trans<T>(trans); e.failure()) return e;
  if (max_steps < 0) return refuse(kKluPrefix, "max_steps must be >= 0");
  return ffi::Error::Success();
}

// The 0/1 attributes of the coordinate-form handlers:
//  * `measure`: 1 reports the backward error of every answer; 0 skips
//    measuring it when no refinement runs (max_steps == 0), for plain
//    solves whose report nobody reads;
//  * `reuse_pivots`: 1 lets a single refined solve of new values reuse the
//    pattern's previous pivot order (lu/refactor.cc), which makes its last
//    bits depend on the values solved before; 0 (the default of the Python
//    layer) solves with KLU's own factorization of the values.
inline ffi::Error check_flag_attr(const char* name, int64_t value) {
  if (value != 0 && value != 1) return invalid(std::string(kKluPrefix) + name + " must be 0 or 1");
  return ffi::Error::Success();
}

// The info result: [backward error, steps] of one solve, or a (batch, 2)
// row per entry.
inline ffi::Error check_refine_info(F64Result& info, bool batched, int64_t batch) {
  if (holds(info, 2 * batch)) return ffi::Error::Success();
  return refuse(kKluPrefix, batched ? "result info must be (batch, 2)"
                                    : "result info must hold two elements");
}

// [backward error, steps]; NaN and 0 for an answer that was not measured.
inline void write_refine_info(double* info, const RefineReport& r) {
  info[0] = r.backward_error;
  info[1] = static_cast<double>(r.steps);
}

}  // namespace velmora

// The binding shapes of the refined handlers, over a value buffer type.
#define VELMORA_BIND_REFINED_MATRIX_RHS(Values)                                  \
  ::xla::ffi::Ffi::Bind()                                                        \
      .Arg<::velmora::I32Buffer>() /*Ai*/                                        \
      .Arg<::velmora::I32Buffer>() /*Aj*/                                        \
      .Arg<Values>() /*Ax*/                                                      \
      .Arg<Values>() /*b*/                                                       \
      .Ret<Values>() /*x*/                                                       \
      .Ret<::velmora::F64Buffer>() /*info*/                                      \
      .Attr<int64_t>("trans")                                                    \
      .Attr<int64_t>("max_steps")                                                \
      .Attr<int64_t>("measure")                                                  \
      .Attr<int64_t>("reuse_pivots")

#define VELMORA_BIND_REFINED_TOKEN_RHS(Values)                                   \
  ::xla::ffi::Ffi::Bind()                                                        \
      .Arg<::velmora::I64Buffer>() /*token*/                                     \
      .Arg<Values>() /*b*/                                                       \
      .Ret<Values>() /*x*/                                                       \
      .Ret<::velmora::F64Buffer>() /*info*/                                      \
      .Attr<int64_t>("trans")                                                    \
      .Attr<int64_t>("max_steps")
