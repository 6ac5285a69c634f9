// x86-64 instructions decoded by capstone (Debian's libcapstone-dev): one
// instruction's text for reports, and what the processor of an image run
// needs to know of a block of them when it first meets it. No capstone
// type leaves Decoder.cpp.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace sim::image {

struct Instruction {
  unsigned length = 0;
  std::string text;  // "in al, dx", Intel syntax
};

// A straight run of instructions, as the emulator translates and runs it.
struct BlockFacts {
  uint32_t instructions = 0;
  uint64_t lastAddress = 0;  // of its last instruction
  // Its first instruction is a rep-prefixed string instruction, which the
  // emulator runs again as a block of its own for every repetition.
  bool startsWithRepeat = false;
  // cli, sti, popf or iret: the interrupt flag may change inside it.
  bool changesInterruptFlag = false;
  // The first instruction no DXE driver has any business executing (hlt,
  // control and debug registers, MSRs, descriptor tables, system calls, far
  // transfers, int n but int3, string port I/O, rdtsc, ...), with where it
  // is; its run would reach past the simulated machine or do what this
  // processor does not model.
  std::optional<uint64_t> refusedAt;
  std::string refused;    // its text
  bool decodable = true;  // false: capstone stopped before the block's end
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
  BlockFacts DecodeBlock(std::span<const uint8_t> bytes, uint64_t address) const;
  // The cli (false) and sti (true) instructions of a code section, decoded
  // from its start on (a byte that starts no instruction is passed over).
  std::vector<std::pair<uint64_t, bool>> InterruptFlagWrites(std::span<const uint8_t> bytes, uint64_t address) const;

 private:
  struct Handle;
  std::unique_ptr<Handle> handle_;
};

}  // namespace sim::image
