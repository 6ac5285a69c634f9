// The steps that change the board between calls: the TPL, a fault, CMOS
// bytes, a UART's lines and next reads, CONFIG_ADDRESS, and the entries of
// the configuration table.
#include <algorithm>

#include "Tools/Report/Names.h"
#include "Tools/Run/StepCalls.h"

namespace errlogsim {

namespace {

using json = nlohmann::ordered_json;

json UartChangeJson(const UartChange &change) {
  json result = {{"uart", change.slot}};
  if (change.stuck) result["stuck"] = *change.stuck;
  json lines = json::object();
  if (change.cts) lines["cts"] = *change.cts;
  if (change.dsr) lines["dsr"] = *change.dsr;
  if (change.ri) lines["ri"] = *change.ri;
  if (change.dcd) lines["dcd"] = *change.dcd;
  if (!lines.empty()) result["modemLines"] = lines;
  json reads = json::object();
  for (const auto &[reg, script] : change.reads) {
    json values = json::array();
    for (const std::optional<uint8_t> &value : script) values.push_back(value ? json(*value) : json(nullptr));
    reads[kUartRegisterNames[reg]] = values;
  }
  if (!reads.empty()) result["reads"] = reads;
  return result;
}

void ChangeUart(sim::Uart16550 &uart, const UartChange &change) {
  if (change.stuck) uart.SetStuck(*change.stuck);
  sim::UartModemLines lines = uart.Lines();
  for (auto [given, line] : {std::pair{change.cts, &lines.cts}, std::pair{change.dsr, &lines.dsr},
                             std::pair{change.ri, &lines.ri}, std::pair{change.dcd, &lines.dcd}}) {
    if (given) *line = *given;
  }
  if (change.cts || change.dsr || change.ri || change.dcd) uart.SetModemLines(lines);
  for (const auto &[reg, script] : change.reads) uart.ScriptReads(reg, script);
}

}  // namespace

void *StepCalls::KeepTable(const std::vector<uint8_t> &data) {
  // At least one byte: an entry always points somewhere.
  tables_.push_back(data);
  if (tables_.back().empty()) tables_.back().push_back(0);
  return tables_.back().data();
}

json StepCalls::ChangeBoard(const Step &step) {
  json result = {{"call", StepName(step.kind)}};
  sim::Machine &machine = bed_.GetMachine();
  sim::Firmware &firmware = bed_.GetFirmware();
  switch (step.kind) {
    case Step::Kind::SetTpl:
      firmware.SetTpl(step.tpl);
      result["tpl"] = TplName(step.tpl);
      break;
    case Step::Kind::InjectFault:
      result["fault"] = FaultJson(step.fault);
      faults_.emplace_back(step.fault, firmware.InjectFault(step.fault));
      break;
    case Step::Kind::SetCmos: {
      json bytes = json::object();
      for (const auto &[index, value] : step.cmosBytes) {
        machine.GetCmos().SetByte(index, value);
        bytes[Hex(index, 2)] = value;
      }
      result["bytes"] = bytes;
      if (step.cmosReadsAllOnes) {
        machine.GetCmos().SetReadsAllOnes(*step.cmosReadsAllOnes);
        result["readsAllOnes"] = *step.cmosReadsAllOnes;
      }
      break;
    }
    case Step::Kind::SetUart:
      ChangeUart(*machine.GetUart(step.uart.slot), step.uart);
      result.update(UartChangeJson(step.uart));
      break;
    case Step::Kind::SetConfigAddress:
      pci_->SetLatchedAddress(step.configAddress);
      result["value"] = step.configAddress;
      break;
    case Step::Kind::SetConfigurationTable:
      result["guid"] = GuidName(step.tableGuid);
      if (step.tableData) {
        firmware.SetConfigurationEntry(step.tableGuid, KeepTable(*step.tableData));
        result["size"] = step.tableData->size();
      } else {
        firmware.RemoveConfigurationEntry(step.tableGuid);
        result["removed"] = true;
      }
      break;
    default:
      break;
  }
  return result;
}

}  // namespace errlogsim
