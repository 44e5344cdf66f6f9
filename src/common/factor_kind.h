// Factor tokens of every engine share one encoding: the first word carries
// the kind of factor it names in its top byte (bits 56 to 62; the word stays
// positive) and an identity in the low 56 bits; the second word is the
// engine's own (a slot, or 0). A handler resolves a token only through its
// engine's registry, so the kind is a label, not a key anyone trusts: it lets
// a token of another kind be refused by its kind before any lookup, and
// leaves room for 128 kinds (a new value type or engine takes the next
// number). Real LU factors are kind 0: their tokens are the bare serial
// numbers 1, 2, ... that velmora_cpp has always issued. The empty token is
// {0, 0}: identity 0 names no factor of any kind.
#pragma once

#include <cstdint>

namespace velmora {

enum class FactorKind : int64_t {
  kInvalid = -1,  // a negative word, which no engine issues
  kLuReal = 0,
  kCholeskyReal = 1,
  kCholeskyComplex = 2,
  kLuComplex = 3,
  kDistributedReal = 4,
  kDistributedComplex = 5,
};

constexpr int kFactorKindShift = 56;
constexpr int64_t kFactorIdMask = (int64_t{1} << kFactorKindShift) - 1;

// Identities beyond 2^56 - 1 would overflow into the kind; an engine that
// issues one token a nanosecond would take over two years to get there.
constexpr int64_t token_word(FactorKind kind, int64_t id) {
  return (static_cast<int64_t>(kind) << kFactorKindShift) | (id & kFactorIdMask);
}

constexpr FactorKind token_kind(int64_t word) {
  return word < 0 ? FactorKind::kInvalid : static_cast<FactorKind>(word >> kFactorKindShift);
}

constexpr int64_t token_id(int64_t word) { return word & kFactorIdMask; }

}  // namespace velmora
