// The LU engine's non-raising handlers, real and complex (the bodies are
// ffi/status.h's, written once over the engine and value type).
#include <mutex>
#include <string>

#include "ffi/complex_lu_steps.h"
#include "ffi/lu_steps.h"
#include "lu/complex.h"
#include "lu/refine.h"
#include "ffi/handlers.h"
#include "ffi/status.h"

namespace velmora {
namespace status {

struct LuBase {
  static constexpr bool kLogdetChecksValues = false;
  static constexpr bool kPatternUnderLock = false;
  static constexpr const char* kPrefix = "velmora(klu)";
  using Pattern = std::shared_ptr<KluPattern>;
  // The pattern is found before klu_numeric_mutex is taken (lu/pattern.h).
  static ffi::Error find_pattern(const I32Buffer& Ai, const I32Buffer& Aj, int64_t nnz, int64_t n,
                                 Pattern& pattern) {
    return lu_pattern_step(Ai, Aj, nnz, n, pattern);
  }
  struct Lock {
    std::lock_guard<std::mutex> lock{klu_numeric_mutex};
  };
};

struct LuReal : LuBase {
  using T = double;
  using Buffer = F64Buffer;
  using Result = F64Result;
  static const T* data(const Buffer& b) { return b.typed_data(); }
  static T* data(Result& r) { return r->typed_data(); }
  static ffi::Error check_option(int64_t trans) {
    if (trans != 0 && trans != 1 && trans != 2) {
      return invalid("velmora(klu): trans must be 0 (A), 1 or 2 (transpose)");
    }
    return ffi::Error::Success();
  }
  static KluTranspose transpose(int64_t trans) {
    return trans != 0 ? KluTranspose::kTranspose : KluTranspose::kNone;
  }

  static ffi::Error factor(Pattern& pattern, const T* Ax, int64_t nnz, int64_t* token,
                           int64_t& status) {
    std::string error;
    std::shared_ptr<KluNumericHolder> holder = klu_factorize_numeric(pattern, Ax, nnz, error);
    if (!holder) {
      status = kFailed;
      return ffi::Error::Success();
    }
    token[0] = klu_issue_token(pattern, holder);
    status = kSucceeded;
    return ffi::Error::Success();
  }

  static Error solve_values(Pattern& pattern, const T* Ax, int64_t nnz, int64_t trans,
                            int64_t steps, const T* b, int64_t n, int64_t nrhs, T* x) {
    RefineReport report;
    return klu_fast_solve(pattern, Ax, nnz, trans != 0, b, n, nrhs, steps, steps > 0, x, report);
  }

  static bool logdet_values(Pattern& pattern, const T* Ax, int64_t nnz, double& logdet, T& sign) {
    std::string error;
    std::shared_ptr<KluNumericHolder> holder = klu_factorize_numeric(pattern, Ax, nnz, error);
    if (!holder) return false;
    logdet = klu_logdet(holder->numeric, pattern->n);
    sign = nan_of(static_cast<T*>(nullptr));
    return std::isfinite(logdet);
  }

  using Held = std::shared_ptr<KluHeldFactor>;
  // The held factor of a nonempty token, or an error naming a stale one.
  static ffi::Error find_held(const int64_t* token, Held& held) {
    std::string error;
    held = klu_find_held_factor(token[0], error);
    return held ? ffi::Error::Success() : invalid(std::move(error));
  }
  static Error solve_held(Held& held, int64_t trans, int64_t steps, const T* b, int64_t n,
                          int64_t nrhs, T* x) {
    RefineReport report;
    return klu_refined_solve(*held->pattern, *held->numeric, transpose(trans), b, n, nrhs, steps,
                             steps > 0, x, report);
  }
  static bool logdet_held(Held& held, double& logdet, T& sign) {
    logdet = klu_logdet(held->numeric->numeric, held->pattern->n);
    sign = nan_of(static_cast<T*>(nullptr));
    return std::isfinite(logdet);
  }
  static int64_t order(const Held& held) { return held->pattern->n; }
};

struct LuComplex : LuBase {
  using T = complex128;
  using Buffer = C128Buffer;
  using Result = C128Result;
  static const T* data(const Buffer& b) { return values_of(b); }
  static T* data(Result& r) { return values_of(r); }
  static ffi::Error check_option(int64_t trans) {
    return valid_complex_trans(trans) ? ffi::Error::Success() : invalid_trans();
  }

  static ffi::Error factor(Pattern& pattern, const T* Ax, int64_t nnz, int64_t* token,
                           int64_t& status) {
    std::string error;
    std::shared_ptr<KluNumericHolder> holder = klu_complex_factorize(pattern, Ax, nnz, error);
    if (!holder) {
      status = kFailed;
      return ffi::Error::Success();
    }
    token[0] = klu_complex_issue_token(pattern, holder);
    status = kSucceeded;
    return ffi::Error::Success();
  }

  static Error solve_values(Pattern& pattern, const T* Ax, int64_t nnz, int64_t trans,
                            int64_t steps, const T* b, int64_t n, int64_t nrhs, T* x) {
    RefineReport report;
    return klu_complex_fast_solve(pattern, Ax, nnz, static_cast<KluTranspose>(trans), b, n, nrhs,
                                  steps, steps > 0, x, report);
  }

  static bool logdet_values(Pattern& pattern, const T* Ax, int64_t nnz, double& logdet, T& sign) {
    std::string error;
    std::shared_ptr<KluNumericHolder> holder = klu_complex_factorize(pattern, Ax, nnz, error);
    if (!holder) return false;
    return klu_complex_logdet(*pattern, holder->numeric, logdet, sign);
  }

  using Held = std::shared_ptr<KluComplexHeldFactor>;
  static ffi::Error find_held(const int64_t* token, Held& held) {
    std::string error;
    held = klu_complex_find_held_factor(token[0], error);
    return held ? ffi::Error::Success() : invalid(std::move(error));
  }
  static Error solve_held(Held& held, int64_t trans, int64_t steps, const T* b, int64_t n,
                          int64_t nrhs, T* x) {
    RefineReport report;
    return klu_refined_solve(*held->pattern, *held->numeric, static_cast<KluTranspose>(trans), b,
                             n, nrhs, steps, steps > 0, x, report);
  }
  static bool logdet_held(Held& held, double& logdet, T& sign) {
    return klu_complex_logdet(*held->pattern, held->numeric->numeric, logdet, sign);
  }
  static int64_t order(const Held& held) { return held->pattern->n; }
};


}  // namespace status
}  // namespace velmora

VELMORA_STATUS_HANDLERS(lu_, LuReal, ::velmora::F64Buffer)
VELMORA_STATUS_HANDLERS(complex_lu_, LuComplex, ::velmora::C128Buffer)
