#include "Tools/Run/RunReport.h"

#include <cstdio>
#include <map>
#include <string_view>

#include "Tools/Report/Counted.h"
#include "Tools/Report/LogText.h"
#include "Tools/Report/Names.h"
#include "Tools/Report/TextPieces.h"
#include "Tools/Scenario/StepText.h"

namespace errlogsim {

namespace {

using json = nlohmann::ordered_json;

// A setting that counts (bytes, polls, bauds, images) is shown in decimal;
// the others are register values, masks, addresses and levels, in hex.
bool CountingSetting(std::string_view name) {
  for (std::string_view suffix : {"Count", "Size", "Stride", "Rate", "Length"}) {
    if (name.ends_with(suffix)) return true;
  }
  return false;
}

void PrintUarts(const json &uarts, std::ostream &out) {
  for (const json &uart : uarts) {
    out << "UART " << uart["slot"].get<unsigned>();
    if (!uart["present"].get<bool>()) {
      out << ": absent\n";
      continue;
    }
    out << " (" << (uart["memoryMapped"].get<bool>() ? "MMIO " : "I/O ") << Hex(uart["base"].get<uint64_t>());
    if (uart["stride"].get<unsigned>() != 1) out << ", stride " << uart["stride"].get<unsigned>();
    out << (uart["stuck"].get<bool>() ? ", stuck" : "")
        << "): " << Counted(uart["byteCount"].get<uint64_t>(), "byte", "bytes") << " sent";
    if (uart.contains("sentAfterLastCall") && uart["sentAfterLastCall"].get<uint64_t>() != 0) {
      out << " (" << uart["sentAfterLastCall"].get<uint64_t>() << " from the FIFO after the last call)";
    }
    out << "; LCR " << Hex(uart["lcr"].get<uint64_t>(), 2);
    const unsigned divisor = uart["divisor"].get<unsigned>();
    out << ", divisor latch " << Hex(divisor, 4) << " (" << 115200 / (divisor == 0 ? 65536 : divisor) << " baud)";
    // The driver never writes IER; a value there is the scenario's.
    if (uart.contains("ier") && uart["ier"].get<unsigned>() != 0) {
      out << ", IER " << Hex(uart["ier"].get<uint64_t>(), 2);
    }
    if (const uint64_t lost = uart["txOverruns"].get<uint64_t>(); lost != 0) {
      out << ", " << Counted(lost, "byte", "bytes") << " lost to a full FIFO";
    }
    if (uart.contains("waitedOutBound") && uart["waitedOutBound"].get<bool>()) {
      out << "; a wait of the driver ran to its bound here (a register read "
          << uart["longestReadStreak"].get<uint64_t>() << " times in a row)";
    }
    out << "\n";
    for (const std::string &line : WireLines(uart["text"].get<std::string>())) out << "    | " << line << "\n";
  }
}

void PrintAccesses(const char *what, const json &counts, std::ostream &out) {
  out << what << ": " << counts["total"].get<uint64_t>();
  std::string parts;
  for (const auto &[device, count] : counts["byDevice"].items()) {
    parts += (parts.empty() ? "" : ", ") + device + " " + std::to_string(count.get<uint64_t>());
  }
  if (counts["unclaimed"].get<uint64_t>() != 0) {
    parts +=
        (parts.empty() ? "" : ", ") + std::string("unclaimed ") + std::to_string(counts["unclaimed"].get<uint64_t>());
  }
  if (!parts.empty()) out << " (" << parts << ")";
  out << "\n";
}

}  // namespace

void PrintRunReport(const json &report, std::ostream &out) {
  const json &scenario = report["scenario"];
  out << "Scenario: " << scenario["origin"].get<std::string>();
  if (!scenario["description"].get<std::string>().empty()) out << ": " << scenario["description"].get<std::string>();
  out << "\nBoard: ";
  if (report["board"].is_null()) {
    out << "none";
  } else {
    out << report["board"]["name"].get<std::string>() << " (" << report["board"]["origin"].get<std::string>() << ")";
  }
  out << "\nSettings changed from this build:";
  if (report["settingsChanged"].empty()) out << " none";
  std::string separator = " ";
  for (const auto &[name, value] : report["settingsChanged"].items()) {
    std::string text;
    if (value.is_array()) {
      for (const json &byte : value) text += (text.empty() ? "" : " ") + Hex(byte.get<uint64_t>(), 2).substr(2);
      text = "[" + text + "]";
    } else if (value.is_number()) {
      text = CountingSetting(name) ? std::to_string(value.get<uint64_t>()) : Hex(value.get<uint64_t>());
    } else {
      text = value.dump();
    }
    out << separator << name << " = " << text;
    separator = "; ";
  }
  out << "\n";
  if (const json &image = report["image"]; !image.is_null()) {
    out << "Image: " << image["file"].get<std::string>() << ", loaded at " << Hex(image["loadedAt"].get<uint64_t>())
        << ", " << image["instructions"].get<uint64_t>() << " instructions run; symbols "
        << (image["map"].is_null() ? std::string("none") : "from " + image["map"].get<std::string>())
        << "; its settings are its own, not the scenario's\n";
  }
  if (report.contains("stepsBeforeBoot") && !report["stepsBeforeBoot"].empty()) {
    PrintSteps(report["stepsBeforeBoot"], "Steps before boot", out);
  }
  out << "Boot: " << report["boot"]["status"].get<std::string>() << InstructionsText(report["boot"]) << "\n";
  PrintSteps(report["steps"], "Steps", out);

  out << "Handles:\n";
  for (const json &handle : report["handles"]) {
    out << "  " << handle["handle"].get<std::string>() << ": " << Join(handle["protocols"]) << "\n";
  }
  PrintUarts(report["uarts"], out);
  if (report.contains("pci")) {
    out << "PCI: "
        << Counted(report["pci"]["configCycles"].get<uint64_t>(), "configuration cycle", "configuration cycles")
        << "\n";
    for (const json &function : report["pci"]["functions"]) {
      out << "  " << function["function"].get<std::string>() << ":";
      if (!function["found"].get<bool>()) {
        out << " not reachable at this address after the run\n";
        continue;
      }
      out << " command " << Hex(function["command"].get<uint64_t>(), 4);
      for (const auto &[index, value] : function["bars"].items())
        out << ", BAR" << index << " " << Hex(value.get<uint64_t>(), 8);
      if (function.contains("powerState")) out << ", D" << function["powerState"].get<unsigned>();
      out << "\n";
    }
  }

  std::vector<std::string> writes;
  for (const json &write : report["debugPort"]) {
    writes.push_back(Hex(write["value"].get<uint64_t>(), 2 * write["width"].get<unsigned>()) + " at " +
                     FormatNs(write["timeNs"].get<uint64_t>()));
  }
  out << "Port 0xE8: " << (writes.empty() ? "nothing written" : Join(json(writes), "; "));
  std::vector<std::string> breakpoints;
  for (const json &time : report["breakpointsNs"]) breakpoints.push_back("at " + FormatNs(time.get<uint64_t>()));
  out << "\nBreakpoints: " << (breakpoints.empty() ? "none" : Join(json(breakpoints), "; "));
  out << "\nDead loops released by the debugger: " << report["deadLoops"].get<unsigned>() << "\n";

  const json &log = report["log"];
  if (log.is_null()) {
    out << "Log afterwards: none, " << report["logNotFound"].get<std::string>() << "\n";
  } else {
    out << "Log afterwards, in the error log HOB at offset " << Hex(log["hobOffset"].get<uint64_t>())
        << " of the HOB list (the first the driver's walk reaches):\n";
    if (log["header"].is_null()) {
      out << "  Header: none, " << Counted(log["dataSize"].get<uint64_t>(), "byte", "bytes")
          << " after the HOB's header before the list ends\n";
    } else {
      out << "  Header: " << HeaderText(log["header"]) << "\n  State: " << StateText(log) << "\n";
      if (std::string count = TotalCountText(log); !count.empty()) out << "  TotalCount: " << count << "\n";
    }
    PrintFindings(log, "  ", out);
  }

  out << "Simulated time: " << FormatNs(report["timeNs"].get<uint64_t>()) << "\n";
  PrintAccesses("Port accesses", report["ioAccesses"], out);
  if (report["mmioAccesses"]["total"].get<uint64_t>() != 0) PrintAccesses("MMIO accesses", report["mmioAccesses"], out);

  const json &firmware = report["firmware"];
  uint64_t calls = 0;
  std::string byService;
  for (const auto &[service, count] : firmware["calls"].items()) {
    calls += count.get<uint64_t>();
    byService += (byService.empty() ? "" : ", ") + service + " " + std::to_string(count.get<uint64_t>());
  }
  out << "Firmware: " << Counted(calls, "service call", "service calls")
      << (byService.empty() ? "" : " (" + byService + ")") << "; TPL at the end " << firmware["tpl"].get<std::string>()
      << "\n";
  for (const json &fault : firmware["faults"]) {
    out << "  Fault " << fault["service"].get<std::string>() << " call " << fault["nth"].get<uint64_t>();
    if (!fault["guid"].is_null()) out << " naming " << fault["guid"].get<std::string>();
    out << " -> " << fault["status"].get<std::string>() << ": hit "
        << Counted(fault["hits"].get<uint64_t>(), "time", "times") << "\n";
  }
  for (const json &misuse : firmware["misuses"]) out << "  Misuse: " << misuse.get<std::string>() << "\n";
  if (report.contains("conditions")) {
    std::vector<std::string> met;
    for (const auto &[name, evidence] : report["conditions"].items()) {
      if (!evidence.is_null()) met.push_back(name + " (" + evidence.get<std::string>() + ")");
    }
    out << "Conditions for --fail-on: " << (met.empty() ? "none" : Join(json(met), "; ")) << "\n";
  }
}

}  // namespace errlogsim
