// The image's general registers, RIP and RFLAGS, as a fault report shows
// them.
#pragma once

#include <cstdint>

namespace sim::image {

// In the order of the instruction encoding.
enum class Gpr : uint8_t { Rax, Rcx, Rdx, Rbx, Rsp, Rbp, Rsi, Rdi, R8, R9, R10, R11, R12, R13, R14, R15 };
inline constexpr unsigned kGprCount = 16;

namespace rflags {
inline constexpr uint64_t kReserved1 = 1u << 1;  // always set
inline constexpr uint64_t kInterrupt = 1u << 9;
}  // namespace rflags

struct CpuState {
  uint64_t gpr[kGprCount];
  uint64_t rip;
  uint64_t rflags;

  uint64_t &operator[](Gpr reg) { return gpr[static_cast<unsigned>(reg)]; }
  uint64_t operator[](Gpr reg) const { return gpr[static_cast<unsigned>(reg)]; }
};

}  // namespace sim::image
