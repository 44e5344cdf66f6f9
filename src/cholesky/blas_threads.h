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
