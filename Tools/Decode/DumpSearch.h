// Finding the error log in a memory image larger than a HOB list: the GUID
// HOB named ACE4C26A-4A31-4861-8EF9-DAD07CFD391F, and the HOB list it lies in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace errlogsim {

// The most a HOB list the earlier boot phase leaves here takes, and so the
// most `decode` reads of a dump without --search.
constexpr size_t kMaxHobList = 64 * 1024;
// The most `decode --search` reads and looks through.
constexpr size_t kMaxSearchedDump = 256 * 1024 * 1024;

struct DumpFind {
  // A handoff HOB from which the driver's walk, within kMaxHobList bytes,
  // lands on an error log GUID HOB; the first such one in the dump.
  std::optional<uint64_t> hobList;
  // The GUID HOB that walk lands on; without a HOB list, the first error log
  // GUID HOB in the dump; none when there is none.
  std::optional<uint64_t> guidHob;
};

// Every HOB is 8-byte aligned, so only 8-byte aligned offsets are looked at.
// The walk follows HobLength and stops where the driver's stops: at an end
// HOB, and at a HobLength shorter than the HOB's header or not a multiple
// of 8. Time and memory are linear in the dump's size.
DumpFind SearchDump(std::span<const uint8_t> dump);

}  // namespace errlogsim
