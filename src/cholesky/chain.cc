/*
 * Checks and runs chains of CHOLMOD solve modes. check_chain_lengths makes sure the per-block
 * lengths are not negative and fit within mode_chain. chain_solve then takes the blocks in turn,
 * each consuming the next len modes of mode_chain, and feeds each step's output into the next
 * step, with the last step writing the block's output.
 */
#include <algorithm>

#include "cholesky/pattern.h"

namespace velmora {

Error check_chain_lengths(const int64_t* chain_lens, int64_t count, int64_t mode_count) {
  int64_t total = 0;
  for (int64_t i = 0; i < count; ++i) {
    if (chain_lens[i] < 0) return invalid_argument("velmora: chain_lens entries must be >= 0");
    // Compare before adding so that huge lengths cannot overflow the sum.
    if (chain_lens[i] > mode_count - total) {
      return invalid_argument("velmora: chain_lens sum exceeds the length of mode_chain");
    }
    total += chain_lens[i];
  }
  return success();
}

Error chain_solve(CholPattern* pattern, cholmod_factor* factor, int64_t n,
                  const std::vector<ChainBlock>& blocks, const int64_t* mode_chain,
                  const int64_t* chain_lens, std::vector<double>& scratch,
                  std::vector<double>& first, std::vector<double>& second) {
  int64_t offset = 0;
  for (size_t i = 0; i < blocks.size(); ++i) {
    const ChainBlock& blk = blocks[i];
    const int64_t len = chain_lens[i];
    const int64_t size = n * blk.nrhs;
    // An empty chain passes the input through unchanged.
    if (len == 0) {
      std::copy(blk.in, blk.in + size, blk.out);
      continue;
    }
    const double* src = blk.in;
    for (int64_t j = 0; j < len; ++j) {
      const int64_t mode = mode_chain[offset + j];
      // The unsigned cast turns a negative mode into a huge value, so this one test rejects both a
      // mode below 0 and a mode above 8.
      if (static_cast<uint64_t>(mode) > 8) return invalid_argument("velmora: invalid solve mode");
      double* dst;
      if (j == len - 1) {
        dst = blk.out;
      } else {
        // The two buffers alternate, so a step never writes the buffer it reads: step j reads what
        // step j-1 wrote.
        std::vector<double>& tmp = (j % 2 == 0) ? first : second;
        tmp.resize(static_cast<size_t>(size));
        dst = tmp.data();
      }
      Error e = solve_with_factor(pattern, factor, static_cast<int>(mode), src, n, blk.nrhs, dst,
                                  scratch);
      if (!e.ok()) return e;
      src = dst;
    }
    offset += len;
  }
  return success();
}

}  // namespace velmora
