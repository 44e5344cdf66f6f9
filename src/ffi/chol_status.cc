// The Cholesky engine's non-raising handlers, real and complex (the bodies are
// ffi/status.h's, written once over the engine and value type).
#include <mutex>
#include <string>

#include "cholesky/complex.h"
#include "cholesky/pattern.h"
#include "cholesky/workspace.h"
#include "ffi/chol_steps.h"
#include "ffi/complex_chol_steps.h"
#include "ffi/handlers.h"
#include "ffi/status.h"

namespace velmora {
namespace status {

struct CholBase {
  static constexpr bool kLogdetChecksValues = false;
  static constexpr bool kPatternUnderLock = true;
  static constexpr const char* kPrefix = "velmora";
  using Pattern = CholPattern*;
  // Found with chol_mutex held and the workspace started.
  static ffi::Error find_pattern(const I32Buffer& Ai, const I32Buffer& Aj, int64_t nnz, int64_t n,
                                 Pattern& pattern) {
    return pattern_step(Ai, Aj, nnz, n, pattern);
  }
  using Lock = CholWorkspaceLock;
  static ffi::Error check_option(int64_t mode) {
    return valid_solve_mode(mode) ? ffi::Error::Success() : invalid("velmora: invalid solve mode");
  }
};

struct CholReal : CholBase {
  using T = double;
  using Buffer = F64Buffer;
  using Result = F64Result;
  static const T* data(const Buffer& b) { return b.typed_data(); }
  static T* data(Result& r) { return r->typed_data(); }

  static ffi::Error factor(Pattern pattern, const T* Ax, int64_t nnz, int64_t* token,
                           int64_t& status) {
    std::string error;
    CholHeldFactor* held = hold_factor(pattern, Ax, nnz, error);
    if (held == nullptr) {
      status = kFailed;
      return ffi::Error::Success();
    }
    issue_token(pattern, held, token);
    status = kSucceeded;
    return ffi::Error::Success();
  }

  static Error solve_values(Pattern pattern, const T* Ax, int64_t nnz, int64_t mode, int64_t,
                            const T* b, int64_t n, int64_t nrhs, T* x) {
    std::string error;
    if (!factorize_numeric(pattern, Ax, nnz, error)) return internal_error(std::move(error));
    std::vector<double> scratch;
    return solve_with_factor(pattern, pattern->L, static_cast<int>(mode), b, n, nrhs, x, scratch);
  }

  static bool logdet_values(Pattern pattern, const T* Ax, int64_t nnz, double& logdet, T& sign) {
    std::string error;
    if (!factorize_numeric(pattern, Ax, nnz, error)) return false;
    logdet = pattern->logdet;
    sign = 1.0;
    return true;
  }

  struct HeldRef {
    CholPattern* pattern = nullptr;
    CholHeldFactor* held = nullptr;
  };
  using Held = HeldRef;
  static ffi::Error find_held(const int64_t* token, Held& ref) {
    std::string error;
    ref.held = find_held_factor(token, &ref.pattern, error);
    return ref.held != nullptr ? ffi::Error::Success() : invalid(std::move(error));
  }
  static Error solve_held(Held& ref, int64_t mode, int64_t, const T* b, int64_t n, int64_t nrhs,
                          T* x) {
    std::vector<double> scratch;
    return solve_with_factor(ref.pattern, ref.held->factor_copy, static_cast<int>(mode), b, n,
                             nrhs, x, scratch);
  }
  static bool logdet_held(Held& ref, double& logdet, T& sign) {
    logdet = ref.held->logdet;
    sign = 1.0;
    return true;
  }
  static int64_t order(const Held& ref) { return ref.pattern->n; }
};

struct CholComplex : CholBase {
  static constexpr bool kLogdetChecksValues = true;
  using T = complex128;
  using Buffer = C128Buffer;
  using Result = C128Result;
  static const T* data(const Buffer& b) { return values_of(b); }
  static T* data(Result& r) { return values_of(r); }

  static ffi::Error factor(Pattern pattern, const T* Ax, int64_t nnz, int64_t* token,
                           int64_t& status) {
    Error error;
    CholComplexHeld* held = complex_hold_factor(pattern, Ax, nnz, error);
    if (held == nullptr) {
      // Anything but a failed factorization is an error of the call.
      if (!is_numeric_failure(error)) return to_ffi(std::move(error));
      status = kFailed;
      return ffi::Error::Success();
    }
    complex_issue_token(pattern, held, token);
    status = kSucceeded;
    return ffi::Error::Success();
  }

  static Error solve_values(Pattern pattern, const T* Ax, int64_t nnz, int64_t mode, int64_t,
                            const T* b, int64_t n, int64_t nrhs, T* x) {
    Error e = complex_factorize(pattern, Ax, nnz);
    if (!e.ok()) return e;
    std::vector<complex128> scratch;
    return complex_solve_with_factor(pattern, pattern->complex->L, static_cast<int>(mode), b, n,
                                     nrhs, x, scratch);
  }

  // Returns false for a matrix that is not positive definite; `invalid`
  // receives any other failure (an invalid argument), which is raised.
  static bool logdet_values(Pattern pattern, const T* Ax, int64_t nnz, double& logdet, T& sign,
                            Error& invalid_arg) {
    Error e = complex_factorize(pattern, Ax, nnz);
    if (!e.ok()) {
      if (!is_numeric_failure(e)) invalid_arg = std::move(e);
      return false;
    }
    logdet = pattern->complex->logdet;
    sign = 1.0;
    return true;
  }

  struct HeldRef {
    CholPattern* pattern = nullptr;
    CholComplexHeld* held = nullptr;
  };
  using Held = HeldRef;
  static ffi::Error find_held(const int64_t* token, Held& ref) {
    std::string error;
    ref.held = complex_find_held_factor(token, &ref.pattern, error);
    return ref.held != nullptr ? ffi::Error::Success() : invalid(std::move(error));
  }
  static Error solve_held(Held& ref, int64_t mode, int64_t, const T* b, int64_t n, int64_t nrhs,
                          T* x) {
    std::vector<complex128> scratch;
    return complex_solve_with_factor(ref.pattern, ref.held->factor_copy, static_cast<int>(mode),
                                     b, n, nrhs, x, scratch);
  }
  static bool logdet_held(Held& ref, double& logdet, T& sign) {
    logdet = ref.held->logdet;
    sign = 1.0;
    return true;
  }
  static int64_t order(const Held& ref) { return ref.pattern->n; }
};


}  // namespace status
}  // namespace velmora

VELMORA_STATUS_HANDLERS(chol_, CholReal, ::velmora::F64Buffer)
VELMORA_STATUS_HANDLERS(complex_chol_, CholComplex, ::velmora::C128Buffer)
