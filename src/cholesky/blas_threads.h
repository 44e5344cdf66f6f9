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

}  // namespace velmora
