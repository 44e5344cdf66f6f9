// What differs between the value types the engines compute in. Everything
// numeric above the SuiteSparse calls is written once over T and asks these
// traits where real and complex really differ; the per-library call sets
// live with their engines (cholesky/calls.h, lu/calls.h).
//
// Values are stored interleaved for complex T (std::complex<double>), the
// layout XLA's C128 buffers, CHOLMOD's CHOLMOD_COMPLEX xtype and KLU's klu_z_*
// routines all use, so buffers pass through without conversion.
#pragma once

#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <limits>

namespace velmora {

using complex128 = std::complex<double>;

template <typename T>
struct ValueTraits;

template <>
struct ValueTraits<double> {
  static constexpr bool kComplex = false;
  static constexpr const char* kName = "float64";
  static double conj(double v) { return v; }
  static double magnitude(double v) { return std::fabs(v); }
  static double real(double v) { return v; }
  static double nan() { return std::numeric_limits<double>::quiet_NaN(); }
};

template <>
struct ValueTraits<complex128> {
  static constexpr bool kComplex = true;
  static constexpr const char* kName = "complex128";
  static complex128 conj(complex128 v) { return std::conj(v); }
  static double magnitude(complex128 v) { return std::abs(v); }
  static double real(complex128 v) { return v.real(); }
  static complex128 nan() {
    const double q = std::numeric_limits<double>::quiet_NaN();
    return {q, q};
  }
};

template <typename T>
inline constexpr bool is_complex_v = ValueTraits<T>::kComplex;

// Values are the same when their bytes are: a cache keyed by values must
// tell -0.0 from 0.0 and one NaN payload from another, as a fresh
// factorization of either could differ.
template <typename T>
inline bool same_values(const T* a, const T* b, int64_t count) {
  return count == 0 || std::memcmp(a, b, static_cast<size_t>(count) * sizeof(T)) == 0;
}

}  // namespace velmora
