// One x86-64 instruction decoded by capstone (Debian's libcapstone-dev):
// its text for reports, and for the instructions the image's run emulates
// their kind and operands. No capstone type leaves Decoder.cpp.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Sim/Image/CpuState.h"

namespace sim::image {

enum class Op : uint8_t { In, Out, Cli, Sti, Pushfq, Popfq, Cpuid, Int3, Mov, Movzx, Movsx, Other };

struct Operand {
  enum class Kind : uint8_t { Register, Immediate, Memory, Other };
  Kind kind = Kind::Other;
  uint8_t size = 0;                 // bytes
  std::optional<RegisterPart> reg;  // a general register, for Kind::Register
  int64_t immediate = 0;
};

struct Instruction {
  Op op = Op::Other;
  unsigned length = 0;
  std::string text;  // "in al, dx", Intel syntax
  std::vector<Operand> operands;
};

class Decoder {
 public:
  Decoder();
  ~Decoder();
  Decoder(const Decoder &) = delete;
  Decoder &operator=(const Decoder &) = delete;

  // nullopt when the bytes start with no valid instruction. `address` is
  // where they are, for RIP-relative operands in the text.
  std::optional<Instruction> Decode(std::span<const uint8_t> bytes, uint64_t address) const;

 private:
  struct Handle;
  std::unique_ptr<Handle> handle_;
};

}  // namespace sim::image
