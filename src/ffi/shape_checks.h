// The operand checks of the handler bodies, written once for both engines
// and every value type: they read dimensions, never values.
//
// Each check returns success or an invalid-argument error whose message
// starts with the engine's prefix (kCholPrefix or kKluPrefix). Bodies run
// them in their fixed order, before any engine lock, so that an input with
// several faults always reports the same one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ffi/ffi_helpers.h"

namespace velmora {

inline constexpr char kCholPrefix[] = "velmora: ";
inline constexpr char kKluPrefix[] = "velmora(klu): ";

inline ffi::Error refuse(const char* prefix, const char* what) {
  return invalid(std::string(prefix) + what);
}

// A right-hand side split as jaxlib's SplitBatch1D/2D do: b is (n) or
// (n, nrhs); a batched b is (batch, n) or (batch, n, nrhs). Unbatched, batch
// is 1, so one loop over the batch serves both forms.
struct RhsShape {
  int64_t batch = 1;
  int64_t n = 0;
  int64_t nrhs = 1;

  // Elements of one batch entry: its (n, nrhs) row-major block.
  int64_t block() const { return n * nrhs; }
};

// False when b's rank fits neither form.
template <typename B>
inline bool split_rhs(const B& b, bool batched, RhsShape& shape) {
  const size_t lead = batched ? 1 : 0;
  const int64_t rank = rank_of(b);
  if (rank != static_cast<int64_t>(lead) + 1 && rank != static_cast<int64_t>(lead) + 2) {
    return false;
  }
  shape.batch = batched ? dim(b, 0) : 1;
  shape.n = dim(b, lead);
  shape.nrhs = rank == static_cast<int64_t>(lead) + 2 ? dim(b, lead + 1) : 1;
  return true;
}

template <typename B>
inline ffi::Error check_rhs(const char* prefix, const B& b, bool batched,
                            RhsShape& shape) {
  if (split_rhs(b, batched, shape)) return ffi::Error::Success();
  return refuse(prefix, batched ? "batched b must be 2D or 3D" : "b must be 1D or 2D");
}

// How a body's values relate to a batch.
enum class Batch {
  kNone,     // Ai, Aj, Ax of one element count (nnz); batch is 1
  kFromRhs,  // Ax of shape (batch, nnz), batch given by b
  kFromAx,   // Ax of shape (batch, nnz), which sets batch
};

// The coordinates and values; sets nnz (the element count of Ai) and, for
// kNone and kFromAx, batch.
template <typename V>
inline ffi::Error check_matrix(const char* prefix, const I32Buffer& Ai, const I32Buffer& Aj,
                               const V& Ax, Batch kind, int64_t& nnz, int64_t& batch) {
  nnz = element_count(Ai);
  if (kind == Batch::kNone) {
    batch = 1;
    if (same_length(Ai, Aj, Ax)) return ffi::Error::Success();
    return refuse(prefix, "Ai, Aj, Ax must have the same length");
  }
  const bool rows = rank_of(Ax) == 2 && dim(Ax, 1) == nnz;
  if (kind == Batch::kFromRhs && !(rows && dim(Ax, 0) == batch)) {
    return refuse(prefix, "batched Ax must have shape (batch, nnz) matching b");
  }
  if (kind == Batch::kFromAx && !rows) return refuse(prefix, "batched Ax must have shape (batch, nnz)");
  batch = dim(Ax, 0);
  if (element_count(Aj) != nnz) return refuse(prefix, "Ai, Aj must have the same length");
  return ffi::Error::Success();
}

// Unbatched: Ai, Aj and Ax of one element count, nnz.
template <typename V>
inline ffi::Error check_coordinates(const char* prefix, const I32Buffer& Ai, const I32Buffer& Aj,
                                    const V& Ax, int64_t& nnz) {
  int64_t batch = 1;
  return check_matrix(prefix, Ai, Aj, Ax, Batch::kNone, nnz, batch);
}

// The token operand of a solve with held factors: one "int64[2]" (any rank
// of at least one, two elements) unbatched; batched, either one (2) token for
// every entry or a (batch, 2) array with a row per entry (per_entry).
inline ffi::Error check_solve_token(const char* prefix, const I64Buffer& token, bool batched,
                                    int64_t batch, bool& per_entry) {
  if (!batched) {
    per_entry = false;
    if (is_single_token(token)) return ffi::Error::Success();
    return refuse(prefix, "factor token must be int64[2]");
  }
  const int64_t rank = rank_of(token);
  per_entry = rank == 2 && dim(token, 0) == batch && dim(token, 1) == 2;
  const bool shared = rank == 1 && dim(token, 0) == 2;
  if (per_entry || shared) return ffi::Error::Success();
  return refuse(prefix, "token must be int64[2] or (batch, 2) matching b");
}

// The token words, copied before the engine lock is taken: one token, or
// one per entry.
inline std::vector<int64_t> token_words(const I64Buffer& token) {
  const int64_t* t = token.typed_data();
  return std::vector<int64_t>(t, t + element_count(token));
}

// The token operand of a log-determinant of held factors: one "int64[2]"
// unbatched (batch 1), a (batch, 2) array batched (sets batch).
inline ffi::Error check_logdet_token(const char* prefix, const I64Buffer& token, bool batched,
                                     int64_t& batch) {
  if (!batched) {
    batch = 1;
    if (is_single_token(token)) return ffi::Error::Success();
    return refuse(prefix, "factor token must be int64[2]");
  }
  if (rank_of(token) != 2 || dim(token, 1) != 2) {
    return refuse(prefix, "batched token must be (batch, 2)");
  }
  batch = dim(token, 0);
  return ffi::Error::Success();
}

// Results are declared by the caller; the bodies check them before writing.
template <typename R, typename B>
inline ffi::Error check_x(const char* prefix, R& x, const B& b) {
  if (holds(x, element_count(b))) return ffi::Error::Success();
  return refuse(prefix, "result x must have the shape of b");
}

inline ffi::Error check_logdet_result(const char* prefix, F64Result& logdet, bool batched,
                                      int64_t batch) {
  if (!batched) {
    if (holds(logdet, 1)) return ffi::Error::Success();
    return refuse(prefix, "result logdet must hold one element");
  }
  if (holds(logdet, batch)) return ffi::Error::Success();
  return refuse(prefix, "result logdet must hold batch elements");
}

inline ffi::Error check_token_result(const char* prefix, I64Result& token) {
  if (holds(token, 2)) return ffi::Error::Success();
  return refuse(prefix, "result token must hold two int64 values");
}

// Cholesky solve modes are 0 to 8, compared as unsigned so that every
// negative value is refused too. LU solves take no mode (mode == nullptr).
inline ffi::Error check_mode(const char* prefix, const int64_t* mode) {
  if (mode == nullptr || valid_solve_mode(*mode)) return ffi::Error::Success();
  return refuse(prefix, "invalid solve mode");
}

// The operands of a solve from coordinates, in their fixed order: b's rank,
// the coordinates and values (batched: Ax of shape (batch, nnz) with b's
// batch), the solve mode, the result x.
template <typename V, typename R>
inline ffi::Error check_solve_operands(const char* prefix, const I32Buffer& Ai,
                                       const I32Buffer& Aj, const V& Ax,
                                       const V& b, R& x, bool batched,
                                       const int64_t* mode, RhsShape& rhs, int64_t& nnz) {
  if (ffi::Error e = check_rhs(prefix, b, batched, rhs); e.failure()) return e;
  const Batch values = batched ? Batch::kFromRhs : Batch::kNone;
  if (ffi::Error e = check_matrix(prefix, Ai, Aj, Ax, values, nnz, rhs.batch); e.failure()) {
    return e;
  }
  if (ffi::Error e = check_mode(prefix, mode); e.failure()) return e;
  return check_x(prefix, x, b);
}

// The operands of a solve with held factors, in their fixed order: b's rank,
// the token's shape, the solve mode, the result x.
template <typename V, typename R>
inline ffi::Error check_token_solve_operands(const char* prefix, const I64Buffer& token,
                                             const V& b, R& x, bool batched,
                                             const int64_t* mode, RhsShape& rhs,
                                             bool& per_entry) {
  if (ffi::Error e = check_rhs(prefix, b, batched, rhs); e.failure()) return e;
  if (ffi::Error e = check_solve_token(prefix, token, batched, rhs.batch, per_entry);
      e.failure()) {
    return e;
  }
  if (ffi::Error e = check_mode(prefix, mode); e.failure()) return e;
  return check_x(prefix, x, b);
}

}  // namespace velmora
