#include "distributed/operations.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "common/factor_kind.h"
#include "distributed/agreement.h"
#include "distributed/memory_limit.h"
#include "distributed/mpi_runtime.h"
#include "distributed/pattern_cache.h"
#include "distributed/redistribute.h"

namespace velmora::dist {

namespace {

constexpr uint64_t kFnvPrime = 1099511628211ull;

uint64_t mix(uint64_t h, const void* data, size_t bytes) {
  const auto* p = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i < bytes; ++i) h = (h ^ p[i]) * kFnvPrime;
  return h;
}

template <typename T>
bool finite(const T* v, int64_t count) {
  for (int64_t k = 0; k < count; ++k) {
    if constexpr (is_complex_v<T>) {
      if (!std::isfinite(v[k].real()) || !std::isfinite(v[k].imag())) return false;
    } else {
      if (!std::isfinite(v[k])) return false;
    }
  }
  return true;
}

template <typename T>
constexpr FactorKind kDistKind =
    is_complex_v<T> ? FactorKind::kDistributedComplex : FactorKind::kDistributedReal;

// The rows each process passed, gathered: offsets[p] is the first global
// row of process p's block, offsets[P] their total.
struct Gathered {
  std::vector<int64_t> offsets;
  std::vector<uint64_t> hashes;
  bool same_nrhs = true;
  bool limit_as_host = true;  // this process's memory limit is process 0's
  int64_t shift = 0;  // this process's first row
};

// One allgather of what the checks compare across processes: rows, nrhs, a
// hash, and the memory limit the call would factorize under (the operations
// that never factorize pass 0).
Gathered gather(MPI_Comm comm, int64_t rows, int64_t nrhs, uint64_t hash, int64_t limit_mb = 0) {
  constexpr int kWords = 4;
  int P = 1, rank = 0;
  MPI_Comm_size(comm, &P);
  MPI_Comm_rank(comm, &rank);
  const int64_t mine[kWords] = {rows, nrhs, static_cast<int64_t>(hash), limit_mb};
  std::vector<int64_t> all(kWords * P);
  MPI_Allgather(mine, kWords, MPI_INT64_T, all.data(), kWords, MPI_INT64_T, comm);
  Gathered g;
  g.offsets.assign(P + 1, 0);
  for (int p = 0; p < P; ++p) {
    g.offsets[p + 1] = g.offsets[p] + all[kWords * p];
    g.hashes.push_back(static_cast<uint64_t>(all[kWords * p + 2]));
    g.same_nrhs = g.same_nrhs && all[kWords * p + 1] == nrhs;
  }
  g.limit_as_host = all[3] == limit_mb;
  g.shift = g.offsets[rank];
  return g;
}

// Checks, agreement, then the cached (or newly analysed) instance for the
// pattern, factorized with these values. rows/nrhs describe b (0 without).
template <typename T>
Error prepare(const LocalEntries<T>& A, MatrixKind kind, int64_t n_given, const LocalRhs<T>* b,
              std::shared_ptr<MumpsInstance<T>>& out, std::vector<int64_t>& offsets) {
  MPI_Comm comm = engine_comm();
  const bool lengths_ok = A.n_Ai == A.n_Aj && A.n_Ai == A.n_Ax;
  const int64_t nnz = lengths_ok ? A.n_Ai : 0;
  const bool local_rows = A.block_rows >= 0;
  const int64_t rows = b ? b->rows : std::max<int64_t>(A.block_rows, 0);
  uint64_t h = 14695981039346656037ull;
  h = mix(h, &nnz, sizeof nnz);
  h = mix(h, A.Ai, nnz * sizeof(int32_t));
  h = mix(h, A.Aj, nnz * sizeof(int32_t));
  h = mix(h, &local_rows, sizeof local_rows);
  // Read once: the whole call, on every process, runs under this limit.
  const int64_t limit_mb = memory_limit_mb.load();
  const Gathered g = gather(comm, rows, b ? b->nrhs : 0, h, limit_mb);
  offsets = g.offsets;
  const int64_t n = n_given >= 0 ? n_given : g.offsets.back();
  const int64_t shift = local_rows ? g.shift : 0;

  Fault fault = Fault::kNone;
  auto raise = [&](Fault f) { fault = std::max(fault, f); };
  if (!lengths_ok) raise(Fault::kLength);
  if (!g.limit_as_host) raise(Fault::kMemoryLimit);
  if (b && !b->shape_ok) raise(Fault::kRhsShape);
  if (b && !g.same_nrhs) raise(Fault::kRhsColumns);
  if ((b || local_rows) && n != g.offsets.back()) raise(Fault::kOrder);
  if (b && local_rows && b->rows != A.block_rows) raise(Fault::kOrder);
  for (int64_t k = 0; k < nnz; ++k) {
    // Local row indices count within the block, global ones within n.
    const int64_t i = A.Ai[k], j = A.Aj[k];
    if (i < 0 || i >= (local_rows ? A.block_rows : n) || j < 0 || j >= n) {
      raise(Fault::kIndex);
      break;
    }
  }
  if (!finite(A.Ax, nnz) || (b && b->shape_ok && !finite(b->b, b->rows * b->nrhs))) {
    raise(Fault::kNonFinite);
  }
  Error agreed = agree(comm, fault);
  if (!agreed.ok()) return agreed;

  const bool hermitian = kind.cholesky && is_complex_v<T>;
  const Symmetry sym = kind.cholesky && !hermitian ? Symmetry::kPositiveDefinite : Symmetry::kGeneral;
  PatternKey key;
  key.hash = mix(14695981039346656037ull, g.hashes.data(), g.hashes.size() * sizeof(uint64_t));
  key.n = n;
  key.sym = static_cast<int>(sym);
  key.hermitian = hermitian;

  auto& state = DistState<T>::get();
  auto it = std::find_if(state.patterns.begin(), state.patterns.end(),
                         [&](const CachedPattern<T>& c) { return c.key == key; });
  if (it != state.patterns.end()) {
    // The hash is agreed, so every process is here; the local patterns
    // must match everywhere for the hit to stand.
    const bool same = it->row_shift == shift && it->Ai.size() == static_cast<size_t>(nnz) &&
                      std::equal(it->Ai.begin(), it->Ai.end(), A.Ai) &&
                      std::equal(it->Aj.begin(), it->Aj.end(), A.Aj);
    if (allreduce(comm, same ? 1 : 0, MPI_MIN) == 1) {
      state.patterns.splice(state.patterns.begin(), state.patterns, it);
    } else {
      state.patterns.erase(it);
      it = state.patterns.end();
    }
  }
  if (it == state.patterns.end()) {
    auto instance = std::make_shared<MumpsInstance<T>>(comm, sym);
    Error e = instance->created();
    if (!e.ok()) return e;
    e = instance->analyse(n, make_assembly(A.Ai, A.Aj, nnz, shift,
                                           sym == Symmetry::kPositiveDefinite, hermitian));
    ++analysis_count;
    if (!e.ok()) return e;
    if (instance->parallel_ordering()) ++parallel_analysis_count;
    CachedPattern<T> entry;
    entry.key = key;
    entry.Ai.assign(A.Ai, A.Ai + nnz);
    entry.Aj.assign(A.Aj, A.Aj + nnz);
    entry.row_shift = shift;
    entry.instance = std::move(instance);
    state.patterns.push_front(std::move(entry));
    state.enforce_pattern_limit();
  }
  out = state.patterns.front().instance;
  // The same values as the factorization the instance holds give the same
  // factors: a transposed or second solve (a derivative's) reuses them.
  // Every process must hold its same values for that.
  const bool same = out->holds_values(A.Ax, limit_mb);
  if (allreduce(comm, same ? 1 : 0, MPI_MIN) == 1) return success();
  ++factorization_count;
  Error e = out->factorize(A.Ax, limit_mb);
  record_memory_report(out->memory_report());
  return e;
}

template <typename T>
void conjugate(T* v, int64_t count) {
  if constexpr (is_complex_v<T>) {
    for (int64_t k = 0; k < count; ++k) v[k] = std::conj(v[k]);
  }
}

// Solve with a factorized instance; A^H as conj(A^T conj(b)).
template <typename T>
Error solve_with(MumpsInstance<T>& inst, const std::vector<int64_t>& offsets,
                 const LocalRhs<T>& b, Trans trans, T* x) {
  const int64_t count = b.rows * b.nrhs;
  if (trans == Trans::kConjugateTranspose && is_complex_v<T>) {
    std::vector<T> cb(b.b, b.b + count);
    conjugate(cb.data(), count);
    Error e = inst.solve(offsets, cb.data(), b.nrhs, true, x);
    conjugate(x, count);
    return e;
  }
  return inst.solve(offsets, b.b, b.nrhs, trans != Trans::kNone, x);
}

}  // namespace

template <typename T>
Error solve(const LocalEntries<T>& A, MatrixKind kind, const LocalRhs<T>& b, Trans trans, T* x) {
  std::lock_guard<std::mutex> lock(engine_mutex());
  std::shared_ptr<MumpsInstance<T>> inst;
  std::vector<int64_t> offsets;
  Error e = prepare(A, kind, -1, &b, inst, offsets);
  if (!e.ok()) return e;
  return solve_with(*inst, offsets, b, kind.cholesky ? Trans::kNone : trans, x);
}

template <typename T>
Error logdet(const LocalEntries<T>& A, MatrixKind kind, int64_t n, double& log_abs, T& sign) {
  std::lock_guard<std::mutex> lock(engine_mutex());
  std::shared_ptr<MumpsInstance<T>> inst;
  std::vector<int64_t> offsets;
  Error e = prepare<T>(A, kind, n, nullptr, inst, offsets);
  if (!e.ok()) return e;
  inst->determinant(log_abs, sign);
  return success();
}

namespace {

// Most entries of the inverse one MUMPS call computes.
constexpr size_t kInverseChunk = size_t(1) << 20;

// Entries of A^-1 that the processes ask for, fetched once on the host:
// want[k] = (row, column), 0-based global; out[k] receives A^-1(row, column).
// The host merges every process's requests (duplicates once), MUMPS
// computes them, and each process gets its own back in its own order.
template <typename T>
Error inverse_entries(MumpsInstance<T>& inst, const std::vector<std::pair<int, int>>& want,
                      std::vector<T>& out) {
  MPI_Comm comm = engine_comm();
  int P = 1, rank = 0;
  MPI_Comm_size(comm, &P);
  MPI_Comm_rank(comm, &rank);
  // Requests as (column, row) pairs of ints, gathered on the host.
  std::vector<int> mine(2 * want.size());
  for (size_t k = 0; k < want.size(); ++k) {
    mine[2 * k] = want[k].second;
    mine[2 * k + 1] = want[k].first;
  }
  const int count = static_cast<int>(mine.size());
  std::vector<int> counts(rank == 0 ? P : 0), displs(rank == 0 ? P : 0);
  MPI_Gather(&count, 1, MPI_INT, counts.data(), 1, MPI_INT, 0, comm);
  std::vector<int> all;
  if (rank == 0) {
    int total = 0;
    for (int p = 0; p < P; ++p) {
      displs[p] = total;
      total += counts[p];
    }
    all.resize(std::max(total, 1));
  }
  MPI_Gatherv(mine.data(), count, MPI_INT, all.data(), counts.data(), displs.data(), MPI_INT, 0,
              comm);

  std::vector<int64_t> keys;  // column * n + row, sorted, unique (host)
  const int64_t n = inst.order();
  if (rank == 0) {
    const size_t pairs = static_cast<size_t>(displs.empty() ? 0 : displs[P - 1] + counts[P - 1]) / 2;
    keys.resize(pairs);
    for (size_t k = 0; k < pairs; ++k) keys[k] = int64_t(all[2 * k]) * n + all[2 * k + 1];
    std::sort(keys.begin(), keys.end());
    // MUMPS must see each position once: a repeated one comes back wrong.
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  }
  // MUMPS's work for the entries grows with how many one call asks for, so
  // the host asks in chunks of whole columns, each at most kInverseChunk
  // entries (a column with more is a chunk of its own). Every process makes
  // the same number of calls: the host says how many.
  std::vector<std::pair<size_t, size_t>> chunks;  // [begin, end) of keys
  for (size_t begin = 0; begin < keys.size();) {
    size_t end = begin;
    while (end < keys.size()) {
      size_t column_end = end;
      const int64_t column = keys[end] / n;
      while (column_end < keys.size() && keys[column_end] / n == column) ++column_end;
      if (end > begin && column_end - begin > kInverseChunk) break;
      end = column_end;
    }
    chunks.emplace_back(begin, end);
    begin = end;
  }
  int64_t chunk_count = static_cast<int64_t>(chunks.size());
  MPI_Bcast(&chunk_count, 1, MPI_INT64_T, 0, comm);
  std::vector<T> values(rank == 0 ? keys.size() : 0);
  for (int64_t c = 0; c < chunk_count; ++c) {
    std::vector<int> ptr, rows;
    std::vector<T> part;
    if (rank == 0) {
      const auto [begin, end] = chunks[c];
      ptr.assign(n + 1, 0);
      rows.resize(end - begin);
      for (size_t k = begin; k < end; ++k) {
        ptr[keys[k] / n + 1] += 1;
        rows[k - begin] = static_cast<int>(keys[k] % n) + 1;
      }
      ptr[0] = 1;
      for (int64_t j = 0; j < n; ++j) ptr[j + 1] += ptr[j];
    }
    Error e = inst.inverse_entries(ptr, rows, part);
    if (!e.ok()) return e;
    if (rank == 0) std::copy_n(part.begin(), rows.size(), values.begin() + chunks[c].first);
  }

  // Each process's answers, in its request order, scattered back.
  constexpr int kWords = static_cast<int>(sizeof(T) / sizeof(double));
  std::vector<double> answers;
  std::vector<int> answer_counts(rank == 0 ? P : 0), answer_displs(rank == 0 ? P : 0);
  if (rank == 0) {
    answers.resize(std::max<size_t>(all.size() / 2 * kWords, 1));
    for (size_t k = 0; k < all.size() / 2; ++k) {
      const int64_t key = int64_t(all[2 * k]) * n + all[2 * k + 1];
      const size_t at = std::lower_bound(keys.begin(), keys.end(), key) - keys.begin();
      std::copy_n(reinterpret_cast<const double*>(&values[at]), kWords, &answers[k * kWords]);
    }
    for (int p = 0; p < P; ++p) {
      answer_counts[p] = counts[p] / 2 * kWords;
      answer_displs[p] = displs[p] / 2 * kWords;
    }
  }
  out.resize(std::max<size_t>(want.size(), 1));
  MPI_Scatterv(answers.data(), answer_counts.data(), answer_displs.data(), MPI_DOUBLE,
               reinterpret_cast<double*>(out.data()), static_cast<int>(want.size()) * kWords,
               MPI_DOUBLE, 0, comm);
  return success();
}

}  // namespace

template <typename T>
Error logdet_gradient(const LocalEntries<T>& A, MatrixKind kind, int64_t n, double& log_abs,
                      T& sign, T* grad) {
  std::lock_guard<std::mutex> lock(engine_mutex());
  std::shared_ptr<MumpsInstance<T>> inst;
  std::vector<int64_t> offsets;
  Error e = prepare<T>(A, kind, n, nullptr, inst, offsets);
  if (!e.ok()) return e;
  inst->determinant(log_abs, sign);
  int rank = 0;
  MPI_Comm_rank(engine_comm(), &rank);
  const int64_t shift = A.block_rows >= 0 ? offsets[rank] : 0;
  const int64_t nnz = A.n_Ax;
  // d log det A = tr(A^-1 dA): entry (i, j) of A weighs A^-1(j, i). A
  // Cholesky entry above the diagonal also stands for its mirror, whose
  // weight is the same (A^-1 is symmetric, or Hermitian with the real part
  // taken), so it counts twice; one below the diagonal is not read.
  std::vector<std::pair<int, int>> want;
  std::vector<double> weight(nnz, 1.0);
  want.reserve(nnz);
  for (int64_t k = 0; k < nnz; ++k) {
    const int i = static_cast<int>(A.Ai[k] + shift), j = A.Aj[k];
    if (kind.cholesky) weight[k] = i < j ? 2.0 : (i == j ? 1.0 : 0.0);
    want.emplace_back(j, i);
  }
  std::vector<T> entries;
  e = inverse_entries(*inst, want, entries);
  if (!e.ok()) return e;
  for (int64_t k = 0; k < nnz; ++k) grad[k] = weight[k] * entries[k];
  return success();
}

template <typename T>
Error factor(const LocalEntries<T>& A, MatrixKind kind, int64_t n, int64_t token[2]) {
  std::lock_guard<std::mutex> lock(engine_mutex());
  std::shared_ptr<MumpsInstance<T>> inst;
  std::vector<int64_t> offsets;
  Error e = prepare<T>(A, kind, n, nullptr, inst, offsets);
  if (!e.ok()) return e;
  // The held factorization takes the instance; the pattern's next call
  // analyses again into a fresh one.
  auto& state = DistState<T>::get();
  state.patterns.pop_front();
  HeldFactor<T> held;
  held.id = state.next_id++;
  // The determinant is read now: it belongs to this factorization, and
  // MUMPS's later steps on the instance (solves) need not keep it.
  inst->determinant(held.log_abs, held.sign);
  held.instance = std::move(inst);
  token[0] = token_word(kDistKind<T>, held.id);
  token[1] = kind.cholesky ? 1 : 0;
  state.held.push_back(std::move(held));
  state.enforce_held_limit();
  return success();
}

namespace {

// The checks every use of a held factorization makes, agreed across the
// processes: one token everywhere, naming a live factorization of this
// value type, and the right-hand side's rows adding up to its order (rows
// and nrhs 0 for a call without one). Returns the held factorization (null
// on any failure) and the gathered rows.
template <typename T>
Error find_held(MPI_Comm comm, const int64_t token[2], const LocalRhs<T>* b, Gathered& g,
                HeldFactor<T>*& held) {
  auto& state = DistState<T>::get();
  g = gather(comm, b ? b->rows : 0, b ? b->nrhs : 0, static_cast<uint64_t>(token[0]));
  Fault fault = Fault::kNone;
  auto raise = [&](Fault f) { fault = std::max(fault, f); };
  const bool same_token = std::all_of(g.hashes.begin(), g.hashes.end(),
                                      [&](uint64_t t) { return t == g.hashes.front(); });
  if (!same_token) raise(Fault::kTokenOrder);
  if (token_kind(token[0]) != kDistKind<T>) raise(Fault::kTokenKind);
  auto it = std::find_if(state.held.begin(), state.held.end(),
                         [&](const HeldFactor<T>& h) { return h.id == token_id(token[0]); });
  held = it == state.held.end() ? nullptr : &*it;
  if (!held) raise(Fault::kToken);
  if (b) {
    if (!b->shape_ok) raise(Fault::kRhsShape);
    if (!g.same_nrhs) raise(Fault::kRhsColumns);
    if (held && held->instance->order() != g.offsets.back()) raise(Fault::kOrder);
    if (b->shape_ok && !finite(b->b, b->rows * b->nrhs)) raise(Fault::kNonFinite);
  }
  Error agreed = agree(comm, fault);
  if (!agreed.ok()) held = nullptr;
  return agreed;
}

}  // namespace

template <typename T>
Error solve_factor(const int64_t token[2], const LocalRhs<T>& b, Trans trans, T* x) {
  std::lock_guard<std::mutex> lock(engine_mutex());
  Gathered g;
  HeldFactor<T>* held = nullptr;
  Error e = find_held(engine_comm(), token, &b, g, held);
  if (!e.ok()) return e;
  return solve_with(*held->instance, g.offsets, b, token[1] ? Trans::kNone : trans, x);
}

template <typename T>
Error logdet_factor(const int64_t token[2], double& log_abs, T& sign) {
  std::lock_guard<std::mutex> lock(engine_mutex());
  Gathered g;
  HeldFactor<T>* held = nullptr;
  Error e = find_held<T>(engine_comm(), token, nullptr, g, held);
  if (!e.ok()) return e;
  log_abs = held->log_abs;
  sign = held->sign;
  return success();
}

namespace {

// The checks both directions share: every index inside the rows (local) or
// 0..n-1 (global), and one width everywhere. Returns the global rows.
template <typename T>
Error route_checks(MPI_Comm comm, int64_t rows, int64_t width, const int32_t* idx, int64_t m,
                   bool local, Gathered& g, std::vector<int64_t>& global) {
  g = gather(comm, rows, width, 0);
  const int64_t limit = local ? rows : g.offsets.back();
  const int64_t shift = local ? g.shift : 0;
  Fault fault = Fault::kNone;
  if (!g.same_nrhs) fault = Fault::kRhsColumns;
  global.resize(m);
  for (int64_t k = 0; k < m; ++k) {
    if (idx[k] < 0 || idx[k] >= limit) {
      fault = std::max(fault, Fault::kIndex);
      break;
    }
    global[k] = idx[k] + shift;
  }
  return agree(comm, fault);
}

}  // namespace

template <typename T>
Error gather(const T* v, int64_t rows, int64_t width, const int32_t* idx, int64_t m, bool local,
             T* out) {
  std::lock_guard<std::mutex> lock(engine_mutex());
  MPI_Comm comm = engine_comm();
  Gathered g;
  std::vector<int64_t> global;
  Error e = route_checks<T>(comm, rows, width, idx, m, local, g, global);
  if (!e.ok()) return e;
  constexpr int64_t kWords = sizeof(T) / sizeof(double);
  gather_rows(comm, g.offsets, reinterpret_cast<const double*>(v), global, width * kWords,
              reinterpret_cast<double*>(out));
  return success();
}

template <typename T>
Error scatter_add(const T* vals, int64_t width, const int32_t* idx, int64_t m, int64_t rows,
                  bool local, T* out) {
  std::lock_guard<std::mutex> lock(engine_mutex());
  MPI_Comm comm = engine_comm();
  Gathered g;
  std::vector<int64_t> global;
  Error e = route_checks<T>(comm, rows, width, idx, m, local, g, global);
  if (!e.ok()) return e;
  constexpr int64_t kWords = sizeof(T) / sizeof(double);
  scatter_add_rows(comm, g.offsets, reinterpret_cast<const double*>(vals), global, width * kWords,
                   reinterpret_cast<double*>(out));
  return success();
}

#define VELMORA_DIST_INSTANTIATE(T)                                                          \
  template Error solve<T>(const LocalEntries<T>&, MatrixKind, const LocalRhs<T>&, Trans, T*); \
  template Error logdet<T>(const LocalEntries<T>&, MatrixKind, int64_t, double&, T&);         \
  template Error factor<T>(const LocalEntries<T>&, MatrixKind, int64_t, int64_t[2]);          \
  template Error logdet_gradient<T>(const LocalEntries<T>&, MatrixKind, int64_t, double&, T&, T*); \
  template Error solve_factor<T>(const int64_t[2], const LocalRhs<T>&, Trans, T*);             \
  template Error logdet_factor<T>(const int64_t[2], double&, T&);                              \
  template Error gather<T>(const T*, int64_t, int64_t, const int32_t*, int64_t, bool, T*);     \
  template Error scatter_add<T>(const T*, int64_t, const int32_t*, int64_t, int64_t, bool, T*);

VELMORA_DIST_INSTANTIATE(double)
VELMORA_DIST_INSTANTIATE(complex128)

}  // namespace velmora::dist
