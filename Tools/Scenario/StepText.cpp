// The steps of a run's report for people: each call with its arguments and
// what came of it, the calls of a repeat summed up.
#include "Tools/Scenario/StepText.h"

#include <cctype>
#include <cstdio>
#include <map>
#include <vector>

#include "Tools/Report/Counted.h"
#include "Tools/Report/Names.h"
#include "Tools/Report/TextPieces.h"

namespace errlogsim {

namespace {

using json = nlohmann::ordered_json;

std::string Quoted(const json &text) {
  return text.is_null() ? "NULL" : "\"" + QuotedText(text.get<std::string>()) + "\"";
}

std::string PrintArguments(const json &result) {
  std::string text = Quoted(result["format"]);
  for (const json &argument : result["arguments"]) {
    if (argument.is_number_integer() && !argument.is_number_unsigned()) {
      text += ", " + std::to_string(argument.get<int64_t>());
    } else {
      text += ", " + (argument.is_number() ? Hex(argument.get<uint64_t>()) : Quoted(argument));
    }
  }
  return text;
}

// "00:1C.0 register 0x04", or the address as it is when it has bits a PCI
// address does not.
std::string PciAddress(uint64_t address) {
  if (address >> 28 != 0) return "address " + Hex(address);
  char text[48];
  std::snprintf(text, sizeof(text), "%02X:%02X.%X register 0x%02X", unsigned(address >> 20 & 0xFF),
                unsigned(address >> 15 & 0x1F), unsigned(address >> 12 & 0x7), unsigned(address & 0xFFF));
  return text;
}

std::string UartChangeText(const json &result) {
  std::vector<std::string> parts;
  if (result.contains("stuck")) parts.push_back(result["stuck"].get<bool>() ? "stuck" : "not stuck");
  if (result.contains("modemLines")) {
    for (const auto &[line, on] : result["modemLines"].items()) {
      std::string name = line;
      for (char &c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      parts.push_back(name + (on.get<bool>() ? " on" : " off"));
    }
  }
  if (result.contains("reads")) {
    for (const auto &[reg, values] : result["reads"].items()) {
      std::string name = reg;
      for (char &c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      std::string script;
      for (const json &value : values) {
        script += " " + (value.is_null() ? std::string("real") : Hex(value.get<uint64_t>(), 2));
      }
      parts.push_back(script.empty() ? "no scripted " + name + " reads" : "next " + name + " reads" + script);
    }
  }
  std::string text = "UART " + std::to_string(result["uart"].get<unsigned>());
  for (const std::string &part : parts) text += ", " + part;
  return text;
}

std::string Arguments(const json &result) {
  const std::string call = result["call"];
  if (call == "AddErrorLog") {
    std::string args;
    for (const json &value : result["values"]) args += (args.empty() ? "" : ", ") + Hex(value.get<uint64_t>());
    return args;
  }
  if (call == "SignalErrorLog") return "context " + Hex(result["context"].get<uint64_t>());
  if (call == "AcquireErrorLog" || call == "GetDebugMask") return result.contains("null") ? "NULL" : "";
  if (call == "SetDebugMask") return Hex(result["mask"].get<uint64_t>());
  if (call == "DebugPrint") return Hex(result["level"].get<uint64_t>()) + ", " + PrintArguments(result);
  if (call == "AsciiSPrint") {
    const std::string size = std::to_string(result["bufferSize"].get<uint64_t>());
    return (result.contains("null") ? "NULL, " + size : "buffer of " + size + " bytes") + ", " + PrintArguments(result);
  }
  if (call == "SerialPortWrite") {
    std::string buffer = "NULL";
    if (result.contains("hex")) {
      const std::string hex = result["hex"];
      std::string bytes;
      for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
      }
      buffer = "\"" + QuotedText(bytes) + "\"";
    }
    return buffer + ", " + std::to_string(result["length"].get<uint64_t>());
  }
  if (call.starts_with("Pci")) {
    std::string text = PciAddress(result["address"].get<uint64_t>());
    if (result.contains("value")) text += ", " + Hex(result["value"].get<uint64_t>(), 2 * result["width"].get<int>());
    return text;
  }
  if (call == "SetTpl") return result["tpl"].get<std::string>();
  if (call == "InjectFault") {
    const json &fault = result["fault"];
    std::string text = fault["service"].get<std::string>() + ", call " + std::to_string(fault["nth"].get<uint64_t>()) +
                       ", " + fault["status"].get<std::string>();
    if (!fault["guid"].is_null()) text += ", " + fault["guid"].get<std::string>();
    return text;
  }
  if (call == "SetCmos") {
    std::string text;
    for (const auto &[index, value] : result["bytes"].items()) {
      text += (text.empty() ? "" : ", ") + index + " = " + Hex(value.get<uint64_t>(), 2);
    }
    if (result.contains("readsAllOnes")) {
      text += std::string(text.empty() ? "" : ", ") +
              (result["readsAllOnes"].get<bool>() ? "reads all ones" : "reads its bytes");
    }
    return text;
  }
  if (call == "SetUart") return UartChangeText(result);
  if (call == "SetConfigAddress") return Hex(result["value"].get<uint64_t>(), 8);
  if (call == "SetConfigurationTable") {
    return result["guid"].get<std::string>() + ", " +
           (result.contains("removed") ? std::string("removed")
                                       : Counted(result["size"].get<uint64_t>(), "byte", "bytes"));
  }
  return "";
}

std::string CallText(const json &result) {
  const std::string arguments = Arguments(result);
  std::string text = result["call"].get<std::string>();
  if (!arguments.empty()) text += "(" + arguments + ")";
  if (result.contains("atTpl")) text += " at " + result["atTpl"].get<std::string>();
  return text;
}

// What a call gave back besides its status.
void PrintCallDetails(const json &result, const std::string &indent, std::ostream &out) {
  if (result.contains("newHandles")) {
    for (const json &handle : result["newHandles"]) {
      out << indent << "new handle " << handle["handle"].get<std::string>() << ": " << Join(handle["protocols"])
          << "\n";
    }
  }
  if (result.contains("snapshot")) {
    const json &entries = result["snapshot"]["entries"];
    for (size_t i = 0; i < entries.size(); i++) {
      char number[32];
      std::snprintf(number, sizeof(number), "%4zu: ", i + 1);
      out << indent << number << ValuesText(entries[i]) << "\n";
    }
  }
}

std::string Outcome(const json &result) {
  if (result.contains("skipped")) return "skipped: " + result["skipped"].get<std::string>();
  const std::string call = result["call"];
  std::string text = result.contains("status") ? result["status"].get<std::string>() : "done";
  if (result.contains("snapshot")) {
    const uint64_t count = result["snapshot"]["entryCount"].get<uint64_t>();
    text += ", " + std::to_string(count) + (count == 1 ? " entry" : " entries");
  }
  if (call == "GetDebugMask" && result.contains("mask")) text += ", mask " + Hex(result["mask"].get<uint64_t>());
  if (call == "GetDebugPrintLevel") text = "level " + Hex(result["level"].get<uint64_t>());
  if (call == "GetSerialRegisterBase") text = "base " + Hex(result["base"].get<uint64_t>());
  if (call == "SerialPortWrite") text = "returned " + std::to_string(result["returned"].get<uint64_t>());
  if (call == "AsciiSPrint") {
    text = "returned " + std::to_string(result["length"].get<uint64_t>()) + ", \"" +
           QuotedText(result["output"].get<std::string>()) + "\"";
  }
  if (call.starts_with("Pci")) text = Hex(result["result"].get<uint64_t>(), 2 * result["width"].get<int>());
  if (result.contains("bytesToUarts")) {
    std::vector<std::string> reached;
    const json &counts = result["bytesToUarts"];
    for (size_t slot = 0; slot < counts.size(); slot++) {
      if (!counts[slot].is_null() && counts[slot].get<uint64_t>() != 0) {
        reached.push_back(Counted(counts[slot].get<uint64_t>(), "byte", "bytes") + " to UART " + std::to_string(slot));
      }
    }
    text += reached.empty() ? "; no byte reached a UART" : "; " + Join(json(reached));
  }
  return text;
}

std::string BaseLabel(const std::string &label) { return label.substr(0, label.find('#')); }

}  // namespace

std::string InstructionsText(const json &result) {
  if (!result.contains("instructions")) return "";
  return "; " + Counted(result["instructions"].get<uint64_t>(), "image instruction", "image instructions");
}

void PrintSteps(const json &steps, const char *title, std::ostream &out) {
  out << title << ":";
  if (steps.empty()) out << " none";
  out << "\n";
  for (size_t i = 0; i < steps.size();) {
    const std::string label = steps[i]["step"];
    if (label.find('#') == std::string::npos) {
      out << "  " << label << "  " << CallText(steps[i]) << ": " << Outcome(steps[i]) << InstructionsText(steps[i])
          << "\n";
      PrintCallDetails(steps[i], "      ", out);
      i++;
      continue;
    }
    // The calls of one repeat, summed up.
    size_t end = i;
    while (end < steps.size() && BaseLabel(steps[end]["step"]) == BaseLabel(label)) end++;
    std::map<std::string, std::vector<std::string>> byOutcome;
    json sum = json::object();  // of the image's instructions, in an image run
    for (size_t j = i; j < end; j++) {
      byOutcome[Outcome(steps[j])].push_back(steps[j]["step"]);
      if (steps[j].contains("instructions")) {
        sum["instructions"] = sum.value("instructions", uint64_t{0}) + steps[j]["instructions"].get<uint64_t>();
      }
    }
    out << "  " << BaseLabel(label) << "  " << (end - i) << " x " << steps[i]["call"].get<std::string>() << " (first "
        << CallText(steps[i]) << ", last " << CallText(steps[end - 1]) << "):";
    std::string separator = " ";
    for (const auto &[outcome, labels] : byOutcome) {
      out << separator << labels.size() << " x " << outcome;
      if (labels.size() <= 3 && byOutcome.size() > 1) out << " (" << Join(json(labels)) << ")";
      separator = "; ";
    }
    out << InstructionsText(sum) << "\n";
    for (size_t j = i; j < end; j++) {
      if (steps[j].contains("newHandles") || steps[j].contains("snapshot")) {
        out << "    " << steps[j]["step"].get<std::string>() << ":\n";
        PrintCallDetails(steps[j], "      ", out);
      }
    }
    i = end;
  }
}

}  // namespace errlogsim
