#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "FormatPrint.h"

namespace {

using PrintFunction = UINTN(EFIAPI *)(CHAR8 *, UINTN, const CHAR8 *, ...);

// The va_list path, entered the way a module's own EFIAPI variadic function
// (a debug print, say) hands its arguments on.
UINTN EFIAPI VaListPrint(CHAR8 *StartOfBuffer, UINTN BufferSize, const CHAR8 *FormatString, ...) {
  VA_LIST Marker;
  VA_START(Marker, FormatString);
  UINTN Count = AsciiVSPrint(StartOfBuffer, BufferSize, FormatString, Marker);
  VA_END(Marker);
  return Count;
}

struct PrintPath {
  const char *Name;
  PrintFunction Print;
};
const PrintPath kPaths[] = {{"AsciiSPrint", AsciiSPrint}, {"AsciiVSPrint", VaListPrint}};

UINT64 Str(const char *String) { return (UINT64)(uintptr_t)String; }

struct PrintCase {
  const char *Format;
  UINT64 Args[3];
  const char *Expected;
};

constexpr size_t kGuardSize = 32;
constexpr CHAR8 kGuardByte = (CHAR8)0xA5;

// Prints into BufferSize bytes followed by a guard region and checks the
// result against Expected, which must already be cut to what fits.
void ExpectPrint(PrintFunction Print, UINTN BufferSize, const char *Format, const UINT64 (&Args)[3],
                 const std::string &Expected) {
  std::vector<CHAR8> Memory(BufferSize + kGuardSize, kGuardByte);
  UINTN Count = Print(Memory.data(), BufferSize, Format, Args[0], Args[1], Args[2]);
  EXPECT_EQ(Count, Expected.size());
  if (BufferSize > 0) {
    ASSERT_LT(Count, BufferSize);
    EXPECT_EQ(Memory[Count], '\0') << "not NUL-terminated after the characters written";
    EXPECT_EQ(std::string(Memory.data(), Count), Expected);
  }
  for (size_t Index = BufferSize; Index < Memory.size(); Index++) {
    ASSERT_EQ(Memory[Index], kGuardByte) << "byte " << Index << " written past BufferSize " << BufferSize;
  }
}

const PrintCase kCases[] = {
    {"", {}, ""},
    {"plain text", {}, "plain text"},

    // %a: copied verbatim, line ends inside the argument included.
    {"%a", {Str("hello")}, "hello"},
    {"%a", {0}, "<null string>"},
    {"<%a|%a>", {Str(""), Str("x")}, "<|x>"},
    {"%a", {Str("a\nb\rc")}, "a\nb\rc"},

    // %d: low 32 bits, signed.
    {"%d", {0}, "0"},
    {"%d", {7}, "7"},
    {"%d", {(UINT64)-42}, "-42"},
    {"%d", {0x1FFFFFFFFULL}, "-1"},
    {"%d", {0x17FFFFFFFULL}, "2147483647"},
    {"%d", {0x80000000ULL}, "-2147483648"},
    {"%d", {0xFFFFFFFF80000000ULL}, "-2147483648"},
    {"%d|%d", {1000000, 0x100000009ULL}, "1000000|9"},

    {"%%", {}, "%"},
    {"100%% of %d", {7}, "100% of 7"},
    {"%%d", {7}, "%d"},

    // %r: every boundary of the name table, and the statuses without a name.
    {"%r", {EFI_SUCCESS}, "Success"},
    {"%r", {EFI_WARN_UNKNOWN_GLYPH}, "Warning Unknown Glyph"},
    {"%r", {EFI_WARN_STALE_DATA}, "Warning Stale Data"},
    {"%r", {ENCODE_WARNING(6)}, "00000006"},
    {"%r", {0x100000005ULL}, "00000005"},
    {"%r", {EFI_LOAD_ERROR}, "Load Error"},
    {"%r", {EFI_NOT_FOUND}, "Not Found"},
    {"%r", {ENCODE_ERROR(29)}, "Reserved (29)"},
    {"%r", {EFI_COMPROMISED_DATA}, "Compromised Data"},
    {"%r", {ENCODE_ERROR(34)}, "00000022"},
    {"%r", {ENCODE_ERROR(0)}, "00000000"},
    {"%r", {ENCODE_ERROR(0x100000001ULL)}, "00000001"},
    {"%r", {EFI_NOT_AVAILABLE_YET}, "00000002"},
    {"%r", {ENCODE_ERROR(0xABCDEF)}, "00ABCDEF"},
    {"%r", {0xFFFFFFFFFFFFFFFFULL}, "FFFFFFFF"},

    // Line ends of the format.
    {"a\nb", {}, "a\r\nb"},
    {"a\n\rb", {}, "a\r\nb"},
    {"a\r\nb", {}, "a\r\nb"},
    {"a\rb", {}, "a\rb"},
    {"\n\n", {}, "\r\n\r\n"},
    {"\r\r\n", {}, "\r\r\n"},
    {"\n\r\n", {}, "\r\n\r\n"},
    {"\n\r\r", {}, "\r\n\r"},
    {"x\r", {}, "x\r"},

    // Unknown and unfinished conversions: the '%' stays as written, takes no
    // slot, and what follows it is ordinary text. No flags, widths or length
    // modifiers, and none of the conversions the driver does not use.
    {"%q%d", {7}, "%q7"},
    {"%x|%d", {7}, "%x|7"},
    {"%X %u %c %p", {7}, "%X %u %c %p"},
    {"%ld", {7}, "%ld"},
    {"[%5d]", {7}, "[%5d]"},
    {"[%-5a]", {Str("ab")}, "[%-5a]"},
    {"[%05d]", {7}, "[%05d]"},
    {"[%*d]", {7}, "[%*d]"},
    {"%.2d", {}, "%.2d"},
    {"%5\n", {}, "%5\r\n"},
    {"%\n", {}, "%\r\n"},
    {"abc%", {}, "abc%"},

    // Messages as the module writes them.
    {"\nASSERT_EFI_ERROR (Status = %r)\n", {EFI_NOT_FOUND},
     "\r\nASSERT_EFI_ERROR (Status = Not Found)\r\n"},
    {"ASSERT %a(%d): %a\n", {Str("Log.c"), 120, Str("Entry != NULL")}, "ASSERT Log.c(120): Entry != NULL\r\n"},
    {"Error log: cannot remove the %a protocol (%r), the driver stays resident\n",
     {Str("add"), EFI_ACCESS_DENIED},
     "Error log: cannot remove the add protocol (Access Denied), the driver stays resident\r\n"},
};

TEST(FormatPrint, EveryCaseThroughBothEntryPoints) {
  for (const PrintPath &Path : kPaths) {
    for (const PrintCase &Case : kCases) {
      SCOPED_TRACE(std::string(Path.Name) + " \"" + Case.Format + "\"");
      ExpectPrint(Path.Print, 128, Case.Format, Case.Args, Case.Expected);
    }
  }
}

// Output is a prefix of the full result at every buffer size, from 0 (nothing
// written) and 1 (just the NUL) to more than enough.
TEST(FormatPrint, EveryCaseCutAtEachBufferSize) {
  for (const PrintPath &Path : kPaths) {
    for (const PrintCase &Case : kCases) {
      std::string Full = Case.Expected;
      for (UINTN Size = 0; Size <= Full.size() + 2; Size++) {
        SCOPED_TRACE(std::string(Path.Name) + " \"" + Case.Format + "\" BufferSize " + std::to_string(Size));
        std::string Fits = Full.substr(0, Size == 0 ? 0 : Size - 1);
        ExpectPrint(Path.Print, Size, Case.Format, Case.Args, Fits);
      }
    }
  }
}

TEST(FormatPrint, TruncationCutsInsideConversionsAndLineEnds) {
  struct TruncationCase {
    const char *Format;
    UINT64 Args[3];
    UINTN BufferSize;
    const char *Expected;
  };
  const TruncationCase kTruncationCases[] = {
      {"%d", {123456}, 4, "123"},
      {"%d", {(UINT64)-1234}, 3, "-1"},
      {"[%d]", {(UINT64)-7}, 3, "[-"},
      {"ab\n", {}, 4, "ab\r"},
      {"ab\r\n", {}, 4, "ab\r"},
      {"ab\n\r", {}, 4, "ab\r"},
      {"%r", {EFI_NOT_FOUND}, 5, "Not "},
      {"%r", {EFI_NOT_AVAILABLE_YET}, 4, "000"},
      {"%a|", {Str("ab")}, 3, "ab"},
      {"%a", {Str("hello")}, 1, ""},
      {"[%x]", {}, 3, "[%"},
  };
  for (const PrintPath &Path : kPaths) {
    for (const TruncationCase &Case : kTruncationCases) {
      SCOPED_TRACE(std::string(Path.Name) + " \"" + Case.Format + "\"");
      ExpectPrint(Path.Print, Case.BufferSize, Case.Format, Case.Args, Case.Expected);
    }
  }
}

TEST(FormatPrint, NullBufferAndNullFormat) {
  EXPECT_EQ(AsciiSPrint(nullptr, 16, "abc"), 0u);
  EXPECT_EQ(VaListPrint(nullptr, 16, "%d", (UINT64)5), 0u);

  for (const PrintPath &Path : kPaths) {
    SCOPED_TRACE(Path.Name);
    ExpectPrint(Path.Print, 8, nullptr, {}, "");
  }
}

}  // namespace
