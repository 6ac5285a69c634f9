#include "Tools/Scenario/Scenario.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <tuple>

#include "Sim/Testbed.h"
#include "HostLib/BoardFile.h"
#include "Tools/Scenario/MachinePlacement.h"
#include "Tools/Report/Names.h"
#include "Tools/Scenario/ScenarioFields.h"
#include "HostLib/SettingsCheck.h"
#include "Tools/Scenario/SettingsTable.h"
#include "Tools/Scenario/StepParse.h"

namespace errlogsim {

namespace {

template <size_t N>
std::array<uint64_t, N> NumberArray(const JsonNode &node, uint64_t max, const char *what) {
  std::vector<JsonNode> items = node.Array();
  if (items.size() != N) {
    node.Fail("expected " + std::to_string(N) + " " + what + ", got " + std::to_string(items.size()));
  }
  std::array<uint64_t, N> values{};
  for (size_t i = 0; i < N; i++) values[i] = items[i].Unsigned(max);
  return values;
}

BoardText ReadBoard(const JsonNode &node, const BoardCatalogue &boards, BuildSettings &settings) {
  const std::string name = node.String();
  std::optional<BoardText> board = boards.Find(name);
  if (!board) {
    std::string names;
    for (const std::string &known : boards.Names()) names += (names.empty() ? "" : ", ") + known;
    node.Fail("no board named '" + name + "'; the boards " + boards.Where() + ": " + (names.empty() ? "none" : names));
  }
  try {
    ApplyBoard(*board, settings);
  } catch (const BoardFileError &error) {
    node.Fail(BoardFileMessage(board->origin, error));
  }
  return *board;
}

void ReadSettings(JsonObject settings, BuildSettings &into) {
  for (const SettingEntry &entry : Settings()) {
    if (std::optional<JsonNode> value = settings.Optional(entry.name)) entry.read(into, *value);
  }
  settings.Done();
}

void ReadUart(JsonObject uart, sim::UartConfig &config) {
  if (auto v = uart.Optional("present")) config.present = v->Bool();
  if (auto v = uart.Optional("stuck")) config.stuck = v->Bool();
  if (auto v = uart.Optional("portBase")) config.portBase = v->U16();
  if (auto v = uart.Optional("memoryMapped")) config.memoryMapped = v->Bool();
  if (auto v = uart.Optional("mmioBase")) config.mmioBase = v->U64();
  if (auto v = uart.Optional("stride")) {
    config.stride = static_cast<unsigned>(v->Unsigned(16));
    if (config.stride == 0) v->Fail("expected a stride from 1 to 16");
  }
  if (auto v = uart.Optional("lcr")) config.lcr = v->U8();
  if (auto v = uart.Optional("divisor")) config.divisor = v->U16();
  if (auto v = uart.Optional("fcr")) config.fcr = v->U8();
  if (auto v = uart.Optional("mcr")) config.mcr = v->U8();
  if (auto v = uart.Optional("ier")) config.ier = v->U8();
  if (auto v = uart.Optional("modemLines")) {
    JsonObject lines = v->Object();
    if (auto line = lines.Optional("cts")) config.modemLines.cts = line->Bool();
    if (auto line = lines.Optional("dsr")) config.modemLines.dsr = line->Bool();
    if (auto line = lines.Optional("ri")) config.modemLines.ri = line->Bool();
    if (auto line = lines.Optional("dcd")) config.modemLines.dcd = line->Bool();
    lines.Done();
  }
  uart.Done();
}

void ReadSuperIo(JsonObject superIo, sim::SuperIoConfig &config) {
  if (auto v = superIo.Optional("present")) config.present = v->Bool();
  if (auto v = superIo.Optional("logicalDevices")) {
    config.logicalDevices.clear();
    for (const JsonNode &item : v->Array()) {
      JsonObject device = item.Object();
      sim::SuperIo::LogicalDevice logicalDevice{};
      logicalDevice.ldn = device.Required("ldn").U8();
      if (auto field = device.Optional("ioBase")) logicalDevice.ioBase = field->U16();
      if (auto field = device.Optional("active")) logicalDevice.active = field->Bool();
      if (auto field = device.Optional("interrupt")) logicalDevice.interrupt = field->U8();
      device.Done();
      config.logicalDevices.push_back(logicalDevice);
    }
  }
  if (auto v = superIo.Optional("registers")) {
    config.registers.clear();
    for (const JsonNode &item : v->Array()) {
      JsonObject reg = item.Object();
      sim::SuperIo::RegisterValue value{};
      if (auto field = reg.Optional("ldn")) value.ldn = field->U8();
      value.reg = reg.Required("reg").U8();
      value.value = reg.Required("value").U8();
      reg.Done();
      config.registers.push_back(value);
    }
  }
  superIo.Done();
}

void ReadCmos(JsonObject cmos, sim::MachineConfig &config) {
  if (auto v = cmos.Optional("bytes")) {
    for (const auto &[index, value] : ReadCmosBytes(*v)) config.cmosBytes[index] = value;
  }
  if (auto v = cmos.Optional("readsAllOnes")) config.cmosReadsAllOnes = v->Bool();
  cmos.Done();
}

PciFunctionSetup ReadPciFunction(const JsonNode &node) {
  JsonObject object = node.Object();
  PciFunctionSetup setup;
  setup.path = node.Path();
  setup.bus = object.Required("bus").U8();
  setup.device = static_cast<uint8_t>(object.Required("device").Unsigned(31));
  setup.function = static_cast<uint8_t>(object.Required("function").Unsigned(7));
  if (auto v = object.Optional("bridge")) setup.bridge = v->Bool();
  if (auto v = object.Optional("ids")) {
    auto ids = NumberArray<2>(*v, 0xFFFF, "numbers (vendor, device)");
    setup.ids = {{static_cast<uint16_t>(ids[0]), static_cast<uint16_t>(ids[1])}};
  }
  if (auto v = object.Optional("busNumbers")) {
    auto buses = NumberArray<3>(*v, 0xFF, "numbers (primary, secondary, subordinate)");
    setup.busNumbers = {
        {static_cast<uint8_t>(buses[0]), static_cast<uint8_t>(buses[1]), static_cast<uint8_t>(buses[2])}};
  }
  if (auto v = object.Optional("ioWindow")) {
    JsonObject window = v->Object();
    PciFunctionSetup::IoWindow io{window.Required("base").U32(), window.Required("limit").U32(), false};
    if (auto a = window.Optional("addressing32")) io.addressing32 = a->Bool();
    window.Done();
    setup.ioWindow = io;
  }
  if (auto v = object.Optional("memoryWindow")) {
    JsonObject window = v->Object();
    setup.memoryWindow = PciFunctionSetup::MemoryWindow{window.Required("base").U32(), window.Required("limit").U32()};
    window.Done();
  }
  if (auto v = object.Optional("bars")) {
    for (const JsonNode &item : v->Array()) {
      JsonObject bar = item.Object();
      PciBarSetup barSetup{static_cast<unsigned>(bar.Required("index").Unsigned(5)), {}};
      JsonNode space = bar.Required("space");
      std::string spaceName = space.String();
      uint64_t base = bar.Required("base").U64();
      uint64_t size = bar.Required("size").U64();
      bool prefetchable = false;
      if (auto field = bar.Optional("prefetchable")) prefetchable = field->Bool();
      if (spaceName == "io") {
        if (base > 0xFFFFFFFF || size > 0xFFFFFFFF) bar.Fail("an I/O BAR's base and size must fit in 32 bits");
        barSetup.bar = sim::PciBar::Io(static_cast<uint32_t>(base), static_cast<uint32_t>(size));
      } else if (spaceName == "memory32") {
        if (base > 0xFFFFFFFF || size > 0xFFFFFFFF) bar.Fail("a 32-bit BAR's base and size must fit in 32 bits");
        barSetup.bar = sim::PciBar::Memory32(static_cast<uint32_t>(base), static_cast<uint32_t>(size), prefetchable);
      } else if (spaceName == "memory64") {
        barSetup.bar = sim::PciBar::Memory64(base, size, prefetchable);
      } else {
        space.Fail("expected \"io\", \"memory32\" or \"memory64\"");
      }
      bar.Done();
      setup.bars.push_back(barSetup);
    }
  }
  if (auto v = object.Optional("pm")) {
    JsonObject pm = v->Object();
    setup.pm = PciFunctionSetup::PmCap{pm.Required("offset").U8(),
                                       static_cast<uint8_t>(pm.Required("powerState").Unsigned(3))};
    pm.Done();
  }
  if (auto v = object.Optional("config")) {
    for (const JsonNode &item : v->Array()) {
      JsonObject write = item.Object();
      PciFunctionSetup::RawWrite raw{};
      raw.offset = static_cast<uint16_t>(write.Required("offset").Unsigned(0xFFF));
      JsonNode width = write.Required("width");
      raw.width = static_cast<unsigned>(width.Unsigned(4));
      if (raw.width != 1 && raw.width != 2 && raw.width != 4) width.Fail("expected a width of 1, 2 or 4");
      if (raw.offset + raw.width > sim::PciFunction::kConfigSize)
        item.Fail("the write runs past the 4 KiB configuration space");
      raw.value = static_cast<uint32_t>(
          write.Required("value").Unsigned(raw.width == 4 ? 0xFFFFFFFF : (1ull << (8 * raw.width)) - 1));
      write.Done();
      setup.config.push_back(raw);
    }
  }
  if (auto v = object.Optional("uart")) {
    setup.uart = v->Bool();
    const PciBarSetup *bar0 = nullptr;
    for (const PciBarSetup &bar : setup.bars) {
      if (bar.index == 0) bar0 = &bar;
    }
    if (setup.uart && (bar0 == nullptr || bar0->bar.space != sim::PciBar::Space::Io || bar0->bar.base == 0 ||
                       bar0->bar.base + 8 > 0x10000)) {
      v->Fail("a UART needs BAR 0 as an I/O BAR with an address below 0xFFF8");
    }
  }
  object.Done();
  return setup;
}

PciSetup ReadPci(JsonObject pci) {
  PciSetup setup;
  if (auto v = pci.Optional("nodes")) {
    for (const JsonNode &item : v->Array()) {
      JsonObject node = item.Object();
      PciSetup::NodeAccess access{
          item.Path(), static_cast<unsigned>(node.Required("node").Unsigned(sim::pci::Node::kCount - 1)), false};
      if (auto e = node.Optional("extendedEnabled")) access.extendedEnabled = e->Bool();
      node.Done();
      setup.nodes.push_back(access);
    }
  }
  if (auto v = pci.Optional("functions")) {
    std::map<std::tuple<uint8_t, uint8_t, uint8_t>, std::string> places;
    for (const JsonNode &item : v->Array()) {
      setup.functions.push_back(ReadPciFunction(item));
      const PciFunctionSetup &f = setup.functions.back();
      auto [earlier, first] = places.emplace(std::tuple(f.bus, f.device, f.function), item.Path());
      if (!first) {
        char bdf[16];
        std::snprintf(bdf, sizeof bdf, "%02X:%02X.%X", f.bus, f.device, f.function);
        item.Fail(std::string("PCI function ") + bdf + " given twice; first at " + earlier->second);
      }
    }
  }
  if (auto v = pci.Optional("configAddress")) setup.configAddress = v->U32();
  pci.Done();
  // The topology builder knows which layouts it cannot model: build a
  // throwaway host now so that its complaint names the field.
  sim::PciHost host;
  BuildPciTopology(setup, host);
  return setup;
}

void ReadMachine(JsonObject machine, Scenario &scenario) {
  sim::MachineConfig &config = scenario.machine;
  if (auto v = machine.Optional("uart0")) ReadUart(v->Object(), config.uart0);
  if (auto v = machine.Optional("uart1")) ReadUart(v->Object(), config.uart1);
  if (auto v = machine.Optional("superIo")) ReadSuperIo(v->Object(), config.superIo);
  if (auto v = machine.Optional("cmos")) ReadCmos(v->Object(), config);
  if (auto v = machine.Optional("apicId")) config.apicId = v->U8();
  if (auto v = machine.Optional("interruptsEnabled")) config.interruptsEnabled = v->Bool();
  if (auto v = machine.Optional("accessCostNs")) config.accessCostNs = v->Unsigned(1'000'000'000);
  if (auto v = machine.Optional("pci")) scenario.pci = ReadPci(v->Object());
  machine.Done();
  CheckMachinePlacement(config, scenario.pci.has_value());
}

std::u16string Utf16(const JsonNode &node) {
  std::string text = node.String();
  std::u16string name;
  for (unsigned char c : text) {
    if (c >= 0x80) node.Fail("variable names are limited to ASCII here");
    name += static_cast<char16_t>(c);
  }
  if (name.empty()) node.Fail("expected a variable name");
  return name;
}

void ReadFirmware(JsonObject firmware, Scenario &scenario) {
  if (auto v = firmware.Optional("tpl")) scenario.tpl = ReadTpl(*v);
  if (auto v = firmware.Optional("uefiRevision")) scenario.uefiRevision = v->U32();
  if (auto v = firmware.Optional("variables")) {
    for (const JsonNode &item : v->Array()) {
      JsonObject variable = item.Object();
      VariableSetup setup;
      setup.name = Utf16(variable.Required("name"));
      setup.guid = ReadGuid(variable.Required("guid"));
      setup.data = variable.Required("data").HexBytes();
      setup.attributes = sim::kVariableDefaultAttributes;
      if (auto field = variable.Optional("attributes")) setup.attributes = field->U32();
      variable.Done();
      scenario.variables.push_back(std::move(setup));
    }
  }
  if (auto v = firmware.Optional("faults")) {
    for (const JsonNode &item : v->Array()) scenario.faults.push_back(ReadFault(item.Object()));
  }
  if (auto v = firmware.Optional("configurationTable")) {
    for (const JsonNode &item : v->Array()) {
      JsonObject entry = item.Object();
      JsonNode guid = entry.Required("guid");
      ConfigurationTableSetup setup{ReadGuid(guid), entry.Required("data").HexBytes()};
      if (sim::SameGuid(setup.guid, sim::kHobListGuid)) guid.Fail("the HOB list's entry is the scenario's hobList");
      for (const ConfigurationTableSetup &earlier : scenario.configurationTable) {
        if (sim::SameGuid(earlier.guid, setup.guid)) guid.Fail("an entry of this GUID is given twice");
      }
      entry.Done();
      scenario.configurationTable.push_back(std::move(setup));
    }
  }
  firmware.Done();
}

ErrorLogBuffer ReadLog(JsonObject &hob) {
  sim::LogHeader header;
  if (auto v = hob.Optional("emptyFlag")) header.emptyFlag = v->U16();
  if (auto v = hob.Optional("totalCount")) header.totalCount = v->U16();
  // Indices of 128 or more are allowed: they are how a scenario shows the
  // driver refusing a log.
  if (auto v = hob.Optional("readIndex")) header.readIndex = v->U16();
  if (auto v = hob.Optional("writeIndex")) header.writeIndex = v->U16();
  ErrorLogBuffer log = sim::MakeLog(header);
  if (auto v = hob.Optional("slots")) {
    std::map<uint16_t, std::string> places;
    for (const JsonNode &item : v->Array()) {
      JsonObject slot = item.Object();
      JsonNode number = slot.Required("slot");
      auto index = static_cast<uint16_t>(number.Unsigned(ERROR_LOG_MAX_ENTRIES - 1));
      auto [earlier, first] = places.emplace(index, item.Path());
      if (!first) number.Fail("slot " + std::to_string(index) + " given twice; first at " + earlier->second);
      ErrorLogEntry &entry = log.Slots[index];
      entry.SlotNumber = index;
      if (auto field = slot.Optional("slotNumber")) entry.SlotNumber = field->U16();
      if (auto r = slot.Optional("reserved")) entry.Reserved = r->U16();
      auto values = NumberArray<6>(slot.Required("values"), 0xFFFFFFFF, "numbers");
      for (size_t i = 0; i < 6; i++) entry.Values.Values[i] = static_cast<uint32_t>(values[i]);
      slot.Done();
    }
  }
  return log;
}

HobSetup ReadHob(const JsonNode &node) {
  JsonObject hob = node.Object();
  HobSetup setup;
  JsonNode kind = hob.Required("kind");
  std::string kindName = kind.String();
  if (auto v = hob.Optional("hobLength")) setup.hobLength = v->U16();
  if (auto v = hob.Optional("reserved")) setup.reserved = v->U32();
  if (kindName == "errorLog") {
    setup.kind = HobSetup::Kind::ErrorLog;
    setup.log = ReadLog(hob);
  } else if (kindName == "level") {
    setup.kind = HobSetup::Kind::Level;
    setup.level = hob.Required("value").U64();
  } else if (kindName == "guid") {
    setup.kind = HobSetup::Kind::Guid;
    setup.guid = ReadGuid(hob.Required("guid"));
    setup.data = hob.Required("data").HexBytes();
  } else if (kindName == "raw") {
    setup.kind = HobSetup::Kind::Raw;
    setup.type = hob.Required("type").U16();
    if (auto v = hob.Optional("data")) setup.data = v->HexBytes();
  } else {
    kind.Fail("expected \"errorLog\", \"level\", \"guid\" or \"raw\"");
  }
  hob.Done();
  if (setup.data.size() > 0xFFF0 - sizeof(EFI_HOB_GUID_TYPE))
    node.Fail("the HOB's data does not fit in 16-bit HobLength");
  return setup;
}

std::optional<HobListSetup> ReadHobList(const JsonNode &node) {
  if (node.IsNull()) return std::nullopt;
  JsonObject object = node.Object();
  HobListSetup setup;
  if (auto v = object.Optional("handoff")) setup.handoff = v->Bool();
  if (auto v = object.Optional("end")) setup.end = v->Bool();
  if (auto v = object.Optional("hobs")) {
    for (const JsonNode &item : v->Array()) setup.hobs.push_back(ReadHob(item));
  }
  object.Done();
  return setup;
}

HobListSetup BaseHobList() {
  HobSetup log;
  log.kind = HobSetup::Kind::ErrorLog;
  log.log = sim::MakeLog({});
  return {true, true, {log}};
}

}  // namespace

void BuildPciTopology(const PciSetup &setup, sim::PciHost &host) {
  for (const PciSetup::NodeAccess &node : setup.nodes) {
    try {
      host.AddNodeAccessControl(node.node, node.extendedEnabled);
    } catch (const std::exception &error) {
      throw ScenarioError(node.path, error.what());
    }
  }
  for (const PciFunctionSetup &f : setup.functions) {
    try {
      sim::PciFunction &function =
          f.bridge ? host.AddBridge(f.bus, f.device, f.function) : host.AddFunction(f.bus, f.device, f.function);
      if (f.ids) function.SetIds((*f.ids)[0], (*f.ids)[1]);
      if (f.busNumbers) function.SetBusNumbers((*f.busNumbers)[0], (*f.busNumbers)[1], (*f.busNumbers)[2]);
      if (f.ioWindow) function.SetIoWindow(f.ioWindow->base, f.ioWindow->limit, f.ioWindow->addressing32);
      if (f.memoryWindow) function.SetMemoryWindow(f.memoryWindow->base, f.memoryWindow->limit);
      for (const PciBarSetup &bar : f.bars) function.SetBar(bar.index, bar.bar);
      if (f.pm) function.SetPmCap(f.pm->offset, f.pm->powerState);
      for (const PciFunctionSetup::RawWrite &raw : f.config) {
        if (raw.width == 1) function.SetConfig8(raw.offset, static_cast<uint8_t>(raw.value));
        if (raw.width == 2) function.SetConfig16(raw.offset, static_cast<uint16_t>(raw.value));
        if (raw.width == 4) function.SetConfig32(raw.offset, raw.value);
      }
    } catch (const std::exception &error) {
      throw ScenarioError(f.path, error.what());
    }
  }
}

sim::HobListBuilder MakeHobList(const HobListSetup &setup) {
  sim::HobListBuilder builder(setup.handoff);
  for (const HobSetup &hob : setup.hobs) {
    switch (hob.kind) {
      case HobSetup::Kind::ErrorLog:
        builder.AddGuidHobOf(sim::kErrorLogHobGuid, hob.log, hob.hobLength);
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
    builder.SetReserved(hob.reserved);
  }
  return builder;
}

Scenario ParseScenario(const std::string &text, const std::string &origin, const BoardCatalogue &boards) {
  nlohmann::ordered_json document = ParseJsonText(text);
  JsonObject top = JsonNode(document, "").Object();
  Scenario scenario;
  scenario.origin = origin;
  scenario.machine = sim::DefaultMachineConfig();
  scenario.hobList = BaseHobList();
  if (auto v = top.Optional("description")) scenario.description = v->String();
  std::optional<JsonNode> board = top.Optional("board");
  if (board) scenario.board = ReadBoard(*board, boards, scenario.settings);
  std::optional<JsonNode> settings = top.Optional("settings");
  if (settings) ReadSettings(settings->Object(), scenario.settings);
  if (std::optional<SettingsProblem> problem = FindUnusableSettings(scenario.settings)) {
    // Named where the scenario sets it, else at the board, else at the
    // settings that make the combination.
    std::string where = "settings";
    if (settings && settings->Object().Has(problem->setting)) {
      where = "settings." + problem->setting;
    } else if (board && !settings) {
      where = "board";
    }
    throw ScenarioError(where, problem->setting + ": " + problem->message);
  }
  if (auto v = top.Optional("machine")) ReadMachine(v->Object(), scenario);
  if (auto v = top.Optional("firmware")) ReadFirmware(v->Object(), scenario);
  if (auto v = top.Optional("hobList")) scenario.hobList = ReadHobList(*v);
  if (auto v = top.Optional("imageBudget")) {
    JsonObject budget = v->Object();
    if (auto n = budget.Optional("instructions")) scenario.imageBudget.instructions = n->U64();
    if (auto n = budget.Optional("simulatedMs"))
      scenario.imageBudget.simulatedNs = std::min<uint64_t>(n->U64(), UINT64_MAX / 1000000) * 1000000;
    budget.Done();
  }
  // Steps refer to the machine, which is read by now.
  const StepBoard stepBoard{scenario.pci.has_value(), {scenario.machine.uart0.present, scenario.machine.uart1.present}};
  uint64_t calls = 0;
  if (auto v = top.Optional("stepsBeforeBoot")) scenario.stepsBeforeBoot = ReadSteps(*v, stepBoard, calls);
  if (auto v = top.Optional("steps")) scenario.steps = ReadSteps(*v, stepBoard, calls);
  top.Done();
  return scenario;
}

}  // namespace errlogsim
