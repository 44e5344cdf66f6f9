// One MUMPS instance: an analysed pattern on a communicator, and at most one
// numeric factorization of it. Creation (JOB=-1), analysis, factorization,
// solve and destruction (JOB=-2) are collective: every process of the
// communicator makes the same calls on its own instance in the same order.
//
// Failures are values: each step returns an Error carrying MUMPS's INFOG(1)
// and INFOG(2), which MUMPS makes the same on every process, so every
// process returns the same error.
#pragma once

#include <mpi.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"
#include "distributed/assembly.h"
#include "distributed/memory_limit.h"
#include "distributed/mumps_calls.h"

namespace velmora::dist {

// What the pattern is factorized as: MUMPS's SYM value.
enum class Symmetry : int { kGeneral = 0, kPositiveDefinite = 1 };

inline constexpr int64_t kParallelOrderingRows = 1000;

template <typename T>
class MumpsInstance {
 public:
  MumpsInstance(MPI_Comm comm, Symmetry sym);
  ~MumpsInstance();
  MumpsInstance(const MumpsInstance&) = delete;
  MumpsInstance& operator=(const MumpsInstance&) = delete;

  Error created() const { return create_error_; }

  // JOB=1 on the distributed pattern. Orders with PT-Scotch in parallel on
  // several processes once the matrix has kParallelOrderingRows rows per
  // process (below that PT-Scotch has too little graph per process and
  // can fail; the graph is small enough to order on one), otherwise with AMF
  // sequentially (less fill than MUMPS's automatic choice on the grids
  // measured).
  Error analyse(int64_t n, Assembly assembly);
  bool parallel_ordering() const { return parallel_ordering_; }

  // JOB=2 with the caller's values (through the assembly), MUMPS's working
  // memory bounded by limit_mb MB per process (ICNTL(23); 0: no bound).
  // Also computes the determinant, kept for logdet. Fails, on every
  // process alike, with an error naming the limit when the factorization
  // needs more; the instance stays usable (a later call may factorize
  // under a larger limit).
  Error factorize(const T* Ax, int64_t limit_mb);

  // JOB=3, distributed right-hand side (ICNTL(20)=10) and solution
  // (ICNTL(21)=1), the solution moved back to the caller's rows. b and x
  // are this process's block of rows, row-major (rows, nrhs); transpose
  // solves A^T x = b.
  Error solve(const std::vector<int64_t>& offsets, const T* b, int64_t nrhs, bool transpose,
              T* x);

  // Entries of A^-1 of the last factorization (JOB=3 with ICNTL(30)=1).
  // On the host, column-wise (1-based, MUMPS's sparse right-hand side
  // layout): entry k of column j is A^-1(rows[k], j) for ptr[j-1] <= k+1 <
  // ptr[j]; values receives them in that order. The other processes pass
  // empty vectors. Collective.
  Error inverse_entries(std::vector<int>& ptr, std::vector<int>& rows, std::vector<T>& values);

  // log|det A| and the sign (a unit complex number) of det A, of the last
  // factorization.
  void determinant(double& log_abs, T& sign) const;

  // Whether the held factorization is of exactly these values (bytewise,
  // as assembled), made under this memory limit: a call under another
  // limit factorizes again, so that whether it succeeds does not depend on
  // what ran before it.
  bool holds_values(const T* Ax, int64_t limit_mb) const;

  // MUMPS's memory figures of the last factorization (or attempt).
  MemoryReport memory_report() const;

  int64_t order() const { return n_; }
  bool factorized() const { return factorized_; }
  const Assembly& assembly() const { return assembly_; }

 private:
  Error check(const char* step);

  typename MumpsCalls<T>::Struc s_{};
  Assembly assembly_;
  std::vector<T> values_;
  int64_t n_ = 0;
  int64_t limit_mb_ = 0;  // of the last factorization
  bool factorized_ = false;
  bool live_ = false;
  bool parallel_ordering_ = false;
  Error create_error_;
  MPI_Comm comm_;
};

extern template class MumpsInstance<double>;
extern template class MumpsInstance<complex128>;

}  // namespace velmora::dist
