// Eager NumPy access to the Cholesky engine, sharing its caches and lock
// with the handlers. Failures raise RuntimeError.
#pragma once

#include <cstdint>

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

namespace velmora {

namespace nb = nanobind;

using IndexArray = nb::ndarray<const int32_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using ValueArray = nb::ndarray<const double, nb::c_contig, nb::device::cpu>;
using ResultArray = nb::ndarray<nb::numpy, double>;

ResultArray solve_np(IndexArray Ai, IndexArray Aj, ValueArray Ax, ValueArray b, int64_t mode);
double logdet_np(IndexArray Ai, IndexArray Aj, ValueArray Ax, int64_t n);
ResultArray selinv_np(IndexArray Ai, IndexArray Aj, ValueArray Ax, int64_t n);

}  // namespace velmora
