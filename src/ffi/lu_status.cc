// The LU engine's non-raising handlers, real and complex (the bodies are
// ffi/status.h's, written once over the engine and value type). Handlers of
// velmora._native: no engine-wide lock, each entry's pattern locked while
// it is used (lu/workspace.h), so they run beside calls on other patterns.
#include <memory>
#include <string>

#include "ffi/handlers.h"
#include "ffi/lu_steps.h"
#include "ffi/status.h"
#include "lu/refine.h"

namespace velmora {
namespace status {

template <typename V>
struct Lu {
  using T = V;
  static constexpr bool kLogdetChecksValues = false;
  static constexpr bool kPatternUnderLock = false;
  static constexpr const char* kPrefix = "velmora(klu)";
  using Buffer = ValueBuffer<T>;
  using Result = ValueResult<T>;
  using Pattern = KluPatternUse;
  using Held = KluHeldUse<T>;
  using Lock = LuCall<false>;

  static const T* data(const Buffer& b) { return b.typed_data(); }
  static T* data(Result& r) { return r->typed_data(); }

  // Unlike the raising real handlers, these refuse a real trans beyond 2.
  static ffi::Error check_option(int64_t trans) {
    if constexpr (is_complex_v<T>) {
      return check_lu_trans<T>(trans);
    } else {
      if (static_cast<uint64_t>(trans) <= 2) return ffi::Error::Success();
      return invalid("velmora(klu): trans must be 0 (A), 1 or 2 (transpose)");
    }
  }

  // Found, then locked for the body.
  static ffi::Error find_pattern(const I32Buffer& Ai, const I32Buffer& Aj, int64_t nnz, int64_t n,
                                 Pattern& pattern) {
    return lu_pattern_step(Ai, Aj, nnz, n, pattern);
  }

  static ffi::Error factor(Pattern& pattern, const T* Ax, int64_t nnz, int64_t* token,
                           int64_t& status) {
    std::string error;
    std::shared_ptr<KluNumericHolder<T>> holder =
        lu_factorize_numeric(pattern.record(), Ax, nnz, error);
    if (!holder) {
      status = kFailed;
      return ffi::Error::Success();
    }
    token[0] = klu_issue_token(pattern.record(), holder);
    status = kSucceeded;
    return ffi::Error::Success();
  }

  static Error solve_values(Pattern& pattern, const T* Ax, int64_t nnz, int64_t trans,
                            int64_t steps, bool reuse_pivots, const T* b, int64_t n, int64_t nrhs,
                            T* x) {
    RefineReport report;
    return lu_fast_solve(pattern.record(), Ax, nnz, lu_transpose<T>(trans), b, n, nrhs, steps,
                         steps > 0, reuse_pivots, x, report);
  }

  static bool logdet_values(Pattern& pattern, const T* Ax, int64_t nnz, double& logdet, T& sign) {
    std::string error;
    std::shared_ptr<KluNumericHolder<T>> holder =
        lu_factorize_numeric(pattern.record(), Ax, nnz, error);
    return holder && lu_logdet(*pattern, holder->numeric, logdet, sign);
  }

  // The held factor of a nonempty token with its pattern locked, or an error
  // naming a stale one.
  static ffi::Error find_held(const int64_t* token, Held& held) {
    return lu_held_step(token[0], held);
  }
  static Error solve_held(Held& held, int64_t trans, int64_t steps, const T* b, int64_t n,
                          int64_t nrhs, T* x) {
    RefineReport report;
    return lu_refined_solve(*held.pattern, *held.numeric, lu_transpose<T>(trans), b, n, nrhs,
                            steps, steps > 0, x, report);
  }
  static bool logdet_held(Held& held, double& logdet, T& sign) {
    return lu_logdet(*held.pattern, held.numeric->numeric, logdet, sign);
  }
  static int64_t order(const Held& held) { return held.pattern->n; }
};

}  // namespace status
}  // namespace velmora

VELMORA_STATUS_HANDLERS(lu_, Lu<double>, ::velmora::ValueBuffer<double>)
VELMORA_STATUS_HANDLERS(complex_lu_, Lu<velmora::complex128>,
                        ::velmora::ValueBuffer<velmora::complex128>)
