#include "Tools/Run/RunConditions.h"

#include "SerialConsole/SerialPort.h"
#include "Tools/Report/Counted.h"
#include "Tools/Report/Names.h"

namespace errlogsim {

namespace {

using json = nlohmann::ordered_json;

const RunCondition kConditions[] = {
    {"assert", "a breakpoint or a dead loop, or a UART line starting \"ASSERT \""},
    {"boot-error", "the image entry returned an error status"},
    {"bytes-lost", "a UART lost bytes written into its full FIFO"},
    {"hang", "a dead loop, or a driver's wait for a UART that ran to its bound"},
};

// The first line of a UART's text that starts with "ASSERT ", without its
// line end.
std::string AssertLine(const std::string &text) {
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (text.compare(start, 7, "ASSERT ") == 0) {
      size_t last = end;
      while (last > start && (text[last - 1] == '\r' || text[last - 1] == '\n')) last--;
      return text.substr(start, last - start);
    }
    start = end + 1;
  }
  return "";
}

std::string Uart(const json &uart) { return "UART " + std::to_string(uart["slot"].get<unsigned>()); }

}  // namespace

std::span<const RunCondition> RunConditions() { return kConditions; }

json ConditionsMet(const RunOutcome &outcome) {
  const json &report = outcome.report;
  json met = {{"assert", nullptr}, {"boot-error", nullptr}, {"bytes-lost", nullptr}, {"hang", nullptr}};
  const uint64_t breakpoints = report["breakpointsNs"].size();
  const uint64_t deadLoops = report["deadLoops"].get<uint64_t>();
  if (breakpoints != 0) {
    met["assert"] = Counted(breakpoints, "breakpoint", "breakpoints") + " taken";
  } else if (deadLoops != 0) {
    met["assert"] = Counted(deadLoops, "dead loop", "dead loops") + " entered";
  }
  if (EFI_ERROR(outcome.bootStatus)) met["boot-error"] = "the image entry returned " + StatusName(outcome.bootStatus);
  if (deadLoops != 0) met["hang"] = Counted(deadLoops, "dead loop", "dead loops") + " entered";
  for (const json &uart : report["uarts"]) {
    if (!uart["present"].get<bool>()) continue;
    if (const std::string line = AssertLine(uart["text"].get<std::string>());
        met["assert"].is_null() && !line.empty()) {
      met["assert"] = Uart(uart) + ": " + line;
    }
    if (const uint64_t lost = uart["txOverruns"].get<uint64_t>(); met["bytes-lost"].is_null() && lost != 0) {
      met["bytes-lost"] = Uart(uart) + " lost " + Counted(lost, "byte", "bytes") + " to a full FIFO";
    }
    if (met["hang"].is_null() && uart["waitedOutBound"].get<bool>()) {
      met["hang"] = Uart(uart) + ": a wait of the driver ran to its bound, a register read " +
                    std::to_string(uart["longestReadStreak"].get<uint64_t>()) + " times in a row (SERIAL_WAIT_POLLS " +
                    std::to_string(SERIAL_WAIT_POLLS) + ")";
    }
  }
  return met;
}

}  // namespace errlogsim
