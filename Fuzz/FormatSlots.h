// Which argument slots of a fuzzer-made format the formatter reads as
// strings, so that a target can hand those slots NUL-terminated strings and
// every other slot a number (fuzz_print, fuzz_image).
#pragma once

#include <array>
#include <cstddef>
#include <string>

namespace fuzz {

inline constexpr size_t kFormatSlots = 8;

struct SlotPlan {
  std::array<bool, kFormatSlots> isString{};
  size_t formatLength = 0;  // the format is cut here
};

// Reads the format as FormatPrint.h describes it: '%', then the conversion.
// A conversion it does not list takes no slot, and its character is read
// again as an ordinary one. The format is cut before the first conversion
// that would need a slot past the last.
SlotPlan PlanSlots(const std::string &format);

}  // namespace fuzz
