// Buffer types and shared checks of the complex handlers (complex128 values,
// interleaved as XLA stores C128).
#pragma once

#include <complex>

#include "ffi/ffi_helpers.h"

namespace velmora {

using C128Buffer = ffi::Buffer<ffi::C128>;
using C128Result = ffi::Result<ffi::Buffer<ffi::C128>>;

// Reads a C128 buffer as std::complex<double>, one element per real and imaginary pair; the bodies
// step this pointer by whole complex elements, as in values_of(Ax) + k * nnz for entry k of a
// batched Ax.
inline const std::complex<double>* values_of(const C128Buffer& buffer) {
  return buffer.typed_data();
}

// The writable form for a result, reached through the Result's -> before typed_data.
inline std::complex<double>* values_of(C128Result& result) { return result->typed_data(); }

}  // namespace velmora

// The binding shapes of the complex handlers.
#define VELMORA_BIND_COMPLEX_MATRIX_RHS(attr)                                    \
  ::xla::ffi::Ffi::Bind()                                                        \
      .Arg<::velmora::I32Buffer>() /*Ai*/                                        \
      .Arg<::velmora::I32Buffer>() /*Aj*/                                        \
      .Arg<::velmora::C128Buffer>() /*Ax*/                                       \
      .Arg<::velmora::C128Buffer>() /*b*/                                        \
      .Ret<::velmora::C128Buffer>() /*x*/                                        \
      .Attr<int64_t>(attr)

// Shared by complex_lu_logdet and its batched form, whose results then hold batch elements each; a
// determinant of -2 comes back as logdet log 2 and sign -1 + 0i.
#define VELMORA_BIND_COMPLEX_LOGDET()                                            \
  ::xla::ffi::Ffi::Bind()                                                        \
      .Arg<::velmora::I32Buffer>() /*Ai*/                                        \
      .Arg<::velmora::I32Buffer>() /*Aj*/                                        \
      .Arg<::velmora::C128Buffer>() /*Ax*/                                       \
      .Ret<::velmora::F64Buffer>() /*logdet: log|det A|*/                        \
      .Ret<::velmora::C128Buffer>() /*sign: det A / |det A|*/                    \
      .Attr<int64_t>("n")

// Used by complex_chol_factor, whose body requires the token result to hold two int64 values.
#define VELMORA_BIND_COMPLEX_MATRIX_TOKEN()                                      \
  ::xla::ffi::Ffi::Bind()                                                        \
      .Arg<::velmora::I32Buffer>() /*Ai*/                                        \
      .Arg<::velmora::I32Buffer>() /*Aj*/                                        \
      .Arg<::velmora::C128Buffer>() /*Ax*/                                       \
      .Ret<::velmora::I64Buffer>() /*token*/                                     \
      .Attr<int64_t>("n")

// Used by the solve-from-token handlers with the attribute "mode"; the token is int64[2], or
// (batch, 2) in the batched form.
#define VELMORA_BIND_COMPLEX_TOKEN_RHS(attr)                                     \
  ::xla::ffi::Ffi::Bind()                                                        \
      .Arg<::velmora::I64Buffer>() /*token*/                                     \
      .Arg<::velmora::C128Buffer>() /*b*/                                        \
      .Ret<::velmora::C128Buffer>() /*x*/                                        \
      .Attr<int64_t>(attr)
