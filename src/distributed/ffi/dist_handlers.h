// The distributed handlers' binding shapes. Every distributed call takes and
// returns an XLA token first: the Python side threads all of them on one
// ordered effect, so each process enters MUMPS's collectives in program
// order. Value types come in as in the other handlers (ValueBuffer<T>).
#pragma once

#include "ffi/ffi_helpers.h"

namespace velmora::dist {

// Prefix for messages of the distributed handlers; it ends in a colon and a space so that a step
// name or a reason can follow directly.
inline constexpr char kDistPrefix[] = "velmora(distributed): ";

}  // namespace velmora::dist

// The shape of a solve from the matrix itself: the pattern Ai, Aj with values Ax and a right-hand
// side b go in, and the solution x comes out. The order Token is both the first argument and the
// first result, which chains the call into the ordered effect. cholesky, trans and block_rows are
// int64 attributes, so they are fixed when the call is compiled and are not read from buffers.
#define VELMORA_BIND_DIST_MATRIX_RHS(T)                                          \
  ::xla::ffi::Ffi::Bind()                                                        \
      .Arg<::xla::ffi::Token>() /*order*/                                        \
      .Arg<::velmora::I32Buffer>() /*Ai*/                                        \
      .Arg<::velmora::I32Buffer>() /*Aj*/                                        \
      .Arg<::velmora::ValueBuffer<T>>() /*Ax*/                                   \
      .Arg<::velmora::ValueBuffer<T>>() /*b*/                                    \
      .Ret<::xla::ffi::Token>() /*order*/                                        \
      .Ret<::velmora::ValueBuffer<T>>() /*x*/                                    \
      .Attr<int64_t>("cholesky")                                                 \
      .Attr<int64_t>("trans")                                                    \
      .Attr<int64_t>("block_rows")

// Out is the type of the second result, chosen at each use; the existing annotation allows a
// logdet or a token. With it, one shape serves both a handler that returns a value and one that
// returns a handle. Here n comes as an attribute, where the right-hand-side shape takes trans
// instead.
#define VELMORA_BIND_DIST_MATRIX(T, Out)                                         \
  ::xla::ffi::Ffi::Bind()                                                        \
      .Arg<::xla::ffi::Token>() /*order*/                                        \
      .Arg<::velmora::I32Buffer>() /*Ai*/                                        \
      .Arg<::velmora::I32Buffer>() /*Aj*/                                        \
      .Arg<::velmora::ValueBuffer<T>>() /*Ax*/                                   \
      .Ret<::xla::ffi::Token>() /*order*/                                        \
      .Ret<Out>() /*logdet or token*/                                            \
      .Attr<int64_t>("cholesky")                                                 \
      .Attr<int64_t>("n")                                                        \
      .Attr<int64_t>("block_rows")

// Gives back two results after the order token: logdet as an F64Buffer whatever T is, and grad in
// T's value type, as Ax has.
#define VELMORA_BIND_DIST_LOGDET_GRAD(T)                                         \
  ::xla::ffi::Ffi::Bind()                                                        \
      .Arg<::xla::ffi::Token>() /*order*/                                        \
      .Arg<::velmora::I32Buffer>() /*Ai*/                                        \
      .Arg<::velmora::I32Buffer>() /*Aj*/                                        \
      .Arg<::velmora::ValueBuffer<T>>() /*Ax*/                                   \
      .Ret<::xla::ffi::Token>() /*order*/                                        \
      .Ret<::velmora::F64Buffer>() /*logdet*/                                    \
      .Ret<::velmora::ValueBuffer<T>>() /*grad*/                                 \
      .Attr<int64_t>("cholesky")                                                 \
      .Attr<int64_t>("n")                                                        \
      .Attr<int64_t>("block_rows")

// Takes an I64 token buffer where VELMORA_BIND_DIST_MATRIX_RHS takes Ai, Aj and Ax, so no pattern
// or values are passed here. Only trans remains as an attribute.
#define VELMORA_BIND_DIST_TOKEN_RHS(T)                                           \
  ::xla::ffi::Ffi::Bind()                                                        \
      .Arg<::xla::ffi::Token>() /*order*/                                        \
      .Arg<::velmora::I64Buffer>() /*token*/                                     \
      .Arg<::velmora::ValueBuffer<T>>() /*b*/                                    \
      .Ret<::xla::ffi::Token>() /*order*/                                        \
      .Ret<::velmora::ValueBuffer<T>>() /*x*/                                    \
      .Attr<int64_t>("trans")

// Has no attributes: the I64 token buffer is the only input beside the order token, and the output
// is an F64 logdet.
#define VELMORA_BIND_DIST_TOKEN(T)                                               \
  ::xla::ffi::Ffi::Bind()                                                        \
      .Arg<::xla::ffi::Token>() /*order*/                                        \
      .Arg<::velmora::I64Buffer>() /*token*/                                     \
      .Ret<::xla::ffi::Token>() /*order*/                                        \
      .Ret<::velmora::F64Buffer>() /*logdet*/

// Moves values by an I32 index buffer. local is an int64 attribute, so it is fixed at compile
// time.
#define VELMORA_BIND_DIST_ROWS(T)                                                \
  ::xla::ffi::Ffi::Bind()                                                        \
      .Arg<::xla::ffi::Token>() /*order*/                                        \
      .Arg<::velmora::ValueBuffer<T>>() /*v or vals*/                            \
      .Arg<::velmora::I32Buffer>() /*idx*/                                       \
      .Ret<::xla::ffi::Token>() /*order*/                                        \
      .Ret<::velmora::ValueBuffer<T>>() /*out*/                                  \
      .Attr<int64_t>("local")
