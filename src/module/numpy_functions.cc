/*
 * Eager NumPy forms of the Cholesky solve, log-determinant and selected inverse. Each function
 * checks the coordinate arrays and allocates its result before locking. Then, under
 * CholWorkspaceLock, it finds or builds the pattern, factorizes the values and runs its step,
 * throwing runtime_error on any failure. The result block goes to NumPy inside a capsule, which
 * frees it with the array.
 */
#include "module/numpy_functions.h"

#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "cholesky/pattern.h"
#include "cholesky/workspace.h"

namespace velmora {

namespace {

// nnz is Ai's length, and Aj and Ax must match it. Ax must also be checked for 1D here because
// ValueArray, unlike IndexArray, fixes no rank.
void check_coordinates(const IndexArray& Ai, const IndexArray& Aj, const ValueArray& Ax) {
  size_t nnz = Ai.shape(0);
  if (Aj.shape(0) != nnz || Ax.ndim() != 1 || Ax.shape(0) != nnz) {
    throw std::runtime_error("velmora: Ai, Aj, Ax must be 1D with the same length");
  }
}

// A result block owned by a capsule, so that NumPy frees it with the array.
struct OwnedBlock {
  double* data;
  nb::capsule owner;
};

// Negative sizes, an int64 product overflow and a byte count past SIZE_MAX all raise bad_alloc
// before new is reached; for example n = 3 and nrhs = 2 allocate 6 doubles.
OwnedBlock allocate_block(int64_t a, int64_t b) {
  int64_t count;
  if (a < 0 || b < 0 || __builtin_mul_overflow(a, b, &count) ||
      static_cast<uint64_t>(count) > SIZE_MAX / sizeof(double)) {
    throw std::bad_alloc();
  }
  double* data = new double[static_cast<size_t>(count)];
  // The capsule owns the block from here on, so it is freed when the capsule's last reference
  // drops, whether the later step throws or the array is returned.
  nb::capsule owner(data, [](void* p) noexcept { delete[] static_cast<double*>(p); });
  return {data, std::move(owner)};
}

// Pattern lookup and numeric factorization; chol_mutex held, workspace
// started. The pattern stays locked while the result lives.
CholPatternUse factorized_pattern(const IndexArray& Ai, const IndexArray& Aj,
                                  const ValueArray& Ax, int64_t n) {
  std::string error;
  int64_t nnz = static_cast<int64_t>(Ai.shape(0));
  std::shared_ptr<CholPattern> record =
      find_or_build_pattern(Ai.data(), Aj.data(), nnz, n, chol_common(), error);
  if (record == nullptr) throw std::runtime_error(error);
  CholPatternUse pattern(std::move(record), chol_common());
  if (!factorize_numeric(pattern, Ax.data(), nnz, error)) throw std::runtime_error(error);
  return pattern;
}

}  // namespace

ResultArray solve_np(IndexArray Ai, IndexArray Aj, ValueArray Ax, ValueArray b, int64_t mode) {
  check_coordinates(Ai, Aj, Ax);
  if (b.ndim() != 1 && b.ndim() != 2) throw std::runtime_error("velmora: b must be 1D or 2D");
  // The unsigned cast turns a negative mode into a huge value, so this one test keeps mode within
  // 0 to 8.
  if (static_cast<uint64_t>(mode) > 8) throw std::runtime_error("velmora: invalid solve mode");

  int64_t n = static_cast<int64_t>(b.shape(0));
  int64_t nrhs = b.ndim() == 2 ? static_cast<int64_t>(b.shape(1)) : 1;
  // Allocated before the lock is taken, so a bad_alloc never happens while the lock is held.
  OwnedBlock result = allocate_block(n, nrhs);
  {
    CholWorkspaceLock lock;
    CholPatternUse pattern = factorized_pattern(Ai, Aj, Ax, n);
    std::vector<double> scratch;
    Error e = solve_with_factor(pattern, pattern->L, static_cast<int>(mode), b.data(), n, nrhs,
                                result.data, scratch);
    if (!e.ok()) throw std::runtime_error("velmora: solve failed");
  }
  // The lock and the pattern were released at the brace above. The shape keeps b's rank, so a 1D b
  // gives a 1D result of n entries.
  size_t shape[2] = {static_cast<size_t>(n), static_cast<size_t>(nrhs)};
  return ResultArray(result.data, b.ndim(), shape, std::move(result.owner));
}

double logdet_np(IndexArray Ai, IndexArray Aj, ValueArray Ax, int64_t n) {
  check_coordinates(Ai, Aj, Ax);
  CholWorkspaceLock lock;
  // The pattern use is a temporary, so the pattern is released as soon as logdet has been read
  // from it.
  return factorized_pattern(Ai, Aj, Ax, n)->logdet;
}

ResultArray selinv_np(IndexArray Ai, IndexArray Aj, ValueArray Ax, int64_t n) {
  check_coordinates(Ai, Aj, Ax);
  int64_t nnz = static_cast<int64_t>(Ai.shape(0));
  // At least one double is allocated so that an empty pattern still gets a real block, while the
  // shape built below reports nnz, which may be zero.
  OwnedBlock result = allocate_block(nnz > 0 ? nnz : 1, 1);
  {
    CholWorkspaceLock lock;
    CholPatternUse pattern = factorized_pattern(Ai, Aj, Ax, n);
    Error e = selected_inverse(pattern, nnz, result.data);
    if (!e.ok()) throw std::runtime_error("velmora: selinv failed");
  }
  size_t shape[1] = {static_cast<size_t>(nnz)};
  return ResultArray(result.data, 1, shape, std::move(result.owner));
}

}  // namespace velmora
