// The distributed handler bodies: buffers to the engine's operations
// (distributed/operations.h) and back. They check nothing themselves that
// another process would not see: every check on the operands is the
// engine's, agreed across processes, so a bad operand on one process fails
// the call on all of them with the same error.
#include <string>

#include "distributed/ffi/dist_handlers.h"
#include "distributed/mpi_runtime.h"
#include "distributed/operations.h"
#include "ffi/handlers.h"
#include "ffi/shape_checks.h"

namespace velmora::dist {

namespace {

// Packs the raw COO buffers into LocalEntries without checking them. The three lengths travel
// separately, so that the engine can compare them and agree on the outcome across processes.
template <typename T>
LocalEntries<T> entries(const I32Buffer& Ai, const I32Buffer& Aj, const ValueBuffer<T>& Ax,
                        int64_t block_rows) {
  LocalEntries<T> e;
  e.Ai = Ai.typed_data();
  e.Aj = Aj.typed_data();
  e.Ax = Ax.typed_data();
  e.n_Ai = element_count(Ai);
  e.n_Aj = element_count(Aj);
  e.n_Ax = element_count(Ax);
  e.block_rows = block_rows;
  return e;
}

// A shape that split_rhs rejects is not refused here. Instead, shape_ok goes to the engine with
// rows and nrhs set to 0, so that the refusal is decided alike on every process.
template <typename T>
LocalRhs<T> rhs(const ValueBuffer<T>& b) {
  RhsShape shape;
  LocalRhs<T> r;
  r.shape_ok = split_rhs(b, false, shape);
  r.b = b.typed_data();
  r.rows = r.shape_ok ? shape.n : 0;
  r.nrhs = r.shape_ok ? shape.nrhs : 0;
  return r;
}

// Ensures the MPI runtime is usable before any body enters the engine. A failure becomes an
// internal error that carries ensure_mpi's message.
ffi::Error ready() {
  std::string message;
  if (!ensure_mpi(message)) return internal(message);
  return ffi::Error::Success();
}

// Accepts exactly 0, 1 and 2, the only values the bodies later cast to Trans.
bool valid_trans(int64_t trans) { return trans >= 0 && trans <= 2; }

// Solves with a fresh factorization of the caller's entries, where a nonzero cholesky selects the
// Cholesky kind. Only the attribute and result-size checks are local, since they are the same on
// every process.
template <typename T>
ffi::Error solve_body(ffi::Token, I32Buffer Ai, I32Buffer Aj, ValueBuffer<T> Ax,
                      ValueBuffer<T> b, ffi::Result<ffi::Token>, ValueResult<T> x,
                      int64_t cholesky, int64_t trans, int64_t block_rows) {
  if (ffi::Error e = ready(); e.failure()) return e;
  // Attributes and result sizes come from the Python side, the same on
  // every process; a mismatch is a programming error of that side.
  if (!valid_trans(trans)) return refuse(kDistPrefix, "trans must be 0, 1 or 2");
  // x and b are compared by element count only, not by shape.
  if (element_count(*x) != element_count(b)) return refuse(kDistPrefix, "x must have b's shape");
  // Reached only after valid_trans, so the Trans cast sees only 0, 1 or 2.
  return to_ffi(solve<T>(entries<T>(Ai, Aj, Ax, block_rows), MatrixKind{cholesky != 0}, rhs<T>(b),
                         static_cast<Trans>(trans), x->typed_data()));
}

// log|det|, then the sign's real and imaginary parts.
template <typename T>
void write_logdet(double log_abs, T sign, double* o) {
  o[0] = log_abs;
  // For a real T, the sign's imaginary slot is written as 0, which gives both value types one
  // three-value layout.
  if constexpr (is_complex_v<T>) {
    o[1] = sign.real();
    o[2] = sign.imag();
  } else {
    o[1] = sign;
    o[2] = 0;
  }
}

// Computes log|det| and its sign from a fresh factorization of the entries, with n passed as the
// global order. out is written only when the engine succeeds; on an engine error it is left
// untouched.
template <typename T>
ffi::Error logdet_body(ffi::Token, I32Buffer Ai, I32Buffer Aj, ValueBuffer<T> Ax,
                       ffi::Result<ffi::Token>, F64Result out, int64_t cholesky, int64_t n,
                       int64_t block_rows) {
  if (ffi::Error e = ready(); e.failure()) return e;
  // out must hold log|det| and both parts of the sign.
  if (!holds(out, 3)) return refuse(kDistPrefix, "logdet result must hold 3 values");
  double log_abs = 0;
  T sign{};
  Error e = logdet<T>(entries<T>(Ai, Aj, Ax, block_rows), MatrixKind{cholesky != 0}, n, log_abs,
                      sign);
  if (!e.ok()) return to_ffi(std::move(e));
  write_logdet(log_abs, sign, out->typed_data());
  return ffi::Error::Success();
}

// Works like logdet_body and also fills grad, which carries one value per local entry of Ax.
template <typename T>
ffi::Error logdet_grad_body(ffi::Token, I32Buffer Ai, I32Buffer Aj, ValueBuffer<T> Ax,
                            ffi::Result<ffi::Token>, F64Result out, ValueResult<T> grad,
                            int64_t cholesky, int64_t n, int64_t block_rows) {
  if (ffi::Error e = ready(); e.failure()) return e;
  if (!holds(out, 3)) return refuse(kDistPrefix, "logdet result must hold 3 values");
  // Compared by element count, so grad holds exactly one value per caller entry.
  if (element_count(*grad) != element_count(Ax)) return refuse(kDistPrefix, "grad must have Ax's shape");
  double log_abs = 0;
  T sign{};
  Error e = logdet_gradient<T>(entries<T>(Ai, Aj, Ax, block_rows), MatrixKind{cholesky != 0}, n,
                               log_abs, sign, grad->typed_data());
  if (!e.ok()) return to_ffi(std::move(e));
  write_logdet(log_abs, sign, out->typed_data());
  return ffi::Error::Success();
}

// Factorizes and keeps the factor, and the engine writes the two token words into token.
template <typename T>
ffi::Error factor_body(ffi::Token, I32Buffer Ai, I32Buffer Aj, ValueBuffer<T> Ax,
                       ffi::Result<ffi::Token>, I64Result token, int64_t cholesky, int64_t n,
                       int64_t block_rows) {
  if (ffi::Error e = ready(); e.failure()) return e;
  if (!holds(token, 2)) return refuse(kDistPrefix, "token result must hold 2 values");
  return to_ffi(factor<T>(entries<T>(Ai, Aj, Ax, block_rows), MatrixKind{cholesky != 0}, n,
                          token->typed_data()));
}

// Solves with a held factor named by token. Unlike solve_body, this takes no entries: only b and
// trans come from the caller.
template <typename T>
ffi::Error solve_factor_body(ffi::Token, I64Buffer token, ValueBuffer<T> b,
                             ffi::Result<ffi::Token>, ValueResult<T> x, int64_t trans) {
  if (ffi::Error e = ready(); e.failure()) return e;
  if (!valid_trans(trans)) return refuse(kDistPrefix, "trans must be 0, 1 or 2");
  // Only the buffer's shape is checked here. The token's words go to solve_factor as they are.
  if (!is_single_token(token)) return refuse(kDistPrefix, "token must be int64[2]");
  if (element_count(*x) != element_count(b)) return refuse(kDistPrefix, "x must have b's shape");
  return to_ffi(solve_factor<T>(token.typed_data(), rhs<T>(b), static_cast<Trans>(trans),
                                x->typed_data()));
}

// Gives the same three-value output as logdet_body, read from a held factor instead of from
// entries.
template <typename T>
ffi::Error logdet_factor_body(ffi::Token, I64Buffer token, ffi::Result<ffi::Token>,
                              F64Result out) {
  if (ffi::Error e = ready(); e.failure()) return e;
  if (!is_single_token(token)) return refuse(kDistPrefix, "token must be int64[2]");
  if (!holds(out, 3)) return refuse(kDistPrefix, "logdet result must hold 3 values");
  double log_abs = 0;
  T sign{};
  Error e = logdet_factor<T>(token.typed_data(), log_abs, sign);
  if (!e.ok()) return to_ffi(std::move(e));
  write_logdet(log_abs, sign, out->typed_data());
  return ffi::Error::Success();
}

// Rows and width of a (rows,) or (rows, width) buffer.
template <typename B>
bool rows_and_width(const B& b, int64_t& rows, int64_t& width) {
  // Applies split_rhs's shape rules. On false, rows and width keep the values they had.
  RhsShape shape;
  if (!split_rhs(b, false, shape)) return false;
  rows = shape.n;
  width = shape.nrhs;
  return true;
}

// out is sized for m rows of v's width, one per index. A nonzero local is passed to gather as a
// flag.
template <typename T>
ffi::Error gather_body(ffi::Token, ValueBuffer<T> v, I32Buffer idx, ffi::Result<ffi::Token>,
                       ValueResult<T> out, int64_t local) {
  if (ffi::Error e = ready(); e.failure()) return e;
  int64_t rows = 0, width = 0;
  if (!rows_and_width(v, rows, width)) return refuse(kDistPrefix, "v must be 1D or 2D");
  const int64_t m = element_count(idx);
  // For example, v of shape (10, 3) with 4 indices needs out to hold 12 values.
  if (element_count(*out) != m * width) return refuse(kDistPrefix, "out must hold idx's rows");
  return to_ffi(gather<T>(v.typed_data(), rows, width, idx.typed_data(), m, local != 0,
                          out->typed_data()));
}

template <typename T>
ffi::Error scatter_body(ffi::Token, ValueBuffer<T> vals, I32Buffer idx, ffi::Result<ffi::Token>,
                        ValueResult<T> out, int64_t local) {
  if (ffi::Error e = ready(); e.failure()) return e;
  int64_t m = 0, width = 0, rows = 0, out_width = 0;
  // All the shape rules share one condition and one message. For example, vals (4, 3) with 4
  // indices and out (10, 3) passes, while out (10, 2) fails on width.
  if (!rows_and_width(vals, m, width) || !rows_and_width(*out, rows, out_width) ||
      width != out_width || m != element_count(idx)) {
    return refuse(kDistPrefix, "vals must be (m,) or (m, width) for m indices, out (rows, width)");
  }
  return to_ffi(scatter_add<T>(vals.typed_data(), width, idx.typed_data(), m, rows, local != 0,
                               out->typed_data()));
}

}  // namespace

}  // namespace velmora::dist

using velmora::complex128;
using velmora::F64Result;
using velmora::I64Result;

// Each body is registered twice, once per value type, under a name without and with the complex_
// prefix. The binding macro chosen for each body supplies the buffers and attributes that body
// takes.
VELMORA_FFI_ENTRY(velmora_dist_solve, VELMORA_BIND_DIST_MATRIX_RHS(double),
                  velmora::dist::solve_body<double>)
VELMORA_FFI_ENTRY(velmora_complex_dist_solve, VELMORA_BIND_DIST_MATRIX_RHS(complex128),
                  velmora::dist::solve_body<complex128>)
VELMORA_FFI_ENTRY(velmora_dist_logdet, VELMORA_BIND_DIST_MATRIX(double, velmora::F64Buffer),
                  velmora::dist::logdet_body<double>)
VELMORA_FFI_ENTRY(velmora_complex_dist_logdet, VELMORA_BIND_DIST_MATRIX(complex128, velmora::F64Buffer),
                  velmora::dist::logdet_body<complex128>)
VELMORA_FFI_ENTRY(velmora_dist_logdet_grad, VELMORA_BIND_DIST_LOGDET_GRAD(double),
                  velmora::dist::logdet_grad_body<double>)
VELMORA_FFI_ENTRY(velmora_complex_dist_logdet_grad, VELMORA_BIND_DIST_LOGDET_GRAD(complex128),
                  velmora::dist::logdet_grad_body<complex128>)
VELMORA_FFI_ENTRY(velmora_dist_factor, VELMORA_BIND_DIST_MATRIX(double, velmora::I64Buffer),
                  velmora::dist::factor_body<double>)
VELMORA_FFI_ENTRY(velmora_complex_dist_factor, VELMORA_BIND_DIST_MATRIX(complex128, velmora::I64Buffer),
                  velmora::dist::factor_body<complex128>)
VELMORA_FFI_ENTRY(velmora_dist_solve_factor, VELMORA_BIND_DIST_TOKEN_RHS(double),
                  velmora::dist::solve_factor_body<double>)
VELMORA_FFI_ENTRY(velmora_complex_dist_solve_factor, VELMORA_BIND_DIST_TOKEN_RHS(complex128),
                  velmora::dist::solve_factor_body<complex128>)
VELMORA_FFI_ENTRY(velmora_dist_logdet_factor, VELMORA_BIND_DIST_TOKEN(double),
                  velmora::dist::logdet_factor_body<double>)
VELMORA_FFI_ENTRY(velmora_complex_dist_logdet_factor, VELMORA_BIND_DIST_TOKEN(complex128),
                  velmora::dist::logdet_factor_body<complex128>)
VELMORA_FFI_ENTRY(velmora_dist_gather, VELMORA_BIND_DIST_ROWS(double),
                  velmora::dist::gather_body<double>)
VELMORA_FFI_ENTRY(velmora_complex_dist_gather, VELMORA_BIND_DIST_ROWS(complex128),
                  velmora::dist::gather_body<complex128>)
VELMORA_FFI_ENTRY(velmora_dist_scatter, VELMORA_BIND_DIST_ROWS(double),
                  velmora::dist::scatter_body<double>)
VELMORA_FFI_ENTRY(velmora_complex_dist_scatter, VELMORA_BIND_DIST_ROWS(complex128),
                  velmora::dist::scatter_body<complex128>)
