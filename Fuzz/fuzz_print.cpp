// Formatted printing with fuzzer-made formats and arguments.
//
// Eight argument slots. Which of them the format reads as a string is found
// by reading the format by the conversion rules FormatPrint.h lists; those
// slots point at NUL-terminated strings from the input (or are NULL), every
// other slot is a 64-bit value from the input. The format is cut before the
// first conversion that would need a ninth slot.
//
// The format, each string and the output buffer lie in heap allocations of
// exactly their size. Checked: nothing is written past BufferSize bytes, the
// result is NUL-terminated at the returned count when BufferSize >= 1, bytes
// after the NUL are untouched, nothing is written for a BufferSize of 0, and
// a small buffer receives the first characters of what a large one does
// (truncation drops the tail and nothing else). The two calls go through
// AsciiSPrint and AsciiVSPrint, one each, so their results are compared too.
//
// Input: BufferSize u16 (modulo 301), options u8 (bit 0: the small buffer
// through AsciiVSPrint, bit 1: a NULL format), then per slot: value u64,
// string length u8 (255: NULL) and the string bytes; the rest is the format.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "FormatPrint.h"
#include "Fuzz/FormatSlots.h"
#include "Fuzz/FuzzInput.h"

namespace {

constexpr size_t kSlotCount = fuzz::kFormatSlots;
constexpr size_t kMaxBufferSize = 300;
constexpr size_t kLargeBufferSize = 4096;
constexpr uint8_t kUntouched = 0xA5;
constexpr uint8_t kNullString = 0xFF;

struct Slot {
  uint64_t value;
  std::unique_ptr<char[]> string;  // null: a NULL string argument
};

UINTN EFIAPI ViaVaList(CHAR8 *buffer, UINTN size, const CHAR8 *format, ...) {
  VA_LIST marker;
  VA_START(marker, format);
  const UINTN count = AsciiVSPrint(buffer, size, format, marker);
  VA_END(marker);
  return count;
}

UINTN Print(bool throughVaList, CHAR8 *buffer, UINTN size, const CHAR8 *format,
            const std::array<uint64_t, kSlotCount> &a) {
  if (throughVaList) return ViaVaList(buffer, size, format, a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7]);
  return AsciiSPrint(buffer, size, format, a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7]);
}

}  // namespace

static int RunOne(const uint8_t *data, size_t size) {
  fuzz::InputReader input(data, size);
  const size_t bufferSize = input.U16() % (kMaxBufferSize + 1);
  const uint8_t options = input.U8();
  const bool smallThroughVaList = (options & 1) != 0;
  const bool nullFormat = (options & 2) != 0;

  std::array<Slot, kSlotCount> slots;
  for (Slot &slot : slots) {
    slot.value = input.U64();
    const uint8_t length = input.U8();
    if (length == kNullString) continue;
    std::span<const uint8_t> bytes = input.Bytes(length);
    slot.string.reset(new char[bytes.size() + 1]);
    std::memcpy(slot.string.get(), bytes.data(), bytes.size());
    slot.string[bytes.size()] = '\0';
  }

  std::span<const uint8_t> rest = input.Rest();
  std::string text(rest.begin(), rest.end());
  text = text.substr(0, text.find('\0'));
  const fuzz::SlotPlan plan = fuzz::PlanSlots(text);
  text.resize(plan.formatLength);
  std::unique_ptr<char[]> format(new char[text.size() + 1]);
  std::memcpy(format.get(), text.c_str(), text.size() + 1);
  const CHAR8 *formatArgument = nullFormat ? nullptr : format.get();

  std::array<uint64_t, kSlotCount> arguments{};
  for (size_t i = 0; i < kSlotCount; ++i) {
    arguments[i] = plan.isString[i] ? reinterpret_cast<uintptr_t>(slots[i].string.get()) : slots[i].value;
  }

  // The large buffer: the whole result, up to 4095 characters.
  std::unique_ptr<CHAR8[]> large(new CHAR8[kLargeBufferSize]);
  std::memset(large.get(), kUntouched, kLargeBufferSize);
  const UINTN largeCount = Print(!smallThroughVaList, large.get(), kLargeBufferSize, formatArgument, arguments);
  if (largeCount >= kLargeBufferSize || large[largeCount] != '\0') {
    fuzz::Fail("print-nul", "large buffer: count %llu without a NUL after it",
               static_cast<unsigned long long>(largeCount));
  }

  // The buffer under test; a BufferSize of 0 still gets one byte to watch.
  const size_t allocated = bufferSize == 0 ? 1 : bufferSize;
  std::unique_ptr<CHAR8[]> small(new CHAR8[allocated]);
  std::memset(small.get(), kUntouched, allocated);
  const UINTN count = Print(smallThroughVaList, small.get(), bufferSize, formatArgument, arguments);

  if (bufferSize == 0) {
    if (count != 0 || static_cast<uint8_t>(small[0]) != kUntouched) {
      fuzz::Fail("print-size-zero", "BufferSize 0: count %llu, first byte 0x%02X",
                 static_cast<unsigned long long>(count), static_cast<uint8_t>(small[0]));
    }
    return 0;
  }
  const size_t expectedCount = std::min<size_t>(bufferSize - 1, largeCount);
  if (count != expectedCount) {
    fuzz::Fail("print-truncation", "BufferSize %zu: count %llu, expected %zu (whole result %llu characters)",
               bufferSize, static_cast<unsigned long long>(count), expectedCount,
               static_cast<unsigned long long>(largeCount));
  }
  if (small[count] != '\0')
    fuzz::Fail("print-nul", "BufferSize %zu: no NUL at %llu", bufferSize, static_cast<unsigned long long>(count));
  if (std::memcmp(small.get(), large.get(), count) != 0) {
    fuzz::Fail("print-truncation", "BufferSize %zu: the characters differ from the start of the whole result",
               bufferSize);
  }
  for (size_t i = count + 1; i < bufferSize; ++i) {
    if (static_cast<uint8_t>(small[i]) != kUntouched)
      fuzz::Fail("print-after-nul", "BufferSize %zu: byte %zu written after the NUL", bufferSize, i);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  return fuzz::RunInput([&] { return RunOne(data, size); });
}
