#include "Fuzz/FuzzInput.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace fuzz {
bool IsTolerated(const char *check) {
  static const std::string list = [] {
    const char *value = std::getenv("ERRLOG_FUZZ_TOLERATE");
    return "," + std::string(value != nullptr ? value : "") + ",";
  }();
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
