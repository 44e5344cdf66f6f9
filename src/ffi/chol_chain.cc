// factor_solve and factor_solve_batched: one factorization per matrix, then a
// chain of solve modes for each of any number of right-hand sides. One body
// serves both; unbatched, the batch is the single matrix.
#include <utility>
#include <vector>

#include "cholesky/pattern.h"
#include "cholesky/workspace.h"
#include "ffi/chol_steps.h"
#include "ffi/ffi_helpers.h"
#include "ffi/handlers.h"
#include "ffi/shape_checks.h"

namespace velmora {
namespace {

struct ChainOperand {
  const double* in;
  double* out;
  int64_t nrhs;
  int64_t stride;  // elements per batch entry
};

// Every result x must hold its rhs. Checked only after all the shape checks
// so that a malformed rhs is reported as such.
ffi::Error check_result_sizes(const std::vector<std::pair<int64_t, int64_t>>& sizes) {
  for (const auto& s : sizes) {
    if (s.second < s.first) return invalid("velmora: each result x must have the shape of its rhs");
  }
  return ffi::Error::Success();
}

// Operand and result counts and the chain description.
ffi::Error check_counts(const ffi::RemainingArgs& rhs, const ffi::RemainingRets& rets,
                        ffi::Span<const int64_t> chain_lens, int64_t want_logdet) {
  const size_t count = chain_lens.size();
  if (rhs.size() != count) return invalid("velmora: number of right-hand sides must match chain_lens");
  if (rets.size() != count + (want_logdet != 0 ? 1 : 0)) {
    return invalid("velmora: number of results must match rhs count (+ logdet)");
  }
  return ffi::Error::Success();
}

ffi::Error check_lengths(ffi::Span<const int64_t> mode_chain, ffi::Span<const int64_t> chain_lens) {
  return to_ffi(check_chain_lengths(chain_lens.begin(), static_cast<int64_t>(chain_lens.size()),
                                    static_cast<int64_t>(mode_chain.size())));
}

template <bool kBatched>
ffi::Error factor_solve_body(I32Buffer Ai, I32Buffer Aj, F64Buffer Ax, ffi::RemainingArgs rhs,
                             ffi::RemainingRets rets, ffi::Span<const int64_t> mode_chain,
                             ffi::Span<const int64_t> chain_lens, int64_t want_logdet, int64_t n) {
  int64_t nnz = 0, batch = 1;
  const Batch values = kBatched ? Batch::kFromAx : Batch::kNone;
  if (ffi::Error e = check_matrix(kCholPrefix, Ai, Aj, Ax, values, nnz, batch); e.failure()) {
    return e;
  }
  if (ffi::Error e = check_counts(rhs, rets, chain_lens, want_logdet); e.failure()) return e;
  std::vector<ChainOperand> operands;
  std::vector<std::pair<int64_t, int64_t>> sizes;  // (rhs, result) element counts
  operands.reserve(rhs.size());
  for (size_t i = 0; i < rhs.size(); ++i) {
    auto in = rhs.get<F64Buffer>(i);
    if (!in.has_value()) return in.error();
    auto out = rets.get<F64Buffer>(i);
    if (!out.has_value()) return out.error();
    RhsShape shape;
    if (!split_rhs(*in, kBatched, shape) || shape.n != n || shape.batch != batch) {
      return refuse(kCholPrefix, kBatched ? "each batched rhs must be (batch, n[, nrhs])"
                                          : "each rhs must be (n) or (n, nrhs) with matching n");
    }
    operands.push_back({in->typed_data(), (*out)->typed_data(), shape.nrhs, shape.block()});
    sizes.push_back({element_count(*in), element_count(**out)});
  }
  // Batched, the logdet result is fetched with the operands; unbatched, only
  // after the solves, so that a failure to fetch it leaves every x written.
  double* logdet = nullptr;
  if (kBatched && want_logdet != 0) {
    auto out = rets.get<F64Buffer>(rhs.size());
    if (!out.has_value()) return out.error();
    logdet = (*out)->typed_data();
    if (ffi::Error e = check_result_sizes(sizes); e.failure()) return e;
    if (!holds(*out, batch)) return refuse(kCholPrefix, "result logdet must hold batch elements");
  } else if (ffi::Error e = check_result_sizes(sizes); e.failure()) {
    return e;
  }
  if (ffi::Error e = check_lengths(mode_chain, chain_lens); e.failure()) return e;

  CholWorkspaceLock lock;
  CholPatternUse pattern;
  if (ffi::Error e = pattern_step(Ai, Aj, nnz, n, pattern); e.failure()) return e;
  std::vector<double> scratch, first, second;
  std::vector<ChainBlock> blocks(operands.size());
  for (int64_t m = 0; m < batch; ++m) {
    if (ffi::Error e = factorize_step(pattern, Ax.typed_data() + m * nnz, nnz); e.failure()) return e;
    for (size_t i = 0; i < operands.size(); ++i) {
      const ChainOperand& op = operands[i];
      blocks[i] = {op.in + m * op.stride, op.out + m * op.stride, op.nrhs};
    }
    Error e = chain_solve(pattern, pattern->L, n, blocks, mode_chain.begin(), chain_lens.begin(),
                          scratch, first, second);
    if (!e.ok()) return to_ffi(std::move(e));
    if (logdet != nullptr) logdet[m] = pattern->logdet;
  }
  if (!kBatched && want_logdet != 0) {
    auto out = rets.get<F64Buffer>(rhs.size());
    if (!out.has_value()) return out.error();
    if (!holds(*out, 1)) return refuse(kCholPrefix, "result logdet must hold one element");
    (*out)->typed_data()[0] = pattern->logdet;
  }
  return ffi::Error::Success();
}

}  // namespace
}  // namespace velmora

VELMORA_FFI_ENTRY(velmora_factor_solve, VELMORA_BIND_CHAINED(), velmora::factor_solve_body<false>)
VELMORA_FFI_ENTRY(velmora_factor_solve_batched, VELMORA_BIND_CHAINED(),
                  velmora::factor_solve_body<true>)
