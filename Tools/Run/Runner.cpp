#include "Tools/Run/Runner.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <unordered_map>

#include "SerialConsole/SerialPort.h"
#include "Sim/Recorder/EventRecorder.h"
#include "Sim/Recorder/Phases.h"
#include "Sim/Testbed.h"
#include "Tools/Decode/LogDecoder.h"
#include "Tools/Report/Names.h"
#include "Tools/Run/RunImage.h"
#include "Tools/Run/StepCalls.h"
#include "Tools/Scenario/SettingsTable.h"
#include "Tools/Writers/RunTrace.h"

namespace errlogsim {

namespace {

using json = nlohmann::ordered_json;

class Run {
 public:
  Run(const Scenario &scenario, const RunOptions &options)
      : scenario_(scenario), options_(options), bed_(scenario.machine) {}

  // Into RunOutcome::events, from now to the end of Execute.
  void RecordEvents() { recorder_.emplace(bed_.GetMachine(), bed_.GetFirmware()); }
  RunOutcome Execute();

 private:
  void Prepare();
  void PublishHobList(const HobListSetup &setup);
  void AddPciUart(const PciFunctionSetup &setup);
  void Perform(const Step &step, const std::string &label, uint64_t iteration, json &results);
  void FindLog();
  // Handles are numbered in creation order, from 1, as first seen.
  std::string HandleLabel(EFI_HANDLE handle);
  void SeeHandles();
  json HandleJson(EFI_HANDLE handle);
  json Observations();
  // The image's instructions so far, what its notification functions ran
  // included; 0 for the host build.
  uint64_t ImageInstructions() const { return image_ ? image_->run->Instructions() : 0; }

  const Scenario &scenario_;
  const RunOptions &options_;
  uint64_t callsMade_ = 0;
  uint64_t callsInAll_ = 0;
  sim::Testbed bed_;
  std::optional<RunImage> image_;  // after bed_: it goes first
  std::optional<BlockCounts> blocks_;
  std::optional<sim::EventRecorder> recorder_;
  std::shared_ptr<sim::PciHost> pci_;
  ArmedFaults faults_;
  std::optional<StepCalls> steps_;
  std::span<const uint8_t> hobList_;
  json log_ = nullptr;
  json logNotFound_ = nullptr;
  std::optional<std::vector<uint8_t>> logBytes_;
  std::unordered_map<EFI_HANDLE, unsigned> handleNumbers_;
  size_t handlesNumbered_ = 0;  // of the firmware's handles, in creation order
};

void Run::Prepare() {
  sim::Firmware &firmware = bed_.GetFirmware();
  if (scenario_.pci) {
    pci_ = std::make_shared<sim::PciHost>(bed_.GetMachine().GetCpu());
    BuildPciTopology(*scenario_.pci, *pci_);
    pci_->SetLatchedAddress(scenario_.pci->configAddress);
    bed_.GetMachine().SetPci(pci_);
    for (const PciFunctionSetup &setup : scenario_.pci->functions) {
      if (setup.uart) AddPciUart(setup);
    }
  }
  if (scenario_.uefiRevision) firmware.SetRevision(*scenario_.uefiRevision);
  firmware.SetTpl(scenario_.tpl);
  for (const VariableSetup &variable : scenario_.variables) {
    firmware.SetVariable(variable.name, variable.guid, variable.data, variable.attributes);
  }
  for (const sim::Fault &fault : scenario_.faults) faults_.emplace_back(fault, firmware.InjectFault(fault));
  steps_.emplace(bed_, pci_, faults_);
  if (scenario_.hobList) PublishHobList(*scenario_.hobList);
  for (const ConfigurationTableSetup &entry : scenario_.configurationTable) {
    firmware.SetConfigurationEntry(entry.guid, steps_->KeepTable(entry.data));
  }
}

// The UART answers at the address BAR 0 has in the scenario, while an access
// there reaches the function; a BAR moved elsewhere leaves it silent.
void Run::AddPciUart(const PciFunctionSetup &setup) {
  sim::PciFunction *function = pci_->Find(setup.bus, setup.device, setup.function);
  uint16_t base = 0;
  for (const PciBarSetup &bar : setup.bars) {
    if (bar.index == 0) base = static_cast<uint16_t>(bar.bar.base);
  }
  auto uart = std::make_shared<sim::Uart16550>(bed_.GetMachine().GetClock());
  uart->SetDecodeGate([function, base] { return function->ReachesIo(0, base); });
  char name[32];
  std::snprintf(name, sizeof name, "pci-uart %02x:%02x.%x", setup.bus, setup.device, setup.function);
  bed_.GetMachine().AddIoDevice(base, static_cast<uint16_t>(uart->Span()), uart, name);
}

void Run::PublishHobList(const HobListSetup &setup) {
  sim::HobListBuilder builder = MakeHobList(setup);
  // HOBs are laid out by their real size whatever their HobLength says: the
  // size of this build is that of the list the firmware builds.
  builder.Build(setup.end);
  const size_t size = builder.Size();
  auto *list = static_cast<const uint8_t *>(bed_.GetFirmware().PublishHobList(std::move(builder), setup.end));
  hobList_ = std::span(list, size);
}

// The log the driver took over, or refused: the first error log HOB its walk
// reaches. The decoder walks as the driver does, within the list's bytes.
void Run::FindLog() {
  if (hobList_.empty()) {
    logNotFound_ = "no HOB list";
    return;
  }
  DecodeOutcome found = DecodeDump(hobList_, DumpFormat::HobList);
  if (!found.report.contains("logHob")) {
    logNotFound_ = found.report["error"];
    return;
  }
  const size_t dataOffset = found.report["logHob"]["dataOffset"].get<size_t>();
  std::span<const uint8_t> bytes = hobList_.subspan(std::min(dataOffset, hobList_.size()));
  bytes = bytes.first(std::min(bytes.size(), sizeof(ErrorLogBuffer)));
  log_ = found.report["log"];
  log_["hobOffset"] = found.report["logHob"]["offset"];
  log_["hex"] = HexBytes(bytes);
  logBytes_ = std::vector<uint8_t>(bytes.begin(), bytes.end());
}

void Run::SeeHandles() {
  sim::Firmware &firmware = bed_.GetFirmware();
  for (EFI_HANDLE handle : firmware.HandlesCreatedSince(handlesNumbered_)) {
    unsigned number = static_cast<unsigned>(handleNumbers_.size()) + 1;
    handleNumbers_[handle] = number;
  }
  handlesNumbered_ = firmware.HandlesCreated();
}

std::string Run::HandleLabel(EFI_HANDLE handle) {
  if (!handleNumbers_.contains(handle)) SeeHandles();
  std::string label = "#" + std::to_string(handleNumbers_[handle]);
  return handle == bed_.ImageHandle() ? label + " (image)" : label;
}

json Run::HandleJson(EFI_HANDLE handle) {
  json protocols = json::array();
  for (const sim::ProtocolEntry &entry : bed_.GetFirmware().Protocols(handle))
    protocols.push_back(GuidName(entry.guid));
  return {{"handle", HandleLabel(handle)}, {"protocols", protocols}};
}

void Run::Perform(const Step &step, const std::string &label, uint64_t iteration, json &results) {
  if (step.kind == Step::Kind::Repeat) {
    for (uint64_t i = 1; i <= step.repeat; i++) Perform(step.body.front(), label + "#" + std::to_string(i), i, results);
    return;
  }
  SeeHandles();
  const size_t createdBefore = bed_.GetFirmware().HandlesCreated();
  if (image_) image_->run->SetActivity(label + " (" + StepName(step.kind) + ")");
  const uint64_t instructionsBefore = ImageInstructions();
  json result = steps_->Take(step, iteration);
  const uint64_t instructions = ImageInstructions() - instructionsBefore;
  SeeHandles();
  json newHandles = json::array();
  for (EFI_HANDLE handle : bed_.GetFirmware().HandlesCreatedSince(createdBefore)) {
    newHandles.push_back(HandleJson(handle));
  }
  json item = {{"step", label}};
  item.update(result);
  if (!newHandles.empty()) item["newHandles"] = newHandles;
  if (image_) item["instructions"] = instructions;
  results.push_back(item);
  if (options_.progress) options_.progress(++callsMade_, callsInAll_);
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
    longestNs = std::max(longestNs, queued * sim::uart::FrameTimeNs(uart->Lcr(), uart->Divisor()) + 1);
    pending[slot] = sentBefore;
  }
  machine.GetClock().Advance(longestNs);
  for (auto &[slot, sentBefore] : pending) sentBefore = machine.GetUart(slot)->Wire().size() - sentBefore;
  return pending;
}

// The BARs a scenario gives a function: in "bars", or written through
// "config" (a header of type 1 has two).
std::set<unsigned> BarsGiven(const PciFunctionSetup &setup) {
  std::set<unsigned> indices;
  for (const PciBarSetup &bar : setup.bars) indices.insert(bar.index);
  const unsigned count = setup.bridge ? 2 : 6;
  for (const PciFunctionSetup::RawWrite &raw : setup.config) {
    for (unsigned index = 0; index < count; index++) {
      const unsigned first = sim::pci::Reg::kBar0 + 4 * index;
      if (raw.offset < first + 4 && raw.offset + raw.width > first) indices.insert(index);
    }
  }
  return indices;
}

// Each UART's registers as the driver's entry finds them, by slot: what a
// machine the scenario describes is held against.
std::map<unsigned, json> UartsAtBoot(sim::Machine &machine) {
  std::map<unsigned, json> registers;
  for (unsigned slot = 0; slot < sim::Machine::kUartSlots; slot++) {
    if (const sim::Uart16550 *uart = machine.GetUart(slot)) {
      registers[slot] = {{"lcr", uart->Lcr()}, {"divisor", uart->Divisor()}, {"fcr", uart->Fcr()},
                         {"mcr", uart->Mcr()}, {"ier", uart->Ier()},         {"msr", uart->State().msr}};
    }
  }
  return registers;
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
      uart["base"] = config.memoryMapped
                         ? config.mmioBase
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
      uart["ier"] = device->Ier();
      uart["txOverruns"] = device->TxOverruns();
      uart["registerWrites"] = device->WriteHistory().size();
      // The driver reads one register over and over only while it waits for
      // a UART, and a wait reads at most SERIAL_WAIT_POLLS times: a streak
      // that long is a wait that used its whole bound. (Waits back to back
      // with no write between, which only zero-length writes make, add up.)
      uart["longestReadStreak"] = device->LongestReadStreak();
      uart["waitedOutBound"] = device->LongestReadStreak() >= SERIAL_WAIT_POLLS;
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
        for (unsigned index : BarsGiven(setup)) {
          bars[std::to_string(index)] = function->Config32(static_cast<uint16_t>(sim::pci::Reg::kBar0 + 4 * index));
        }
        item["bars"] = bars;
        if (setup.pm) {
          item["powerState"] =
              function->Config16(static_cast<uint16_t>(setup.pm->offset + sim::pci::Reg::kPmControlStatus)) &
              sim::pci::PmControlStatus::kPowerStateMask;
        }
      }
      functions.push_back(item);
    }
    report["pci"] = {{"configCycles", pci_->ConfigLog().size()},
                     {"configAddress", pci_->LatchedAddress()},
                     {"functions", functions}};
  }

  report["debugPort"] = json::array();
  for (const sim::DebugPort::Write &write : machine.GetDebugPort().Writes()) {
    report["debugPort"].push_back({{"value", write.value}, {"width", write.width}, {"timeNs", write.timeNs}});
  }
  report["breakpointsNs"] = machine.GetCpu().BreakpointTimesNs();
  report["deadLoops"] = machine.GetCpu().DeadLoopsEntered();

  report["log"] = log_;
  if (log_.is_null()) report["logNotFound"] = logNotFound_;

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
  report["firmware"] = {{"tpl", TplName(firmware.CurrentTpl())},
                        {"calls", firmware.CallCounts()},
                        {"faults", faults},
                        {"misuses", firmware.Misuses()},
                        {"pendingNotifies", firmware.PendingNotifies()}};

  return report;
}

RunOutcome Run::Execute() {
  Prepare();
  CheckTraceDevices(bed_.GetMachine().GetIoBus(), bed_.GetMachine().GetMmioBus(), options_.traceDevices);
  // After the machine is complete: no MMIO region may lie on the image's memory.
  if (options_.image) {
    for (const std::vector<Step> *steps : {&scenario_.stepsBeforeBoot, &scenario_.steps}) {
      if (const Step *step = FirstHostBuildOnlyStep(*steps)) {
        throw ScenarioError(step->path, std::string(StepName(step->kind)) +
                                            " calls a function of the driver that only the host build exposes; "
                                            "with --image, steps call the image's protocols and change the machine");
      }
    }
    image_ = LoadRunImage(*options_.image, bed_.GetMachine(), bed_.GetFirmware());
    image_->run->SetBudget(scenario_.imageBudget.instructions, scenario_.imageBudget.simulatedNs);
    bed_.UseImage(*image_->run);
    if (options_.coverage) blocks_.emplace(*image_->run);
    if (options_.imageLoaded) options_.imageLoaded(*image_);
  }
  json report;
  report["scenario"] = {{"origin", scenario_.origin}, {"description", scenario_.description}};
  report["board"] =
      scenario_.board ? json({{"name", scenario_.board->name}, {"origin", scenario_.board->origin}}) : json(nullptr);
  json changed = json::object();
  const BuildSettings buildValues{};
  for (const SettingEntry &entry : Settings()) {
    json value = entry.value(scenario_.settings);
    if (value != entry.value(buildValues)) changed[std::string(entry.name)] = value;
  }
  report["settingsChanged"] = changed;
  SeeHandles();

  callsInAll_ = CallCount(scenario_.stepsBeforeBoot) + CallCount(scenario_.steps);
  json stepsBeforeBoot = json::array();
  for (const Step &step : scenario_.stepsBeforeBoot) Perform(step, step.path, 0, stepsBeforeBoot);
  report["stepsBeforeBoot"] = stepsBeforeBoot;
  // The entry point's own port accesses, as indices of all of them (each
  // trace entry's "index").
  const uint64_t ioBeforeBoot = bed_.GetMachine().GetIoBus().TotalAccesses();
  const uint64_t instructionsBeforeBoot = ImageInstructions();
  const std::map<unsigned, json> uartsAtBoot = UartsAtBoot(bed_.GetMachine());
  if (image_) image_->run->SetActivity("boot");
  const EFI_STATUS bootStatus = bed_.Boot();
  const uint64_t ioAfterBoot = bed_.GetMachine().GetIoBus().TotalAccesses();
  report["boot"] = {{"status", StatusName(bootStatus)},
                    {"ioAccesses", {{"first", ioBeforeBoot}, {"count", ioAfterBoot - ioBeforeBoot}}}};
  if (image_) report["boot"]["instructions"] = ImageInstructions() - instructionsBeforeBoot;
  if (options_.progress) options_.progress(callsMade_, callsInAll_);
  json steps = json::array();
  for (const Step &step : scenario_.steps) {
    sim::PhaseScope phase(step.path + " " + StepName(step.kind));
    Perform(step, step.path, 0, steps);
  }
  report["steps"] = steps;
  report["image"] = image_ ? RunImageJson(*image_) : json(nullptr);
  report["timeNs"] = bed_.NowNs();
  std::map<unsigned, size_t> sentAfter = DrainUarts(bed_.GetMachine());
  FindLog();
  report.update(Observations());
  for (json &uart : report["uarts"]) {
    if (auto found = sentAfter.find(uart["slot"].get<unsigned>()); found != sentAfter.end()) {
      uart["sentAfterLastCall"] = found->second;
    }
    if (auto found = uartsAtBoot.find(uart["slot"].get<unsigned>()); found != uartsAtBoot.end()) {
      uart["atBoot"] = found->second;
    }
  }

  RunOutcome outcome;
  outcome.report = std::move(report);
  outcome.bootStatus = bootStatus;
  outcome.log = logBytes_;
  if (image_) outcome.imageCallSeconds = image_->run->CallSeconds();
  if (recorder_) outcome.events = recorder_->Take();
  if (blocks_) outcome.executed = blocks_->Instructions();
  return outcome;
}

}  // namespace

uint64_t CallCount(const std::vector<Step> &steps) {
  uint64_t calls = 0;
  for (const Step &step : steps) calls += step.kind == Step::Kind::Repeat ? step.repeat * CallCount(step.body) : 1;
  return calls;
}

RunOutcome RunScenario(const Scenario &scenario, const RunOptions &options) {
  gBuildSettings = scenario.settings;
  Run run(scenario, options);
  if (options.recordEvents || options.trace) run.RecordEvents();
  return run.Execute();
}

}  // namespace errlogsim
