// Non-raising ("status") handlers of both engines, real and complex: a
// matrix that is singular (LU) or not positive definite (Cholesky) is
// reported as a status output instead of an error, so that code inside
// `jit` can react to it (lineax's throw=False, a jitter loop, a rejected
// Newton or time step). Per engine and value type (prefixes lu_,
// complex_lu_, chol_, complex_chol_):
//
//   <prefix>factor_status         (Ai, Aj, Ax[B, nnz]) -> token[B, 2], status[B]
//   <prefix>solve_status          (Ai, Aj, Ax[B, nnz], b[B, n(, k)]) -> x, status[B]
//   <prefix>solve_factor_status   (token[B, 2], b[B, n(, k)]) -> x, status[B]
//   <prefix>logdet_status         (Ai, Aj, Ax[B, nnz]) -> logdet[B], sign[B], status[B]
//   <prefix>logdet_factor_status  (token[B, 2]) -> logdet[B], sign[B], status[B]
//
// Every handler takes a batch (B >= 0; one matrix is a batch of one) and
// reports each entry: status 0 is success, 1 a failed factorization (or a
// failed numeric solve). A failed entry's answers are NaN and its token is
// the empty token {0, 0}: nothing is held for it, so a failed factorization
// leaves no held state behind. The token handlers answer an empty token with
// NaN and status 1 (the failure carries over to every use of the factor,
// also under vmap, where a select runs both branches), while a stale token
// (released by clear_cache or a held-factor limit), a wrong shape, a bad
// attribute or an index out of range are still errors: those are faults of
// the call, not properties of the matrix.
//
// Attributes: `option` is the solve kind (LU: trans 0 A, 1 A', 2 A^H for
// complex values; Cholesky: CHOLMOD's mode 0..8); `max_steps` bounds LU's
// refinement (0: KLU's plain answer; ignored by Cholesky); `reuse_pivots`
// (0 or 1) lets a single LU solve of new values reuse the pattern's previous
// pivot order (lu/refactor.cc; never the elements of a batch, whose answers
// would then depend on their order; ignored by Cholesky); `n` the order.
// `sign` is det A / |det A| for complex LU (whose factors keep the phase),
// 1 for Cholesky, NaN for real LU (whose factors do not keep the sign).
#pragma once

#include <cmath>
#include <complex>
#include <type_traits>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "common/error.h"
#include "ffi/ffi_helpers.h"

namespace velmora {
namespace status {

constexpr int64_t kSucceeded = 0;
constexpr int64_t kFailed = 1;

inline double nan_of(double*) { return std::numeric_limits<double>::quiet_NaN(); }
inline complex128 nan_of(complex128*) {
  const double q = std::numeric_limits<double>::quiet_NaN();
  return {q, q};
}

template <typename T>
void fill_nan(T* x, int64_t count) {
  const T q = nan_of(static_cast<T*>(nullptr));
  for (int64_t i = 0; i < count; ++i) x[i] = q;
}

// A numeric failure is reported; anything else (an invalid argument) is
// still an error of the call.
inline bool is_numeric_failure(const Error& e) { return e.code == ErrorCode::kInternal; }

// ---------------------------------------------------------------------------

// The engines (lu_status.cc, chol_status.cc) each provide, for one batch
// entry at a time and with their Lock held:
//   factor(pattern, Ax, nnz, token, status)          -> ffi::Error
//   solve(pattern, Ax, nnz, option, steps, reuse_pivots, b, n, nrhs, x, status)
//   logdet(pattern, Ax, nnz, logdet, sign, status)
//   solve_held(token, option, steps, b, n, nrhs, x, status)
//   logdet_held(token, logdet, sign, status)
// and find_pattern (under the Lock when kPatternUnderLock, the Cholesky
// workspace being guarded by it; before it for LU, whose Lock is no
// engine-wide lock: its find_pattern and find_held lock the pattern they
// find, for as long as the Pattern or Held they fill lives);
// kLogdetChecksValues says whether their logdet_values can refuse the
// values as an invalid argument.

// logdet_values with the invalid-argument channel for every engine.
template <typename E>
bool logdet_values(typename E::Pattern& pattern, const typename E::T* Ax, int64_t nnz,
                   double& logdet, typename E::T& sign, Error& invalid_arg) {
  if constexpr (E::kLogdetChecksValues) {
    return E::logdet_values(pattern, Ax, nnz, logdet, sign, invalid_arg);
  } else {
    (void)invalid_arg;
    return E::logdet_values(pattern, Ax, nnz, logdet, sign);
  }
}

// ---------------------------------------------------------------------------
// Shape checks shared by the bodies.

template <typename E>
std::string msg(const std::string& text) {
  return std::string(E::kPrefix) + ": " + text;
}

// Ax of shape (B, nnz) over coordinates of nnz entries.
template <typename E>
ffi::Error check_batched_values(const I32Buffer& Ai, const I32Buffer& Aj,
                                const typename E::Buffer& Ax, int64_t& batch, int64_t& nnz) {
  nnz = element_count(Ai);
  if (element_count(Aj) != nnz) return invalid(msg<E>("Ai, Aj must have the same length"));
  if (rank_of(Ax) != 2 || dim(Ax, 1) != nnz) {
    return invalid(msg<E>("status handlers take Ax of shape (batch, nnz)"));
  }
  batch = dim(Ax, 0);
  return ffi::Error::Success();
}

// b of shape (B, n) or (B, n, k).
template <typename E>
ffi::Error check_batched_rhs(const typename E::Buffer& b, int64_t batch, int64_t& n,
                             int64_t& nrhs) {
  const int64_t rank = rank_of(b);
  if ((rank != 2 && rank != 3) || dim(b, 0) != batch) {
    return invalid(msg<E>("status handlers take b of shape (batch, n) or (batch, n, k)"));
  }
  n = dim(b, 1);
  nrhs = rank == 3 ? dim(b, 2) : 1;
  return ffi::Error::Success();
}

template <typename E>
ffi::Error check_tokens(const I64Buffer& token, int64_t& batch) {
  if (rank_of(token) != 2 || dim(token, 1) != 2) {
    return invalid(msg<E>("status handlers take tokens of shape (batch, 2)"));
  }
  batch = dim(token, 0);
  return ffi::Error::Success();
}

inline bool empty_token(const int64_t* t) { return t[0] == 0 && t[1] == 0; }

// Runs `run(pattern)` with the engine's lock held and the coordinates'
// pattern found: under the lock for an engine whose pattern cache the lock
// guards (Cholesky), before it otherwise (LU, whose pattern lookup must not
// wait for numeric work).
template <typename E, typename Run>
ffi::Error with_pattern(const I32Buffer& Ai, const I32Buffer& Aj, int64_t nnz, int64_t n,
                        Run&& run) {
  typename E::Pattern pattern{};
  if constexpr (E::kPatternUnderLock) {
    typename E::Lock lock;
    if (ffi::Error e = E::find_pattern(Ai, Aj, nnz, n, pattern); e.failure()) return e;
    return run(pattern);
  } else {
    if (ffi::Error e = E::find_pattern(Ai, Aj, nnz, n, pattern); e.failure()) return e;
    typename E::Lock lock;
    return run(pattern);
  }
}

// ---------------------------------------------------------------------------
// Bodies.

template <typename E>
ffi::Error factor_status_body(I32Buffer Ai, I32Buffer Aj, typename E::Buffer Ax, I64Result token,
                              I64Result status, int64_t n) {
  int64_t batch = 0, nnz = 0;
  if (ffi::Error e = check_batched_values<E>(Ai, Aj, Ax, batch, nnz); e.failure()) return e;
  if (!holds(token, 2 * batch) || !holds(status, batch)) {
    return invalid(msg<E>("results token (batch, 2) and status (batch,) are too small"));
  }
  int64_t* t = token->typed_data();
  int64_t* s = status->typed_data();
  for (int64_t i = 0; i < 2 * batch; ++i) t[i] = 0;
  if (batch == 0) return ffi::Error::Success();
  return with_pattern<E>(Ai, Aj, nnz, n, [&](typename E::Pattern& pattern) -> ffi::Error {
    for (int64_t i = 0; i < batch; ++i) {
      ffi::Error e = E::factor(pattern, E::data(Ax) + i * nnz, nnz, t + 2 * i, s[i]);
      if (e.failure()) return e;
    }
    return ffi::Error::Success();
  });
}

// One entry's solve outcome into x and status: numeric failures become NaN.
template <typename E>
ffi::Error settle(Error e, typename E::T* x, int64_t count, int64_t& status) {
  if (e.ok()) {
    status = kSucceeded;
    return ffi::Error::Success();
  }
  if (!is_numeric_failure(e)) return to_ffi(std::move(e));
  fill_nan(x, count);
  status = kFailed;
  return ffi::Error::Success();
}

template <typename E>
ffi::Error solve_status_body(I32Buffer Ai, I32Buffer Aj, typename E::Buffer Ax,
                             typename E::Buffer b, typename E::Result x, I64Result status,
                             int64_t option, int64_t max_steps, int64_t reuse_pivots) {
  int64_t batch = 0, nnz = 0, n = 0, nrhs = 0;
  if (ffi::Error e = check_batched_values<E>(Ai, Aj, Ax, batch, nnz); e.failure()) return e;
  if (ffi::Error e = check_batched_rhs<E>(b, batch, n, nrhs); e.failure()) return e;
  if (ffi::Error e = E::check_option(option); e.failure()) return e;
  if (max_steps < 0) return invalid(msg<E>("max_steps must be >= 0"));
  if (reuse_pivots != 0 && reuse_pivots != 1) return invalid(msg<E>("reuse_pivots must be 0 or 1"));
  if (!holds(x, element_count(b)) || !holds(status, batch)) {
    return invalid(msg<E>("results x (the shape of b) and status (batch,) are too small"));
  }
  if (batch == 0) return ffi::Error::Success();
  const int64_t block = n * nrhs;
  const bool reuse = reuse_pivots != 0 && batch == 1;
  auto run = [&](typename E::Pattern& pattern) -> ffi::Error {
    for (int64_t i = 0; i < batch; ++i) {
      typename E::T* xi = E::data(x) + i * block;
      Error e = E::solve_values(pattern, E::data(Ax) + i * nnz, nnz, option, max_steps, reuse,
                                E::data(b) + i * block, n, nrhs, xi);
      if (ffi::Error f = settle<E>(std::move(e), xi, block, status->typed_data()[i]); f.failure()) {
        return f;
      }
    }
    return ffi::Error::Success();
  };
  return with_pattern<E>(Ai, Aj, nnz, n, run);
}

template <typename E>
ffi::Error logdet_status_body(I32Buffer Ai, I32Buffer Aj, typename E::Buffer Ax,
                              F64Result logdet, typename E::Result sign, I64Result status,
                              int64_t n) {
  int64_t batch = 0, nnz = 0;
  if (ffi::Error e = check_batched_values<E>(Ai, Aj, Ax, batch, nnz); e.failure()) return e;
  if (!holds(logdet, batch) || !holds(sign, batch) || !holds(status, batch)) {
    return invalid(msg<E>("results logdet, sign and status must hold batch elements each"));
  }
  if (batch == 0) return ffi::Error::Success();
  auto run = [&](typename E::Pattern& pattern) -> ffi::Error {
    for (int64_t i = 0; i < batch; ++i) {
      double& ld = logdet->typed_data()[i];
      typename E::T& sg = E::data(sign)[i];
      Error invalid_arg;
      if (logdet_values<E>(pattern, E::data(Ax) + i * nnz, nnz, ld, sg, invalid_arg)) {
        status->typed_data()[i] = kSucceeded;
        continue;
      }
      if (!invalid_arg.ok()) return to_ffi(std::move(invalid_arg));
      ld = nan_of(static_cast<double*>(nullptr));
      sg = nan_of(static_cast<typename E::T*>(nullptr));
      status->typed_data()[i] = kFailed;
    }
    return ffi::Error::Success();
  };
  return with_pattern<E>(Ai, Aj, nnz, n, run);
}

// Tokens copied before the lock.
inline std::vector<int64_t> copy_tokens(const I64Buffer& token, int64_t batch) {
  return std::vector<int64_t>(token.typed_data(), token.typed_data() + 2 * batch);
}

template <typename E>
ffi::Error solve_factor_status_body(I64Buffer token, typename E::Buffer b, typename E::Result x,
                                    I64Result status, int64_t option, int64_t max_steps) {
  int64_t batch = 0, n = 0, nrhs = 0;
  if (ffi::Error e = check_tokens<E>(token, batch); e.failure()) return e;
  if (ffi::Error e = check_batched_rhs<E>(b, batch, n, nrhs); e.failure()) return e;
  if (ffi::Error e = E::check_option(option); e.failure()) return e;
  if (max_steps < 0) return invalid(msg<E>("max_steps must be >= 0"));
  if (!holds(x, element_count(b)) || !holds(status, batch)) {
    return invalid(msg<E>("results x (the shape of b) and status (batch,) are too small"));
  }
  const std::vector<int64_t> words = copy_tokens(token, batch);
  const int64_t block = n * nrhs;
  typename E::Lock lock;
  for (int64_t i = 0; i < batch; ++i) {
    typename E::T* xi = E::data(x) + i * block;
    int64_t& si = status->typed_data()[i];
    if (empty_token(words.data() + 2 * i)) {  // the factorization failed
      fill_nan(xi, block);
      si = kFailed;
      continue;
    }
    typename E::Held held{};
    if (ffi::Error e = E::find_held(words.data() + 2 * i, held); e.failure()) return e;
    if (E::order(held) != n) {
      return invalid(msg<E>("b has " + std::to_string(n) + " rows; the factor is of order " +
                            std::to_string(E::order(held))));
    }
    Error e = E::solve_held(held, option, max_steps, E::data(b) + i * block, n, nrhs, xi);
    if (ffi::Error f = settle<E>(std::move(e), xi, block, si); f.failure()) return f;
  }
  return ffi::Error::Success();
}

template <typename E>
ffi::Error logdet_factor_status_body(I64Buffer token, F64Result logdet, typename E::Result sign,
                                     I64Result status) {
  int64_t batch = 0;
  if (ffi::Error e = check_tokens<E>(token, batch); e.failure()) return e;
  if (!holds(logdet, batch) || !holds(sign, batch) || !holds(status, batch)) {
    return invalid(msg<E>("results logdet, sign and status must hold batch elements each"));
  }
  const std::vector<int64_t> words = copy_tokens(token, batch);
  typename E::Lock lock;
  for (int64_t i = 0; i < batch; ++i) {
    double& ld = logdet->typed_data()[i];
    typename E::T& sg = E::data(sign)[i];
    typename E::Held held{};
    bool ok = false;
    if (!empty_token(words.data() + 2 * i)) {
      if (ffi::Error e = E::find_held(words.data() + 2 * i, held); e.failure()) return e;
      ok = E::logdet_held(held, ld, sg);
    }
    status->typed_data()[i] = ok ? kSucceeded : kFailed;
    if (!ok) {
      ld = nan_of(static_cast<double*>(nullptr));
      sg = nan_of(static_cast<typename E::T*>(nullptr));
    }
  }
  return ffi::Error::Success();
}

}  // namespace status
}  // namespace velmora

#define VELMORA_BIND_FACTOR_STATUS(Values)                                       \
  ::xla::ffi::Ffi::Bind()                                                        \
      .Arg<::velmora::I32Buffer>() /*Ai*/                                        \
      .Arg<::velmora::I32Buffer>() /*Aj*/                                        \
      .Arg<Values>() /*Ax (batch, nnz)*/                                         \
      .Ret<::velmora::I64Buffer>() /*token (batch, 2)*/                          \
      .Ret<::velmora::I64Buffer>() /*status (batch,)*/                           \
      .Attr<int64_t>("n")

#define VELMORA_BIND_SOLVE_STATUS(Values)                                        \
  ::xla::ffi::Ffi::Bind()                                                        \
      .Arg<::velmora::I32Buffer>() /*Ai*/                                        \
      .Arg<::velmora::I32Buffer>() /*Aj*/                                        \
      .Arg<Values>() /*Ax (batch, nnz)*/                                         \
      .Arg<Values>() /*b (batch, n[, k])*/                                       \
      .Ret<Values>() /*x*/                                                       \
      .Ret<::velmora::I64Buffer>() /*status (batch,)*/                           \
      .Attr<int64_t>("option")                                                   \
      .Attr<int64_t>("max_steps")                                                \
      .Attr<int64_t>("reuse_pivots")

#define VELMORA_BIND_SOLVE_FACTOR_STATUS(Values)                                 \
  ::xla::ffi::Ffi::Bind()                                                        \
      .Arg<::velmora::I64Buffer>() /*token (batch, 2)*/                          \
      .Arg<Values>() /*b (batch, n[, k])*/                                       \
      .Ret<Values>() /*x*/                                                       \
      .Ret<::velmora::I64Buffer>() /*status (batch,)*/                           \
      .Attr<int64_t>("option")                                                   \
      .Attr<int64_t>("max_steps")

#define VELMORA_BIND_LOGDET_STATUS(Values)                                       \
  ::xla::ffi::Ffi::Bind()                                                        \
      .Arg<::velmora::I32Buffer>() /*Ai*/                                        \
      .Arg<::velmora::I32Buffer>() /*Aj*/                                        \
      .Arg<Values>() /*Ax (batch, nnz)*/                                         \
      .Ret<::velmora::F64Buffer>() /*logdet (batch,)*/                           \
      .Ret<Values>() /*sign (batch,)*/                                           \
      .Ret<::velmora::I64Buffer>() /*status (batch,)*/                           \
      .Attr<int64_t>("n")

#define VELMORA_BIND_LOGDET_FACTOR_STATUS(Values)                                \
  ::xla::ffi::Ffi::Bind()                                                        \
      .Arg<::velmora::I64Buffer>() /*token (batch, 2)*/                          \
      .Ret<::velmora::F64Buffer>() /*logdet (batch,)*/                           \
      .Ret<Values>() /*sign (batch,)*/                                           \
      .Ret<::velmora::I64Buffer>() /*status (batch,)*/

#define VELMORA_STATUS_HANDLERS(prefix, Engine, Values)                                         \
  VELMORA_FFI_ENTRY(velmora_##prefix##factor_status, VELMORA_BIND_FACTOR_STATUS(Values),         \
                    velmora::status::factor_status_body<velmora::status::Engine>)                               \
  VELMORA_FFI_ENTRY(velmora_##prefix##solve_status, VELMORA_BIND_SOLVE_STATUS(Values),           \
                    velmora::status::solve_status_body<velmora::status::Engine>)                                \
  VELMORA_FFI_ENTRY(velmora_##prefix##solve_factor_status,                                      \
                    VELMORA_BIND_SOLVE_FACTOR_STATUS(Values),                                   \
                    velmora::status::solve_factor_status_body<velmora::status::Engine>)                         \
  VELMORA_FFI_ENTRY(velmora_##prefix##logdet_status, VELMORA_BIND_LOGDET_STATUS(Values),         \
                    velmora::status::logdet_status_body<velmora::status::Engine>)                               \
  VELMORA_FFI_ENTRY(velmora_##prefix##logdet_factor_status,                                     \
                    VELMORA_BIND_LOGDET_FACTOR_STATUS(Values),                                  \
                    velmora::status::logdet_factor_status_body<velmora::status::Engine>)
