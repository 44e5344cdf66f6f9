// LU factor-token handlers: lu_factor, lu_solve_factor(_batched),
// lu_logdet_factor(_batched).
#include <cmath>
#include <mutex>
#include <vector>

#include "ffi/ffi_helpers.h"
#include "ffi/handlers.h"
#include "ffi/lu_steps.h"
#include "lu/pattern.h"

namespace velmora {
namespace {

ffi::Error lu_factor_body(I32Buffer Ai, I32Buffer Aj, F64Buffer Ax, I64Result token, int64_t n) {
  const int64_t nnz = element_count(Ai);
  if (!same_length(Ai, Aj, Ax)) {
    return invalid("velmora(klu): Ai, Aj, Ax must have the same length");
  }
  if (!holds(token, 2)) return invalid("velmora(klu): result token must hold two int64 values");

  std::shared_ptr<KluPattern> pattern;
  if (ffi::Error e = lu_pattern_step(Ai, Aj, nnz, n, pattern); e.failure()) return e;
  std::lock_guard<std::mutex> lock(klu_numeric_mutex);
  std::shared_ptr<KluNumericHolder> holder;
  if (ffi::Error e = lu_factorize_step(pattern, Ax.typed_data(), nnz, holder); e.failure()) return e;
  token->typed_data()[0] = klu_issue_token(pattern, holder);
  token->typed_data()[1] = 0;
  return ffi::Error::Success();
}

ffi::Error lu_solve_factor_body(I64Buffer token, F64Buffer b, F64Result x, int64_t trans) {
  const int64_t rank = rank_of(b);
  if (rank != 1 && rank != 2) return invalid("velmora(klu): b must be 1D or 2D");
  const int64_t n = dim(b, 0), nrhs = rank == 2 ? dim(b, 1) : 1;
  if (!is_single_token(token)) return invalid("velmora(klu): factor token must be int64[2]");
  if (!holds(x, element_count(b))) {
    return invalid("velmora(klu): result x must have the shape of b");
  }

  const int64_t id = token.typed_data()[0];
  std::lock_guard<std::mutex> lock(klu_numeric_mutex);
  std::string error;
  std::shared_ptr<KluHeldFactor> held = klu_find_held_factor(id, error);
  if (!held) return invalid(error);
  return to_ffi(klu_solve_with(*held->pattern, held->numeric->numeric, trans != 0, b.typed_data(),
                               n, nrhs, x->typed_data()));
}

ffi::Error lu_solve_factor_batched_body(I64Buffer token, F64Buffer b, F64Result x,
                                        int64_t trans) {
  const int64_t rank = rank_of(b);
  if (rank != 2 && rank != 3) return invalid("velmora(klu): batched b must be 2D or 3D");
  const int64_t batch = dim(b, 0), n = dim(b, 1), nrhs = rank == 3 ? dim(b, 2) : 1;
  const int64_t trank = rank_of(token);
  const bool per_entry = trank == 2 && dim(token, 0) == batch && dim(token, 1) == 2;
  const bool shared = trank == 1 && dim(token, 0) == 2;
  if (!per_entry && !shared) {
    return invalid("velmora(klu): token must be int64[2] or (batch, 2) matching b");
  }
  if (!holds(x, element_count(b))) {
    return invalid("velmora(klu): result x must have the shape of b");
  }

  const int64_t* t = token.typed_data();
  std::vector<int64_t> ids(per_entry ? static_cast<size_t>(batch) : 1);
  for (size_t i = 0; i < ids.size(); ++i) ids[i] = t[2 * i];
  std::lock_guard<std::mutex> lock(klu_numeric_mutex);
  std::string error;
  const int64_t block = n * nrhs;
  for (int64_t i = 0; i < batch; ++i) {
    // A shared token is resolved again for every entry.
    std::shared_ptr<KluHeldFactor> held =
        klu_find_held_factor(ids[per_entry ? static_cast<size_t>(i) : 0], error);
    if (!held) return invalid(error);
    Error e = klu_solve_with(*held->pattern, held->numeric->numeric, trans != 0,
                             b.typed_data() + i * block, n, nrhs, x->typed_data() + i * block);
    if (!e.ok()) return to_ffi(std::move(e));
  }
  return ffi::Error::Success();
}

// log|det A| of the held factor named by `id`, or the failure to report.
ffi::Error held_logdet(int64_t id, double& out) {
  std::string error;
  std::shared_ptr<KluHeldFactor> held = klu_find_held_factor(id, error);
  if (!held) return invalid(error);
  const double d = klu_logdet(held->numeric->numeric, held->pattern->n);
  if (!std::isfinite(d)) return internal("velmora(klu): matrix is singular");
  out = d;
  return ffi::Error::Success();
}

ffi::Error lu_logdet_factor_body(I64Buffer token, F64Result logdet) {
  if (!is_single_token(token)) return invalid("velmora(klu): factor token must be int64[2]");
  if (!holds(logdet, 1)) return invalid("velmora(klu): result logdet must hold one element");

  const int64_t id = token.typed_data()[0];
  std::lock_guard<std::mutex> lock(klu_numeric_mutex);
  return held_logdet(id, logdet->typed_data()[0]);
}

ffi::Error lu_logdet_factor_batched_body(I64Buffer token, F64Result logdet) {
  if (rank_of(token) != 2 || dim(token, 1) != 2) {
    return invalid("velmora(klu): batched token must be (batch, 2)");
  }
  const int64_t batch = dim(token, 0);
  if (!holds(logdet, batch)) {
    return invalid("velmora(klu): result logdet must hold batch elements");
  }

  const int64_t* t = token.typed_data();
  std::vector<int64_t> ids(static_cast<size_t>(batch));
  for (size_t i = 0; i < ids.size(); ++i) ids[i] = t[2 * i];
  std::lock_guard<std::mutex> lock(klu_numeric_mutex);
  for (size_t i = 0; i < ids.size(); ++i) {
    ffi::Error e = held_logdet(ids[i], logdet->typed_data()[i]);
    if (e.failure()) return e;
  }
  return ffi::Error::Success();
}

}  // namespace
}  // namespace velmora

VELMORA_FFI_ENTRY(velmora_lu_factor, VELMORA_BIND_MATRIX_TOKEN("n"), velmora::lu_factor_body)
VELMORA_FFI_ENTRY(velmora_lu_solve_factor, VELMORA_BIND_TOKEN_RHS("trans"),
                  velmora::lu_solve_factor_body)
VELMORA_FFI_ENTRY(velmora_lu_solve_factor_batched, VELMORA_BIND_TOKEN_RHS("trans"),
                  velmora::lu_solve_factor_batched_body)
VELMORA_FFI_ENTRY(velmora_lu_logdet_factor, VELMORA_BIND_TOKEN_ONLY(),
                  velmora::lu_logdet_factor_body)
VELMORA_FFI_ENTRY(velmora_lu_logdet_factor_batched, VELMORA_BIND_TOKEN_ONLY(),
                  velmora::lu_logdet_factor_batched_body)
