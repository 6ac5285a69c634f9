// Every GUID that separately built modules rely on, against its text form
// as written down outside the code (8-4-4-4-12). The simulator, the QEMU
// client and the driver all take these values from the same macros, or from
// copies, so a typo in one would otherwise pass every other test. Compared
// as the bytes of the EFI_GUID in memory, in UEFI's mixed-endian order.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "Diagnostics/DebugPrintLevel.h"
#include "ErrorLog/ErrorLog.h"
#include "Sim/Testbed.h"

namespace {

using GuidBytes = std::array<uint8_t, 16>;

std::optional<unsigned> HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return std::nullopt;
}

// The bytes UEFI stores for the text form: Data1, Data2 and Data3
// little-endian, then the eight bytes of the last two groups as written.
std::optional<GuidBytes> ParseGuid(std::string_view text) {
  static constexpr size_t kGroups[] = {8, 4, 4, 4, 12};
  uint8_t written[16];  // in the order of the text
  size_t at = 0, count = 0;
  for (size_t group = 0; group < 5; group++) {
    if (group > 0) {
      if (at >= text.size() || text[at] != '-') return std::nullopt;
      at++;
    }
    for (size_t digit = 0; digit < kGroups[group]; digit += 2) {
      if (at + 2 > text.size()) return std::nullopt;
      auto high = HexDigit(text[at]), low = HexDigit(text[at + 1]);
      if (!high || !low) return std::nullopt;
      written[count++] = static_cast<uint8_t>(*high << 4 | *low);
      at += 2;
    }
  }
  if (at != text.size()) return std::nullopt;
  GuidBytes bytes;
  static constexpr size_t kOrder[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  for (size_t i = 0; i < 16; i++) bytes[i] = written[kOrder[i]];
  return bytes;
}

GuidBytes BytesOf(const EFI_GUID &guid) {
  static_assert(sizeof(EFI_GUID) == 16);
  GuidBytes bytes;
  std::memcpy(bytes.data(), &guid, sizeof guid);
  return bytes;
}

// The bytes in hex, for readable failures.
std::string Hex(const GuidBytes &bytes) {
  std::string text;
  for (uint8_t byte : bytes) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    if (!text.empty()) text += ' ';
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0xF];
  }
  return text;
}

TEST(BindingGuid, TheParserReadsTheMixedEndianForm) {
  auto parsed = ParseGuid("ACE4C26A-4A31-4861-8EF9-DAD07CFD391F");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(Hex(*parsed), "6A C2 E4 AC 31 4A 61 48 8E F9 DA D0 7C FD 39 1F");
  parsed = ParseGuid("00112233-4455-6677-8899-aabbccddeeff");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(Hex(*parsed), "33 22 11 00 55 44 77 66 88 99 AA BB CC DD EE FF");
  for (std::string_view bad : {"", "ACE4C26A-4A31-4861-8EF9-DAD07CFD391", "ACE4C26A-4A31-4861-8EF9-DAD07CFD391F0",
                               "ACE4C26A-4A31-4861-8EF9DAD07CFD391F", "ACE4C26A-4A31-4861-8EF9-DAD07CFD391G",
                               "ACE4C26A4-A31-4861-8EF9-DAD07CFD391F", "{ACE4C26A-4A31-4861-8EF9-DAD07CFD391F}"}) {
    EXPECT_FALSE(ParseGuid(bad).has_value()) << bad;
  }
}

// Each GUID three ways: the public macro, as clients and the QEMU client take
// it; the simulator's constant, which tests and tools use; the driver's
// global, which it installs or looks up.
constexpr EFI_GUID kHobMacro = ERROR_LOG_HOB_GUID;
constexpr EFI_GUID kAddMacro = ERROR_LOG_ADD_PROTOCOL_GUID;
constexpr EFI_GUID kAcquireMacro = ERROR_LOG_ACQUIRE_PROTOCOL_GUID;
constexpr EFI_GUID kInstalledMacro = ERROR_LOG_INSTALLED_MARKER_GUID;
constexpr EFI_GUID kFullMacro = ERROR_LOG_FULL_MARKER_GUID;
constexpr EFI_GUID kSignalMacro = ERROR_LOG_SIGNAL_MARKER_GUID;
constexpr EFI_GUID kDebugMaskMacro = EFI_DEBUG_MASK_PROTOCOL_GUID;

struct BindingGuidRow {
  const char *name;
  std::string_view text;
  const EFI_GUID *value;
};

const BindingGuidRow kRows[] = {
    {"ERROR_LOG_HOB_GUID", "ACE4C26A-4A31-4861-8EF9-DAD07CFD391F", &kHobMacro},
    {"gErrorLogHobGuid", "ACE4C26A-4A31-4861-8EF9-DAD07CFD391F", &gErrorLogHobGuid},
    {"sim::kErrorLogHobGuid", "ACE4C26A-4A31-4861-8EF9-DAD07CFD391F", &sim::kErrorLogHobGuid},
    {"ERROR_LOG_ADD_PROTOCOL_GUID", "79A128FB-F8EA-47C1-8605-30B5FDC26AA1", &kAddMacro},
    {"gErrorLogAddProtocolGuid", "79A128FB-F8EA-47C1-8605-30B5FDC26AA1", &gErrorLogAddProtocolGuid},
    {"sim::kErrorLogAddProtocolGuid", "79A128FB-F8EA-47C1-8605-30B5FDC26AA1", &sim::kErrorLogAddProtocolGuid},
    {"ERROR_LOG_ACQUIRE_PROTOCOL_GUID", "7EF3F75C-AE1F-46FC-8786-0EB4F281B23D", &kAcquireMacro},
    {"gErrorLogAcquireProtocolGuid", "7EF3F75C-AE1F-46FC-8786-0EB4F281B23D", &gErrorLogAcquireProtocolGuid},
    {"sim::kErrorLogAcquireProtocolGuid", "7EF3F75C-AE1F-46FC-8786-0EB4F281B23D", &sim::kErrorLogAcquireProtocolGuid},
    {"ERROR_LOG_INSTALLED_MARKER_GUID", "576732AE-A8FD-4EE2-AE42-298ECFD5AD3A", &kInstalledMacro},
    {"gErrorLogInstalledMarkerGuid", "576732AE-A8FD-4EE2-AE42-298ECFD5AD3A", &gErrorLogInstalledMarkerGuid},
    {"sim::kErrorLogInstalledMarkerGuid", "576732AE-A8FD-4EE2-AE42-298ECFD5AD3A", &sim::kErrorLogInstalledMarkerGuid},
    {"ERROR_LOG_FULL_MARKER_GUID", "38C2BD90-7BAC-47F2-B725-0409AD7B8DE8", &kFullMacro},
    {"gErrorLogFullMarkerGuid", "38C2BD90-7BAC-47F2-B725-0409AD7B8DE8", &gErrorLogFullMarkerGuid},
    {"sim::kErrorLogFullMarkerGuid", "38C2BD90-7BAC-47F2-B725-0409AD7B8DE8", &sim::kErrorLogFullMarkerGuid},
    {"ERROR_LOG_SIGNAL_MARKER_GUID", "8444F699-DB97-4F27-B101-3B7B889AB9D8", &kSignalMacro},
    {"gErrorLogSignalMarkerGuid", "8444F699-DB97-4F27-B101-3B7B889AB9D8", &gErrorLogSignalMarkerGuid},
    {"sim::kErrorLogSignalMarkerGuid", "8444F699-DB97-4F27-B101-3B7B889AB9D8", &sim::kErrorLogSignalMarkerGuid},
    {"EFI_DEBUG_MASK_PROTOCOL_GUID", "4C8A2451-C207-405B-9694-99EA13251341", &kDebugMaskMacro},
    {"gEfiDebugMaskProtocolGuid", "4C8A2451-C207-405B-9694-99EA13251341", &gEfiDebugMaskProtocolGuid},
    {"sim::kDebugMaskProtocolGuid", "4C8A2451-C207-405B-9694-99EA13251341", &sim::kDebugMaskProtocolGuid},
    // The level HOB and the level variable share one GUID; the driver has
    // its own copy, the simulator another.
    {"gEfiGenericVariableGuid", "59D1C24F-50F1-401A-B101-F33E0DAED443", &gEfiGenericVariableGuid},
    {"sim::kGenericVariableGuid", "59D1C24F-50F1-401A-B101-F33E0DAED443", &sim::kGenericVariableGuid},
};

TEST(BindingGuid, EachValueIsItsTextForm) {
  for (const BindingGuidRow &row : kRows) {
    SCOPED_TRACE(row.name);
    auto expected = ParseGuid(row.text);
    ASSERT_TRUE(expected.has_value()) << row.text;
    EXPECT_EQ(Hex(BytesOf(*row.value)), Hex(*expected)) << row.name << " is not " << row.text;
  }
}

}  // namespace
