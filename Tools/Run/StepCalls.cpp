// The steps that call the driver: its protocols, its debug output, its
// formatter, its PCI operations and the serial console's register base.
#include "Tools/Run/StepCalls.h"

#include <array>
#include <cstring>
#include <optional>
#include <string>

#include "Debug.h"
#include "Diagnostics/DebugPrintLevel.h"
#include "FormatPrint.h"
#include "SerialConsole/PciSerial.h"
#include "SerialConsole/SerialPort.h"
#include "Tools/Report/Names.h"
#include "Tools/Run/PciOperations.h"
#include "Tools/Scenario/StepParse.h"

namespace errlogsim {

namespace {

using json = nlohmann::ordered_json;

json ValuesJson(const uint32_t (&values)[6]) {
  json list = json::array();
  for (uint32_t value : values) list.push_back(value);
  return list;
}

// The slots a print call passes: every argument one, a string as a pointer
// to its copy in `strings`, and zeros for the slots not given.
// The call's argument slots: each number as it is, each string at the
// address `place` gives it.
template <typename Place>
std::array<uint64_t, kMaxPrintArguments> Slots(const PrintCall &print, Place place) {
  std::array<uint64_t, kMaxPrintArguments> slots{};
  for (size_t i = 0; i < print.arguments.size(); i++) {
    const PrintArgument &argument = print.arguments[i];
    if (argument.kind == PrintArgument::Kind::String) {
      slots[i] = place(argument.text);
    } else if (argument.kind == PrintArgument::Kind::Number) {
      slots[i] = argument.number;
    }
  }
  return slots;
}

// The strings of a host build's call, kept in `strings` for its length.
std::array<uint64_t, kMaxPrintArguments> Slots(const PrintCall &print, std::vector<std::string> &strings) {
  strings.reserve(print.arguments.size());  // no reallocation moves a string already placed
  return Slots(print, [&](const std::string &text) {
    strings.push_back(text);
    return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(strings.back().c_str()));
  });
}

void PrintJson(const PrintCall &print, json &result) {
  result["format"] = print.format ? json(*print.format) : json(nullptr);
  json arguments = json::array();
  for (const PrintArgument &argument : print.arguments) {
    if (argument.kind == PrintArgument::Kind::String) {
      arguments.push_back(argument.text);
    } else if (argument.kind == PrintArgument::Kind::Null) {
      arguments.push_back(nullptr);
    } else if (argument.negative) {
      arguments.push_back(static_cast<int64_t>(argument.number));
    } else {
      arguments.push_back(argument.number);
    }
  }
  result["arguments"] = arguments;
}

// Bytes written to each UART's transmitter so far: what reached it, not
// what the driver sent to a port nobody decodes.
std::array<std::optional<size_t>, sim::Machine::kUartSlots> TransmitWrites(sim::Machine &machine) {
  std::array<std::optional<size_t>, sim::Machine::kUartSlots> counts;
  for (unsigned slot = 0; slot < sim::Machine::kUartSlots; slot++) {
    if (sim::Uart16550 *uart = machine.GetUart(slot)) {
      size_t writes = 0;
      for (const sim::Uart16550::RegisterWrite &write : uart->WriteHistory()) {
        writes += write.reg == sim::uart::kRbrThr && !write.dlab;
      }
      counts[slot] = writes;
    }
  }
  return counts;
}

}  // namespace

json FaultJson(const sim::Fault &fault) {
  json item = {
      {"service", fault.service}, {"nth", fault.nth}, {"status", StatusName(fault.status)}, {"times", fault.times}};
  item["guid"] = fault.guid ? json(GuidName(*fault.guid)) : json(nullptr);
  return item;
}

json StepCalls::Take(const Step &step, uint64_t iteration) {
  if (!CallsDriver(step.kind)) return ChangeBoard(step);
  sim::Firmware &firmware = bed_.GetFirmware();
  const EFI_TPL before = firmware.CurrentTpl();
  if (step.callTpl) firmware.SetTpl(*step.callTpl);
  const auto writesBefore = TransmitWrites(bed_.GetMachine());
  json result = CallDriver(step, iteration);
  const auto writesAfter = TransmitWrites(bed_.GetMachine());
  if (step.callTpl) {
    firmware.SetTpl(before);
    result["atTpl"] = TplName(*step.callTpl);
  }
  // The console's calls say what reached each UART; any other call only
  // when something did (the report of a failed check, say).
  json toUarts = json::array();
  bool any = false;
  for (unsigned slot = 0; slot < sim::Machine::kUartSlots; slot++) {
    if (!writesAfter[slot]) {
      toUarts.push_back(nullptr);
      continue;
    }
    toUarts.push_back(*writesAfter[slot] - *writesBefore[slot]);
    any = any || *writesAfter[slot] != *writesBefore[slot];
  }
  if (any || step.kind == Step::Kind::DebugPrint || step.kind == Step::Kind::SerialPortWrite) {
    result["bytesToUarts"] = toUarts;
  }
  return result;
}

// DebugPrint of a built image: its own function, found in the link's map,
// called as the image's code calls it, with the format and the strings in
// the firmware's memory. False when the map names no DebugPrint.
bool StepCalls::PrintOnImage(const PrintCall &print) {
  const std::optional<uint64_t> function = bed_.ImageFunction("DebugPrint");
  if (!function) return false;
  std::vector<void *> blocks;
  auto place = [&](const std::string &text) {
    auto *copy = static_cast<char *>(bed_.ClientMemory(text.size() + 1));
    std::copy(text.begin(), text.end(), copy);
    blocks.push_back(copy);
    return reinterpret_cast<uint64_t>(copy);
  };
  const std::array<uint64_t, kMaxPrintArguments> s = Slots(print, place);
  const uint64_t format = print.format ? place(*print.format) : 0;
  static_assert(kMaxPrintArguments == 16, "the call below passes 16 slots");
  bed_.CallImage(*function, {print.level, format, s[0], s[1], s[2], s[3], s[4], s[5], s[6], s[7], s[8], s[9], s[10],
                             s[11], s[12], s[13], s[14], s[15]});
  for (void *block : blocks) bed_.FreeClientMemory(block);
  return true;
}

json StepCalls::CallDriver(const Step &step, uint64_t iteration) {
  json result = {{"call", step.kind == Step::Kind::Pci ? step.pci.name : StepName(step.kind)}};
  auto *add = bed_.OnImageHandle<ErrorLogAddProtocol>(sim::kErrorLogAddProtocolGuid);
  auto *acquire = bed_.OnImageHandle<ErrorLogAcquireProtocol>(sim::kErrorLogAcquireProtocolGuid);
  auto *mask = bed_.OnImageHandle<EFI_DEBUG_MASK_PROTOCOL>(sim::kDebugMaskProtocolGuid);
  auto skip = [&result](const char *protocol) {
    result["skipped"] = std::string(protocol) + " is not on the image handle";
    return result;
  };
  std::optional<EFI_STATUS> status;
  switch (step.kind) {
    case Step::Kind::AddErrorLog: {
      uint32_t values[6];
      for (size_t i = 0; i < 6; i++) {
        values[i] = step.values[i].iteration ? static_cast<uint32_t>(iteration) : step.values[i].value;
      }
      result["values"] = ValuesJson(values);
      if (!add) return skip("ErrorLogAddProtocol");
      status = bed_.CallDriver(add->AddErrorLog, add, values[0], values[1], values[2], values[3], values[4], values[5]);
      break;
    }
    case Step::Kind::SignalErrorLog:
      result["context"] = step.context;
      if (!add) return skip("ErrorLogAddProtocol");
      status =
          bed_.CallDriver(add->SignalErrorLog, add, reinterpret_cast<void *>(static_cast<uintptr_t>(step.context)));
      break;
    case Step::Kind::AcquireErrorLog: {
      if (step.nullPointer) result["null"] = true;
      if (!acquire) return skip("ErrorLogAcquireProtocol");
      auto *snapshot = static_cast<ErrorLogSnapshot *>(bed_.ClientMemory(sizeof(ErrorLogSnapshot)));
      // A drain that leaves bytes alone would show as 0xCC, not as zeros.
      std::memset(snapshot, 0xCC, sizeof(*snapshot));
      status = bed_.CallDriver(acquire->AcquireErrorLog, acquire, step.nullPointer ? nullptr : snapshot);
      if (!step.nullPointer && *status == EFI_SUCCESS) {
        json entries = json::array();
        for (uint32_t i = 0; i < snapshot->EntryCount && i < ERROR_LOG_MAX_ENTRIES; i++) {
          entries.push_back(ValuesJson(snapshot->Entries[i].Values));
        }
        result["snapshot"] = {{"entryCount", snapshot->EntryCount}, {"entries", entries}};
      }
      bed_.FreeClientMemory(snapshot);
      break;
    }
    case Step::Kind::GetDebugMask: {
      if (step.nullPointer) result["null"] = true;
      if (!mask) return skip("EFI_DEBUG_MASK_PROTOCOL");
      auto *current = static_cast<UINTN *>(bed_.ClientMemory(sizeof(UINTN)));
      status = bed_.CallDriver(mask->GetDebugMask, mask, step.nullPointer ? nullptr : current);
      if (!step.nullPointer && *status == EFI_SUCCESS) result["mask"] = *current;
      bed_.FreeClientMemory(current);
      break;
    }
    case Step::Kind::SetDebugMask:
      result["mask"] = step.mask;
      if (!mask) return skip("EFI_DEBUG_MASK_PROTOCOL");
      status = bed_.CallDriver(mask->SetDebugMask, mask, step.mask);
      break;
    case Step::Kind::DebugPrint: {
      result["level"] = step.print.level;
      PrintJson(step.print, result);
      if (bed_.RunsImage()) {
        if (!PrintOnImage(step.print)) return skip("DebugPrint of the image's map");
        break;
      }
      std::vector<std::string> strings;
      const auto s = Slots(step.print, strings);
      static_assert(kMaxPrintArguments == 16, "the call below passes 16 slots");
      DebugPrint(step.print.level, step.print.format ? step.print.format->c_str() : nullptr, s[0], s[1], s[2], s[3],
                 s[4], s[5], s[6], s[7], s[8], s[9], s[10], s[11], s[12], s[13], s[14], s[15]);
      break;
    }
    case Step::Kind::AsciiSPrint: {
      result["bufferSize"] = step.print.bufferSize;
      if (step.print.nullBuffer) result["null"] = true;
      PrintJson(step.print, result);
      std::vector<std::string> strings;
      const auto s = Slots(step.print, strings);
      // One byte more than the call is told of, so that an empty buffer
      // still has an address.
      std::vector<CHAR8> buffer(step.print.bufferSize + 1, '\0');
      const UINTN length = AsciiSPrint(step.print.nullBuffer ? nullptr : buffer.data(), step.print.bufferSize,
                                       step.print.format ? step.print.format->c_str() : nullptr, s[0], s[1], s[2], s[3],
                                       s[4], s[5], s[6], s[7], s[8], s[9], s[10], s[11], s[12], s[13], s[14], s[15]);
      result["length"] = length;
      result["output"] = std::string(buffer.data(), strnlen(buffer.data(), step.print.bufferSize));
      break;
    }
    case Step::Kind::SerialPortWrite: {
      result["length"] = step.write.length;
      if (step.write.nullBuffer) {
        result["null"] = true;
      } else {
        result["hex"] = HexBytes(step.write.bytes);
      }
      result["returned"] =
          SerialPortWrite(step.write.nullBuffer ? nullptr : step.write.bytes.data(), step.write.length);
      break;
    }
    case Step::Kind::GetDebugPrintLevel:
      result["level"] = GetDebugPrintLevel();
      break;
    case Step::Kind::Pci: {
      const PciOperation &operation = *FindPciOperation(step.pci.name);
      result["address"] = step.pci.address;
      result["width"] = operation.width;
      if (operation.takesValue) result["value"] = step.pci.value;
      result["result"] = operation.call(step.pci.address, step.pci.value);
      break;
    }
    case Step::Kind::GetSerialRegisterBase:
      result["base"] = GetSerialRegisterBase();
      break;
    default:
      break;
  }
  if (status) result["status"] = StatusName(*status);
  return result;
}

}  // namespace errlogsim
