// What the refined LU handlers need to know of their value type: buffer
// types, the solve kinds they take and the engine calls they make. The real
// handlers take any nonzero `trans` as "transposed" (as velmora_cpp's LU
// handlers do); the complex ones take 0, 1 or 2 (N, T, H).
#pragma once

#include <memory>
#include <string>

#include "lu/complex.h"
#include "lu/refine.h"
#include "ffi/complex_buffers.h"
#include "ffi/complex_lu_steps.h"

namespace velmora {

template <typename T>
struct RefinedValues;

template <>
struct RefinedValues<double> {
  using Buffer = F64Buffer;
  using Result = F64Result;
  static const double* data(const Buffer& b) { return b.typed_data(); }
  static double* data(Result& r) { return r->typed_data(); }
  static ffi::Error check_trans(int64_t) { return ffi::Error::Success(); }
  static KluTranspose transpose(int64_t trans) {
    return trans != 0 ? KluTranspose::kTranspose : KluTranspose::kNone;
  }
  static Error fast_solve(std::shared_ptr<KluPattern>& pattern, const double* Ax, int64_t nnz,
                          int64_t trans, const double* b, int64_t n, int64_t nrhs,
                          int64_t max_steps, bool measure, double* x, RefineReport& report) {
    return klu_fast_solve(pattern, Ax, nnz, trans != 0, b, n, nrhs, max_steps, measure, x,
                          report);
  }
  static std::shared_ptr<KluHeldFactor> find_held(int64_t id, std::string& error) {
    return klu_find_held_factor(id, error);
  }
  static std::string rows_mismatch(int64_t, int64_t) {
    return "velmora(klu): b must have as many rows as the factored matrix";
  }
};

template <>
struct RefinedValues<complex128> {
  using Buffer = C128Buffer;
  using Result = C128Result;
  static const complex128* data(const Buffer& b) { return values_of(b); }
  static complex128* data(Result& r) { return values_of(r); }
  static ffi::Error check_trans(int64_t trans) {
    return valid_complex_trans(trans) ? ffi::Error::Success() : invalid_trans();
  }
  static KluTranspose transpose(int64_t trans) { return static_cast<KluTranspose>(trans); }
  static Error fast_solve(std::shared_ptr<KluPattern>& pattern, const complex128* Ax, int64_t nnz,
                          int64_t trans, const complex128* b, int64_t n, int64_t nrhs,
                          int64_t max_steps, bool measure, complex128* x,
                          RefineReport& report) {
    return klu_complex_fast_solve(pattern, Ax, nnz, transpose(trans), b, n, nrhs, max_steps,
                                  measure, x, report);
  }
  static std::shared_ptr<KluComplexHeldFactor> find_held(int64_t id, std::string& error) {
    return klu_complex_find_held_factor(id, error);
  }
  static std::string rows_mismatch(int64_t n, int64_t order) {
    return "velmora(klu): b has " + std::to_string(n) + " rows; the factor is of order " +
           std::to_string(order);
  }
};

// The attribute checks of every refined handler: the solve kind and the
// step limit.
template <typename T>
ffi::Error check_refine_attrs(int64_t trans, int64_t max_steps) {
  if (ffi::Error e = RefinedValues<T>::check_trans(trans); e.failure()) return e;
  if (max_steps < 0) return invalid("velmora(klu): max_steps must be >= 0");
  return ffi::Error::Success();
}

// The `measure` attribute of the coordinate-form handlers: 1 reports the
// backward error of every answer; 0 skips measuring it when no refinement
// runs (max_steps == 0), for plain solves whose report nobody reads.
inline ffi::Error check_measure_attr(int64_t measure) {
  if (measure != 0 && measure != 1) return invalid("velmora(klu): measure must be 0 or 1");
  return ffi::Error::Success();
}

// [backward error, steps]; NaN and 0 for an answer that was not measured.
inline void write_refine_info(double* info, const RefineReport& r) {
  info[0] = r.backward_error;
  info[1] = static_cast<double>(r.steps);
}

}  // namespace velmora
