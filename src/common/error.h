// Failure value shared by both engines and the handler layer.
//
// Engines never throw on bad input or failed numeric work: they return an
// Error, which the handler layer turns into an XLA FFI error with the same
// code and message, and the NumPy functions into a RuntimeError.
#pragma once

#include <string>
#include <utility>

namespace velmora {

enum class ErrorCode : int { kOk = 0, kInvalidArgument = 3, kInternal = 13 };

struct Error {
  ErrorCode code = ErrorCode::kOk;
  std::string message;

  bool ok() const { return code == ErrorCode::kOk; }
};

inline Error success() { return Error{}; }

inline Error invalid_argument(std::string message) {
  return Error{ErrorCode::kInvalidArgument, std::move(message)};
}

inline Error internal_error(std::string message) {
  return Error{ErrorCode::kInternal, std::move(message)};
}

}  // namespace velmora
