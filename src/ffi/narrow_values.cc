/*
 * Runs a double-precision FFI handler for a call made with 32-bit buffers. During execution,
 * call_narrow_unguarded gives each float, complex64 or int32 buffer a WideBuffer holding 64-bit
 * scratch, and reads only the arguments into it. It then copies the frame so that its argument and
 * result slots point at the wide buffers, and calls the wide handler. Only if that call succeeds
 * are the wide results narrowed back into the caller's buffers. Metadata queries and other stages
 * bypass all conversion. call_narrow turns any exception into an INTERNAL error.
 */
#include "ffi/narrow_values.h"

#include <cstring>
#include <deque>
#include <exception>
#include <string>
#include <vector>

#include "ffi/subnormals.h"

namespace velmora {
namespace {

// A token is two int64 words, the same 16 bytes as four int32 words. This is why a narrow token's
// last dimension must be 2 * kTokenWords = 4.
constexpr int64_t kTokenWords = 2;  // int64 words per token

// A rank-0 buffer counts as one element, and any zero dimension gives 0.
int64_t element_count(const XLA_FFI_Buffer& b) {
  int64_t count = 1;
  for (int64_t i = 0; i < b.rank; ++i) count *= b.dims[i];
  return count;
}

XLA_FFI_Error* frame_error(XLA_FFI_CallFrame* frame, XLA_FFI_Error_Code code, const std::string& message) {
  XLA_FFI_Error_Create_Args args;
  args.struct_size = XLA_FFI_Error_Create_Args_STRUCT_SIZE;
  args.extension_start = nullptr;
  args.errc = code;
  args.message = message.c_str();
  return frame->api->XLA_FFI_Error_Create(&args);
}

// The wide stand-in for one buffer of the narrow call, and how its contents
// travel between the two.
class WideBuffer {
 public:
  // kValues widens F32 to F64 and kComplexValues widens C64 to C128. kToken reinterprets S32[...,
  // 4] as S64[..., 2], and kCount widens an S32 status result to S64.
  enum class Kind { kValues, kComplexValues, kToken, kCount };

  // wide_ starts as a copy of the narrow header, then gets its own dtype, dims and data. For a
  // token, the int32 count halves: shape (3, 4) holds 12 int32 words, becomes 6 int64 words, and
  // its dims become (3, 2). A complex count doubles, into interleaved real and imaginary doubles.
  WideBuffer(XLA_FFI_Buffer* narrow, Kind kind) : narrow_(narrow), kind_(kind) {
    wide_ = *narrow;
    dims_.assign(narrow->dims, narrow->dims + narrow->rank);
    const int64_t count = element_count(*narrow);
    switch (kind) {
      case Kind::kValues:
      case Kind::kComplexValues:
        wide_.dtype = kind == Kind::kValues ? XLA_FFI_DataType_F64 : XLA_FFI_DataType_C128;
        values_.resize(static_cast<size_t>(count * floats_per_element()));
        wide_.data = values_.data();
        break;
      case Kind::kToken:
        dims_.back() = kTokenWords;
        wide_.dtype = XLA_FFI_DataType_S64;
        words_.resize(static_cast<size_t>(count / 2));
        wide_.data = words_.data();
        break;
      case Kind::kCount:
        wide_.dtype = XLA_FFI_DataType_S64;
        words_.resize(static_cast<size_t>(count));
        wide_.data = words_.data();
        break;
    }
    // The dims point at this object's own copy, because the token case changes the last dimension.
    // The narrow header's dims are never modified.
    wide_.dims = dims_.data();
  }

  // Copying is deleted because wide_ points into this object's own vectors. A copy would still
  // point at the original's storage.
  WideBuffer(const WideBuffer&) = delete;
  WideBuffer& operator=(const WideBuffer&) = delete;

  XLA_FFI_Buffer* wide() { return &wide_; }

  // Argument contents, widened.
  void read() {
    // An empty buffer is skipped, so its data pointer is never touched.
    if (element_count(*narrow_) == 0) return;
    if (kind_ == Kind::kToken) {
      // This is a byte copy, not a value conversion: each pair of int32 words forms one int64 word
      // exactly as stored in memory.
      std::memcpy(words_.data(), narrow_->data, words_.size() * sizeof(int64_t));
      return;
    }
    if (kind_ == Kind::kCount) {
      const int32_t* in = static_cast<const int32_t*>(narrow_->data);
      for (size_t i = 0; i < words_.size(); ++i) words_[i] = in[i];
      return;
    }
    const float* in = static_cast<const float*>(narrow_->data);
    // values_ holds one double per float. A complex element's two parts are therefore converted as
    // two separate floats.
    for (size_t i = 0; i < values_.size(); ++i) values_[i] = in[i];
  }

  // Result contents, narrowed: values rounded to nearest once, statuses
  // (small codes) and tokens as they are.
  void write() {
    if (element_count(*narrow_) == 0) return;
    if (kind_ == Kind::kToken) {
      std::memcpy(narrow_->data, words_.data(), words_.size() * sizeof(int64_t));
      return;
    }
    if (kind_ == Kind::kCount) {
      int32_t* out = static_cast<int32_t*>(narrow_->data);
      for (size_t i = 0; i < words_.size(); ++i) out[i] = static_cast<int32_t>(words_[i]);
      return;
    }
    float* out = static_cast<float*>(narrow_->data);
    // Each double is rounded to float once, with no intermediate step.
    for (size_t i = 0; i < values_.size(); ++i) out[i] = static_cast<float>(values_[i]);
  }

 private:
  int64_t floats_per_element() const { return kind_ == Kind::kComplexValues ? 2 : 1; }

  // narrow_ is not owned. It must outlive this object until write() has run.
  XLA_FFI_Buffer* narrow_;
  Kind kind_;
  XLA_FFI_Buffer wide_;
  std::vector<int64_t> dims_;
  std::vector<double> values_;
  std::vector<int64_t> words_;
};

// How the buffer at a position travels, or false when it reaches the wide
// handler as it is.
bool wide_kind(const XLA_FFI_Buffer& b, bool token, bool result, WideBuffer::Kind& kind) {
  // F32 and C64 always convert. An S32 buffer converts as a token when its mask bit is set,
  // whether argument or result. Otherwise it converts as a status only when it is a result, so
  // coordinate arguments pass unchanged.
  switch (b.dtype) {
    case XLA_FFI_DataType_F32:
      kind = WideBuffer::Kind::kValues;
      return true;
    case XLA_FFI_DataType_C64:
      kind = WideBuffer::Kind::kComplexValues;
      return true;
    case XLA_FFI_DataType_S32:
      if (token) {
        kind = WideBuffer::Kind::kToken;
        return true;
      }
      if (result) {
        kind = WideBuffer::Kind::kCount;
        return true;
      }
      return false;
    default:
      return false;
  }
}

// Positions of 64 or more are reported unmarked, which keeps the shift within the width of the
// mask.
bool has_bit(uint64_t mask, int64_t i) { return i < 64 && ((mask >> i) & 1u) != 0; }

XLA_FFI_Error* call_narrow_unguarded(XLA_FFI_CallFrame* frame, XLA_FFI_Handler* wide, NarrowRoles roles) {
  // A metadata query, or a stage the handler does not run in: the wide
  // handler answers it from the frame as it is.
  if (frame->extension_start != nullptr || frame->stage != XLA_FFI_ExecutionStage_EXECUTE) {
    return wide(frame);
  }

  // Stable addresses: the copied frame points into these.
  std::deque<WideBuffer> converted;
  std::vector<WideBuffer*> results;
  // These are copies of the slot arrays, so the caller's frame is left unchanged.
  std::vector<void*> args(frame->args.args, frame->args.args + frame->args.size);
  std::vector<void*> rets(frame->rets.rets, frame->rets.rets + frame->rets.size);

  auto swap_in = [&](void*& slot, bool is_buffer, bool token, bool result, int64_t position) -> XLA_FFI_Error* {
    if (!is_buffer) return nullptr;
    auto* buffer = static_cast<XLA_FFI_Buffer*>(slot);
    WideBuffer::Kind kind;
    if (!wide_kind(*buffer, token, result, kind)) return nullptr;
    // Only the last dimension is checked. For example, (5, 4) passes, while (5, 2) is refused with
    // its role and position in the message.
    if (kind == WideBuffer::Kind::kToken && (buffer->rank < 1 || buffer->dims[buffer->rank - 1] != 2 * kTokenWords)) {
      return frame_error(frame, XLA_FFI_Error_Code_INVALID_ARGUMENT,
                         "velmora: a factor token of int32 words has shape [..., 4] (" +
                             std::string(result ? "result " : "argument ") + std::to_string(position) +
                             " has another)");
    }
    converted.emplace_back(buffer, kind);
    WideBuffer& w = converted.back();
    // Results are not read: the wide handler fills their scratch. They are only remembered for
    // write().
    if (result) {
      results.push_back(&w);
    } else {
      w.read();
    }
    slot = w.wide();
    return nullptr;
  };

  {
    // The conversions keep subnormals, as the handlers do.
    SubnormalsKept subnormals_kept;
    for (int64_t i = 0; i < frame->args.size; ++i) {
      if (XLA_FFI_Error* e = swap_in(args[i], frame->args.types[i] == XLA_FFI_ArgType_BUFFER,
                                     has_bit(roles.token_args, i), false, i)) {
        // Returning here drops the buffers converted so far. The wide handler never runs, and no
        // result is written.
        return e;
      }
    }
    for (int64_t i = 0; i < frame->rets.size; ++i) {
      if (XLA_FFI_Error* e = swap_in(rets[i], frame->rets.types[i] == XLA_FFI_RetType_BUFFER,
                                     has_bit(roles.token_rets, i), true, i)) {
        return e;
      }
    }
  }

  // The copy shares everything with the caller's frame except the two slot arrays, which now point
  // at the swapped buffers.
  XLA_FFI_CallFrame wide_frame = *frame;
  wide_frame.args.args = args.data();
  wide_frame.rets.rets = rets.data();
  // On failure the wide results are discarded, so the caller's narrow results are left untouched.
  if (XLA_FFI_Error* e = wide(&wide_frame)) return e;

  // A second guard is needed because the first one's scope ended before the wide call.
  SubnormalsKept subnormals_kept;
  for (WideBuffer* w : results) w->write();
  return nullptr;
}

}  // namespace

XLA_FFI_Error* call_narrow(XLA_FFI_CallFrame* frame, XLA_FFI_Handler* wide, NarrowRoles roles) {
  // An exception, for example an allocation failure while resizing the scratch vectors, becomes an
  // INTERNAL error. No exception leaves this C entry point.
  try {
    return call_narrow_unguarded(frame, wide, roles);
  } catch (const std::exception& e) {
    return frame_error(frame, XLA_FFI_Error_Code_INTERNAL, std::string("velmora: unexpected failure: ") + e.what());
  } catch (...) {
    return frame_error(frame, XLA_FFI_Error_Code_INTERNAL, "velmora: unexpected failure: unknown exception");
  }
}

}  // namespace velmora
