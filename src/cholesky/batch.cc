#include "cholesky/batch.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>

#include "cholesky/blas_threads.h"
#include "cholesky/workspace.h"
#include "parallel/cores.h"
#include "parallel/pool.h"

namespace velmora {

namespace {

// Above this many flops per factorization (cholmod_common::fl of the
// analysis) a threaded BLAS keeps the cores busy within one supernodal
// factorization. benchmarks/parallel.py (case "crossover") measures where
// the serial loop with a threaded BLAS overtakes parallel elements.
constexpr double kBlasThreadedFlops = 1.0e8;

struct FactorDeleter {
  cholmod_common* cm;
  void operator()(cholmod_factor* f) const { cholmod_free_factor(&f, cm); }
};
using FactorPtr = std::unique_ptr<cholmod_factor, FactorDeleter>;

// A sparse matrix with A's structure and room for its values, made with cm:
// the values are written by every factorization (scatter), so none are read
// here while worker 0 may be writing its own.
cholmod_sparse* structure_copy(const cholmod_sparse* A, cholmod_common* cm) {
  cholmod_sparse* copy = cholmod_allocate_sparse(A->nrow, A->ncol, A->nzmax, A->sorted, A->packed,
                                                 A->stype, A->xtype, cm);
  if (copy == nullptr) return nullptr;
  std::memcpy(copy->p, A->p, (A->ncol + 1) * sizeof(int));
  std::memcpy(copy->i, A->i, A->nzmax * sizeof(int));
  return copy;
}

// The private context of a worker other than 0, alive for one batch.
template <typename T>
class WorkerState {
 public:
  WorkerState() = default;
  WorkerState(const WorkerState&) = delete;
  WorkerState& operator=(const WorkerState&) = delete;
  ~WorkerState() {
    if (!started_) return;
    cholmod_common* cm = &common_;
    if (numeric_.L) cholmod_free_factor(&numeric_.L, cm);
    if (numeric_.A) cholmod_free_sparse(&numeric_.A, cm);
    if (numeric_.X) cholmod_free_dense(&numeric_.X, cm);
    if (numeric_.Y) cholmod_free_dense(&numeric_.Y, cm);
    if (numeric_.E) cholmod_free_dense(&numeric_.E, cm);
    if (numeric_.ldl) cholmod_free_factor(&numeric_.ldl, cm);
    cholmod_finish(cm);
  }

  // Reads A's structure and the shared symbolic factor, writes only its own
  // state. False when CHOLMOD cannot make it.
  bool start(const cholmod_sparse* A, const cholmod_factor* symbolic) {
    started_ = start_workspace_like_global(&common_);
    if (!started_) return false;
    numeric_.A = structure_copy(A, &common_);
    numeric_.L = cholmod_copy_factor(const_cast<cholmod_factor*>(symbolic), &common_);
    ready_ = numeric_.A != nullptr && numeric_.L != nullptr;
    return ready_;
  }

  bool ready() const { return ready_; }
  CholContext<T> context() { return CholContext<T>{&common_, &numeric_}; }
  int64_t factorizations() const { return numeric_.factor_count; }

 private:
  cholmod_common common_;
  bool started_ = false;
  bool ready_ = false;
  CholNumeric<T> numeric_;
};

// The failure of the lowest element so far. Elements above it need not run:
// whatever they give, the batch reports this one or a lower one, and every
// element below the final lowest has run, as items are handed out in order.
class LowestFailure {
 public:
  explicit LowestFailure(int64_t count) : index_(count) {}

  bool above(int64_t k) const { return k > index_.load(std::memory_order_relaxed); }

  void record(int64_t k, Error e) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (k < index_.load(std::memory_order_relaxed)) {
      index_.store(k, std::memory_order_relaxed);
      error_ = std::move(e);
    }
  }

  // Called after the join.
  Error take() { return std::move(error_); }

 private:
  std::atomic<int64_t> index_;
  std::mutex mutex_;
  Error error_;
};

template <typename T>
Error run_serial(CholPattern* pattern, int64_t count, const CholElement<T>& element) {
  const CholContext<T> ctx = pattern_context<T>(pattern);
  const int64_t before = ctx.numeric->factor_count;
  std::vector<T> scratch;
  Error result;
  for (int64_t k = 0; k < count && result.ok(); ++k) result = element(ctx, scratch, k);
  add_factorizations<T>(ctx.numeric->factor_count - before);
  return result;
}

}  // namespace

// Parallel elements and a threaded BLAS compete for the same cores, and
// OpenBLAS's thread count is one process-wide number, so a batch takes one
// or the other. Whole factorizations on separate workers scale almost
// perfectly: nothing is shared and nothing waits. A threaded BLAS scales only
// within large dense supernodes; a factorization's many small ones, its
// symbolic bookkeeping and every solve stay on one core. So a batch is
// spread over workers whenever it has an element for each of them; only a
// batch too small to use the budget, of factorizations large enough for the
// BLAS to thread well, runs its elements in turn and leaves the cores to the
// BLAS.
int chol_batch_workers(int64_t count, double flops, int budget) {
  const int workers = workers_for(count, budget);
  if (workers > 1 && count < budget && flops >= kBlasThreadedFlops) return 1;
  return workers;
}

template <typename T>
Error run_chol_batch(CholPattern* pattern, int64_t count, const CholElement<T>& element) {
  const int workers = chol_batch_workers(count, pattern->flops, thread_budget());
  if (workers <= 1) return run_serial(pattern, count, element);

  const CholContext<T> own = pattern_context<T>(pattern);
  // The workers copy their factor from this analysis-only copy, made here
  // while no worker runs: worker 0 refactorizes the pattern's own factor.
  cholmod_common* cm = chol_common();
  FactorPtr symbolic(symbolic_copy(own.numeric->L, cm), FactorDeleter{cm});
  if (!symbolic) {
    return internal_error("velmora: could not copy the symbolic factor (status " +
                          std::to_string(cm->status) + ")");
  }
  const cholmod_sparse* A = own.numeric->A;
  const int64_t own_before = own.numeric->factor_count;

  // Index 0 stays empty: worker 0 works in the pattern's own context.
  std::vector<std::unique_ptr<WorkerState<T>>> states(static_cast<size_t>(workers));
  std::vector<std::vector<T>> scratch(static_cast<size_t>(workers));
  LowestFailure failure(count);
  {
    // One BLAS thread per worker; the count is restored when the batch ends.
    // chol_mutex, held by the caller, is what every changer of it holds.
    BlasThreadScope one_thread;
    run_parallel(count, workers, [&](int w, int64_t k) {
      if (failure.above(k)) return;
      CholContext<T> ctx = own;
      if (w > 0) {
        auto& state = states[static_cast<size_t>(w)];
        if (!state) {
          state = std::make_unique<WorkerState<T>>();
          state->start(A, symbolic.get());
        }
        if (!state->ready()) {
          failure.record(k, internal_error("velmora: could not set up a worker's factor"));
          return;
        }
        ctx = state->context();
      }
      Error e = element(ctx, scratch[static_cast<size_t>(w)], k);
      if (!e.ok()) failure.record(k, std::move(e));
    });
  }

  int64_t done = own.numeric->factor_count - own_before;
  for (const auto& state : states) {
    if (state) done += state->factorizations();
  }
  add_factorizations<T>(done);
  return failure.take();
}

template Error run_chol_batch(CholPattern*, int64_t, const CholElement<double>&);
template Error run_chol_batch(CholPattern*, int64_t, const CholElement<complex128>&);

}  // namespace velmora
