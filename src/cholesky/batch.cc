#include "cholesky/batch.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "cholesky/blas_threads.h"
#include "cholesky/supernodal_selinv.h"
#include "cholesky/workspace.h"
#include "parallel/cores.h"
#include "parallel/pool.h"

namespace velmora {

namespace {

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
  CholContext<T> context() { return CholContext<T>{&common_, &numeric_, /*blas_kept=*/true}; }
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
  bool at(int64_t k) const { return k == index_.load(std::memory_order_relaxed); }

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

// One element's factorization and the answer from it.
template <typename T>
Error factorize_and_answer(const CholPattern& pattern, const CholContext<T>& ctx, const T* values,
                           int64_t nnz, bool may_reuse, std::vector<T>& scratch, int64_t k,
                           const CholAnswer<T>& answer) {
  std::string error;
  if (!factorize_in(pattern, ctx, values + k * nnz, nnz, error, may_reuse)) {
    return internal_error(std::move(error));
  }
  return answer(ctx, scratch, k);
}

template <typename T>
Error run_serial(CholPattern* pattern, const CholContext<T>& ctx, const T* values, int64_t nnz,
                 int64_t count, const CholAnswer<T>& answer, const CholAnswer<T>& selinv) {
  const int64_t before = ctx.numeric->factor_count;
  std::vector<T> scratch;
  Error result;
  for (int64_t k = 0; k < count && result.ok(); ++k) {
    result = factorize_and_answer(*pattern, ctx, values, nnz, true, scratch, k, answer);
    if (result.ok() && selinv) result = selinv(ctx, scratch, k);
  }
  add_factorizations<T>(ctx.numeric->factor_count - before);
  return result;
}

// The contexts of a parallel batch: slot 0 is the caller's (its workspace
// and the pattern's own state), the others are made on first use from A's
// structure and an analysis-only copy of the factor (made while no worker
// runs, as worker 0 may refactorize the pattern's own factor). One thread at
// a time uses a slot. Every slot leaves the BLAS count to the batch.
template <typename T>
class Contexts {
 public:
  Contexts(const CholContext<T>& own, int slots)
      : own_{own.cm, own.numeric, /*blas_kept=*/true},
        symbolic_(symbolic_copy(own_.numeric->L, own_.cm), FactorDeleter{own_.cm}),
        own_before_(own_.numeric->factor_count),
        states_(static_cast<size_t>(slots)),
        contexts_(static_cast<size_t>(slots)),
        scratch_(static_cast<size_t>(slots)) {}

  // False when the analysis could not be copied.
  bool ok() const { return symbolic_ != nullptr; }

  // Slot s's context; null when its state cannot be made.
  const CholContext<T>* at(int s) {
    if (s == 0) return &own_;
    auto& state = states_[static_cast<size_t>(s)];
    if (!state) {
      state = std::make_unique<WorkerState<T>>();
      state->start(own_.numeric->A, symbolic_.get());
      contexts_[static_cast<size_t>(s)] = state->context();
    }
    return state->ready() ? &contexts_[static_cast<size_t>(s)] : nullptr;
  }

  std::vector<T>& scratch(int s) { return scratch_[static_cast<size_t>(s)]; }

  // Factorizations done in every slot; called after the join.
  int64_t factorizations() const {
    int64_t done = own_.numeric->factor_count - own_before_;
    for (const auto& state : states_) {
      if (state) done += state->factorizations();
    }
    return done;
  }

 private:
  const CholContext<T> own_;
  FactorPtr symbolic_;
  const int64_t own_before_;
  std::vector<std::unique_ptr<WorkerState<T>>> states_;
  std::vector<CholContext<T>> contexts_;
  std::vector<std::vector<T>> scratch_;
};

}  // namespace

// Whole factorizations on separate workers scale almost perfectly when the
// BLAS runs on one thread: nothing is shared and nothing waits. That is how
// every factorization below single_thread_factor_flops() runs, in turn or
// not (blas_threads.h), so such batches go to the workers with the count at
// one for the whole batch. Larger ones run their BLAS on its own threads,
// which already keep the cores busy and whose count decides the bits: they
// run in turn. With a one-thread BLAS (OPENBLAS_NUM_THREADS=1) every batch
// goes to the workers.
int chol_batch_workers(int64_t count, double flops, int budget, int blas_threads) {
  const int workers = workers_for(count, budget);
  if (workers > 1 && blas_threads > 1 && flops >= single_thread_factor_flops()) return 1;
  return workers;
}

template <typename T>
Error run_chol_batch(CholPattern* pattern, const CholContext<T>& own, const T* values, int64_t nnz,
                     int64_t count, const CholAnswer<T>& answer, const CholAnswer<T>& selinv) {
  int workers = chol_batch_workers(count, factor_flops<T>(*pattern), thread_budget(),
                                   blas_thread_count());
  // The serial loop runs the selected inversion's BLAS on one thread only
  // when none of its calls is large; otherwise the count changes from call
  // to call, which parallel workers cannot share: such a batch runs in turn.
  if (selinv && !selinv_single_threaded(own.numeric->L)) workers = 1;
  if (workers <= 1) return run_serial(pattern, own, values, nnz, count, answer, selinv);

  Contexts<T> contexts(own, workers);
  if (!contexts.ok()) {
    return internal_error("velmora: could not copy the symbolic factor (status " +
                          std::to_string(own.cm->status) + ")");
  }
  // A worker reuses the factor it holds only where the serial loop surely
  // would: for an element repeating its predecessor's values. Element 0 is
  // always factorized: whether the pattern holds its values depends on which
  // worker ran what in earlier batches, and the factorization count must not.
  auto serial_reuses = [&](int64_t k) {
    return k > 0 && same_values(values + (k - 1) * nnz, values + k * nnz, nnz);
  };
  LowestFailure failure(count);
  auto first_stage = [&](int s, int64_t k) {
    const CholContext<T>* ctx = contexts.at(s);
    Error e = ctx == nullptr ? internal_error("velmora: could not set up a worker's factor")
                             : factorize_and_answer(*pattern, *ctx, values, nnz, serial_reuses(k),
                                                    contexts.scratch(s), k, answer);
    if (!e.ok()) failure.record(k, std::move(e));
  };

  // One BLAS thread for the whole batch, as each of these factorizations
  // (and, when single_threaded, each selected inversion) has in turn too;
  // elements go to whichever worker is free.
  BlasOneThread one_thread;
  run_parallel(count, workers, [&](int w, int64_t k) {
    if (failure.above(k)) return;
    first_stage(w, k);
    if (!selinv || failure.above(k) || failure.at(k)) return;
    Error e = selinv(*contexts.at(w), contexts.scratch(w), k);
    if (!e.ok()) failure.record(k, std::move(e));
  });

  add_factorizations<T>(contexts.factorizations());
  return failure.take();
}

template Error run_chol_batch(CholPattern*, const CholContext<double>&, const double*, int64_t,
                              int64_t, const CholAnswer<double>&, const CholAnswer<double>&);
template Error run_chol_batch(CholPattern*, const CholContext<complex128>&, const complex128*,
                              int64_t, int64_t, const CholAnswer<complex128>&,
                              const CholAnswer<complex128>&);

}  // namespace velmora
