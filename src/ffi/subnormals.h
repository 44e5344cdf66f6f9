// Gradual underflow for the handlers' own work.
//
// XLA runs custom calls on threads that flush subnormal results to zero and
// read subnormal inputs as zero (x86: MXCSR FTZ and DAZ; aarch64: FPCR FZ).
// CHOLMOD and KLU would then see 1e-310 as 0: a diagonal of 1e-310 becomes a
// zero pivot, a right-hand side of 1e-310 a zero one. Every entry point
// therefore clears the flags for the call and puts the caller's back before
// returning, so XLA's own code keeps the mode it chose.
#pragma once

#include <cstdint>

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

namespace velmora {

class SubnormalsKept {
 public:
#if defined(__x86_64__) || defined(__i386__)
  static constexpr unsigned kFlushToZero = 1u << 15;
  static constexpr unsigned kDenormalsAreZero = 1u << 6;

  SubnormalsKept() : saved_(_mm_getcsr()) {
    const unsigned cleared = saved_ & ~(kFlushToZero | kDenormalsAreZero);
    if (cleared != saved_) _mm_setcsr(cleared);
  }
  ~SubnormalsKept() {
    if (_mm_getcsr() != saved_) _mm_setcsr(saved_);
  }

 private:
  unsigned saved_;
#elif defined(__aarch64__)
  static constexpr uint64_t kFlushToZero = uint64_t{1} << 24;  // FPCR.FZ

  SubnormalsKept() : saved_(read_fpcr()) {
    if (saved_ & kFlushToZero) write_fpcr(saved_ & ~kFlushToZero);
  }
  ~SubnormalsKept() {
    if (read_fpcr() != saved_) write_fpcr(saved_);
  }

 private:
  static uint64_t read_fpcr() {
    uint64_t value;
    __asm__ __volatile__("mrs %0, fpcr" : "=r"(value));
    return value;
  }
  static void write_fpcr(uint64_t value) { __asm__ __volatile__("msr fpcr, %0" : : "r"(value)); }

  uint64_t saved_;
#else
  // Elsewhere the flags are left as they are.
  SubnormalsKept() = default;
#endif

 public:
  SubnormalsKept(const SubnormalsKept&) = delete;
  SubnormalsKept& operator=(const SubnormalsKept&) = delete;
};

}  // namespace velmora
