// How a process's entries become MUMPS's distributed assembled input
// (ICNTL(18)=3, 1-based). The index part is fixed per pattern and kept with
// the MUMPS instance; the values are gathered through it at each
// factorization.
//
// Real Cholesky runs MUMPS's SPD mode (SYM=1), which sums an entry (i, j)
// into (j, i): entries below the diagonal, which velmora's Cholesky ignores,
// are passed as zeros at their place. MUMPS has no Hermitian mode, so a
// complex Cholesky matrix is expanded to both triangles (an upper entry and
// its conjugate mirror, the real part of a diagonal entry) and factorized as
// a general matrix (SYM=0).
#pragma once

#include <cstdint>
#include <vector>

#include "common/value.h"

namespace velmora::dist {

enum class Take : uint8_t { kCopy, kZero, kConjugate, kRealPart };

struct Assembly {
  std::vector<int> irn, jcn;   // 1-based global coordinates
  std::vector<int64_t> source; // the caller's entry each one takes
  std::vector<Take> take;
};

// hermitian: expand as described above; symmetric: zero the lower entries.
inline Assembly make_assembly(const int32_t* Ai, const int32_t* Aj, int64_t nnz,
                              int64_t row_shift, bool symmetric, bool hermitian) {
  Assembly a;
  a.irn.reserve(static_cast<size_t>(nnz));
  auto add = [&](int64_t i, int64_t j, int64_t k, Take t) {
    a.irn.push_back(static_cast<int>(i + 1));
    a.jcn.push_back(static_cast<int>(j + 1));
    a.source.push_back(k);
    a.take.push_back(t);
  };
  for (int64_t k = 0; k < nnz; ++k) {
    const int64_t i = Ai[k] + row_shift, j = Aj[k];
    if (hermitian) {
      if (i < j) {
        add(i, j, k, Take::kCopy);
        add(j, i, k, Take::kConjugate);
      } else if (i == j) {
        add(i, j, k, Take::kRealPart);
      }
    } else {
      add(i, j, k, symmetric && i > j ? Take::kZero : Take::kCopy);
    }
  }
  return a;
}

template <typename T>
inline void assemble_values(const Assembly& a, const T* Ax, std::vector<T>& out) {
  out.resize(a.source.size());
  for (size_t k = 0; k < out.size(); ++k) {
    const T v = Ax[a.source[k]];
    switch (a.take[k]) {
      case Take::kCopy: out[k] = v; break;
      case Take::kZero: out[k] = T(0); break;
      case Take::kConjugate: out[k] = ValueTraits<T>::conj(v); break;
      case Take::kRealPart: out[k] = T(ValueTraits<T>::real(v)); break;
    }
  }
}

}  // namespace velmora::dist
