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
    {"[%5a]", {Str("ab")}, "[   ab]"},
    {"[%-5a]", {Str("ab")}, "[ab   ]"},
    {"[%05a]", {Str("ab")}, "[   ab]"},
    {"[%1a]", {Str("abc")}, "[abc]"},

    // %c: the low 8 bits of the slot.
    {"%c%c", {'o', 0x14B}, "oK"},
    {"[%3c]", {'z'}, "[  z]"},

    // %d: low 32 bits, signed; %ld: all 64 bits.
    {"%d", {0}, "0"},
    {"%d", {(UINT64)-42}, "-42"},
    {"%d", {0x1FFFFFFFFULL}, "-1"},
    {"%d", {0x17FFFFFFFULL}, "2147483647"},
    {"%d", {0x80000000ULL}, "-2147483648"},
    {"%ld", {0x1FFFFFFFFULL}, "8589934591"},
    {"%ld", {(UINT64)-1}, "-1"},
    {"%ld", {0x8000000000000000ULL}, "-9223372036854775808"},
    {"%ld", {0x7FFFFFFFFFFFFFFFULL}, "9223372036854775807"},

    // %u, %x, %X.
    {"%u", {0x1FFFFFFFFULL}, "4294967295"},
    {"%lu", {0xFFFFFFFFFFFFFFFFULL}, "18446744073709551615"},
    {"%x", {0}, "0"},
    {"%x", {0x1ABCDEF12ULL}, "abcdef12"},
    {"%X", {0x1ABCDEF12ULL}, "ABCDEF12"},
    {"%lx", {0x1ABCDEF12ULL}, "1abcdef12"},
    {"%lX", {0xFEDCBA9876543210ULL}, "FEDCBA9876543210"},

    // %p: the whole slot, 16 digits.
    {"%p", {0x12AB}, "00000000000012AB"},
    {"%p", {0xFFFFFFFF00000000ULL}, "FFFFFFFF00000000"},

    {"%%", {}, "%"},
    {"100%% of %d", {7}, "100% of 7"},

    // Width, flags and '*'.
    {"[%5d]", {42}, "[   42]"},
    {"[%-5d]", {42}, "[42   ]"},
    {"[%5d]", {(UINT64)-42}, "[  -42]"},
    {"[%05d]", {(UINT64)-42}, "[-0042]"},
    {"[%-05d]", {42}, "[42   ]"},
    {"[%08X]", {0xBEEF}, "[0000BEEF]"},
    {"[%2d]", {12345}, "[12345]"},
    {"[%*d]", {6, 42}, "[    42]"},
    {"[%*d]", {0xFFFFFFFF00000003ULL, 42}, "[ 42]"},
    {"[%*d]", {(UINT64)-4, 42}, "[42  ]"},
    {"[%0*x]", {4, 0xA}, "[000a]"},
    {"[%-*a]", {4, Str("ab")}, "[ab  ]"},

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
    {"%r", {0xFFFFFFFFFFFFFFFFULL}, "FFFFFFFF"},
    {"[%-10r]", {EFI_SUCCESS}, "[Success   ]"},
    {"[%010r]", {EFI_SUCCESS}, "[   Success]"},
    {"[%10r]", {ENCODE_ERROR(34)}, "[  00000022]"},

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

    // Unknown and unfinished conversions stay as written and take no slot.
    {"%q%d", {7}, "%q7"},
    {"[%-5q]", {}, "[%-5q]"},
    {"%.2d", {}, "%.2d"},
    {"%5\n", {}, "%5\r\n"},
    {"abc%", {}, "abc%"},
    {"%l", {}, "%l"},

    // Messages as the module writes them.
    {"\nASSERT_EFI_ERROR (Status = %r)\n", {EFI_NOT_FOUND},
     "\r\nASSERT_EFI_ERROR (Status = Not Found)\r\n"},
    {"%a(%d): %a\n", {Str("Log.c"), 120, Str("Entry != NULL")}, "Log.c(120): Entry != NULL\r\n"},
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
      {"%ld", {(UINT64)-1234}, 3, "-1"},
      {"[%05d]", {(UINT64)-7}, 3, "[-"},
      {"ab\n", {}, 4, "ab\r"},
      {"ab\r\n", {}, 4, "ab\r"},
      {"ab\n\r", {}, 4, "ab\r"},
      {"%r", {EFI_NOT_FOUND}, 5, "Not "},
      {"%r", {EFI_NOT_AVAILABLE_YET}, 4, "000"},
      {"%-8a|", {Str("ab")}, 6, "ab   "},
      {"%a", {Str("hello")}, 1, ""},
      // A width far beyond the buffer is cut like any other output.
      {"[%*d]", {0x7FFFFFFF, 1}, 8, "[      "},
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
