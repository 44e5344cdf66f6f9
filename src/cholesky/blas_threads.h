// Thread count of the BLAS the Cholesky kernels call, and who may change it.
//
// The OpenBLAS thread count is process-wide, and calls on several threads
// factorize at once; so the count is changed only through a gate that
// admits either any number of scopes that want it at one (BlasOneThread:
// the first to enter sets it, the last to leave restores it), or one scope
// that owns it (BlasOwnCount: the BLAS's own count on entry, which the
// owner may change from call to call and which is restored when it leaves).
// A factorization or selected inversion therefore always runs at the count
// the serial path gives it, whatever runs beside it. The gate is the last
// lock of the engine's order (cholesky/workspace.h): a scope waits for it
// holding no more than a pattern's numeric_mutex (and maybe chol_mutex),
// and whoever holds it waits for nothing else. Owners wait until no
// one-thread scope is left: a stream of overlapping small calls can delay a
// large one, never deadlock it. With a BLAS other than OpenBLAS all of this
// does nothing.
#pragma once

#include <optional>

namespace velmora {

// A scope running the BLAS on one thread; many at once.
class BlasOneThread {
 public:
  BlasOneThread();
  ~BlasOneThread();
  BlasOneThread(const BlasOneThread&) = delete;
  BlasOneThread& operator=(const BlasOneThread&) = delete;
};

// A scope owning the BLAS thread count: alone at the gate.
class BlasOwnCount {
 public:
  BlasOwnCount();
  ~BlasOwnCount();
  BlasOwnCount(const BlasOwnCount&) = delete;
  BlasOwnCount& operator=(const BlasOwnCount&) = delete;

  // The count on entry, which is restored on leaving.
  int saved() const { return saved_; }
  // Sets the count while the scope lives.
  void set(int threads);

 private:
  int saved_ = 1;
  int current_ = 1;
};

// Thread count of the BLAS for the supernodal selected inversion's calls.
//
// The selected inversion makes one to four BLAS calls per supernode, most of
// them tiny. A threaded OpenBLAS hands each call above its size threshold to
// its worker threads and waits for them; on a busy machine that wait (the
// worker must first be scheduled) dwarfs the arithmetic, and the recurrence
// spent several times its CPU time in wall time. Inside this scope the BLAS
// runs on the calling thread except for calls large enough to repay a
// hand-off. When no call is (`all_small`), the scope is a one-thread scope
// and may run beside others; otherwise it owns the count. With `kept` (the
// caller keeps the count fixed) it does nothing.
class BlasThreadScope {
 public:
  BlasThreadScope(bool all_small, bool kept);
  ~BlasThreadScope();
  BlasThreadScope(const BlasThreadScope&) = delete;
  BlasThreadScope& operator=(const BlasThreadScope&) = delete;

  // Sets the thread count for the next call, of about `flops` multiply-adds:
  // the saved count when the call is large, else one.
  void before_call(double flops);

 private:
  std::optional<BlasOneThread> one_;
  std::optional<BlasOwnCount> own_;
};

// Below this many multiply-adds (a few milliseconds on one core) a call in a
// BlasThreadScope runs on the calling thread: a hand-off to a worker that is
// not yet running can cost a scheduler time slice on a loaded machine.
constexpr double kThreadedCallFlops = 5.0e7;

// The BLAS's own thread count: OpenBLAS's as it is outside every scope (the
// saved one while scopes have changed it), or 1 for another BLAS.
int blas_thread_count();

// Below this many flops (the analysis's count, cholmod_common::fl; complex
// values count four times) a numeric factorization runs its BLAS on one
// thread, wherever it runs. Two reasons. OpenBLAS's dense Cholesky, which
// CHOLMOD's supernodal factorization calls, is blocked by its thread count,
// so a factorization's bits depend on the count; with the count a function
// of the factor alone, a factorization gives the same bits on one thread in
// turn, beside other calls and on a parallel batch's workers, and whatever
// the thread budget. And threads do not pay there: with CHOLMOD's small
// calls on velmora's own kernels (small_blas.h), which run on one thread
// anyway, a single factorization on 2 cores ran about as fast on one BLAS
// thread as on two up to about 1e9 flops (2-D Laplacians up to n = 90,000,
// 3-D to 20^3; complex 2-D ones up to n = 250,000; 3-D 25^3, 8.5e8 flops,
// lost up to 1.2x), while from 3-D 30^3 (2.6e9) two threads were 1.2-1.7
// times as fast.
// Below it a batch's elements run on the workers, two at a time on 2 cores
// (1.6-2x the batch in turn). Above it the BLAS keeps its own count (the
// factorization owns the gate for its duration), and a batch runs its
// elements in turn, each on the BLAS's threads.
// VELMORA_BLAS_THREADED_FLOPS overrides it (read once; benchmarks/parallel.py
// measures the crossover with it).
double single_thread_factor_flops();

// The BLAS thread count of one factorization of `flops` (as above): a
// one-thread scope below single_thread_factor_flops(), an owning scope (at
// the BLAS's own count) above it; nothing with `kept` (the caller, a
// parallel batch, has fixed the count for every worker).
class FactorBlasCount {
 public:
  FactorBlasCount(double flops, bool kept);
  FactorBlasCount(const FactorBlasCount&) = delete;
  FactorBlasCount& operator=(const FactorBlasCount&) = delete;

 private:
  std::optional<BlasOneThread> one_;
  std::optional<BlasOwnCount> own_;
};

}  // namespace velmora
