// Board files (HostLib/BoardFile.h): a good file gives each kind of value as
// written; every way a line can be wrong gets its exact message and line.
#include <gtest/gtest.h>

#include <string>

#include "HostLib/BoardFile.h"
#include "HostLib/BoardSettings.h"

namespace {

using errlogsim::BoardFileError;
using errlogsim::BoardValue;
using errlogsim::ParseBoardFile;

TEST(BoardFile, AGoodFileGivesEachValueAsWrittenWithItsLine) {
  const std::vector<BoardValue> values = ParseBoardFile(
      "# header comment\n"
      "\n"
      "SerialLineControl = 0x1b   # hex digits of either case\n"
      "\t SerialBaudRate=9600\r\n"
      "SerialRegisterBase = 0xFFFFFFFFFFFFFFFF\n"
      "SerialUseMmio = true\n"
      "SerialDetectCable = FALSE\n"
      "SerialPciDeviceList = 0x1C 0 0x44 0\t 0xFF\n"
      "   # the last line without its end\n"
      "SerialHardwareFlowControl = TRUE");
  struct Expected {
    std::string name;
    unsigned line;
    uint64_t number;
    std::vector<uint8_t> bytes;
  };
  const Expected expected[] = {
      {"SerialLineControl", 3, 0x1B, {}},
      {"SerialBaudRate", 4, 9600, {}},
      {"SerialRegisterBase", 5, UINT64_MAX, {}},
      {"SerialUseMmio", 6, 1, {}},
      {"SerialDetectCable", 7, 0, {}},
      {"SerialPciDeviceList", 8, 0, {0x1C, 0x00, 0x44, 0x00, 0xFF}},
      {"SerialHardwareFlowControl", 10, 1, {}},
  };
  ASSERT_EQ(values.size(), std::size(expected));
  for (size_t i = 0; i < values.size(); i++) {
    EXPECT_EQ(values[i].setting->name, expected[i].name);
    EXPECT_EQ(values[i].line, expected[i].line) << expected[i].name;
    EXPECT_EQ(values[i].number, expected[i].number) << expected[i].name;
    EXPECT_EQ(values[i].bytes, expected[i].bytes) << expected[i].name;
  }
  EXPECT_TRUE(ParseBoardFile("# only comments\n\n").empty());
}

TEST(BoardFile, EachMistakeGetsItsLineAndMessage) {
  const std::string list65 = "SerialPciDeviceList =" + [] {
    std::string bytes;
    for (int i = 0; i < 64; i++) bytes += " 0";
    return bytes + " 0xFF";
  }();
  struct Case {
    std::string text;
    unsigned line;
    std::string message;
  };
  const Case cases[] = {
      {"SerialUseMmio = TRUE\nFoo = 1", 2, "unknown setting 'Foo'"},
      {"serialusemmio = TRUE", 1, "unknown setting 'serialusemmio'"},
      {"# c\n\nSerialLineControl = 0x100", 3, "SerialLineControl: 0x100 does not fit in UINT8 (at most 0xFF)"},
      {"PcdAcpiIoPortBaseAddress = 65536", 1,
       "PcdAcpiIoPortBaseAddress: 65536 does not fit in UINT16 (at most 0xFFFF)"},
      {"SerialBaudRate = 0x100000000", 1, "SerialBaudRate: 0x100000000 does not fit in UINT32 (at most 0xFFFFFFFF)"},
      {"SerialRegisterBase = 0x10000000000000000", 1,
       "SerialRegisterBase: 0x10000000000000000 does not fit in UINT64 (at most 0xFFFFFFFFFFFFFFFF)"},
      {"SerialBaudRate = 96OO", 1, "SerialBaudRate: '96OO' is not a number (decimal or 0x hex)"},
      {"SerialBaudRate = -1", 1, "SerialBaudRate: '-1' is not a number (decimal or 0x hex)"},
      {"SerialBaudRate = 0x", 1, "SerialBaudRate: '0x' is not a number (decimal or 0x hex)"},
      {"SerialBaudRate = 9600 19200", 1, "SerialBaudRate: '9600 19200' is not a number (decimal or 0x hex)"},
      {"SerialUseMmio = 1", 1, "SerialUseMmio: expected TRUE or FALSE, got '1'"},
      {"SerialUseMmio = True", 1, "SerialUseMmio: expected TRUE or FALSE, got 'True'"},
      {"SerialUseMmio = TRUE\n\nSerialUseMmio = FALSE", 3, "SerialUseMmio: given twice (first on line 1)"},
      {"SerialUseMmio TRUE", 1, "expected 'Name = Value', got 'SerialUseMmio TRUE'"},
      {"\n= 3", 2, "expected 'Name = Value', got '= 3'"},
      {"Serial Baud Rate = 3", 1, "expected 'Name = Value', got 'Serial Baud Rate = 3'"},
      {"SerialUseMmio =   # comment", 1, "SerialUseMmio: no value"},
      {list65, 1, "SerialPciDeviceList: 65 bytes, at most 64"},
      {"SerialPciDeviceList = 0x1C 0x100 0 0 0xFF", 1,
       "SerialPciDeviceList: offset 1: 0x100 does not fit in UINT8 (at most 0xFF)"},
      {"SerialPciDeviceList = 0x1C 0 0 0 x", 1,
       "SerialPciDeviceList: offset 4: 'x' is not a number (decimal or 0x hex)"},
      {"SerialPciDeviceList = 0x1C 0 0 0  0 0 0x44 0", 1,
       "SerialPciDeviceList: no entry starts with 0xFF to end the list"},
      {"SerialPciDeviceList = 0x1C 0 0x44", 1, "SerialPciDeviceList: no entry starts with 0xFF to end the list"},
      {"SerialPciDeviceList = 0xFF 0 0 0  0x1C", 1,
       "SerialPciDeviceList: bytes from offset 4 on are past the end entry at offset 0"},
  };
  for (const Case &c : cases) {
    try {
      ParseBoardFile(c.text);
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const BoardFileError &error) {
      EXPECT_EQ(error.Line(), c.line) << c.text;
      EXPECT_EQ(std::string(error.what()), c.message) << c.text;
      EXPECT_EQ(errlogsim::BoardFileMessage("Boards/x.board", error),
                "Boards/x.board:" + std::to_string(c.line) + ": " + c.message);
    }
  }
}

// Values that parse but that the driver cannot run with: refused on the
// line of the setting to change, or of another setting of the combination.
TEST(BoardFile, ValuesTheDriverCannotRunWithAreRefusedOnTheirLine) {
  const struct {
    const char *text;
    unsigned line;
    const char *message;
  } cases[] = {
      {"SerialPciDeviceList = 0x1C 0 0 0  0 0 0x45 0  0xFF", 1,
       "SerialPciDeviceList: entry 1 (bytes 4-7): PmControlOffset 0x45 is odd; its 16-bit configuration access "
       "needs it even"},
      {"SerialPciDeviceList = 0 0 0 1  0xFF", 1,
       "SerialPciDeviceList: entry 0 (bytes 0-3): PmControlOffset 0x100 is not below 0x100"},
      {"SerialPciDeviceList = 0x20 0 0 0  0xFF", 1,
       "SerialPciDeviceList: entry 0 (bytes 0-3): Device 0x20 does not fit in 5 bits (0xFF ends the list)"},
      {"# 64-byte FIFO\nSerialFifoControl = 0x21\nSerialExtendedTxFifoSize = 0", 3,
       "SerialExtendedTxFifoSize: 0 while SerialFifoControl 0x21 turns on the 64-byte FIFO: every write would send "
       "chunks of 0 bytes, for ever"},
      {"SerialExtendedTxFifoSize = 0\nSerialFifoControl = 0x27", 1, "SerialExtendedTxFifoSize: 0 while"},
      {"SerialLineControl = 3\nSerialFifoControl = 0x21\nSerialExtendedTxFifoSize = 64\n"
       "PcdMaximumAsciiStringLength = 127",
       4, "PcdMaximumAsciiStringLength: 127 is below 128"},
  };
  for (const auto &c : cases) {
    std::vector<errlogsim::BoardValue> values = ParseBoardFile(c.text);
    try {
      errlogsim::CheckBoardValues(values);
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const BoardFileError &error) {
      EXPECT_EQ(error.Line(), c.line) << c.text;
      EXPECT_EQ(std::string(error.what()).rfind(c.message, 0), 0u) << error.what();
    }
  }
  // Unusual but workable: no 64-byte mode, so the extended size is not used.
  EXPECT_NO_THROW(errlogsim::CheckBoardValues(ParseBoardFile("SerialExtendedTxFifoSize = 0\nPcdMaximumAsciiStringLength = 128")));
}

}  // namespace
