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
Solution to_numpy(const std::vector<double>& x) {
  double* data = new double[x.size()];
  std::memcpy(data, x.data(), x.size() * sizeof(double));
  nb::capsule owner(data, [](void* p) noexcept { delete[] static_cast<double*>(p); });
  return Solution(data, {x.size()}, owner);
}

void check_pattern(const Indices& indptr, const Indices& indices, int64_t n) {
  if (n < 1 || static_cast<int64_t>(indptr.shape(0)) != n + 1)
    throw std::invalid_argument("indptr must have n + 1 entries");
  if (indptr.data()[n] != static_cast<int64_t>(indices.shape(0)))
    throw std::invalid_argument("indptr[n] must equal len(indices)");
}

void check_values(const ValueSets& values, size_t nnz) {
  if (values.shape(0) < 1 || values.shape(1) != nnz)
    throw std::invalid_argument("values must have shape (k >= 1, nnz)");
}

void check_rhs(const Vector& b, int64_t n) {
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

class RawKlu {
 public:
  RawKlu(Indices indptr, Indices indices, int64_t n) : n_(n) {
    check_pattern(indptr, indices, n);
    nnz_ = indices.shape(0);
    Ap_.assign(indptr.data(), indptr.data() + n + 1);
    Ai_.assign(indices.data(), indices.data() + nnz_);
    klu_defaults(&common_);
    symbolic_ = klu_analyze(static_cast<int32_t>(n), Ap_.data(), Ai_.data(), &common_);
    if (symbolic_ == nullptr) fail("klu_analyze");
    x_.resize(n);
  }

  ~RawKlu() { klu_free_symbolic(&symbolic_, &common_); }

  RawKlu(const RawKlu&) = delete;
  RawKlu& operator=(const RawKlu&) = delete;

  std::vector<double> factor_solve(ValueSets values, Vector b, int64_t iters) {
    check_values(values, nnz_);
    check_rhs(b, n_);
    std::vector<double> times(iters);
    for (int64_t it = 0; it < iters; ++it) {
      const double* x = values.data() + (counter_++ % values.shape(0)) * nnz_;
      auto t0 = Clock::now();
      factor_and_solve(x, b.data());
      times[it] = seconds_since(t0);
    }
    return times;
  }

  Solution solution(ValueSets values, Vector b) {
    check_values(values, nnz_);
    check_rhs(b, n_);
    factor_and_solve(values.data(), b.data());
    return to_numpy(x_);
  }

  // Per iteration: one klu_solve with a factorization of the first value
  // set already in place (the work left when the values repeat).
  std::vector<double> solve_only(ValueSets values, Vector b, int64_t iters) {
    check_values(values, nnz_);
    check_rhs(b, n_);
    klu_numeric* numeric = klu_factor(Ap_.data(), Ai_.data(), const_cast<double*>(values.data()),
                                      symbolic_, &common_);
    if (numeric == nullptr || common_.status != KLU_OK) {
      if (numeric != nullptr) klu_free_numeric(&numeric, &common_);
      fail("klu_factor");
    }
    std::vector<double> times(iters);
    bool ok = true;
    for (int64_t it = 0; it < iters && ok; ++it) {
      auto t0 = Clock::now();
      std::memcpy(x_.data(), b.data(), n_ * sizeof(double));
      ok = klu_solve(symbolic_, numeric, static_cast<int32_t>(n_), 1, x_.data(), &common_);
      times[it] = seconds_since(t0);
    }
    klu_free_numeric(&numeric, &common_);
    if (!ok) fail("klu_solve");
    return times;
  }

 private:
  [[noreturn]] void fail(const char* what) {
    throw std::runtime_error(std::string(what) + " failed (status " +
                             std::to_string(common_.status) + ")");
  }

  void factor_and_solve(const double* values, const double* b) {
    klu_numeric* numeric = klu_factor(Ap_.data(), Ai_.data(), const_cast<double*>(values),
                                      symbolic_, &common_);
    if (numeric == nullptr || common_.status != KLU_OK) {
      if (numeric != nullptr) klu_free_numeric(&numeric, &common_);
      fail("klu_factor");
    }
    std::memcpy(x_.data(), b, n_ * sizeof(double));
    bool ok = klu_solve(symbolic_, numeric, static_cast<int32_t>(n_), 1, x_.data(), &common_);
    klu_free_numeric(&numeric, &common_);
    if (!ok) fail("klu_solve");
  }

  int64_t n_;
  size_t nnz_ = 0;
  uint64_t counter_ = 0;
  std::vector<int32_t> Ap_, Ai_;
  klu_common common_{};
  klu_symbolic* symbolic_ = nullptr;
  std::vector<double> x_;
};

// ---------------------------------------------------------------------------
// Complex KLU, the same loop through klu_z_factor / klu_z_solve: values and
// right-hand side are complex128 (interleaved, as KLU's complex routines
// take them).

using ComplexValueSets =
    nb::ndarray<const std::complex<double>, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
using ComplexVector =
    nb::ndarray<const std::complex<double>, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using ComplexSolution = nb::ndarray<nb::numpy, std::complex<double>, nb::ndim<1>>;

class RawKluComplex {
 public:
  RawKluComplex(Indices indptr, Indices indices, int64_t n) : n_(n) {
    check_pattern(indptr, indices, n);
    nnz_ = indices.shape(0);
    Ap_.assign(indptr.data(), indptr.data() + n + 1);
    Ai_.assign(indices.data(), indices.data() + nnz_);
    klu_defaults(&common_);
    symbolic_ = klu_analyze(static_cast<int32_t>(n), Ap_.data(), Ai_.data(), &common_);
    if (symbolic_ == nullptr) fail("klu_analyze");
    x_.resize(n);
  }

  ~RawKluComplex() { klu_free_symbolic(&symbolic_, &common_); }

  RawKluComplex(const RawKluComplex&) = delete;
  RawKluComplex& operator=(const RawKluComplex&) = delete;

  std::vector<double> factor_solve(ComplexValueSets values, ComplexVector b, int64_t iters) {
    check(values, b);
    std::vector<double> times(iters);
    for (int64_t it = 0; it < iters; ++it) {
      const std::complex<double>* x = values.data() + (counter_++ % values.shape(0)) * nnz_;
      auto t0 = Clock::now();
      factor_and_solve(x, b.data());
      times[it] = seconds_since(t0);
    }
    return times;
  }

  ComplexSolution solution(ComplexValueSets values, ComplexVector b) {
    check(values, b);
    factor_and_solve(values.data(), b.data());
    auto* data = new std::complex<double>[x_.size()];
    std::memcpy(data, x_.data(), x_.size() * sizeof(std::complex<double>));
    nb::capsule owner(data, [](void* p) noexcept { delete[] static_cast<std::complex<double>*>(p); });
    return ComplexSolution(data, {x_.size()}, owner);
  }

 private:
  [[noreturn]] void fail(const char* what) {
    throw std::runtime_error(std::string(what) + " failed (status " +
                             std::to_string(common_.status) + ")");
  }

  void check(const ComplexValueSets& values, const ComplexVector& b) {
    if (values.shape(0) < 1 || values.shape(1) != nnz_)
      throw std::invalid_argument("values must have shape (k >= 1, nnz)");
    if (static_cast<int64_t>(b.shape(0)) != n_) throw std::invalid_argument("b must have n entries");
  }

  void factor_and_solve(const std::complex<double>* values, const std::complex<double>* b) {
    double* ax = const_cast<double*>(reinterpret_cast<const double*>(values));
    klu_numeric* numeric = klu_z_factor(Ap_.data(), Ai_.data(), ax, symbolic_, &common_);
    if (numeric == nullptr || common_.status != KLU_OK) {
      if (numeric != nullptr) klu_z_free_numeric(&numeric, &common_);
      fail("klu_z_factor");
    }
    std::memcpy(x_.data(), b, n_ * sizeof(std::complex<double>));
    bool ok = klu_z_solve(symbolic_, numeric, static_cast<int32_t>(n_), 1,
                          reinterpret_cast<double*>(x_.data()), &common_);
    klu_z_free_numeric(&numeric, &common_);
    if (!ok) fail("klu_z_solve");
  }

  int64_t n_;
  size_t nnz_ = 0;
  uint64_t counter_ = 0;
  std::vector<int32_t> Ap_, Ai_;
  klu_common common_{};
  klu_symbolic* symbolic_ = nullptr;
  std::vector<std::complex<double>> x_;
};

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
      .def("solution", &RawKlu::solution, nb::arg("values"), nb::arg("b"));

  nb::class_<RawKluComplex>(m, "RawKluComplex")
      .def(nb::init<Indices, Indices, int64_t>(), nb::arg("indptr"), nb::arg("indices"),
           nb::arg("n"), "Analyse a CSC pattern (int32) with KLU's defaults.")
      .def("factor_solve", &RawKluComplex::factor_solve, nb::arg("values"), nb::arg("b"),
           nb::arg("iters"), "Seconds per iteration of klu_z_factor + klu_z_solve + free.")
      .def("solution", &RawKluComplex::solution, nb::arg("values"), nb::arg("b"));
}
