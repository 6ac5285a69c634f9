// A board file (Boards/NAME.board): the values a board gives over this
// build's settings, one `Name = Value` line each, with `#` comments and blank
// lines. Every setting, its default and its meaning stay in Settings.def;
// this parser takes only the names and types from there, so that it builds
// on its own at configure time (errlog-board, cmake/Boards.cmake) as well as
// inside errlog-sim.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace errlogsim {

enum class SettingKind {
  Unsigned,  // decimal or 0x hex, within the type's bits
  Boolean,   // TRUE, FALSE, true, false
  ByteList,  // SerialPciDeviceList: bytes separated by blanks
};

struct SettingShape {
  std::string_view name;
  std::string_view type;  // as Settings.def declares it
  SettingKind kind;
  unsigned bits;  // Unsigned: 8, 16, 32 or 64
};

// The bytes of SerialPciDeviceListType (Settings.h); errlog-sim checks that
// the two agree.
constexpr size_t kSerialPciDeviceListBytes = 64;

// Every setting of Settings.def, in its order.
std::span<const SettingShape> SettingShapes();

struct BoardValue {
  const SettingShape *setting;
  unsigned line;
  uint64_t number = 0;         // Unsigned; Boolean as 0 or 1
  std::vector<uint8_t> bytes;  // ByteList
};

// What is wrong with a board file, and on which line (from 1).
class BoardFileError : public std::runtime_error {
 public:
  BoardFileError(unsigned line, const std::string &message) : std::runtime_error(message), line_(line) {}
  unsigned Line() const { return line_; }

 private:
  unsigned line_;
};

// The values in the order of the file. Throws BoardFileError for the first
// line that is wrong: not `Name = Value`, a name Settings.def does not
// declare, a setting given twice, or a value that does not fit its setting.
std::vector<BoardValue> ParseBoardFile(std::string_view text);

// "FILE:LINE: message", as every tool that reads board files says it.
std::string BoardFileMessage(std::string_view file, const BoardFileError &error);

}  // namespace errlogsim
