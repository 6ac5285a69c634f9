// The image's processor state as the trap handler hands it over and takes
// it back: the sixteen general registers, RIP and RFLAGS, and the x86 rules
// for writing part of a register.
#pragma once

#include <cstdint>

namespace sim::image {

// In the order of the instruction encoding.
enum class Gpr : uint8_t { Rax, Rcx, Rdx, Rbx, Rsp, Rbp, Rsi, Rdi, R8, R9, R10, R11, R12, R13, R14, R15 };
inline constexpr unsigned kGprCount = 16;

namespace rflags {
inline constexpr uint64_t kCarry = 1u << 0;
inline constexpr uint64_t kReserved1 = 1u << 1;  // always set
inline constexpr uint64_t kParity = 1u << 2;
inline constexpr uint64_t kAdjust = 1u << 4;
inline constexpr uint64_t kZero = 1u << 6;
inline constexpr uint64_t kSign = 1u << 7;
inline constexpr uint64_t kTrap = 1u << 8;
inline constexpr uint64_t kInterrupt = 1u << 9;
inline constexpr uint64_t kDirection = 1u << 10;
inline constexpr uint64_t kOverflow = 1u << 11;
inline constexpr uint64_t kResume = 1u << 16;
inline constexpr uint64_t kAlignmentCheck = 1u << 18;
// What popfq takes from the stack besides IF.
inline constexpr uint64_t kStatusAndDirection = kCarry | kParity | kAdjust | kZero | kSign | kDirection | kOverflow;
}  // namespace rflags

struct CpuState {
  uint64_t gpr[kGprCount];
  uint64_t rip;
  uint64_t rflags;

  uint64_t &operator[](Gpr reg) { return gpr[static_cast<unsigned>(reg)]; }
  uint64_t operator[](Gpr reg) const { return gpr[static_cast<unsigned>(reg)]; }
};

// Part of a register: AL is {Rax, 0, 1}, AH {Rax, 8, 1}, EAX {Rax, 0, 4}.
struct RegisterPart {
  Gpr reg;
  uint8_t shift;
  uint8_t size;  // bytes
};

inline uint64_t ReadPart(const CpuState &state, RegisterPart part) {
  const uint64_t value = state[part.reg] >> part.shift;
  return part.size == 8 ? value : value & ((uint64_t{1} << (8 * part.size)) - 1);
}

// A 32-bit write clears bits 63:32; an 8- or 16-bit write keeps the rest.
inline void WritePart(CpuState &state, RegisterPart part, uint64_t value) {
  if (part.size == 8) {
    state[part.reg] = value;
  } else if (part.size == 4) {
    state[part.reg] = value & 0xFFFFFFFF;
  } else {
    const uint64_t mask = ((uint64_t{1} << (8 * part.size)) - 1) << part.shift;
    state[part.reg] = (state[part.reg] & ~mask) | ((value << part.shift) & mask);
  }
}

}  // namespace sim::image
