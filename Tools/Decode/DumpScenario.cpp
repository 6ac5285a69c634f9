#include "Tools/Decode/DumpScenario.h"

#include <cstring>
#include <vector>

#include "ErrorLogProtocol.h"
#include "Hob.h"
#include "Sim/Testbed.h"
#include "Tools/Report/Counted.h"
#include "Tools/Report/Names.h"

namespace errlogsim {

namespace {

using json = nlohmann::ordered_json;

constexpr size_t kLogSize = sizeof(ErrorLogBuffer);
constexpr size_t kHeaderSize = sizeof(EFI_HOB_GENERIC_HEADER);
constexpr size_t kGuidHeaderSize = sizeof(EFI_HOB_GUID_TYPE);
constexpr size_t kLogHobLength = kGuidHeaderSize + kLogSize;
constexpr size_t kLevelHobLength = kGuidHeaderSize + sizeof(uint64_t);

uint64_t Load(std::span<const uint8_t> bytes, size_t offset, size_t size) {
  uint64_t value = 0;
  std::memcpy(&value, bytes.data() + offset, size);
  return value;
}

// The log as an errorLog HOB gives it: the header, and every slot that is
// not all zero (a slot left out is all zero, a slot given has its own index
// as SlotNumber unless it says otherwise).
json LogHob(std::span<const uint8_t> log) {
  ErrorLogBuffer buffer;
  std::memcpy(&buffer, log.data(), sizeof(buffer));
  json hob = {{"kind", "errorLog"},
              {"emptyFlag", buffer.EmptyFlag},
              {"totalCount", buffer.TotalCount},
              {"readIndex", buffer.ReadIndex},
              {"writeIndex", buffer.WriteIndex}};
  json slots = json::array();
  for (unsigned index = 0; index < ERROR_LOG_MAX_ENTRIES; index++) {
    const ErrorLogEntry &entry = buffer.Slots[index];
    bool zero = entry.SlotNumber == 0 && entry.Reserved == 0;
    for (uint32_t value : entry.Values.Values) zero = zero && value == 0;
    if (zero) continue;
    json slot = {{"slot", index}};
    if (entry.SlotNumber != index) slot["slotNumber"] = entry.SlotNumber;
    if (entry.Reserved != 0) slot["reserved"] = entry.Reserved;
    json values = json::array();
    for (uint32_t value : entry.Values.Values) values.push_back(Hex(value));
    slot["values"] = values;
    slots.push_back(slot);
  }
  if (!slots.empty()) hob["slots"] = slots;
  return hob;
}

// One HOB of `extent` bytes at `offset`, in the kind that says it most
// plainly and gives back exactly these bytes.
json Hob(std::span<const uint8_t> bytes, size_t offset, size_t extent) {
  std::span<const uint8_t> hob = bytes.subspan(offset, extent);
  uint8_t header[kHeaderSize] = {};
  std::memcpy(header, hob.data(), std::min(hob.size(), kHeaderSize));
  const uint16_t type = static_cast<uint16_t>(header[0] | header[1] << 8);
  const uint16_t hobLength = static_cast<uint16_t>(header[2] | header[3] << 8);
  uint32_t reserved;
  std::memcpy(&reserved, header + 4, sizeof(reserved));

  json item;
  size_t dataFrom = kHeaderSize;
  if (type == EFI_HOB_TYPE_GUID_EXTENSION && extent >= kGuidHeaderSize) {
    EFI_GUID name;
    std::memcpy(&name, hob.data() + kHeaderSize, sizeof(name));
    if (sim::SameGuid(name, sim::kErrorLogHobGuid) && hobLength == kLogHobLength && extent == kLogHobLength) {
      item = LogHob(hob.subspan(kGuidHeaderSize));
    } else if (sim::SameGuid(name, sim::kGenericVariableGuid) && hobLength == kLevelHobLength &&
               extent == kLevelHobLength) {
      item = {{"kind", "level"}, {"value", Hex(Load(hob, kGuidHeaderSize, sizeof(uint64_t)))}};
    } else {
      item = {{"kind", "guid"}, {"guid", GuidName(name)}};
      dataFrom = kGuidHeaderSize;
    }
  } else {
    item = {{"kind", "raw"}, {"type", Hex(type)}};
  }
  if (item["kind"] == "guid" || item["kind"] == "raw") {
    item["data"] = HexBytes(hob.size() > dataFrom ? hob.subspan(dataFrom) : std::span<const uint8_t>());
    // The builder lays a HOB out by its real size and writes that as
    // HobLength unless told otherwise.
    const size_t natural = kHeaderSize + ((std::max(extent, kHeaderSize) - kHeaderSize + 7) & ~size_t{7});
    if (hobLength != natural) item["hobLength"] = hobLength;
  }
  if (reserved != 0) item["reserved"] = Hex(reserved);
  return item;
}

}  // namespace

DumpScenarioOutcome ScenarioFromDump(std::span<const uint8_t> bytes, const DecodeOutcome &decoded,
                                     const std::string &name) {
  DumpScenarioOutcome outcome;
  const json &report = decoded.report;
  const std::string format = report.contains("format") ? report["format"].get<std::string>() : "";
  const bool logHobCoversLog =
      report.contains("logHob") && report["logHob"]["hobLength"].get<size_t>() >= kLogHobLength;
  if (report.contains("log") && report["log"]["dataSize"].get<size_t>() < kLogSize &&
      (format == "raw" || logHobCoversLog)) {
    outcome.problem = "no scenario: the log's " + std::to_string(kLogSize) + " bytes are not all in the dump (" +
                      Counted(report["log"]["dataSize"].get<size_t>(), "byte", "bytes") + ")";
    return outcome;
  }
  if (format.empty()) {
    outcome.problem = "no scenario: " + report["error"].get<std::string>();
    return outcome;
  }

  json hobList = json::object();
  json hobs = json::array();
  std::string what;
  if (format == "raw") {
    hobs.push_back(LogHob(bytes.first(kLogSize)));
    what = "the raw log in a HOB list of its own";
  } else {
    const json &walked = report["hobs"];
    const bool handoff = !walked.empty() && walked.front()["type"] == EFI_HOB_TYPE_HANDOFF;
    // Less than a header: the walk read none.
    if (walked.empty()) hobs.push_back(Hob(bytes, 0, bytes.size()));
    if (handoff) hobList["handoff"] = false;  // the dump's own comes first
    bool end = false;
    for (size_t i = 0; i < walked.size(); i++) {
      const size_t offset = walked[i]["offset"];
      const size_t length = walked[i]["hobLength"];
      const size_t left = bytes.size() - offset;
      if (walked[i]["type"] == EFI_HOB_TYPE_END_OF_HOB_LIST) {
        const bool plain = length == kHeaderSize && Load(bytes, offset + 4, 4) == 0 && left >= kHeaderSize;
        if (!plain) hobs.push_back(Hob(bytes, offset, std::min(left, kHeaderSize)));
        end = true;
        break;
      }
      // A HOB the walk went past spans its HobLength; the one it stopped at
      // spans what is left of the dump.
      const bool followed = i + 1 < walked.size() || (length >= kHeaderSize && length % 8 == 0 && length <= left);
      hobs.push_back(Hob(bytes, offset, followed ? length : left));
      // The walk went past the last HOB to a header the dump has only part
      // of: those bytes too.
      if (i + 1 == walked.size() && followed && length < left) {
        hobs.push_back(Hob(bytes, offset + length, left - length));
      }
    }
    if (!end) hobList["end"] = false;
    what = handoff ? "the HOB list as dumped, HOB by HOB" : "the dump's HOBs after a handoff HOB of the simulator's";
    if (!end) what += "; past the dump, memory reads zero, where the walk stops";
  }
  hobList["hobs"] = hobs;

  json scenario;
  std::string status = report.contains("entryStatus") ? report["entryStatus"].get<std::string>() : "EFI_SUCCESS";
  scenario["description"] = "The hand-over of " + name + " (" + format + ", " + Counted(bytes.size(), "byte", "bytes") +
                            "): " + what + ". The driver's entry returns " + status + " on it";
  scenario["hobList"] = hobList;
  scenario["steps"] = json::array();
  outcome.scenario = std::move(scenario);
  return outcome;
}

}  // namespace errlogsim
