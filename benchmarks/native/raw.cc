// Raw CHOLMOD and KLU, timed in C++, as the reference the benchmarks hold
// velmora against. Each object analyses its pattern once (as a user of the
// libraries would) and then times only the numeric work per iteration, so
// the figures contain no Python, no JAX dispatch and no pattern handling.
//
// Matrices arrive as compressed-column arrays straight from scipy (int32
// indptr/indices, float64 data). Value sets come as a 2-D array [k, nnz];
// iteration i of an object uses row (counter + i) mod k, and the counter
// survives between calls, so that interleaved timing rounds keep cycling
// through the value sets exactly as the velmora side does.

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <cholmod.h>
#include <klu.h>

#include <chrono>
#include <complex>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace nb = nanobind;

namespace {

using Indices = nb::ndarray<const int32_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using Vector = nb::ndarray<const double, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using ValueSets = nb::ndarray<const double, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
using Clock = std::chrono::steady_clock;
using Solution = nb::ndarray<nb::numpy, double, nb::ndim<1>>;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// A NumPy copy of a solution vector (no Python list: the memory probe
// would count its float objects).
template <typename T>
nb::ndarray<nb::numpy, T, nb::ndim<1>> to_numpy(const std::vector<T>& x) {
  T* data = new T[x.size()];
  std::memcpy(data, x.data(), x.size() * sizeof(T));
  nb::capsule owner(data, [](void* p) noexcept { delete[] static_cast<T*>(p); });
  return nb::ndarray<nb::numpy, T, nb::ndim<1>>(data, {x.size()}, owner);
}

void check_pattern(const Indices& indptr, const Indices& indices, int64_t n) {
  if (n < 1 || static_cast<int64_t>(indptr.shape(0)) != n + 1)
    throw std::invalid_argument("indptr must have n + 1 entries");
  if (indptr.data()[n] != static_cast<int64_t>(indices.shape(0)))
    throw std::invalid_argument("indptr[n] must equal len(indices)");
}

template <typename Values>
void check_values(const Values& values, size_t nnz) {
  if (values.shape(0) < 1 || values.shape(1) != nnz)
    throw std::invalid_argument("values must have shape (k >= 1, nnz)");
}

template <typename Rhs>
void check_rhs(const Rhs& b, int64_t n) {
  if (static_cast<int64_t>(b.shape(0)) != n) throw std::invalid_argument("b must have n entries");
}

// ---------------------------------------------------------------------------
// CHOLMOD: the same workspace settings as the engine (print off, no error
// handler, final_ll on, supernodal left at CHOLMOD_AUTO unless asked), an
// upper-triangle (stype 1) matrix, one cholmod_analyze, then per iteration
// the values are copied in, cholmod_factorize runs and cholmod_solve2 solves
// with workspaces kept between iterations.

class RawCholmod {
 public:
  RawCholmod(Indices indptr, Indices indices, int64_t n, int supernodal) : n_(n) {
    check_pattern(indptr, indices, n);
    nnz_ = indices.shape(0);
    cholmod_start(&common_);
    common_.print = 0;
    common_.error_handler = nullptr;
    common_.final_ll = 1;
    common_.supernodal = supernodal;
    A_ = cholmod_allocate_sparse(n, n, nnz_, 1, 1, 1, CHOLMOD_REAL, &common_);
    if (A_ == nullptr) fail("cholmod_allocate_sparse");
    std::memcpy(A_->p, indptr.data(), (n + 1) * sizeof(int32_t));
    std::memcpy(A_->i, indices.data(), nnz_ * sizeof(int32_t));
    std::memset(A_->x, 0, nnz_ * sizeof(double));
    L_ = cholmod_analyze(A_, &common_);
    if (L_ == nullptr || common_.status < 0) fail("cholmod_analyze");
    B_ = cholmod_zeros(n, 1, CHOLMOD_REAL, &common_);
    if (B_ == nullptr) fail("cholmod_zeros");
    out_.resize(n);
  }

  ~RawCholmod() {
    cholmod_free_factor(&L_, &common_);
    cholmod_free_sparse(&A_, &common_);
    cholmod_free_dense(&B_, &common_);
    cholmod_free_dense(&X_, &common_);
    cholmod_free_dense(&Y_, &common_);
    cholmod_free_dense(&E_, &common_);
    cholmod_finish(&common_);
  }

  RawCholmod(const RawCholmod&) = delete;
  RawCholmod& operator=(const RawCholmod&) = delete;

  // Per iteration: new values, numeric factorization and one solve.
  std::vector<double> factor_solve(ValueSets values, Vector b, int64_t iters) {
    check_values(values, nnz_);
    set_rhs(b);
    std::vector<double> times(iters);
    for (int64_t it = 0; it < iters; ++it) {
      const double* x = next_values(values);
      auto t0 = Clock::now();
      factorize(x);
      solve();
      times[it] = seconds_since(t0);
    }
    return times;
  }

  // Per iteration: numeric factorization only.
  std::vector<double> factor_only(ValueSets values, int64_t iters) {
    check_values(values, nnz_);
    std::vector<double> times(iters);
    for (int64_t it = 0; it < iters; ++it) {
      const double* x = next_values(values);
      auto t0 = Clock::now();
      factorize(x);
      times[it] = seconds_since(t0);
    }
    return times;
  }

  // Per iteration: cholmod_solve2 with the factor already in place (the
  // work left when the values repeat). Factorizes first if asked to.
  std::vector<double> solve_only(ValueSets values, Vector b, int64_t iters) {
    check_values(values, nnz_);
    set_rhs(b);
    if (!factorized_) factorize(values.data());
    std::vector<double> times(iters);
    for (int64_t it = 0; it < iters; ++it) {
      auto t0 = Clock::now();
      solve();
      times[it] = seconds_since(t0);
    }
    return times;
  }

  // One factorization and solve; returns x (for checking answers).
  Solution solution(ValueSets values, Vector b) {
    check_values(values, nnz_);
    set_rhs(b);
    factorize(values.data());
    solve();
    return to_numpy(out_);
  }

  bool is_super() const { return L_->is_super != 0; }
  bool is_ll() const { return L_->is_ll != 0; }
  // Entries of L (supernodal: including the zeros inside supernodes).
  double factor_entries() const { return common_.lnz; }
  double flops() const { return common_.fl; }
  size_t memory_usage() const { return common_.memory_usage; }
  size_t memory_inuse() const { return common_.memory_inuse; }

 private:
  [[noreturn]] void fail(const char* what) {
    throw std::runtime_error(std::string(what) + " failed (status " +
                             std::to_string(common_.status) + ")");
  }

  const double* next_values(const ValueSets& values) {
    size_t k = values.shape(0);
    return values.data() + (counter_++ % k) * nnz_;
  }

  void set_rhs(const Vector& b) {
    check_rhs(b, n_);
    std::memcpy(B_->x, b.data(), n_ * sizeof(double));
  }

  void factorize(const double* x) {
    std::memcpy(A_->x, x, nnz_ * sizeof(double));
    common_.status = CHOLMOD_OK;
    cholmod_factorize(A_, L_, &common_);
    if (common_.status != CHOLMOD_OK) fail("cholmod_factorize");
    factorized_ = true;
  }

  void solve() {
    if (!cholmod_solve2(CHOLMOD_A, L_, B_, nullptr, &X_, nullptr, &Y_, &E_, &common_))
      fail("cholmod_solve2");
    std::memcpy(out_.data(), X_->x, n_ * sizeof(double));
  }

  int64_t n_;
  size_t nnz_ = 0;
  uint64_t counter_ = 0;
  bool factorized_ = false;
  cholmod_common common_{};
  cholmod_sparse* A_ = nullptr;
  cholmod_factor* L_ = nullptr;
  cholmod_dense* B_ = nullptr;
  cholmod_dense* X_ = nullptr;
  cholmod_dense* Y_ = nullptr;
  cholmod_dense* E_ = nullptr;
  std::vector<double> out_;
};

// ---------------------------------------------------------------------------
// KLU with its defaults: one klu_analyze, then per iteration klu_factor on
// the new values, klu_solve of one right-hand side and klu_free_numeric.
// The complex loop is the same through klu_z_factor / klu_z_solve, with
// values and right-hand side complex128 (interleaved, as KLU's complex
// routines take them).

template <typename T>
struct KluRoutines;

template <>
struct KluRoutines<double> {
  static constexpr const char* factor_name = "klu_factor";
  static constexpr const char* solve_name = "klu_solve";
  static klu_numeric* factor(int32_t* Ap, int32_t* Ai, const double* x, klu_symbolic* s, klu_common* c) {
    return klu_factor(Ap, Ai, const_cast<double*>(x), s, c);
  }
  static bool solve(klu_symbolic* s, klu_numeric* num, int32_t n, double* x, klu_common* c) {
    return klu_solve(s, num, n, 1, x, c);
  }
  static void free_numeric(klu_numeric** num, klu_common* c) { klu_free_numeric(num, c); }
};

template <>
struct KluRoutines<std::complex<double>> {
  using Z = std::complex<double>;
  static constexpr const char* factor_name = "klu_z_factor";
  static constexpr const char* solve_name = "klu_z_solve";
  static klu_numeric* factor(int32_t* Ap, int32_t* Ai, const Z* x, klu_symbolic* s, klu_common* c) {
    return klu_z_factor(Ap, Ai, const_cast<double*>(reinterpret_cast<const double*>(x)), s, c);
  }
  static bool solve(klu_symbolic* s, klu_numeric* num, int32_t n, Z* x, klu_common* c) {
    return klu_z_solve(s, num, n, 1, reinterpret_cast<double*>(x), c);
  }
  static void free_numeric(klu_numeric** num, klu_common* c) { klu_z_free_numeric(num, c); }
};

template <typename T>
class RawKluOf {
 public:
  using Values = nb::ndarray<const T, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
  using Rhs = nb::ndarray<const T, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
  using Out = nb::ndarray<nb::numpy, T, nb::ndim<1>>;
  using Klu = KluRoutines<T>;

  RawKluOf(Indices indptr, Indices indices, int64_t n) : n_(n) {
    check_pattern(indptr, indices, n);
    nnz_ = indices.shape(0);
    Ap_.assign(indptr.data(), indptr.data() + n + 1);
    Ai_.assign(indices.data(), indices.data() + nnz_);
    klu_defaults(&common_);
    symbolic_ = klu_analyze(static_cast<int32_t>(n), Ap_.data(), Ai_.data(), &common_);
    if (symbolic_ == nullptr) fail("klu_analyze");
    x_.resize(n);
  }

  ~RawKluOf() { klu_free_symbolic(&symbolic_, &common_); }

  RawKluOf(const RawKluOf&) = delete;
  RawKluOf& operator=(const RawKluOf&) = delete;

  std::vector<double> factor_solve(Values values, Rhs b, int64_t iters) {
    check(values, b);
    std::vector<double> times(iters);
    for (int64_t it = 0; it < iters; ++it) {
      const T* x = values.data() + (counter_++ % values.shape(0)) * nnz_;
      auto t0 = Clock::now();
      factor_and_solve(x, b.data());
      times[it] = seconds_since(t0);
    }
    return times;
  }

  Out solution(Values values, Rhs b) {
    check(values, b);
    factor_and_solve(values.data(), b.data());
    return to_numpy(x_);
  }

  // Per iteration: one solve with a factorization of the first value set
  // already in place (the work left when the values repeat).
  std::vector<double> solve_only(Values values, Rhs b, int64_t iters) {
    check(values, b);
    klu_numeric* numeric = factor(values.data());
    std::vector<double> times(iters);
    bool ok = true;
    for (int64_t it = 0; it < iters && ok; ++it) {
      auto t0 = Clock::now();
      std::memcpy(x_.data(), b.data(), n_ * sizeof(T));
      ok = Klu::solve(symbolic_, numeric, static_cast<int32_t>(n_), x_.data(), &common_);
      times[it] = seconds_since(t0);
    }
    Klu::free_numeric(&numeric, &common_);
    if (!ok) fail(Klu::solve_name);
    return times;
  }

  // Entries of L and U (diagonals included) after factorizing the first
  // value set; the off-diagonal blocks of the block triangular form are
  // the matrix's own entries, not fill, and are not counted.
  double factor_entries(Values values) {
    check_values(values, nnz_);
    klu_numeric* numeric = factor(values.data());
    const double entries = static_cast<double>(numeric->lnz) + numeric->unz;
    Klu::free_numeric(&numeric, &common_);
    return entries;
  }

 private:
  [[noreturn]] void fail(const char* what) {
    throw std::runtime_error(std::string(what) + " failed (status " +
                             std::to_string(common_.status) + ")");
  }

  void check(const Values& values, const Rhs& b) const {
    check_values(values, nnz_);
    check_rhs(b, n_);
  }

  klu_numeric* factor(const T* values) {
    klu_numeric* numeric = Klu::factor(Ap_.data(), Ai_.data(), values, symbolic_, &common_);
    if (numeric == nullptr || common_.status != KLU_OK) {
      if (numeric != nullptr) Klu::free_numeric(&numeric, &common_);
      fail(Klu::factor_name);
    }
    return numeric;
  }

  void factor_and_solve(const T* values, const T* b) {
    klu_numeric* numeric = factor(values);
    std::memcpy(x_.data(), b, n_ * sizeof(T));
    bool ok = Klu::solve(symbolic_, numeric, static_cast<int32_t>(n_), x_.data(), &common_);
    Klu::free_numeric(&numeric, &common_);
    if (!ok) fail(Klu::solve_name);
  }

  int64_t n_;
  size_t nnz_ = 0;
  uint64_t counter_ = 0;
  std::vector<int32_t> Ap_, Ai_;
  klu_common common_{};
  klu_symbolic* symbolic_ = nullptr;
  std::vector<T> x_;
};

using RawKlu = RawKluOf<double>;
using RawKluComplex = RawKluOf<std::complex<double>>;

}  // namespace

NB_MODULE(velmora_bench_raw, m) {
  m.doc() = "Raw CHOLMOD and KLU timing loops for the velmora benchmarks";

  nb::class_<RawCholmod>(m, "RawCholmod")
      .def(nb::init<Indices, Indices, int64_t, int>(), nb::arg("indptr"), nb::arg("indices"),
           nb::arg("n"), nb::arg("supernodal") = CHOLMOD_AUTO,
           "Analyse the upper triangle given as CSC arrays (int32).")
      .def("factor_solve", &RawCholmod::factor_solve, nb::arg("values"), nb::arg("b"),
           nb::arg("iters"), "Seconds per iteration of factorize + solve.")
      .def("factor_only", &RawCholmod::factor_only, nb::arg("values"), nb::arg("iters"),
           "Seconds per numeric factorization.")
      .def("solve_only", &RawCholmod::solve_only, nb::arg("values"), nb::arg("b"),
           nb::arg("iters"), "Seconds per cholmod_solve2 with the factor in place.")
      .def("solution", &RawCholmod::solution, nb::arg("values"), nb::arg("b"))
      .def_prop_ro("is_super", &RawCholmod::is_super)
      .def_prop_ro("is_ll", &RawCholmod::is_ll)
      .def_prop_ro("factor_entries", &RawCholmod::factor_entries)
      .def_prop_ro("flops", &RawCholmod::flops)
      .def_prop_ro("memory_usage", &RawCholmod::memory_usage,
                   "Peak bytes CHOLMOD allocated through this workspace.")
      .def_prop_ro("memory_inuse", &RawCholmod::memory_inuse);

  nb::class_<RawKlu>(m, "RawKlu")
      .def(nb::init<Indices, Indices, int64_t>(), nb::arg("indptr"), nb::arg("indices"),
           nb::arg("n"), "Analyse a CSC pattern (int32) with KLU's defaults.")
      .def("factor_solve", &RawKlu::factor_solve, nb::arg("values"), nb::arg("b"),
           nb::arg("iters"), "Seconds per iteration of klu_factor + klu_solve + free.")
      .def("solve_only", &RawKlu::solve_only, nb::arg("values"), nb::arg("b"),
           nb::arg("iters"), "Seconds per klu_solve with the first value set factorized.")
      .def("solution", &RawKlu::solution, nb::arg("values"), nb::arg("b"))
      .def("factor_entries", &RawKlu::factor_entries, nb::arg("values"));

  nb::class_<RawKluComplex>(m, "RawKluComplex")
      .def(nb::init<Indices, Indices, int64_t>(), nb::arg("indptr"), nb::arg("indices"),
           nb::arg("n"), "Analyse a CSC pattern (int32) with KLU's defaults.")
      .def("factor_solve", &RawKluComplex::factor_solve, nb::arg("values"), nb::arg("b"),
           nb::arg("iters"), "Seconds per iteration of klu_z_factor + klu_z_solve + free.")
      .def("solution", &RawKluComplex::solution, nb::arg("values"), nb::arg("b"));
}
