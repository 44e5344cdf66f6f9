// The Cholesky engine's non-raising handlers, real and complex: one engine
// over the value type T for ffi/status.h's bodies. A failed factorization
// (a matrix that is not positive definite, or CHOLMOD out of memory) is
// reported as a status, whichever value type.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cholesky/pattern.h"
#include "cholesky/workspace.h"
#include "ffi/chol_steps.h"
#include "ffi/handlers.h"
#include "ffi/shape_checks.h"
#include "ffi/status.h"

namespace velmora {
namespace status {

// Adapts the Cholesky engine for value type V to the status handlers' bodies: a failed
// factorization becomes a status, while bad shapes and unknown tokens still return ffi errors.
template <typename V>
struct CholEngine {
  static constexpr bool kLogdetChecksValues = false;
  static constexpr bool kPatternUnderLock = true;
  static constexpr const char* kPrefix = "velmora";
  using T = V;
  using Buffer = ValueBuffer<T>;
  using Result = ValueResult<T>;
  using Pattern = CholPatternUse;
  using Lock = CholWorkspaceLock;

  static const T* data(const Buffer& b) { return b.typed_data(); }
  static T* data(Result& r) { return r->typed_data(); }

  // Found with chol_mutex held and the workspace started.
  static ffi::Error find_pattern(const I32Buffer& Ai, const I32Buffer& Aj, int64_t nnz, int64_t n,
                                 Pattern& pattern) {
    return pattern_step(Ai, Aj, nnz, n, pattern);
  }
  static ffi::Error check_option(int64_t mode) {
    return check_mode(kCholPrefix, &mode);
  }

  // On success the factor is held and its token written. On failure the token is left unwritten
  // and the error text is dropped, so only status records the failure.
  static ffi::Error factor(Pattern& pattern, const T* Ax, int64_t nnz, int64_t* token,
                           int64_t& status) {
    std::string error;
    std::shared_ptr<CholHeld<T>> held = hold_factor(pattern, Ax, nnz, error);
    if (held == nullptr) {
      status = kFailed;
      return ffi::Error::Success();
    }
    issue_token(pattern, *held, token);
    status = kSucceeded;
    return ffi::Error::Success();
  }

  // Refactorizes the pattern's numeric state from Ax and solves with its L; a failed factorization
  // becomes an internal error carrying factorize_numeric's message.
  static Error solve_values(Pattern& pattern, const T* Ax, int64_t nnz, int64_t mode, int64_t,
                            bool, const T* b, int64_t n, int64_t nrhs, T* x) {
    std::string error;
    if (!factorize_numeric(pattern, Ax, nnz, error)) return internal_error(std::move(error));
    std::vector<T> scratch;
    return solve_with_factor(pattern, numeric_of<T>(pattern)->L, static_cast<int>(mode), b, n,
                             nrhs, x, scratch);
  }

  // sign is 1 because a matrix that factorizes is positive definite, so its determinant is
  // positive; false reports a failed factorization.
  static bool logdet_values(Pattern& pattern, const T* Ax, int64_t nnz, double& logdet, T& sign) {
    std::string error;
    if (!factorize_numeric(pattern, Ax, nnz, error)) return false;
    logdet = numeric_of<T>(pattern)->logdet;
    sign = T(1.0);
    return true;
  }

  // A resolved token; its pattern is locked, as a solve uses the pattern's
  // solve workspaces.
  struct Held {
    CholPatternUse pattern;
    std::shared_ptr<CholHeld<T>> held;
  };
  // Resolves the token to its held factor and to the pattern record it belongs to, locking that
  // pattern with chol_common(); an unknown token is an invalid-argument error with find_held's
  // message.
  static ffi::Error find_held(const int64_t* token, Held& ref) {
    std::string error;
    std::shared_ptr<CholPattern> record;
    ref.held = velmora::find_held<T>(token, &record, error);
    if (ref.held == nullptr) return invalid(std::move(error));
    ref.pattern = CholPatternUse(std::move(record), chol_common());
    return ffi::Error::Success();
  }
  static Error solve_held(Held& ref, int64_t mode, int64_t, const T* b, int64_t n, int64_t nrhs,
                          T* x) {
    std::vector<T> scratch;
    // Solves with the factor the token holds, not with the pattern's current L.
    return solve_with_factor(ref.pattern, ref.held->factor_copy, static_cast<int>(mode), b, n,
                             nrhs, x, scratch);
  }
  static bool logdet_held(Held& ref, double& logdet, T& sign) {
    logdet = ref.held->logdet;
    sign = T(1.0);
    return true;
  }
  // The order is the pattern's n, the row count that a solve with this token expects.
  static int64_t order(const Held& ref) { return ref.pattern->n; }
};

}  // namespace status
}  // namespace velmora

// Instantiates the handler set for real values under chol_ and for complex values under
// complex_chol_.
VELMORA_STATUS_HANDLERS(chol_, CholEngine<double>, ::velmora::ValueBuffer<double>)
VELMORA_STATUS_HANDLERS(complex_chol_, CholEngine<::velmora::complex128>,
                        ::velmora::ValueBuffer<::velmora::complex128>)
