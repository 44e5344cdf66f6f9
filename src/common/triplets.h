// Coordinate triplets to compressed columns, for both engines.
//
// Both engines read a matrix as (Ai, Aj) index pairs in any order with
// duplicates summed; each converts a new pattern once and afterwards only
// scatters values through slot_of. The Cholesky engine keeps the entries on
// and above the diagonal, the LU engine keeps them all.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velmora {

// True when every Ai[k] and Aj[k] lies in [0, n) (all entries, also those a
// conversion then ignores).
bool indices_in_range(const int32_t* Ai, const int32_t* Aj, int64_t nnz, int64_t n);

// The message for a failed indices_in_range; `prefix` names the engine
// ("velmora: " or "velmora(klu): ").
std::string index_range_message(const char* prefix, int64_t n);

// The kept entries of a pattern sorted by column, then row; duplicates are
// adjacent and become one position (slot).
class SortedTriplets {
 public:
  SortedTriplets(const int32_t* Ai, const int32_t* Aj, int64_t nnz, bool upper_only);

  // Number of distinct (row, column) positions.
  int64_t unique() const { return unique_; }

  // Writes the n + 1 column pointers and the unique() row indices (ascending
  // within each column), and for every kept entry k its position into
  // slot_of[k]; slot_of of entries not kept is left as it is.
  void fill(int64_t n, int32_t* col_ptr, int32_t* row_idx, int64_t* slot_of) const;

 private:
  struct Entry {
    int32_t row;
    int32_t col;
    int64_t k;
  };
  std::vector<Entry> entries_;
  int64_t unique_ = 0;
};

}  // namespace velmora
