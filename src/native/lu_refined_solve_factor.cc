// Refined LU solves with held factors: lu_refined_solve_factor and its
// batched form, for tokens of either module's lu_factor. The held
// factorization keeps the values it was computed from, which the residuals
// need. Each returns x and [backward error, refinement steps] per solve.
#include <mutex>
#include <vector>

#include "ffi/ffi_helpers.h"
#include "lu/refine.h"
#include "native/handlers.h"

namespace velmora {
namespace {

// Solves with the held factor named by `id`; the report goes to info[0..1].
ffi::Error held_refined_solve(int64_t id, bool trans, const double* b, int64_t n, int64_t nrhs,
                              int64_t max_steps, double* x, double* info) {
  std::string error;
  // klu_find_held_factor fills error when the id names no held factor, and that message becomes
  // the invalid-argument result.
  std::shared_ptr<KluHeldFactor> held = klu_find_held_factor(id, error);
  if (!held) return invalid(error);
  // Only the row count is checked against the factor; nrhs is taken from b's shape as given.
  if (n != held->pattern->n) {
    return invalid("velmora(klu): b must have as many rows as the factored matrix");
  }
  RefineReport report;
  // The solve runs on the held pattern and numeric factor together, and trans selects the
  // transposed system; engine failures pass through to_ffi unchanged.
  Error e = klu_refined_solve(*held->pattern, *held->numeric,
                              trans ? KluTranspose::kTranspose : KluTranspose::kNone, b, n, nrhs,
                              max_steps, x, report);
  if (!e.ok()) return to_ffi(std::move(e));
  info[0] = report.backward_error;
  // info is an f64 buffer, so the integer step count is stored as a double.
  info[1] = static_cast<double>(report.steps);
  return ffi::Error::Success();
}

ffi::Error lu_refined_solve_factor_body(I64Buffer token, F64Buffer b, F64Result x,
                                        F64Result info, int64_t trans, int64_t max_steps) {
  const int64_t rank = rank_of(b);
  if (rank != 1 && rank != 2) return invalid("velmora(klu): b must be 1D or 2D");
  // A 1D b is one right-hand side: b of shape (5) gives n=5, nrhs=1, and shape (5, 3) gives n=5,
  // nrhs=3.
  const int64_t n = dim(b, 0), nrhs = rank == 2 ? dim(b, 1) : 1;
  // Only element 0 of the token, the held-factor id, is read below.
  if (!is_single_token(token)) return invalid("velmora(klu): factor token must be int64[2]");
  // x must hold as many values as b; for b of shape (5, 3) that is 15.
  if (!holds(x, element_count(b))) {
    return invalid("velmora(klu): result x must have the shape of b");
  }
  if (!holds(info, 2)) return invalid("velmora(klu): result info must hold two elements");
  // A max_steps of 0 is accepted.
  if (max_steps < 0) return invalid("velmora(klu): max_steps must be >= 0");

  const int64_t id = token.typed_data()[0];
  // The lock is held through both the lookup and the solve, so this call is serialized with every
  // other holder of klu_numeric_mutex.
  std::lock_guard<std::mutex> lock(klu_numeric_mutex);
  return held_refined_solve(id, trans != 0, b.typed_data(), n, nrhs, max_steps, x->typed_data(),
                            info->typed_data());
}

ffi::Error lu_refined_solve_factor_batched_body(I64Buffer token, F64Buffer b, F64Result x,
                                                F64Result info, int64_t trans,
                                                int64_t max_steps) {
  const int64_t rank = rank_of(b);
  if (rank != 2 && rank != 3) return invalid("velmora(klu): batched b must be 2D or 3D");
  // Rank 2 means one right-hand side per entry: b of (4, 5) gives batch=4, n=5, nrhs=1.
  const int64_t batch = dim(b, 0), n = dim(b, 1), nrhs = rank == 3 ? dim(b, 2) : 1;
  const int64_t trank = rank_of(token);
  // Token ranks differ between the two forms, so at most one of these flags is true: with batch=4,
  // a (4, 2) token gives one id per entry and an int64[2] token one id for all.
  const bool per_entry = trank == 2 && dim(token, 0) == batch && dim(token, 1) == 2;
  const bool shared = trank == 1 && dim(token, 0) == 2;
  if (!per_entry && !shared) {
    return invalid("velmora(klu): token must be int64[2] or (batch, 2) matching b");
  }
  if (!holds(x, element_count(b))) {
    return invalid("velmora(klu): result x must have the shape of b");
  }
  if (!holds(info, 2 * batch)) return invalid("velmora(klu): result info must be (batch, 2)");
  if (max_steps < 0) return invalid("velmora(klu): max_steps must be >= 0");

  const int64_t* t = token.typed_data();
  std::vector<int64_t> ids(per_entry ? static_cast<size_t>(batch) : 1);
  // Each token row is two int64 values, so stride 2 picks element 0 of each row.
  for (size_t i = 0; i < ids.size(); ++i) ids[i] = t[2 * i];
  // One lock covers the whole batch rather than each entry.
  std::lock_guard<std::mutex> lock(klu_numeric_mutex);
  // Entries are contiguous blocks of n * nrhs values: with n=5, nrhs=3, entry i starts at offset
  // 15 * i in b and x and at 2 * i in info.
  const int64_t block = n * nrhs;
  for (int64_t i = 0; i < batch; ++i) {
    ffi::Error e = held_refined_solve(ids[per_entry ? static_cast<size_t>(i) : 0], trans != 0,
                                      b.typed_data() + i * block, n, nrhs, max_steps,
                                      x->typed_data() + i * block, info->typed_data() + 2 * i);
    // The first failing entry ends the call; x and info of earlier entries are already written,
    // later ones are left untouched.
    if (e.failure()) return e;
  }
  return ffi::Error::Success();
}

}  // namespace
}  // namespace velmora

// The argument, result and attribute order here must match the parameter order of both body
// functions.
#define VELMORA_BIND_REFINED_TOKEN_RHS()                                         \
  ::xla::ffi::Ffi::Bind()                                                        \
      .Arg<::velmora::I64Buffer>() /*token*/                                     \
      .Arg<::velmora::F64Buffer>() /*b*/                                         \
      .Ret<::velmora::F64Buffer>() /*x*/                                         \
      .Ret<::velmora::F64Buffer>() /*info*/                                      \
      .Attr<int64_t>("trans")                                                    \
      .Attr<int64_t>("max_steps")

VELMORA_FFI_ENTRY(velmora_lu_refined_solve_factor, VELMORA_BIND_REFINED_TOKEN_RHS(),
                  velmora::lu_refined_solve_factor_body)
VELMORA_FFI_ENTRY(velmora_lu_refined_solve_factor_batched, VELMORA_BIND_REFINED_TOKEN_RHS(),
                  velmora::lu_refined_solve_factor_batched_body)
