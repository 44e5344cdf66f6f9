// Thread count of the BLAS the supernodal kernels call, for one scope.
//
// The selected inversion makes one to four BLAS calls per supernode, most of
// them tiny. A threaded OpenBLAS hands each call above its size threshold to
// its worker threads and waits for them; on a busy machine that wait (the
// worker must first be scheduled) dwarfs the arithmetic, and the recurrence
// spent several times its CPU time in wall time. Inside this scope the BLAS
// runs on the calling thread except for calls large enough to repay a
// hand-off.
//
// The OpenBLAS thread count is process-wide: the scope must run under
// chol_mutex, which every velmora caller of CHOLMOD's BLAS holds. With a BLAS
// other than OpenBLAS this does nothing.
#pragma once

namespace velmora {

// Within a BlasThreadScope the count changes per call; within a
// BlasCountKept it does not, and the scopes opened meanwhile do nothing.
class BlasThreadScope {
 public:
  BlasThreadScope();
  ~BlasThreadScope();
  BlasThreadScope(const BlasThreadScope&) = delete;
  BlasThreadScope& operator=(const BlasThreadScope&) = delete;

  // Sets the thread count for the next call, of about `flops` multiply-adds:
  // the saved count when the call is large, else one.
  void before_call(double flops);

 private:
  void set(int threads);

  int saved_ = 1;
  int current_ = 1;
};

// Below this many multiply-adds (a few milliseconds on one core) a call in a
// BlasThreadScope runs on the calling thread: a hand-off to a worker that is
// not yet running can cost a scheduler time slice on a loaded machine.
constexpr double kThreadedCallFlops = 5.0e7;

// The BLAS's thread count now: OpenBLAS's, or 1 for another BLAS. Requires
// chol_mutex.
int blas_thread_count();

// Below this many flops (the analysis's count, cholmod_common::fl; complex
// values count four times) a numeric factorization runs its BLAS on one
// thread, wherever it runs. Two reasons. OpenBLAS's dense Cholesky, which
// CHOLMOD's supernodal factorization calls, is blocked by its thread count,
// so a factorization's bits depend on the count; with the count a function
// of the factor alone, a factorization gives the same bits on one thread in
// turn and on a parallel batch's workers, and whatever the thread budget.
// And threads do not pay there: on 2 cores, 2-D Laplacians of n = 4900 and
// 10^4 (3.4e6 and 1.2e7 flops) factorized as fast on one BLAS thread as on
// two, while from about 4e7 flops (2-D n = 22,500, 3-D n = 3375) two
// threads were 1.8 to 2.2 times as fast. Above it the BLAS keeps its own
// count, and a batch runs its elements in turn, each on the BLAS's threads.
// VELMORA_BLAS_THREADED_FLOPS overrides it (read once; benchmarks/parallel.py
// measures the crossover with it).
double single_thread_factor_flops();

// The BLAS thread count of one factorization of `flops` (as above): one
// below single_thread_factor_flops(), restored afterwards; otherwise, or
// inside a BlasCountKept (whose holder has already set the count for every
// worker), it does nothing. Requires chol_mutex.
class FactorBlasCount {
 public:
  explicit FactorBlasCount(double flops);
  ~FactorBlasCount();
  FactorBlasCount(const FactorBlasCount&) = delete;
  FactorBlasCount& operator=(const FactorBlasCount&) = delete;

 private:
  int saved_ = 0;  // the count to restore; 0 when unchanged
};

// Keeps the BLAS thread count fixed for its lifetime, at `threads` (restored
// afterwards) or, for 0, at what it is: BlasThreadScopes opened meanwhile
// (on any thread) leave it alone. A parallel batch holds
// one while its workers run. OpenBLAS chooses some algorithms by the thread
// count (its Cholesky of a dense block, which CHOLMOD's supernodal
// factorization calls, is blocked differently when threaded), so the bits of
// a factorization depend on the count; with it fixed, every BLAS call of
// every worker sees the count the serial loop's calls see, and none changes
// it under another worker's feet. Requires chol_mutex, like the scopes.
class BlasCountKept {
 public:
  explicit BlasCountKept(int threads = 0);
  ~BlasCountKept();
  BlasCountKept(const BlasCountKept&) = delete;
  BlasCountKept& operator=(const BlasCountKept&) = delete;

 private:
  int saved_ = 0;  // the count to restore; 0 when unchanged
};

}  // namespace velmora
