#include "Fuzz/FormatSlots.h"

#include <cstring>

namespace fuzz {

SlotPlan PlanSlots(const std::string &format) {
  SlotPlan plan;
  size_t used = 0;
  size_t i = 0;
  const size_t n = format.size();
  while (i < n) {
    const size_t directive = i;
    if (format[i++] != '%') continue;
    const char conversion = i < n ? format[i] : '\0';
    const bool takesSlot = conversion != '\0' && std::strchr("adr", conversion) != nullptr;
    if (used + (takesSlot ? 1 : 0) > kFormatSlots) {
      plan.formatLength = directive;
      return plan;
    }
    if (takesSlot) plan.isString[used++] = conversion == 'a';
    if (takesSlot || conversion == '%') ++i;
  }
  plan.formatLength = n;
  return plan;
}

}  // namespace fuzz
