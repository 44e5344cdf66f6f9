// The MUMPS entry point and instance structure of each value type. The
// distributed engine is written once over T; this is the one place where
// dmumps_c and zmumps_c differ. MUMPS's complex layout ({double r, i}) is
// std::complex<double>'s, so values pass through by pointer cast.
#pragma once

#include <dmumps_c.h>
#include <zmumps_c.h>

#include "common/value.h"

namespace velmora::dist {

template <typename T>
struct MumpsCalls;

template <>
struct MumpsCalls<double> {
  using Struc = DMUMPS_STRUC_C;
  using Value = DMUMPS_COMPLEX;
  static void call(Struc* s) { dmumps_c(s); }
};

template <>
struct MumpsCalls<complex128> {
  using Struc = ZMUMPS_STRUC_C;
  using Value = ZMUMPS_COMPLEX;
  static void call(Struc* s) { zmumps_c(s); }
};

template <typename T>
inline typename MumpsCalls<T>::Value* mumps_values(T* p) {
  static_assert(sizeof(typename MumpsCalls<T>::Value) == sizeof(T));
  return reinterpret_cast<typename MumpsCalls<T>::Value*>(p);
}

}  // namespace velmora::dist
