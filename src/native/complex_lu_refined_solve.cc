// Refined complex LU solves: complex_lu_refined_solve and its batched form
// (from coordinates), complex_lu_refined_solve_factor and its batched form
// (held complex factors). Each returns x and an info array [backward error,
// refinement steps] per solve, as the real refined handlers do.
#include <mutex>
#include <string>
#include <vector>

#include "lu/refine.h"
#include "native/complex_lu_steps.h"
#include "native/handlers.h"

namespace velmora {
namespace {

// Resolves Ai and Aj to a shared KLU pattern through klu_find_pattern_remembered, with n taken
// from b's rows. On failure the pattern is null, and the error text that call filled becomes an
// invalid-argument error. The shared_ptr keeps the record alive for the rest of the call.
ffi::Error remembered_pattern_step(const I32Buffer& Ai, const I32Buffer& Aj, int64_t nnz,
                                   int64_t n, std::shared_ptr<KluPattern>& pattern) {
  std::string error;
  pattern = klu_find_pattern_remembered(Ai.typed_data(), Aj.typed_data(), nnz, n, error);
  return pattern ? ffi::Error::Success() : invalid(std::move(error));
}

// Fills one solve's two info slots: the backward error, then the step count stored as a double so
// that a single float64 array carries both. Batched callers pass info + 2 * i.
inline void write_info(double* info, const RefineReport& r) {
  info[0] = r.backward_error;
  info[1] = static_cast<double>(r.steps);
}

// Shared checks of every body: the solve kind and the step limit.
ffi::Error check_attrs(int64_t trans, int64_t max_steps) {
  // Only kinds that valid_complex_trans accepts are later cast to KluTranspose. A max_steps of
  // zero is allowed; only negative values are refused.
  if (!valid_complex_trans(trans)) return invalid_trans();
  if (max_steps < 0) return invalid("velmora(klu): max_steps must be >= 0");
  return ffi::Error::Success();
}

// Requires klu_numeric_mutex. One refined solve of the matrix with values Ax.
ffi::Error matrix_refined_solve(std::shared_ptr<KluPattern>& pattern, const complex128* Ax,
                                int64_t nnz, int64_t trans, const complex128* b, int64_t n,
                                int64_t nrhs, int64_t max_steps, complex128* x, double* info) {
  // The solve fills report, and report is copied to info only when the solve succeeds, so a
  // failing solve leaves info unwritten.
  RefineReport report;
  Error e = klu_complex_fast_solve(pattern, Ax, nnz, static_cast<KluTranspose>(trans), b, n, nrhs,
                                   max_steps, x, report);
  if (!e.ok()) return to_ffi(std::move(e));
  write_info(info, report);
  return ffi::Error::Success();
}

ffi::Error complex_lu_refined_solve_body(I32Buffer Ai, I32Buffer Aj, C128Buffer Ax, C128Buffer b,
                                         C128Result x, F64Result info, int64_t trans,
                                         int64_t max_steps) {
  // A 1D b is one right-hand side of n rows. A 2D b of shape (n, nrhs) gives nrhs columns; for
  // example (4, 3) gives n = 4 and nrhs = 3.
  const int64_t rank = rank_of(b);
  if (rank != 1 && rank != 2) return invalid("velmora(klu): b must be 1D or 2D");
  const int64_t n = dim(b, 0), nrhs = rank == 2 ? dim(b, 1) : 1;
  const int64_t nnz = element_count(Ai);
  if (!same_length(Ai, Aj, Ax)) {
    return invalid("velmora(klu): Ai, Aj, Ax must have the same length");
  }
  // x only has to hold as many elements as b, and this is checked before any lookup or lock.
  if (!holds(x, element_count(b))) {
    return invalid("velmora(klu): result x must have the shape of b");
  }
  if (!holds(info, 2)) return invalid("velmora(klu): result info must hold two elements");
  if (ffi::Error e = check_attrs(trans, max_steps); e.failure()) return e;

  std::shared_ptr<KluPattern> pattern;
  // The pattern is found before klu_numeric_mutex is taken, so a failed lookup returns without
  // waiting on that lock.
  if (ffi::Error e = remembered_pattern_step(Ai, Aj, nnz, n, pattern); e.failure()) return e;
  std::lock_guard<std::mutex> lock(klu_numeric_mutex);
  return matrix_refined_solve(pattern, values_of(Ax), nnz, trans, values_of(b), n, nrhs,
                              max_steps, values_of(x), info->typed_data());
}

ffi::Error complex_lu_refined_solve_batched_body(I32Buffer Ai, I32Buffer Aj, C128Buffer Ax,
                                                 C128Buffer b, C128Result x, F64Result info,
                                                 int64_t trans, int64_t max_steps) {
  const int64_t rank = rank_of(b);
  if (rank != 2 && rank != 3) return invalid("velmora(klu): batched b must be 2D or 3D");
  // batch is b's leading axis: a 2D b is (batch, n) with one right-hand side per entry, and a 3D b
  // is (batch, n, nrhs).
  const int64_t batch = dim(b, 0), n = dim(b, 1), nrhs = rank == 3 ? dim(b, 2) : 1;
  const int64_t nnz = element_count(Ai);
  // Each entry has its own values on the one shared pattern, so Ax must be (batch, nnz) while Ai
  // and Aj stay 1D of length nnz.
  if (rank_of(Ax) != 2 || dim(Ax, 0) != batch || dim(Ax, 1) != nnz) {
    return invalid("velmora(klu): batched Ax must have shape (batch, nnz) matching b");
  }
  if (element_count(Aj) != nnz) return invalid("velmora(klu): Ai, Aj must have the same length");
  if (!holds(x, element_count(b))) {
    return invalid("velmora(klu): result x must have the shape of b");
  }
  // Two info slots are needed per entry; for example batch 3 needs at least 6.
  if (!holds(info, 2 * batch)) return invalid("velmora(klu): result info must be (batch, 2)");
  if (ffi::Error e = check_attrs(trans, max_steps); e.failure()) return e;

  std::shared_ptr<KluPattern> pattern;
  if (ffi::Error e = remembered_pattern_step(Ai, Aj, nnz, n, pattern); e.failure()) return e;
  std::lock_guard<std::mutex> lock(klu_numeric_mutex);
  // Entries sit back to back. With n = 4 and nrhs = 2, block is 8, so entry 1's b and x start at
  // element 8 and its values start at Ax + nnz.
  const int64_t block = n * nrhs;
  for (int64_t i = 0; i < batch; ++i) {
    ffi::Error e = matrix_refined_solve(pattern, values_of(Ax) + i * nnz, nnz, trans,
                                        values_of(b) + i * block, n, nrhs, max_steps,
                                        values_of(x) + i * block, info->typed_data() + 2 * i);
    // The first failing entry ends the call, so the later entries of x and info are left
    // unwritten.
    if (e.failure()) return e;
  }
  return ffi::Error::Success();
}

// Requires klu_numeric_mutex. One refined solve with the held factor `id`.
ffi::Error held_refined_solve(int64_t id, int64_t trans, const complex128* b, int64_t n,
                              int64_t nrhs, int64_t max_steps, complex128* x, double* info) {
  std::string error;
  // Looks the id up; when nothing is found, the error text filled here is returned as an
  // invalid-argument error.
  std::shared_ptr<KluComplexHeldFactor> held = klu_complex_find_held_factor(id, error);
  if (!held) return invalid(error);
  // The factor's order fixes the number of rows b must have, so a mismatch is refused before the
  // solve; for example a b with 5 rows is refused against an order-4 factor.
  if (held->pattern->n != n) {
    return invalid("velmora(klu): b has " + std::to_string(n) + " rows; the factor is of order " +
                   std::to_string(held->pattern->n));
  }
  RefineReport report;
  // Solves with the held pattern and numeric objects directly, so no factorization happens here.
  // The held shared_ptr keeps the record alive through the solve.
  Error e = klu_refined_solve(*held->pattern, *held->numeric, static_cast<KluTranspose>(trans), b,
                              n, nrhs, max_steps, x, report);
  if (!e.ok()) return to_ffi(std::move(e));
  write_info(info, report);
  return ffi::Error::Success();
}

ffi::Error complex_lu_refined_solve_factor_body(I64Buffer token, C128Buffer b, C128Result x,
                                                F64Result info, int64_t trans,
                                                int64_t max_steps) {
  const int64_t rank = rank_of(b);
  if (rank != 1 && rank != 2) return invalid("velmora(klu): b must be 1D or 2D");
  const int64_t n = dim(b, 0), nrhs = rank == 2 ? dim(b, 1) : 1;
  // The token is a two-element int64 pair, and only its first element is passed on as the factor
  // id.
  if (!is_single_token(token)) return invalid("velmora(klu): factor token must be int64[2]");
  if (!holds(x, element_count(b))) {
    return invalid("velmora(klu): result x must have the shape of b");
  }
  if (!holds(info, 2)) return invalid("velmora(klu): result info must hold two elements");
  if (ffi::Error e = check_attrs(trans, max_steps); e.failure()) return e;

  // Taken after every check and held while the factor is found and used, as held_refined_solve
  // requires.
  std::lock_guard<std::mutex> lock(klu_numeric_mutex);
  return held_refined_solve(token.typed_data()[0], trans, values_of(b), n, nrhs, max_steps,
                            values_of(x), info->typed_data());
}

ffi::Error complex_lu_refined_solve_factor_batched_body(I64Buffer token, C128Buffer b,
                                                        C128Result x, F64Result info,
                                                        int64_t trans, int64_t max_steps) {
  const int64_t rank = rank_of(b);
  if (rank != 2 && rank != 3) return invalid("velmora(klu): batched b must be 2D or 3D");
  const int64_t batch = dim(b, 0), n = dim(b, 1), nrhs = rank == 3 ? dim(b, 2) : 1;
  const int64_t trank = rank_of(token);
  // A (batch, 2) token gives each entry its own factor, an int64[2] token is shared by every
  // entry, and any other shape is refused.
  const bool per_entry = trank == 2 && dim(token, 0) == batch && dim(token, 1) == 2;
  const bool shared = trank == 1 && dim(token, 0) == 2;
  if (!per_entry && !shared) {
    return invalid("velmora(klu): token must be int64[2] or (batch, 2) matching b");
  }
  if (!holds(x, element_count(b))) {
    return invalid("velmora(klu): result x must have the shape of b");
  }
  if (!holds(info, 2 * batch)) return invalid("velmora(klu): result info must be (batch, 2)");
  if (ffi::Error e = check_attrs(trans, max_steps); e.failure()) return e;

  const int64_t* t = token.typed_data();
  std::lock_guard<std::mutex> lock(klu_numeric_mutex);
  const int64_t block = n * nrhs;
  for (int64_t i = 0; i < batch; ++i) {
    // For per-entry tokens the id is the first element of row i, at t[2 * i]; for example entry 2
    // reads t[4]. A shared token always reads t[0]. The lookup is repeated for each entry, so each
    // factor's order is checked against n separately.
    ffi::Error e = held_refined_solve(t[per_entry ? 2 * i : 0], trans, values_of(b) + i * block,
                                      n, nrhs, max_steps, values_of(x) + i * block,
                                      info->typed_data() + 2 * i);
    if (e.failure()) return e;
  }
  return ffi::Error::Success();
}

}  // namespace
}  // namespace velmora

// Args and Rets are decoded in the listed order, which must match the body's parameters. The plain
// and batched bodies share this binding and differ only in the shapes they check.
#define VELMORA_BIND_COMPLEX_REFINED_MATRIX_RHS()                                \
  ::xla::ffi::Ffi::Bind()                                                        \
      .Arg<::velmora::I32Buffer>() /*Ai*/                                        \
      .Arg<::velmora::I32Buffer>() /*Aj*/                                        \
      .Arg<::velmora::C128Buffer>() /*Ax*/                                       \
      .Arg<::velmora::C128Buffer>() /*b*/                                        \
      .Ret<::velmora::C128Buffer>() /*x*/                                        \
      .Ret<::velmora::F64Buffer>() /*info*/                                      \
      .Attr<int64_t>("trans")                                                    \
      .Attr<int64_t>("max_steps")

// The same as the matrix binding, with the coordinate and value buffers replaced by the factor
// token.
#define VELMORA_BIND_COMPLEX_REFINED_TOKEN_RHS()                                 \
  ::xla::ffi::Ffi::Bind()                                                        \
      .Arg<::velmora::I64Buffer>() /*token*/                                     \
      .Arg<::velmora::C128Buffer>() /*b*/                                        \
      .Ret<::velmora::C128Buffer>() /*x*/                                        \
      .Ret<::velmora::F64Buffer>() /*info*/                                      \
      .Attr<int64_t>("trans")                                                    \
      .Attr<int64_t>("max_steps")

// Each entry wraps its body as an extern C function, which native/handlers.h declares.
VELMORA_FFI_ENTRY(velmora_complex_lu_refined_solve, VELMORA_BIND_COMPLEX_REFINED_MATRIX_RHS(),
                  velmora::complex_lu_refined_solve_body)
VELMORA_FFI_ENTRY(velmora_complex_lu_refined_solve_batched,
                  VELMORA_BIND_COMPLEX_REFINED_MATRIX_RHS(),
                  velmora::complex_lu_refined_solve_batched_body)
VELMORA_FFI_ENTRY(velmora_complex_lu_refined_solve_factor,
                  VELMORA_BIND_COMPLEX_REFINED_TOKEN_RHS(),
                  velmora::complex_lu_refined_solve_factor_body)
VELMORA_FFI_ENTRY(velmora_complex_lu_refined_solve_factor_batched,
                  VELMORA_BIND_COMPLEX_REFINED_TOKEN_RHS(),
                  velmora::complex_lu_refined_solve_factor_batched_body)
