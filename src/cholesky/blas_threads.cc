#include "cholesky/blas_threads.h"

#include <dlfcn.h>

#include <cstdlib>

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
  if (!f.get || !f.set) f = OpenBlasThreads{};
  // The library stays loaded (dgemm_ lives there); drop only our reference.
  dlclose(lib);
  return f;
}

const OpenBlasThreads& openblas() {
  static const OpenBlasThreads f = resolve();
  return f;
}

// True while a BlasCountKept lives. Guarded by chol_mutex: set and cleared by
// its holder, read by scopes on the holder's thread and on the workers it
// runs (which start after the set and are joined before the clear).
bool count_kept = false;

}  // namespace

BlasThreadScope::BlasThreadScope() {
  if (!openblas().get || count_kept) return;
  saved_ = current_ = openblas().get();
  set(1);
}

BlasThreadScope::~BlasThreadScope() { set(saved_); }

void BlasThreadScope::before_call(double flops) { set(flops >= kThreadedCallFlops ? saved_ : 1); }

void BlasThreadScope::set(int threads) {
  if (!openblas().set || count_kept || threads == current_) return;
  openblas().set(threads);
  current_ = threads;
}

int blas_thread_count() { return openblas().get ? openblas().get() : 1; }

double single_thread_factor_flops() {
  static const double flops = [] {
    const char* text = std::getenv("VELMORA_BLAS_THREADED_FLOPS");
    return text != nullptr ? std::strtod(text, nullptr) : 2.0e7;
  }();
  return flops;
}

FactorBlasCount::FactorBlasCount(double flops) {
  if (count_kept || !openblas().get || flops >= single_thread_factor_flops()) return;
  const int count = openblas().get();
  if (count != 1) {
    saved_ = count;
    openblas().set(1);
  }
}

FactorBlasCount::~FactorBlasCount() {
  if (saved_ > 0) openblas().set(saved_);
}

BlasCountKept::BlasCountKept(int threads) {
  if (threads > 0 && openblas().get && openblas().get() != threads) {
    saved_ = openblas().get();
    openblas().set(threads);
  }
  count_kept = true;
}

BlasCountKept::~BlasCountKept() {
  count_kept = false;
  if (saved_ > 0) openblas().set(saved_);
}

}  // namespace velmora
