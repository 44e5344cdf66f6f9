// The pieces every LU body shares after its shape checks, for either value
// type: the call's locking (LuCall), the pattern and held-factor steps,
// which lock the pattern they find, the factorization and log-determinant
// steps (under that lock), the solve kinds and the results of a
// log-determinant.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ffi/ffi_helpers.h"
#include "ffi/shape_checks.h"
#include "lu/pattern.h"
#include "parallel/cores.h"

namespace velmora {

// How a body runs: one matrix; a batch one element after another on the
// calling thread (velmora_cpp's handlers, whose behaviour is fixed); or a
// batch spread over the worker pool (lu/batch.h), bit for bit the same.
enum class LuBatch { kNone, kSerial, kParallel };

// The workers a batch of this kind may use.
inline int lu_batch_workers(LuBatch mode) {
  return mode == LuBatch::kParallel ? thread_budget() : 1;
}

// The locking of one body, made before its first engine step. kSerial is
// velmora_cpp's discipline: klu_numeric_mutex for the whole body, so its
// LU handlers run one at a time as they always have. Otherwise (the native
// handlers) no engine-wide lock: the body's pattern and held-factor steps
// lock only the pattern they use, so calls on different patterns run side
// by side. Either way every pattern a body touches is locked while it is
// used, which is what keeps a serial body and a native one apart on one
// pattern.
template <bool kSerial>
class LuCall;

template <>
class LuCall<true> {
  KluNumericLock lock_;
};

template <>
class LuCall<false> {};

// The pattern of (Ai, Aj, n), found or built, and locked for the body once
// the lookup has let go of the pattern table.
inline ffi::Error lu_pattern_step(const I32Buffer& Ai, const I32Buffer& Aj, int64_t nnz, int64_t n,
                                  KluPatternUse& pattern) {
  std::string error;
  std::shared_ptr<KluPattern> record =
      klu_find_or_build_pattern(Ai.typed_data(), Aj.typed_data(), nnz, n, error);
  if (!record) return invalid(std::move(error));
  pattern = KluPatternUse(std::move(record));
  return ffi::Error::Success();
}

template <typename T>
ffi::Error lu_factorize_step(const KluPatternUse& pattern, const T* Ax, int64_t nnz,
                             std::shared_ptr<KluNumericHolder<T>>& holder) {
  std::string error;
  holder = lu_factorize_numeric(pattern.record(), Ax, nnz, error);
  return holder ? ffi::Error::Success() : internal(std::move(error));
}

// The held factor named by token word 0, with its pattern locked, or the
// token's fault. The registry's lock is let go of before the pattern's is
// waited for (lu/workspace.h); the copy keeps both alive if the registry
// lets go of them meanwhile.
template <typename T>
ffi::Error lu_held_step(int64_t word, KluHeldUse<T>& held) {
  std::string error;
  std::shared_ptr<KluHeldFactor<T>> found = lu_find_held_factor<T>(word, error);
  if (!found) return invalid(std::move(error));
  held = KluHeldUse<T>{KluPatternUse(found->pattern), found->numeric};
  return ffi::Error::Success();
}

// Calls step(i, held) for each entry i < batch with the held factor its
// token names: word 0 of row i of the token words (`per_entry`) or of their
// one shared token. Each entry's pattern is locked for its step only, so a
// body holds at most one pattern at a time. Stops at the first failure.
template <typename T, typename Step>
ffi::Error for_each_held(const std::vector<int64_t>& words, bool per_entry, int64_t batch,
                         Step&& step) {
  for (int64_t i = 0; i < batch; ++i) {
    KluHeldUse<T> held;
    if (ffi::Error e = lu_held_step(words[per_entry ? 2 * static_cast<size_t>(i) : 0], held);
        e.failure()) {
      return e;
    }
    if (ffi::Error e = step(i, held); e.failure()) return e;
  }
  return ffi::Error::Success();
}

// A b for held factors has as many rows as the factored matrix.
inline ffi::Error check_factor_rows(const KluPattern& pattern, int64_t n) {
  if (n == pattern.n) return ffi::Error::Success();
  return refuse(kKluPrefix, "b must have as many rows as the factored matrix");
}

// The solve kind attribute `trans`. The real handlers read any nonzero value
// as "transposed"; the complex ones take 0 (A), 1 (A.') or 2 (A^H) and
// refuse anything else.
template <typename T>
ffi::Error check_lu_trans(int64_t trans) {
  if (!is_complex_v<T> || static_cast<uint64_t>(trans) <= 2) return ffi::Error::Success();
  return invalid("velmora(klu): trans must be 0 (A), 1 (transpose) or 2 (conjugate transpose)");
}

template <typename T>
KluTranspose lu_transpose(int64_t trans) {
  if constexpr (is_complex_v<T>) {
    return static_cast<KluTranspose>(trans);
  } else {
    return trans != 0 ? KluTranspose::kTranspose : KluTranspose::kNone;
  }
}

// The results of a log-determinant, entry i of a batch: log|det A|, and for
// complex values det A / |det A| beside it (real factors keep no sign).
template <typename T>
struct LuLogdetResults;

template <>
struct LuLogdetResults<double> {
  F64Result& logdet;
  ffi::Error check(bool batched, int64_t batch) {
    return check_logdet_result(kKluPrefix, logdet, batched, batch);
  }
  void write(int64_t i, double log_abs, double) { logdet->typed_data()[i] = log_abs; }
};

template <>
struct LuLogdetResults<complex128> {
  F64Result& logdet;
  ValueResult<complex128>& sign;
  ffi::Error check(bool batched, int64_t batch) {
    if (holds(logdet, batch) && holds(sign, batch)) return ffi::Error::Success();
    return refuse(kKluPrefix, batched ? "results logdet and sign must hold batch elements each"
                                      : "results logdet and sign must hold one element each");
  }
  void write(int64_t i, double log_abs, complex128 phase) {
    logdet->typed_data()[i] = log_abs;
    sign->typed_data()[i] = phase;
  }
};

// Requires the pattern's numeric_mutex. The log-determinant of a factorization of the
// pattern into entry i of the results; nothing is written for a singular
// matrix. Distinct entries may be written from different threads at once.
template <typename T>
Error lu_logdet_step(const KluPattern& pattern, const klu_numeric* numeric,
                     LuLogdetResults<T>& out, int64_t i) {
  double log_abs = 0.0;
  T sign{};
  if (!lu_logdet(pattern, numeric, log_abs, sign)) {
    return internal_error("velmora(klu): matrix is singular");
  }
  out.write(i, log_abs, sign);
  return success();
}

}  // namespace velmora

// The binding shapes of a complex log-determinant, whose results carry the
// sign beside log|det A|.
#define VELMORA_BIND_MATRIX_LOGDET_SIGN(Values)                                  \
  ::xla::ffi::Ffi::Bind()                                                        \
      .Arg<::velmora::I32Buffer>() /*Ai*/                                        \
      .Arg<::velmora::I32Buffer>() /*Aj*/                                        \
      .Arg<Values>() /*Ax*/                                                      \
      .Ret<::velmora::F64Buffer>() /*logdet: log|det A|*/                        \
      .Ret<Values>() /*sign: det A / |det A|*/                                   \
      .Attr<int64_t>("n")

#define VELMORA_BIND_TOKEN_LOGDET_SIGN(Values)                                   \
  ::xla::ffi::Ffi::Bind()                                                        \
      .Arg<::velmora::I64Buffer>() /*token*/                                     \
      .Ret<::velmora::F64Buffer>() /*logdet: log|det A|*/                        \
      .Ret<Values>() /*sign: det A / |det A|*/
