/*
 * Checks COO indices against the matrix order and turns triplets into compressed columns. The
 * constructor sorts the kept entries by column, then row, and counts the distinct positions. fill
 * walks that same order to write column pointers, row indices and each entry's slot.
 */
#include "common/triplets.h"

#include <algorithm>
#include <tuple>

namespace velmora {

bool indices_in_range(const int32_t* Ai, const int32_t* Aj, int64_t nnz, int64_t n) {
  for (int64_t k = 0; k < nnz; ++k) {
    const int64_t i = Ai[k], j = Aj[k];
    if (i < 0 || i >= n || j < 0 || j >= n) return false;
  }
  return true;
}

std::string index_range_message(const char* prefix, int64_t n) {
  return std::string(prefix) + "COO index out of range for matrix dimension " + std::to_string(n);
}

SortedTriplets::SortedTriplets(const int32_t* Ai, const int32_t* Aj, int64_t nnz,
                               bool upper_only) {
  entries_.reserve(static_cast<size_t>(nnz));
  for (int64_t k = 0; k < nnz; ++k) {
    if (!upper_only || Ai[k] <= Aj[k]) entries_.push_back({Ai[k], Aj[k], k});
  }
  // Sorting by (col, row) puts duplicates next to each other, and each entry keeps its source
  // index k so that fill can map it back.
  std::sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) {
    return std::tie(a.col, a.row) < std::tie(b.col, b.row);
  });
  for (size_t t = 0; t < entries_.size(); ++t) {
    if (t == 0 || entries_[t].row != entries_[t - 1].row || entries_[t].col != entries_[t - 1].col) {
      ++unique_;
    }
  }
}

void SortedTriplets::fill(int64_t n, int32_t* col_ptr, int32_t* row_idx, int64_t* slot_of) const {
  std::fill(col_ptr, col_ptr + n + 1, 0);
  // Starts at -1 so that the first distinct position becomes slot 0.
  int64_t slot = -1;
  for (size_t t = 0; t < entries_.size(); ++t) {
    const Entry& e = entries_[t];
    if (t == 0 || e.row != entries_[t - 1].row || e.col != entries_[t - 1].col) {
      ++slot;
      row_idx[slot] = e.row;
      // Counts land one column ahead, so the prefix sum below turns them into starts: with n = 2,
      // counts [0, 2, 1] become [0, 2, 3].
      col_ptr[e.col + 1] += 1;
    }
    slot_of[e.k] = slot;
  }
  for (int64_t c = 0; c < n; ++c) col_ptr[c + 1] += col_ptr[c];
}

}  // namespace velmora
