#include "distributed/instance.h"

#include <algorithm>
#include <cmath>

#include "distributed/mpi_runtime.h"
#include "distributed/redistribute.h"

namespace velmora::dist {

namespace {

// MUMPS's arrays are 1-based in the documentation; ICNTL(k) is icntl[k - 1].
template <typename S>
int& icntl(S& s, int k) { return s.icntl[k - 1]; }
template <typename S>
int infog(const S& s, int k) { return s.infog[k - 1]; }
template <typename S>
int info(const S& s, int k) { return s.info[k - 1]; }

bool work_space_too_small(int code) {
  return code == -8 || code == -9 || code == -14 || code == -15 || code == -17 || code == -20;
}

// Under ICNTL(23) MUMPS sizes its main work array S from the limit, not
// from the analysis's estimate and ICNTL(14)'s margin: S too small (-9) or
// the limit itself too small (-19) is final, since a larger margin only
// takes more of the limit for the other arrays.
bool limit_reached(int code) { return code == -9 || code == -19; }

// estimate_mb is INFOG(16), the analysis's estimate on the process needing
// most: like the code, the same on every process, and so is the message.
std::string limit_message(int code, int64_t limit_mb, int estimate_mb) {
  return "the factorization needs more than the memory limit of " + std::to_string(limit_mb) +
         " MB per process (INFOG(1)=" + std::to_string(code) + "; MUMPS estimated " +
         std::to_string(estimate_mb) +
         " MB on the process needing most): raise the limit or use more processes";
}

std::string mumps_message(int code, int detail) {
  switch (code) {
    case -10: return "the matrix is numerically singular";
    case -40: return "the matrix is not positive definite";
    case -9:
    case -8:
    case -14:
    case -15:
    case -17:
    case -20:
      return "MUMPS's work space was too small (INFOG(1)=" + std::to_string(code) + ")";
    case -13:
      return "MUMPS could not allocate " + std::to_string(detail) +
             (detail < 0 ? " million bytes" : " values") + " (INFOG(1)=-13): out of memory";
    case -19: return "the factorization needs more memory than MUMPS was allowed (INFOG(1)=-19)";
    default: break;
  }
  return "MUMPS failed with INFOG(1)=" + std::to_string(code) + ", INFOG(2)=" + std::to_string(detail);
}

}  // namespace

template <typename T>
MumpsInstance<T>::MumpsInstance(MPI_Comm comm, Symmetry sym) : comm_(comm) {
  s_.comm_fortran = static_cast<int>(MPI_Comm_c2f(comm));
  s_.sym = static_cast<int>(sym);
  s_.par = 1;  // the host process takes part in the factorization
  s_.job = -1;
  MumpsCalls<T>::call(&s_);
  create_error_ = check("initialisation");
  live_ = create_error_.ok();
  // Silent: every failure comes back as an Error of ours.
  icntl(s_, 1) = -1;
  icntl(s_, 2) = -1;
  icntl(s_, 3) = -1;
  icntl(s_, 4) = 0;
}

template <typename T>
MumpsInstance<T>::~MumpsInstance() {
  // JOB=-2 is collective; after MPI_Finalize it cannot run and the memory
  // goes with the process.
  if (!live_ || !mpi_usable()) return;
  s_.job = -2;
  MumpsCalls<T>::call(&s_);
}

template <typename T>
Error MumpsInstance<T>::check(const char* step) {
  const int code = infog(s_, 1);
  if (code >= 0) return success();
  return internal_error(std::string("velmora(distributed): ") + step + ": " +
                        mumps_message(code, infog(s_, 2)));
}

template <typename T>
Error MumpsInstance<T>::analyse(int64_t n, Assembly assembly) {
  assembly_ = std::move(assembly);
  n_ = n;
  s_.n = static_cast<int>(n);
  icntl(s_, 5) = 0;   // assembled
  icntl(s_, 18) = 3;  // distributed entries, each process its own
  s_.nnz_loc = static_cast<int64_t>(assembly_.irn.size());
  s_.nz_loc = static_cast<int>(assembly_.irn.size());
  // A process with no entries still passes valid pointers.
  if (assembly_.irn.empty()) {
    assembly_.irn.reserve(1);
    assembly_.jcn.reserve(1);
  }
  s_.irn_loc = assembly_.irn.data();
  s_.jcn_loc = assembly_.jcn.data();
  int size = 1;
  MPI_Comm_size(comm_, &size);
  icntl(s_, 33) = 1;  // the determinant, for logdet
  // A positive definite matrix is factorized without pivoting, where
  // scaling buys no stability (Cholesky is backward stable as it is, and
  // CHOLMOD does not scale either) but costs a pass over the entries at
  // every factorization: 10-15% of a refactorization of a 2-D Laplacian.
  // MUMPS's automatic scaling stays for general matrices, whose pivoting
  // it helps.
  if (s_.sym == static_cast<int>(Symmetry::kPositiveDefinite)) icntl(s_, 8) = 0;
  parallel_ordering_ = size > 1 && n >= kParallelOrderingRows * size;
  if (parallel_ordering_) {
    icntl(s_, 28) = 2;  // parallel analysis
    icntl(s_, 29) = 1;  // PT-Scotch
    s_.job = 1;
    MumpsCalls<T>::call(&s_);
    // PT-Scotch can fail to order a graph too small for its processes;
    // the sequential ordering then takes over. INFOG(1) is global, so
    // every process retries alike.
    if (infog(s_, 1) != -50) {
      factorized_ = false;
      return check("analysis");
    }
    parallel_ordering_ = false;
  }
  icntl(s_, 28) = 1;  // sequential analysis
  icntl(s_, 7) = 2;   // AMF
  s_.job = 1;
  MumpsCalls<T>::call(&s_);
  factorized_ = false;
  return check("analysis");
}

template <typename T>
Error MumpsInstance<T>::factorize(const T* Ax, int64_t limit_mb) {
  assemble_values(assembly_, Ax, values_);
  if (values_.empty()) values_.reserve(1);
  s_.a_loc = mumps_values(values_.data());
  // Set before every factorization: the instance may have been analysed,
  // or last factorized, under another limit. The caller has agreed it
  // across processes.
  limit_mb_ = limit_mb;
  icntl(s_, 23) = static_cast<int>(limit_mb);
  s_.job = 2;
  MumpsCalls<T>::call(&s_);
  // MUMPS sizes its work space from the analysis's estimate plus ICNTL(14)
  // per cent; pivoting and parallel orderings can need more. A work space
  // too small (not an allocation that failed) is retried with the margin
  // doubled. INFOG(1) is global, so every process retries alike.
  for (int retry = 0; retry < 4 && work_space_too_small(infog(s_, 1)) &&
                      !(limit_mb > 0 && limit_reached(infog(s_, 1)));
       ++retry) {
    icntl(s_, 14) = 2 * std::max(icntl(s_, 14), 20);
    MumpsCalls<T>::call(&s_);
  }
  // Under a limit, any work space still too small is the limit's doing.
  const int code = infog(s_, 1);
  Error e = limit_mb > 0 && (limit_reached(code) || work_space_too_small(code))
                ? internal_error("velmora(distributed): factorization: " +
                                 limit_message(code, limit_mb, infog(s_, 16)))
                : check("factorization");
  // SYM=1 factorizes L D L^T without looking at the signs of D; INFOG(12)
  // counts its negative pivots, the same on every process.
  if (e.ok() && s_.sym == static_cast<int>(Symmetry::kPositiveDefinite) && infog(s_, 12) > 0) {
    e = internal_error("velmora(distributed): factorization: the matrix is not positive definite");
  }
  factorized_ = e.ok();
  return e;
}

template <typename T>
bool MumpsInstance<T>::holds_values(const T* Ax, int64_t limit_mb) const {
  if (!factorized_ || limit_mb != limit_mb_) return false;
  std::vector<T> assembled;
  assemble_values(assembly_, Ax, assembled);
  return assembled.size() == values_.size() &&
         same_values(assembled.data(), values_.data(), static_cast<int64_t>(assembled.size()));
}

template <typename T>
MemoryReport MumpsInstance<T>::memory_report() const {
  MemoryReport r;
  r.limit_mb = limit_mb_;
  r.estimated_mb = info(s_, 15);
  r.allocated_mb = info(s_, 16);
  r.used_mb = info(s_, 22);
  r.estimated_max_mb = infog(s_, 16);
  r.estimated_sum_mb = infog(s_, 17);
  r.allocated_max_mb = infog(s_, 18);
  r.allocated_sum_mb = infog(s_, 19);
  r.used_max_mb = infog(s_, 21);
  r.used_sum_mb = infog(s_, 22);
  // A count past INFOG's 32 bits is given negated, in millions.
  const int64_t entries = infog(s_, 29);
  r.factor_entries = entries < 0 ? -entries * 1000000 : entries;
  r.status = infog(s_, 1);
  r.recorded = true;
  return r;
}

template <typename T>
Error MumpsInstance<T>::solve(const std::vector<int64_t>& offsets, const T* b, int64_t nrhs,
                              bool transpose, T* x) {
  int rank = 0;
  MPI_Comm_rank(comm_, &rank);
  const int64_t first = offsets[rank];
  const int64_t rows = offsets[rank + 1] - first;
  // Column-major local right-hand side, as MUMPS reads it.
  std::vector<T> rhs(std::max<int64_t>(rows * nrhs, 1));
  for (int64_t i = 0; i < rows; ++i) {
    for (int64_t c = 0; c < nrhs; ++c) rhs[c * rows + i] = b[i * nrhs + c];
  }
  std::vector<int> irhs(std::max<int64_t>(rows, 1));
  for (int64_t i = 0; i < rows; ++i) irhs[i] = static_cast<int>(first + i + 1);
  const int64_t lsol = std::max(info(s_, 23), 1);
  std::vector<T> sol(lsol * nrhs);
  std::vector<int> isol(lsol);
  icntl(s_, 30) = 0;
  icntl(s_, 20) = 10;
  icntl(s_, 21) = 1;
  icntl(s_, 9) = transpose ? 0 : 1;
  s_.nrhs = static_cast<int>(nrhs);
  s_.nloc_rhs = static_cast<int>(rows);
  s_.lrhs_loc = static_cast<int>(std::max<int64_t>(rows, 1));
  s_.rhs_loc = mumps_values(rhs.data());
  s_.irhs_loc = irhs.data();
  s_.lsol_loc = static_cast<int>(lsol);
  s_.sol_loc = mumps_values(sol.data());
  s_.isol_loc = isol.data();
  s_.job = 3;
  MumpsCalls<T>::call(&s_);
  Error e = check("solve");
  if (!e.ok()) return e;
  // Rows MUMPS left here, each with its nrhs values in a row.
  const int64_t held = info(s_, 23);
  constexpr int64_t kWords = sizeof(T) / sizeof(double);
  std::vector<int64_t> sol_rows(held);
  std::vector<double> sol_vals(held * nrhs * kWords);
  for (int64_t k = 0; k < held; ++k) {
    sol_rows[k] = isol[k] - 1;
    for (int64_t c = 0; c < nrhs; ++c) {
      const T v = sol[c * lsol + k];
      std::copy_n(reinterpret_cast<const double*>(&v), kWords, &sol_vals[(k * nrhs + c) * kWords]);
    }
  }
  redistribute(comm_, offsets, sol_rows, sol_vals, nrhs * kWords, reinterpret_cast<double*>(x));
  return success();
}

template <typename T>
Error MumpsInstance<T>::inverse_entries(std::vector<int>& ptr, std::vector<int>& rows,
                                        std::vector<T>& values) {
  int rank = 0;
  MPI_Comm_rank(comm_, &rank);
  const bool host = rank == 0;
  // The sparse right-hand side lives on the host alone: MUMPS refuses
  // those arrays on the other processes.
  if (host) {
    if (ptr.empty()) ptr.assign(n_ + 1, 1);
    if (rows.empty()) rows.reserve(1);
    values.assign(std::max<size_t>(rows.size(), 1), T(0));
  }
  icntl(s_, 30) = 1;
  icntl(s_, 20) = 1;  // sparse right-hand side: the requested pattern
  icntl(s_, 21) = 0;
  s_.nrhs = static_cast<int>(n_);
  s_.lrhs = static_cast<int>(n_);
  s_.nz_rhs = static_cast<int>(rows.size());
  s_.irhs_ptr = host ? ptr.data() : nullptr;
  s_.irhs_sparse = host ? rows.data() : nullptr;
  s_.rhs_sparse = host ? mumps_values(values.data()) : nullptr;
  s_.job = 3;
  MumpsCalls<T>::call(&s_);
  icntl(s_, 30) = 0;
  s_.irhs_ptr = nullptr;
  s_.irhs_sparse = nullptr;
  s_.rhs_sparse = nullptr;
  return check("entries of the inverse");
}

template <typename T>
void MumpsInstance<T>::determinant(double& log_abs, T& sign) const {
  // det = (RINFOG(12) + i RINFOG(13)) * 2^INFOG(34).
  T mantissa;
  if constexpr (is_complex_v<T>) {
    mantissa = T(s_.rinfog[11], s_.rinfog[12]);
  } else {
    mantissa = s_.rinfog[11];
  }
  const double m = ValueTraits<T>::magnitude(mantissa);
  log_abs = std::log(m) + infog(s_, 34) * std::log(2.0);
  sign = m > 0 ? mantissa / m : T(0);
}

template class MumpsInstance<double>;
template class MumpsInstance<complex128>;

}  // namespace velmora::dist
