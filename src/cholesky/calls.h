// What differs between the value types in the Cholesky engine's CHOLMOD
// calls. CHOLMOD serves real and complex factors through the same entry
// points (cholmod_factorize, cholmod_solve2, cholmod_copy_factor,
// cholmod_change_factor walk either xtype), so the table is small: the xtype
// a matrix, factor or dense header of the value type carries, and the kind
// its factor tokens name (common/factor_kind.h). Everything else is written
// once over T, with ValueTraits<T> where the arithmetic differs.
#pragma once

#include "cholmod.h"
#include "common/factor_kind.h"
#include "common/value.h"

namespace velmora {

template <typename T>
struct CholCalls;

template <>
struct CholCalls<double> {
  static constexpr int kXtype = CHOLMOD_REAL;
  static constexpr FactorKind kKind = FactorKind::kCholeskyReal;
};

// Interleaved (real, imaginary) pairs, the layout of complex128.
template <>
struct CholCalls<complex128> {
  static constexpr int kXtype = CHOLMOD_COMPLEX;
  static constexpr FactorKind kKind = FactorKind::kCholeskyComplex;
};

}  // namespace velmora
