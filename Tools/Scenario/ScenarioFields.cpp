#include "Tools/Scenario/ScenarioFields.h"

#include <algorithm>
#include <optional>
#include <string>

#include "Sim/Machine/Cmos.h"
#include "Tools/Report/Names.h"

namespace errlogsim {

EFI_GUID ReadGuid(const JsonNode &node) {
  std::optional<EFI_GUID> guid = GuidByName(node.String());
  if (!guid) node.Fail("expected a GUID (8-4-4-4-12 hex digits) or one of: " + GuidNameList());
  return *guid;
}

// A name, or any 64-bit value: firmware may return a status no name is for.
EFI_STATUS ReadStatus(const JsonNode &node) {
  if (node.IsString()) {
    if (std::optional<EFI_STATUS> status = StatusByName(node.Json().get<std::string>())) return *status;
    if (!ParseUnsigned(node.Json().get<std::string>())) {
      node.Fail("expected an EFI status name such as \"EFI_OUT_OF_RESOURCES\", or a number");
    }
  }
  return node.U64();
}

EFI_TPL ReadTpl(const JsonNode &node) {
  if (node.IsString()) {
    if (std::optional<EFI_TPL> tpl = TplByName(node.Json().get<std::string>())) return *tpl;
  }
  uint64_t value = node.Unsigned(TPL_HIGH_LEVEL);
  if (value == 0) {
    node.Fail("expected a TPL from 1 to 31, or TPL_APPLICATION, TPL_CALLBACK, TPL_NOTIFY, TPL_HIGH_LEVEL");
  }
  return value;
}

// The services whose calls return nothing cannot fail; the firmware aborts
// on a fault armed for one.
sim::Fault ReadFault(JsonObject object) {
  sim::Fault fault;
  JsonNode service = object.Required("service");
  fault.service = service.String();
  const auto &names = sim::Firmware::ServiceNames();
  if (std::find(names.begin(), names.end(), fault.service) == names.end()) {
    std::string list;
    for (const std::string &name : names) {
      if (sim::Firmware::ReturnsStatus(name)) {
        list += (list.empty() ? "" : ", ") + name;
      }
    }
    service.Fail("no service named \"" + fault.service + "\"; services that can fail: " + list);
  }
  if (!sim::Firmware::ReturnsStatus(fault.service)) {
    service.Fail(fault.service + " returns no status and cannot fail");
  }
  if (auto v = object.Optional("nth")) {
    fault.nth = v->U64();
    if (fault.nth == 0) v->Fail("calls are counted from 1");
  }
  if (auto v = object.Optional("status")) fault.status = ReadStatus(*v);
  if (auto v = object.Optional("guid")) fault.guid = ReadGuid(*v);
  if (auto v = object.Optional("times")) fault.times = v->U64();
  object.Done();
  return fault;
}

std::map<uint8_t, uint8_t> ReadCmosBytes(const JsonNode &node) {
  JsonObject bytes = node.Object();
  std::map<uint8_t, uint8_t> values;
  std::map<uint64_t, std::string> places;
  for (const auto &[key, value] : node.Json().items()) {
    JsonNode byte = bytes.Required(key);
    std::optional<uint64_t> index = ParseUnsigned(key);
    if (!index || *index >= sim::Cmos::kSize) byte.Fail("expected a CMOS index from 0 to 0x7F as the field name");
    auto [earlier, first] = places.emplace(*index, byte.Path());
    if (!first) byte.Fail("CMOS byte " + Hex(*index) + " given twice; first at " + earlier->second);
    values[static_cast<uint8_t>(*index)] = byte.U8();
  }
  bytes.Done();
  return values;
}

}  // namespace errlogsim
