// Bytes as lower-case hex digits, two a byte: the run report's and the gdb
// protocol's spelling of memory.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace errlogsim {

inline std::string HexBytes(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (uint8_t byte : bytes) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0xF];
  }
  return text;
}

}  // namespace errlogsim
