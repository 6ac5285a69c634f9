/*
 * Ends a failed check by throwing SkippedInput or by printing and trapping, and expands a seed
 * into bulk bytes.
 */
#include "Fuzz/FuzzInput.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace fuzz {

void SplitMix64::Fill(void *out, size_t size) {
  uint8_t *bytes = static_cast<uint8_t *>(out);
  for (size_t i = 0; i < size; i += 8) {
    const uint64_t word = Next();
    // The last word may be cut: 20 bytes take 8, 8 and 4.
    std::memcpy(bytes + i, &word, size - i < 8 ? size - i : 8);
  }
}

bool IsTolerated(const char *check) {
  static const std::string list = [] {
    const char *value = std::getenv("ERRLOG_FUZZ_TOLERATE");
    return "," + std::string(value != nullptr ? value : "") + ",";
  }();
  // The commas make only whole names match: listing ring-slots does not tolerate a check named
  // ring.
  return list.find("," + std::string(check) + ",") != std::string::npos;
}

void Fail(const char *check, const char *format, ...) {
  if (IsTolerated(check)) throw SkippedInput{};
  std::fprintf(stderr, "fuzz check %s failed: ", check);
  va_list arguments;
  va_start(arguments, format);
  std::vfprintf(stderr, format, arguments);
  va_end(arguments);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  __builtin_trap();
}

}  // namespace fuzz
