#include "Tools/Runner.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <map>
#include <unordered_map>

#include "Sim/Testbed.h"
#include "Tools/LogDecoder.h"
#include "Tools/Names.h"
#include "Tools/RunImage.h"
#include "Tools/SettingsTable.h"

namespace errlogsim {

namespace {

using json = nlohmann::ordered_json;

class Run {
 public:
  Run(const Scenario &scenario, const RunOptions &options)
      : scenario_(scenario), options_(options), bed_(MakeConfig(scenario, options)) {}

  RunOutcome Execute();

 private:
  static sim::MachineConfig MakeConfig(const Scenario &scenario, const RunOptions &options) {
    sim::MachineConfig config = scenario.machine;
    config.trace = options.trace;
    return config;
  }

  void Prepare();
  void PublishHobList(const HobListSetup &setup);
  void Perform(const Step &step, const std::string &label, uint64_t iteration, json &results);
  json CallStep(const Step &step, uint64_t iteration);
  // Handles are numbered in creation order, from 1, as first seen.
  std::string HandleLabel(EFI_HANDLE handle);
  void SeeHandles();
  json HandleJson(EFI_HANDLE handle);
  json Observations();

  const Scenario &scenario_;
  const RunOptions &options_;
  sim::Testbed bed_;
  std::optional<RunImage> image_;  // after bed_: it goes first
  std::shared_ptr<sim::PciHost> pci_;
  std::vector<std::pair<sim::Fault, sim::Firmware::FaultId>> faults_;
  ErrorLogBuffer *log_ = nullptr;
  std::unordered_map<EFI_HANDLE, unsigned> handleNumbers_;
  size_t handlesNumbered_ = 0;  // of the firmware's handles, in creation order
};

json ValuesJson(const uint32_t (&values)[6]) {
  json list = json::array();
  for (uint32_t value : values) list.push_back(value);
  return list;
}

const char *StepName(Step::Kind kind) {
  switch (kind) {
    case Step::Kind::AddErrorLog: return "AddErrorLog";
    case Step::Kind::SignalErrorLog: return "SignalErrorLog";
    case Step::Kind::AcquireErrorLog: return "AcquireErrorLog";
    case Step::Kind::GetDebugMask: return "GetDebugMask";
    case Step::Kind::SetDebugMask: return "SetDebugMask";
    case Step::Kind::SetTpl: return "SetTpl";
    case Step::Kind::InjectFault: return "InjectFault";
    case Step::Kind::Repeat: return "repeat";
  }
  return "?";
}

json FaultJson(const sim::Fault &fault) {
  json item = {{"service", fault.service}, {"nth", fault.nth}, {"status", StatusName(fault.status)},
               {"times", fault.times}};
  item["guid"] = fault.guid ? json(GuidName(*fault.guid)) : json(nullptr);
  return item;
}

void Run::Prepare() {
  sim::Firmware &firmware = bed_.GetFirmware();
  if (scenario_.pci) {
    pci_ = std::make_shared<sim::PciHost>(bed_.GetMachine().GetCpu());
    BuildPciTopology(*scenario_.pci, *pci_);
    bed_.GetMachine().SetPci(pci_);
  }
  if (scenario_.uefiRevision) firmware.SetRevision(*scenario_.uefiRevision);
  firmware.SetTpl(scenario_.tpl);
  for (const VariableSetup &variable : scenario_.variables) {
    firmware.SetVariable(variable.name, variable.guid, variable.data, variable.attributes);
  }
  for (const sim::Fault &fault : scenario_.faults) faults_.emplace_back(fault, firmware.InjectFault(fault));
  if (scenario_.hobList) PublishHobList(*scenario_.hobList);
}

void Run::PublishHobList(const HobListSetup &setup) {
  sim::HobListBuilder builder(setup.handoff);
  std::optional<size_t> logIndex;
  size_t index = setup.handoff ? 1 : 0;
  for (const HobSetup &hob : setup.hobs) {
    switch (hob.kind) {
      case HobSetup::Kind::ErrorLog:
        builder.AddGuidHobOf(sim::kErrorLogHobGuid, hob.log, hob.hobLength);
        // The driver takes the first.
        if (!logIndex) logIndex = index;
        break;
      case HobSetup::Kind::Level:
        builder.AddGuidHobOf(sim::kGenericVariableGuid, hob.level, hob.hobLength);
        break;
      case HobSetup::Kind::Guid:
        builder.AddGuidHob(hob.guid, hob.data, hob.hobLength);
        break;
      case HobSetup::Kind::Raw:
        builder.AddHob(hob.type, hob.data, hob.hobLength);
        break;
    }
    index++;
  }
  // HOBs are laid out by their real size whatever their HobLength says, so
  // the offsets of this build are those of the list the firmware builds.
  builder.Build(setup.end);
  std::optional<size_t> logOffset;
  if (logIndex) logOffset = builder.Offset(*logIndex);
  auto *list = static_cast<uint8_t *>(bed_.GetFirmware().PublishHobList(std::move(builder), setup.end));
  if (logOffset) log_ = reinterpret_cast<ErrorLogBuffer *>(list + *logOffset + sizeof(EFI_HOB_GUID_TYPE));
}

void Run::SeeHandles() {
  sim::Firmware &firmware = bed_.GetFirmware();
  for (EFI_HANDLE handle : firmware.HandlesCreatedSince(handlesNumbered_)) {
    // Taken in a statement of its own, before the insertion below makes the map larger.
    unsigned number = static_cast<unsigned>(handleNumbers_.size()) + 1;
    handleNumbers_[handle] = number;
  }
  handlesNumbered_ = firmware.HandlesCreated();
}

std::string Run::HandleLabel(EFI_HANDLE handle) {
  // Handles are numbered lazily, so one created since the last look gets its number here, along
  // with those created before it.
  if (!handleNumbers_.contains(handle)) SeeHandles();
  std::string label = "#" + std::to_string(handleNumbers_[handle]);
  return handle == bed_.ImageHandle() ? label + " (image)" : label;
}

json Run::HandleJson(EFI_HANDLE handle) {
  json protocols = json::array();
  for (const sim::ProtocolEntry &entry : bed_.GetFirmware().Protocols(handle)) protocols.push_back(GuidName(entry.guid));
  return {{"handle", HandleLabel(handle)}, {"protocols", protocols}};
}

json Run::CallStep(const Step &step, uint64_t iteration) {
  json result = {{"call", StepName(step.kind)}};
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
      status = add->AddErrorLog(add, values[0], values[1], values[2], values[3], values[4], values[5]);
      break;
    }
    case Step::Kind::SignalErrorLog:
      result["context"] = step.context;
      if (!add) return skip("ErrorLogAddProtocol");
      status = add->SignalErrorLog(add, reinterpret_cast<void *>(static_cast<uintptr_t>(step.context)));
      break;
    case Step::Kind::AcquireErrorLog: {
      if (step.nullPointer) result["null"] = true;
      if (!acquire) return skip("ErrorLogAcquireProtocol");
      auto snapshot = std::make_unique<ErrorLogSnapshot>();
      // A drain that leaves bytes alone would show as 0xCC, not as zeros.
      std::memset(snapshot.get(), 0xCC, sizeof(*snapshot));
      status = acquire->AcquireErrorLog(acquire, step.nullPointer ? nullptr : snapshot.get());
      if (!step.nullPointer && *status == EFI_SUCCESS) {
        json entries = json::array();
        for (uint32_t i = 0; i < snapshot->EntryCount && i < ERROR_LOG_MAX_ENTRIES; i++) {
          entries.push_back(ValuesJson(snapshot->Entries[i].Values));
        }
        result["snapshot"] = {{"entryCount", snapshot->EntryCount}, {"entries", entries}};
      }
      break;
    }
    case Step::Kind::GetDebugMask: {
      if (step.nullPointer) result["null"] = true;
      if (!mask) return skip("EFI_DEBUG_MASK_PROTOCOL");
      UINTN current = 0;
      status = mask->GetDebugMask(mask, step.nullPointer ? nullptr : &current);
      if (!step.nullPointer && *status == EFI_SUCCESS) result["mask"] = current;
      break;
    }
    case Step::Kind::SetDebugMask:
      result["mask"] = step.mask;
      if (!mask) return skip("EFI_DEBUG_MASK_PROTOCOL");
      status = mask->SetDebugMask(mask, step.mask);
      break;
    case Step::Kind::SetTpl:
      bed_.GetFirmware().SetTpl(step.tpl);
      result["tpl"] = TplName(step.tpl);
      break;
    case Step::Kind::InjectFault:
      result["fault"] = FaultJson(step.fault);
      faults_.emplace_back(step.fault, bed_.GetFirmware().InjectFault(step.fault));
      break;
    case Step::Kind::Repeat:
      break;
  }
  if (status) result["status"] = StatusName(*status);
  return result;
}

void Run::Perform(const Step &step, const std::string &label, uint64_t iteration, json &results) {
  if (step.kind == Step::Kind::Repeat) {
    for (uint64_t i = 1; i <= step.repeat; i++) Perform(step.body.front(), label + "#" + std::to_string(i), i, results);
    return;
  }
  SeeHandles();
  const size_t createdBefore = bed_.GetFirmware().HandlesCreated();
  if (image_) image_->run->SetActivity(label + " (" + StepName(step.kind) + ")");
  json result = CallStep(step, iteration);
  SeeHandles();
  json newHandles = json::array();
  for (EFI_HANDLE handle : bed_.GetFirmware().HandlesCreatedSince(createdBefore)) {
    newHandles.push_back(HandleJson(handle));
  }
  json item = {{"step", label}};
  item.update(result);
  if (!newHandles.empty()) item["newHandles"] = newHandles;
  results.push_back(item);
}

// What is still in a transmitter when the last call returns goes out
// afterwards, as on a real board: the clock runs on until every UART that
// is not stuck is idle.
std::map<unsigned, size_t> DrainUarts(sim::Machine &machine) {
  std::map<unsigned, size_t> pending;
  uint64_t longestNs = 0;
  for (unsigned slot = 0; slot < sim::Machine::kUartSlots; slot++) {
    sim::Uart16550 *uart = machine.GetUart(slot);
    if (!uart) continue;
    const size_t sentBefore = uart->Wire().size();
    const size_t queued = uart->TxFifoLevel() + 1;  // and the shift register
    const uint64_t divisor = uart->Divisor() == 0 ? 65536 : uart->Divisor();
    longestNs = std::max(longestNs, queued * sim::uart::kBitsPerByte * divisor * 1'000'000'000 / sim::uart::kBaudBase + 1);
    pending[slot] = sentBefore;
  }
  machine.GetClock().Advance(longestNs);
  for (auto &[slot, sentBefore] : pending) sentBefore = machine.GetUart(slot)->Wire().size() - sentBefore;
  return pending;
}

json AccessCounts(uint64_t total, uint64_t unclaimed, const std::map<std::string, uint64_t> &byDevice) {
  return {{"total", total}, {"unclaimed", unclaimed}, {"byDevice", byDevice}};
}

json Run::Observations() {
  sim::Machine &machine = bed_.GetMachine();
  sim::Firmware &firmware = bed_.GetFirmware();
  json report;

  report["handles"] = json::array();
  SeeHandles();
  for (EFI_HANDLE handle : firmware.Handles()) report["handles"].push_back(HandleJson(handle));

  report["uarts"] = json::array();
  for (unsigned slot = 0; slot < sim::Machine::kUartSlots; slot++) {
    const sim::UartConfig &config = slot == 0 ? machine.Config().uart0 : machine.Config().uart1;
    json uart = {{"slot", slot}, {"present", config.present}};
    if (sim::Uart16550 *device = machine.GetUart(slot)) {
      std::vector<uint8_t> wire = device->WireBytes();
      uart["memoryMapped"] = config.memoryMapped;
      uart["base"] = config.memoryMapped ? config.mmioBase
                                         : (config.portBase != 0 ? config.portBase : sim::Machine::kLegacyUartBase[slot]);
      uart["stride"] = device->Stride();
      uart["stuck"] = device->Stuck();
      uart["byteCount"] = wire.size();
      uart["text"] = std::string(wire.begin(), wire.end());
      uart["hex"] = HexBytes(wire);
      uart["lcr"] = device->Lcr();
      uart["divisor"] = device->Divisor();
      uart["fcr"] = device->Fcr();
      uart["mcr"] = device->Mcr();
      uart["txOverruns"] = device->TxOverruns();
      uart["registerWrites"] = device->WriteHistory().size();
    }
    report["uarts"].push_back(uart);
  }

  if (pci_) {
    json functions = json::array();
    for (const PciFunctionSetup &setup : scenario_.pci->functions) {
      sim::PciFunction *function = pci_->Find(setup.bus, setup.device, setup.function);
      char address[16];
      std::snprintf(address, sizeof(address), "%02X:%02X.%X", setup.bus, setup.device, setup.function);
      json item = {{"function", address}, {"found", function != nullptr}};
      if (function) {
        item["command"] = function->Config16(sim::pci::Reg::kCommand);
        json bars = json::object();
        for (const PciBarSetup &bar : setup.bars) {
          bars[std::to_string(bar.index)] = function->Config32(static_cast<uint16_t>(sim::pci::Reg::kBar0 + 4 * bar.index));
        }
        item["bars"] = bars;
        if (setup.pm) {
          item["powerState"] = function->Config16(static_cast<uint16_t>(setup.pm->offset + sim::pci::Reg::kPmControlStatus)) &
                               sim::pci::PmControlStatus::kPowerStateMask;
        }
      }
      functions.push_back(item);
    }
    report["pci"] = {{"configCycles", pci_->ConfigLog().size()}, {"functions", functions}};
  }

  report["debugPort"] = json::array();
  for (const sim::DebugPort::Write &write : machine.GetDebugPort().Writes()) {
    report["debugPort"].push_back({{"value", write.value}, {"width", write.width}, {"timeNs", write.timeNs}});
  }
  report["breakpointsNs"] = machine.GetCpu().BreakpointTimesNs();
  report["deadLoops"] = machine.GetCpu().DeadLoopsEntered();

  if (log_) {
    std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t *>(log_), sizeof(ErrorLogBuffer));
    json log = AnalyzeLog(bytes);
    log["hex"] = HexBytes(bytes);
    report["log"] = log;
  } else {
    report["log"] = nullptr;
  }

  sim::IoBus &io = machine.GetIoBus();
  sim::MmioBus &mmio = machine.GetMmioBus();
  report["ioAccesses"] = AccessCounts(io.TotalAccesses(), io.UnclaimedAccesses(), io.AccessesByDevice());
  report["mmioAccesses"] = AccessCounts(mmio.TotalAccesses(), mmio.UnclaimedAccesses(), mmio.AccessesByDevice());

  json faults = json::array();
  for (const auto &[fault, id] : faults_) {
    json item = FaultJson(fault);
    item["hits"] = firmware.FaultHits(id);
    faults.push_back(item);
  }
  report["firmware"] = {{"tpl", TplName(firmware.CurrentTpl())}, {"calls", firmware.CallCounts()},
                        {"faults", faults}, {"misuses", firmware.Misuses()},
                        {"pendingNotifies", firmware.PendingNotifies()}};

  if (machine.Config().trace) {
    json ioTrace = json::array();
    for (const sim::IoAccess &access : io.Trace()) {
      ioTrace.push_back({{"timeNs", access.timeNs}, {"port", access.port}, {"width", access.width},
                         {"write", access.write}, {"value", access.value}, {"interrupts", access.interruptsEnabled}});
    }
    json mmioTrace = json::array();
    for (const sim::MmioAccess &access : mmio.Trace()) {
      mmioTrace.push_back({{"timeNs", access.timeNs}, {"address", access.address}, {"write", access.write},
                           {"value", access.value}, {"interrupts", access.interruptsEnabled}});
    }
    report["trace"] = {{"io", ioTrace}, {"mmio", mmioTrace}};
  }
  return report;
}

RunOutcome Run::Execute() {
  Prepare();
  // After the machine is complete: every MMIO region must fault for the image.
  if (options_.image) {
    image_ = LoadRunImage(*options_.image, bed_.GetMachine());
    bed_.UseImage(*image_->run);
  }
  json report;
  report["scenario"] = {{"origin", scenario_.origin}, {"description", scenario_.description}};
  report["board"] = scenario_.board ? json({{"name", scenario_.board->name}, {"origin", scenario_.board->origin}})
                                    : json(nullptr);
  json changed = json::object();
  const BuildSettings buildValues{};
  for (const SettingEntry &entry : Settings()) {
    json value = entry.value(scenario_.settings);
    if (value != entry.value(buildValues)) changed[std::string(entry.name)] = value;
  }
  report["settingsChanged"] = changed;
  SeeHandles();

  report["boot"] = {{"status", StatusName(bed_.Boot())}};
  json steps = json::array();
  for (const Step &step : scenario_.steps) Perform(step, step.path, 0, steps);
  report["steps"] = steps;
  report["image"] = image_ ? RunImageJson(*image_) : json(nullptr);
  report["timeNs"] = bed_.NowNs();
  std::map<unsigned, size_t> sentAfter = DrainUarts(bed_.GetMachine());
  report.update(Observations());
  for (json &uart : report["uarts"]) {
    if (auto found = sentAfter.find(uart["slot"].get<unsigned>()); found != sentAfter.end()) {
      uart["sentAfterLastCall"] = found->second;
    }
  }

  RunOutcome outcome;
  outcome.report = std::move(report);
  if (log_) {
    const auto *bytes = reinterpret_cast<const uint8_t *>(log_);
    outcome.log = std::vector<uint8_t>(bytes, bytes + sizeof(ErrorLogBuffer));
  }
  return outcome;
}

}  // namespace

RunOutcome RunScenario(const Scenario &scenario, const RunOptions &options) {
  gBuildSettings = scenario.settings;
  Run run(scenario, options);
  return run.Execute();
}

}  // namespace errlogsim
