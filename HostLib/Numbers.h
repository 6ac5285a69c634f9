// Whole numbers as every errlog tool reads and writes them: decimal, or hex
// with 0x. No dependency beyond the standard library: errlog-board, which
// CMake builds at configure time, compiles it too.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace errlogsim {

std::optional<uint64_t> ParseUnsigned(std::string_view text);

// "0x3F8"; with `digits`, zero-padded to that many hex digits.
std::string Hex(uint64_t value, int digits = 0);

}  // namespace errlogsim
