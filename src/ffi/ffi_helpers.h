// Small shared pieces of the handler layer: buffer types, element counts,
// error conversion, and one declaration per binding shape.
//
// Bodies are plain functions over typed XLA FFI buffers. They check shapes
// before any engine lock, call the engines, and return an ffi::Error; they
// never throw on bad input. The entry point catches whatever still escapes
// (memory exhaustion, a failed lock) so no exception crosses into XLA.
#pragma once

#include <complex>
#include <cstdint>
#include <exception>
#include <string>
#include <utility>

#include "common/error.h"
#include "common/int_range.h"  // fits_int, for the bodies
#include "ffi/subnormals.h"
#include "xla/ffi/api/ffi.h"

namespace velmora {

namespace ffi = ::xla::ffi;

using I32Buffer = ffi::Buffer<ffi::S32>;
using I64Buffer = ffi::Buffer<ffi::S64>;
using F64Buffer = ffi::Buffer<ffi::F64>;
using F64Result = ffi::Result<ffi::Buffer<ffi::F64>>;
using I64Result = ffi::Result<ffi::Buffer<ffi::S64>>;

// Product of the dimensions as a signed 64-bit value; a rank-0 buffer holds
// one element. Length checks compare element counts, never ranks.
template <typename B>
inline int64_t element_count(const B& buffer) {
  int64_t count = 1;
  for (int64_t d : buffer.dimensions()) count *= d;
  return count;
}

template <typename B>
inline int64_t rank_of(const B& buffer) {
  return static_cast<int64_t>(buffer.dimensions().size());
}

template <typename B>
inline int64_t dim(const B& buffer, size_t axis) {
  return buffer.dimensions()[axis];
}

// The XLA buffer of each value type the engines compute in.
template <typename T>
struct FfiType;
template <>
struct FfiType<double> {
  static constexpr ffi::DataType kType = ffi::F64;
};
template <>
struct FfiType<std::complex<double>> {
  static constexpr ffi::DataType kType = ffi::C128;
};
template <typename T>
using ValueBuffer = ffi::Buffer<FfiType<T>::kType>;
template <typename T>
using ValueResult = ffi::Result<ffi::Buffer<FfiType<T>::kType>>;

// Coordinates: Ai, Aj and Ax hold the same number of elements.
template <typename V>
inline bool same_length(const I32Buffer& Ai, const I32Buffer& Aj, const V& Ax) {
  const int64_t nnz = element_count(Ai);
  return element_count(Aj) == nnz && element_count(Ax) == nnz;
}

// "int64[2]": any rank of at least one, exactly two elements.
inline bool is_single_token(const I64Buffer& token) {
  return rank_of(token) >= 1 && element_count(token) == 2;
}

// Modes are compared as unsigned so that every negative value is refused too.
inline bool valid_solve_mode(int64_t mode) { return static_cast<uint64_t>(mode) <= 8; }

inline ffi::Error invalid(std::string message) {
  return ffi::Error::InvalidArgument(std::move(message));
}

inline ffi::Error internal(std::string message) {
  return ffi::Error::Internal(std::move(message));
}

inline ffi::Error to_ffi(Error e) {
  switch (e.code) {
    case ErrorCode::kOk:
      return ffi::Error::Success();
    case ErrorCode::kInvalidArgument:
      return invalid(std::move(e.message));
    default:
      return internal(std::move(e.message));
  }
}

// Results are declared by the caller; a result smaller than what the body
// writes would be written out of bounds, so every body checks before writing.
template <typename R>
inline bool holds(R& result, int64_t count) {
  return element_count(*result) >= count;
}

inline XLA_FFI_Error* internal_from_frame(XLA_FFI_CallFrame* frame, const char* what) {
  XLA_FFI_Error_Create_Args args;
  args.struct_size = XLA_FFI_Error_Create_Args_STRUCT_SIZE;
  args.extension_start = nullptr;
  args.errc = XLA_FFI_Error_Code_INTERNAL;
  std::string message = std::string("velmora: unexpected failure: ") + what;
  args.message = message.c_str();
  return frame->api->XLA_FFI_Error_Create(&args);
}

}  // namespace velmora

// One C entry point per handler. The bound handler is built once, on the
// first call (thread-safe static), and released so it is never destroyed.
// The call runs with subnormals kept (ffi/subnormals.h); the caller's
// floating-point mode is restored before the entry point returns.
#define VELMORA_FFI_ENTRY(entry, binding, body)                                  \
  extern "C" XLA_FFI_Error* entry(XLA_FFI_CallFrame* frame) {                    \
    ::velmora::SubnormalsKept subnormals_kept;                                   \
    try {                                                                        \
      static auto* handler = (binding).To(body).release();                       \
      return handler->Call(frame);                                               \
    } catch (const std::exception& e) {                                          \
      return ::velmora::internal_from_frame(frame, e.what());                    \
    } catch (...) {                                                              \
      return ::velmora::internal_from_frame(frame, "unknown exception");         \
    }                                                                            \
  }

// The binding shapes of handlers that take float64 values only.
#define VELMORA_BIND_MATRIX_REAL(attr)                                           \
  ::xla::ffi::Ffi::Bind()                                                        \
      .Arg<::velmora::I32Buffer>() /*Ai*/                                        \
      .Arg<::velmora::I32Buffer>() /*Aj*/                                        \
      .Arg<::velmora::F64Buffer>() /*Ax*/                                        \
      .Ret<::velmora::F64Buffer>() /*logdet or Ainv*/                            \
      .Attr<int64_t>(attr)

#define VELMORA_BIND_TOKEN_ONLY()                                                \
  ::xla::ffi::Ffi::Bind()                                                        \
      .Arg<::velmora::I64Buffer>() /*token*/                                     \
      .Ret<::velmora::F64Buffer>() /*logdet*/

#define VELMORA_BIND_UPDATE()                                                    \
  ::xla::ffi::Ffi::Bind()                                                        \
      .Arg<::velmora::I32Buffer>() /*Ai*/                                        \
      .Arg<::velmora::I32Buffer>() /*Aj*/                                        \
      .Arg<::velmora::F64Buffer>() /*Ax*/                                        \
      .Arg<::velmora::F64Buffer>() /*C*/                                         \
      .Arg<::velmora::F64Buffer>() /*b*/                                         \
      .Ret<::velmora::F64Buffer>() /*x*/                                         \
      .Ret<::velmora::F64Buffer>() /*logdet*/                                    \
      .Attr<int64_t>("mode")                                                     \
      .Attr<int64_t>("downdate")

#define VELMORA_BIND_CHAINED()                                                   \
  ::xla::ffi::Ffi::Bind()                                                        \
      .Arg<::velmora::I32Buffer>() /*Ai*/                                        \
      .Arg<::velmora::I32Buffer>() /*Aj*/                                        \
      .Arg<::velmora::F64Buffer>() /*Ax*/                                        \
      .RemainingArgs() /*rhs...*/                                                \
      .RemainingRets() /*x..., logdet*/                                          \
      .Attr<::xla::ffi::Span<const int64_t>>("mode_chain")                       \
      .Attr<::xla::ffi::Span<const int64_t>>("chain_lens")                       \
      .Attr<int64_t>("want_logdet")                                              \
      .Attr<int64_t>("n")

// The binding shapes over a value buffer type `Values` (ValueBuffer<T>): one
// declaration serves every value type an engine computes in.
#define VELMORA_BIND_VALUES_MATRIX_RHS(Values, attr)                             \
  ::xla::ffi::Ffi::Bind()                                                        \
      .Arg<::velmora::I32Buffer>() /*Ai*/                                        \
      .Arg<::velmora::I32Buffer>() /*Aj*/                                        \
      .Arg<Values>() /*Ax*/                                                      \
      .Arg<Values>() /*b*/                                                       \
      .Ret<Values>() /*x*/                                                       \
      .Attr<int64_t>(attr)

#define VELMORA_BIND_VALUES_MATRIX_TOKEN(Values, attr)                           \
  ::xla::ffi::Ffi::Bind()                                                        \
      .Arg<::velmora::I32Buffer>() /*Ai*/                                        \
      .Arg<::velmora::I32Buffer>() /*Aj*/                                        \
      .Arg<Values>() /*Ax*/                                                      \
      .Ret<::velmora::I64Buffer>() /*token*/                                     \
      .Attr<int64_t>(attr)

#define VELMORA_BIND_VALUES_TOKEN_RHS(Values, attr)                              \
  ::xla::ffi::Ffi::Bind()                                                        \
      .Arg<::velmora::I64Buffer>() /*token*/                                     \
      .Arg<Values>() /*b*/                                                       \
      .Ret<Values>() /*x*/                                                       \
      .Attr<int64_t>(attr)
