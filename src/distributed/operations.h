// The distributed engine's operations. Each is collective over the engine's
// communicator: every process calls the same operation in the same order
// with its own entries and its own block of rows. Each returns an Error that
// is the same on every process (agreed before MUMPS is entered, or MUMPS's
// own global status), never leaving a process behind in a collective.
#pragma once

#include <cstdint>

#include "common/error.h"
#include "common/value.h"
#include "distributed/instance.h"

namespace velmora::dist {

// This process's entries: Ai (rows), Aj (columns), Ax with their own element
// counts, checked to agree. Rows are global indices, or with block_rows >= 0
// indices into this process's block of block_rows rows (the blocks follow
// each other in rank order).
template <typename T>
struct LocalEntries {
  const int32_t* Ai;
  const int32_t* Aj;
  const T* Ax;
  int64_t n_Ai, n_Aj, n_Ax;
  int64_t block_rows = -1;
};

// What the entries mean: SPD / HPD (Cholesky) or general (LU).
struct MatrixKind {
  bool cholesky = false;
};

// This process's rows of a right-hand side, row-major (rows, nrhs).
template <typename T>
struct LocalRhs {
  const T* b;
  int64_t rows;
  int64_t nrhs;
  bool shape_ok = true;  // b was 1D or 2D
};

enum class Trans : int { kNone = 0, kTranspose = 1, kConjugateTranspose = 2 };

// Solves A x = b (or A^T, A^H): x receives this process's rows.
template <typename T>
Error solve(const LocalEntries<T>& A, MatrixKind kind, const LocalRhs<T>& b, Trans trans, T* x);

// log|det A| and the sign of det A. n is the order (every process passes it).
template <typename T>
Error logdet(const LocalEntries<T>& A, MatrixKind kind, int64_t n, double& log_abs, T& sign);

// logdet, and the derivative of log|det A| in each of this process's values:
// log|det A| changes by Re(sum_k grad[k] dAx[k]). For general matrices
// grad[k] = A^-1(j, i) at entry k's (i, j); for Cholesky (upper triangle
// read) twice that off the diagonal, once on it, zero below it.
template <typename T>
Error logdet_gradient(const LocalEntries<T>& A, MatrixKind kind, int64_t n, double& log_abs,
                      T& sign, T* grad);

// Factorizes and holds the factorization; token receives two words naming it.
template <typename T>
Error factor(const LocalEntries<T>& A, MatrixKind kind, int64_t n, int64_t token[2]);

// Solves with a held factorization.
template <typename T>
Error solve_factor(const int64_t token[2], const LocalRhs<T>& b, Trans trans, T* x);

// log|det A| and the sign of det A of a held factorization, recorded when
// it was made.
template <typename T>
Error logdet_factor(const int64_t token[2], double& log_abs, T& sign);

// Rows of a distributed vector (each process holding its block, (rows,
// width) row-major): out[k] = v[idx[k]], for global rows idx, or with
// local, rows of this process's block. Collective; the index checks are
// agreed as for the matrix operations.
template <typename T>
Error gather(const T* v, int64_t rows, int64_t width, const int32_t* idx, int64_t m, bool local,
             T* out);

// The transpose of gather: out (this process's block of rows rows) is the
// sum, over every process's k, of vals[k] placed at row idx[k].
template <typename T>
Error scatter_add(const T* vals, int64_t width, const int32_t* idx, int64_t m, int64_t rows,
                  bool local, T* out);

}  // namespace velmora::dist
