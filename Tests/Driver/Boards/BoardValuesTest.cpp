// Settings.h as the image is compiled with a board's BoardValues.h
// (every-kind.board): each value the board gives replaces the Settings.def
// value, in the constants and in the image's data record, and every other
// setting keeps its Settings.def value.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "Settings.h"

namespace {

// The Settings.def values, as the image has them without a board.
namespace defaults {
#define SETTING(Type, Name, Value, Meaning) inline constexpr Type Name = Value;
#include "Settings.def"
#undef SETTING
}  // namespace defaults

template <typename T>
bool Same(const volatile T &a, const T &b) {
  return a == b;
}
bool Same(const SerialPciDeviceListType &a, const SerialPciDeviceListType &b) {
  return std::memcmp(a.Bytes, b.Bytes, sizeof(a.Bytes)) == 0;
}

TEST(BoardValues, TheBoardsValuesReplaceTheDefaultsAndNothingElseChanges) {
  EXPECT_EQ(SettingOf(SerialRegisterBase), 0xFEDC000000000000u);
  EXPECT_EQ(SettingOf(SerialLineControl), 0x1B);
  EXPECT_EQ(SettingOf(SerialUseMmio), TRUE);
  const SerialPciDeviceListType list = {{0x1C, 0x00, 0x44, 0x00, 0xFF}};
  EXPECT_TRUE(Same(SettingOf(SerialPciDeviceList), list));
  EXPECT_EQ(SettingOf(DebugPrintLevelDefault), 0x80000004u);
  EXPECT_EQ(gDataSettings.DebugPrintLevelDefault, 0x80000004u);

  const std::set<std::string> given = {"SerialRegisterBase", "SerialLineControl", "SerialUseMmio",
                                       "SerialPciDeviceList", "DebugPrintLevelDefault"};
#define SETTING(Type, Name, Value, Meaning)                                            \
  if (given.count(#Name) == 0) {                                                       \
    EXPECT_TRUE(Same(SettingOf(Name), defaults::Name)) << #Name " is not the default"; \
  }
#include "Settings.def"
#undef SETTING
}

}  // namespace
