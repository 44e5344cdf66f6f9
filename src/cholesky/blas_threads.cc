/*
 * Resolves OpenBLAS's get and set thread-count functions once, from the library dgemm_ is bound
 * to, and guards the process-wide count with one gate made of a mutex, a condition variable and
 * counters. One-thread scopes share the gate: the first to enter saves the count and sets it to
 * one, and the last to leave restores it. An owning scope waits until the gate is empty, records
 * the count, may change it call by call, and restores it when it leaves. When either symbol is
 * missing, every scope does nothing and blas_thread_count reports 1.
 */
#include "cholesky/blas_threads.h"

#include <dlfcn.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "cholesky/blas.h"

namespace velmora {
namespace {

using GetThreads = int (*)();
using SetThreads = void (*)(int);

struct OpenBlasThreads {
  GetThreads get = nullptr;
  SetThreads set = nullptr;
};

// Looked up in the library dgemm_ resolves to, so the count changed is that
// of the BLAS these kernels (and CHOLMOD's) actually call.
OpenBlasThreads resolve() {
  OpenBlasThreads f;
  Dl_info info;
  if (!dladdr(reinterpret_cast<void*>(&dgemm_), &info) || !info.dli_fname) return f;
  void* lib = dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
  if (!lib) return f;
  f.get = reinterpret_cast<GetThreads>(dlsym(lib, "openblas_get_num_threads"));
  f.set = reinterpret_cast<SetThreads>(dlsym(lib, "openblas_set_num_threads"));
  // Both functions or neither, so the rest of the code tests only get.
  if (!f.get || !f.set) f = OpenBlasThreads{};
  // The library stays loaded (dgemm_ lives there); drop only our reference.
  dlclose(lib);
  return f;
}

const OpenBlasThreads& openblas() {
  // A function-local static, so the lookup runs once, even with several threads calling at once.
  static const OpenBlasThreads f = resolve();
  return f;
}

// The gate. `saved` is the BLAS's own count while anyone is inside.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  int one_thread = 0;  // one-thread scopes inside
  bool owned = false;  // an owning scope inside
  int saved = 1;
};

Gate& gate() {
  static Gate g;
  return g;
}

}  // namespace

BlasOneThread::BlasOneThread() {
  if (!openblas().get) return;
  Gate& g = gate();
  std::unique_lock<std::mutex> lock(g.mutex);
  // One-thread scopes wait only for an owner, never for each other.
  g.changed.wait(lock, [&] { return !g.owned; });
  // Only the first entrant reads and sets the count. With a count of 4, the first scope saves 4
  // and sets 1, a second only raises the counter to 2, and the last to leave restores 4.
  if (g.one_thread++ == 0) {
    g.saved = openblas().get();
    if (g.saved != 1) openblas().set(1);
  }
}

BlasOneThread::~BlasOneThread() {
  if (!openblas().get) return;
  Gate& g = gate();
  {
    std::lock_guard<std::mutex> lock(g.mutex);
    if (--g.one_thread > 0) return;
    if (g.saved != 1) openblas().set(g.saved);
  }
  // Notified after the lock is released; this wakes waiting owners and one-thread scopes alike.
  g.changed.notify_all();
}

BlasOwnCount::BlasOwnCount() {
  if (!openblas().get) return;
  Gate& g = gate();
  std::unique_lock<std::mutex> lock(g.mutex);
  g.changed.wait(lock, [&] { return !g.owned && g.one_thread == 0; });
  g.owned = true;
  // Kept in g.saved as well, so blas_thread_count reports the entry count while the owner has
  // changed it.
  saved_ = current_ = g.saved = openblas().get();
}

BlasOwnCount::~BlasOwnCount() {
  if (!openblas().get) return;
  Gate& g = gate();
  {
    std::lock_guard<std::mutex> lock(g.mutex);
    if (current_ != saved_) openblas().set(saved_);
    g.owned = false;
  }
  g.changed.notify_all();
}

void BlasOwnCount::set(int threads) {
  if (!openblas().set || threads == current_) return;
  openblas().set(threads);
  current_ = threads;
}

BlasThreadScope::BlasThreadScope(bool all_small, bool kept) {
  if (kept) return;
  if (all_small) {
    one_.emplace();
  } else {
    own_.emplace();
    own_->set(1);
  }
}

BlasThreadScope::~BlasThreadScope() = default;

void BlasThreadScope::before_call(double flops) {
  // A call of 1e8 multiply-adds (at least 5e7) gets the saved count; one of 1e6 gets one thread.
  if (own_) own_->set(flops >= kThreadedCallFlops ? own_->saved() : 1);
}

int blas_thread_count() {
  if (!openblas().get) return 1;
  Gate& g = gate();
  std::lock_guard<std::mutex> lock(g.mutex);
  return g.owned || g.one_thread > 0 ? g.saved : openblas().get();
}

double single_thread_factor_flops() {
  static const double flops = [] {
    const char* text = std::getenv("VELMORA_BLAS_THREADED_FLOPS");
    // strtod returns 0 for text that is not a number, and then every factorization takes an owning
    // scope.
    return text != nullptr ? std::strtod(text, nullptr) : 1.0e9;
  }();
  return flops;
}

FactorBlasCount::FactorBlasCount(double flops, bool kept) {
  if (kept) return;
  if (flops < single_thread_factor_flops()) {
    one_.emplace();
  } else {
    own_.emplace();
  }
}

}  // namespace velmora
