// The registers of the image's processor as gdb is shown them: amd64's
// core set (the general registers, rip, eflags, the segment selectors, the
// x87 registers), SSE and the FS and GS bases, in the order and with the
// numbers of the target description that tells gdb so (GdbTargetXml).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace sim::image {

class Processor;

struct GdbRegister {
  const char *name;
  unsigned bits;
  const char *type;  // of the target description
  int id;            // Unicorn's register id; -1: one it does not keep, which reads 0
  // gdb may change it: a general register, rip, eflags, SSE. The others
  // accept a write only of the value they hold.
  bool writable;
};

std::span<const GdbRegister> GdbRegisters();
// target.xml for qXfer:features:read.
const std::string &GdbTargetXml();

// Little-endian, bits / 8 bytes; nullopt for a number past the table.
std::optional<std::vector<uint8_t>> ReadGdbRegister(const Processor &processor, size_t number);
// False for a number past the table, a value of the wrong size, or a
// change of a register gdb may not change.
bool WriteGdbRegister(Processor &processor, size_t number, std::span<const uint8_t> value);

}  // namespace sim::image
