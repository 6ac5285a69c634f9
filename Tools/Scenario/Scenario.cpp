#include "Tools/Scenario/Scenario.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <tuple>

#include "HostLib/BoardFile.h"
#include "HostLib/SettingsCheck.h"
#include "Sim/Testbed.h"
#include "Tools/Report/Names.h"
#include "Tools/Scenario/MachinePlacement.h"
#include "Tools/Scenario/ModelFields.h"
#include "Tools/Scenario/PciScenario.h"
#include "Tools/Scenario/ScenarioFields.h"
#include "Tools/Scenario/SettingsTable.h"
#include "Tools/Scenario/StepParse.h"

namespace errlogsim {

namespace {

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

void ReadCmos(JsonObject cmos, sim::MachineConfig &config) {
  if (auto v = cmos.Optional("bytes")) {
    for (const auto &[index, value] : ReadCmosBytes(*v)) config.cmosBytes[index] = value;
  }
  if (auto v = cmos.Optional("readsAllOnes")) config.cmosReadsAllOnes = v->Bool();
  cmos.Done();
}

void ReadMachine(JsonObject machine, Scenario &scenario) {
  sim::MachineConfig &config = scenario.machine;
  if (auto v = machine.Optional("uart0")) JsonModelFields::Read(v->Object(), config.uart0);
  if (auto v = machine.Optional("uart1")) JsonModelFields::Read(v->Object(), config.uart1);
  if (auto v = machine.Optional("superIo")) JsonModelFields::Read(v->Object(), config.superIo);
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
