// Word-wise 64-bit FNV-1a, the key of both engines' pattern caches and of
// their value caches.
//
// Whole 8-byte little-endian words are folded in first, then the 0 to 7
// trailing bytes one at a time. Words are counted from the start of each
// string, so hashing (n, Ai, Aj) as three chained calls differs from one call
// over their concatenation. This is not byte-wise FNV-1a.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace velmora {

constexpr uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ULL;
constexpr uint64_t kFnvPrime = 0x100000001b3ULL;

inline uint64_t pattern_hash(const void* bytes, size_t length, uint64_t state) {
  const unsigned char* p = static_cast<const unsigned char*>(bytes);
  size_t words = length / 8;
  for (size_t w = 0; w < words; ++w) {
    uint64_t word;
    std::memcpy(&word, p + 8 * w, 8);  // the build targets little-endian hosts
    state = (state ^ word) * kFnvPrime;
  }
  for (size_t k = 8 * words; k < length; ++k) {
    state = (state ^ static_cast<uint64_t>(p[k])) * kFnvPrime;
  }
  return state;
}

// Key of a sparsity pattern: n as 8 bytes, then the row and column indices.
inline uint64_t coordinate_key(const int32_t* Ai, const int32_t* Aj, int64_t nnz, int64_t n) {
  uint64_t h = pattern_hash(&n, sizeof(n), kFnvOffsetBasis);
  h = pattern_hash(Ai, static_cast<size_t>(nnz) * sizeof(int32_t), h);
  return pattern_hash(Aj, static_cast<size_t>(nnz) * sizeof(int32_t), h);
}

// Key of a value array: the bytes of its `count` values, of any value type.
template <typename T>
inline uint64_t values_hash(const T* values, int64_t count) {
  return pattern_hash(values, static_cast<size_t>(count) * sizeof(T), kFnvOffsetBasis);
}

}  // namespace velmora
