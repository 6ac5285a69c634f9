#include "Tools/LogDecoder.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "ErrorLog/ErrorLog.h"
#include "ErrorLogProtocol.h"
#include "Hob.h"
#include "Sim/Firmware/Firmware.h"
#include "Tools/Counted.h"
#include "Tools/Names.h"

namespace errlogsim {

namespace {

// The sizes follow the firmware's own structures, but the field offsets in AnalyzeLogData and
// SlotAt are written out by hand: a change of layout has to be made there as well.
constexpr size_t kLogSize = sizeof(ErrorLogBuffer);
constexpr size_t kHeaderSize = offsetof(ErrorLogBuffer, Slots);
constexpr size_t kSlotSize = sizeof(ErrorLogEntry);
constexpr unsigned kSlots = ERROR_LOG_MAX_ENTRIES;
constexpr size_t kGuidHobHeader = sizeof(EFI_HOB_GUID_TYPE);
const EFI_GUID kLogGuid = ERROR_LOG_HOB_GUID;

const char kAssumption[] =
    "assuming TotalCount started at 0 when the earlier boot phase created the log and has not wrapped past 65535; "
    "the log records neither";

// Neither loader checks bounds; callers compare the span's size first.
uint16_t Load16(std::span<const uint8_t> data, size_t offset) {
  return static_cast<uint16_t>(data[offset] | (data[offset + 1] << 8));
}

// Copied with memcpy because a log inside a dump may start at an address not aligned for a 32-bit
// read.
uint32_t Load32(std::span<const uint8_t> data, size_t offset) {
  uint32_t value;
  std::memcpy(&value, data.data() + offset, sizeof(value));
  return value;
}

nlohmann::ordered_json Finding(bool certain, std::string message) {
  return {{"certain", certain}, {"message", std::move(message)}};
}

nlohmann::ordered_json SlotJson(std::span<const uint8_t> data, unsigned slot) {
  size_t at = kHeaderSize + slot * kSlotSize;
  nlohmann::ordered_json values = nlohmann::ordered_json::array();
  for (size_t i = 0; i < 6; i++) values.push_back(Load32(data, at + 4 + 4 * i));
  return {{"slot", slot}, {"slotNumber", Load16(data, at)}, {"reserved", Load16(data, at + 2)}, {"values", values}};
}

// "3, 5-9, 12"
std::string Ranges(const std::vector<unsigned> &numbers) {
  std::string text;
  // Needs ascending numbers. For 3, 5, 6, 7 the first round writes "3"; the second moves j from 5
  // to 7, writes "5-7" and resumes after it.
  for (size_t i = 0; i < numbers.size();) {
    size_t j = i;
    while (j + 1 < numbers.size() && numbers[j + 1] == numbers[j] + 1) j++;
    text += (text.empty() ? "" : ", ") + std::to_string(numbers[i]);
    if (j > i) text += "-" + std::to_string(numbers[j]);
    i = j + 1;
  }
  return text;
}

}  // namespace

nlohmann::ordered_json AnalyzeLog(std::span<const uint8_t> data) {
  nlohmann::ordered_json report;
  nlohmann::ordered_json findings = nlohmann::ordered_json::array();
  report["dataSize"] = data.size();
  if (data.size() < kLogSize) {
    findings.push_back(Finding(true, "short data: " + std::to_string(data.size()) + " of the log's " +
                                         std::to_string(kLogSize) + " bytes"));
  }
  if (data.size() < kHeaderSize) {
    report["header"] = nullptr;
    report["state"] = "unknown";
    report["unread"] = nullptr;
    report["entries"] = nlohmann::ordered_json::array();
    report["slots"] = nlohmann::ordered_json::array();
    report["totalCount"] = nullptr;
    report["inconsistencies"] = findings;
    report["assumption"] = kAssumption;
    return report;
  }

  const uint16_t emptyFlag = Load16(data, 0);
  const uint16_t totalCount = Load16(data, 2);
  const uint16_t readIndex = Load16(data, 4);
  const uint16_t writeIndex = Load16(data, 6);
  report["header"] = {{"emptyFlag", emptyFlag}, {"totalCount", totalCount}, {"readIndex", readIndex},
                      {"writeIndex", writeIndex}};
  const unsigned slotsPresent = static_cast<unsigned>(std::min<size_t>((data.size() - kHeaderSize) / kSlotSize, kSlots));
  report["slots"] = nlohmann::ordered_json::array();
  for (unsigned slot = 0; slot < slotsPresent; slot++) report["slots"].push_back(SlotJson(data, slot));

  if (emptyFlag > 1) findings.push_back(Finding(true, "EmptyFlag " + std::to_string(emptyFlag) + " is neither 0 nor 1"));
  if (readIndex >= kSlots) {
    findings.push_back(Finding(true, "ReadIndex " + std::to_string(readIndex) +
                                         " is not below 128: the driver refuses this log (EFI_VOLUME_CORRUPTED); a "
                                         "drain would read outside the ring"));
  }
  if (writeIndex >= kSlots) {
    findings.push_back(Finding(true, "WriteIndex " + std::to_string(writeIndex) +
                                         " is not below 128: the driver refuses this log (EFI_VOLUME_CORRUPTED); an "
                                         "append would write outside the ring"));
  }

  std::optional<unsigned> unread;
  std::string state;
  std::string stateNote;
  if (readIndex >= kSlots || writeIndex >= kSlots) {
    state = "invalid";
    stateNote = "an index is out of the ring";
  } else if (readIndex != writeIndex) {
    state = "partial";
    unread = (writeIndex + kSlots - readIndex) % kSlots;
    if (emptyFlag == 1) {
      findings.push_back(Finding(true, "EmptyFlag 1 with different indices: no append or drain leaves the log so; "
                                       "appends and drains take it as partial"));
    }
  } else if (emptyFlag == 1) {
    state = "empty";
    unread = 0;
  } else if (emptyFlag == 0) {
    state = "full";
    unread = kSlots;
  } else {
    // The append's full test wants EmptyFlag 0 and the drain's empty test
    // EmptyFlag 1: with any other value each sees the opposite of the other.
    state = "full-for-drain";
    unread = kSlots;
    stateNote = "equal indices with EmptyFlag " + std::to_string(emptyFlag) +
                ": a drain takes the log as full and returns 128 entries; an append takes it as not full, writes "
                "slot " + std::to_string(writeIndex) + " and leaves only that new entry unread";
  }
  report["state"] = state;
  if (!stateNote.empty()) report["stateNote"] = stateNote;
  report["unread"] = unread ? nlohmann::ordered_json(*unread) : nlohmann::ordered_json(nullptr);

  report["entries"] = nlohmann::ordered_json::array();
  if (unread) {
    for (unsigned i = 0; i < *unread; i++) {
      unsigned slot = (readIndex + i) % kSlots;
      if (slot >= slotsPresent) break;  // short data, already reported
      report["entries"].push_back(SlotJson(data, slot));
    }
  }

  // What TotalCount tells, under the assumption stated with it.
  nlohmann::ordered_json count = nlohmann::ordered_json::object();
  if (unread && *unread > totalCount) {
    findings.push_back(Finding(
        false, Counted(*unread, "unread entry", "unread entries") + " but TotalCount " + std::to_string(totalCount)));
    count = nullptr;
  } else if (unread) {
    const unsigned gone = totalCount - *unread;
    count["notInLog"] = gone;
    if (state == "partial" || state == "empty") {
      // Entries are overwritten only in a full log, and a full log stays
      // full until a drain takes all 128: any overwrite since creation was
      // followed by a drain of 128 that is counted in `gone`.
      count["overwrittenUnreadAtMost"] = gone > kSlots ? gone - kSlots : 0;
      count["exactIfNeverDrained"] = false;
    } else {
      count["overwrittenUnreadAtMost"] = gone;
      count["exactIfNeverDrained"] = true;
    }
  } else {
    count = nullptr;
  }
  report["totalCount"] = count;

  if (writeIndex < kSlots && writeIndex != totalCount % kSlots) {
    findings.push_back(Finding(false, "WriteIndex " + std::to_string(writeIndex) + " is not TotalCount mod 128 (" +
                                          std::to_string(totalCount % kSlots) + ")"));
  }
  // Every append while the new TotalCount is at most 128 writes its slot's
  // number, and appends fill slots from 0: the first min(TotalCount, 128)
  // slots carry their number.
  std::vector<unsigned> wrong;
  std::string example;
  const unsigned written = std::min<unsigned>(totalCount, kSlots);
  for (unsigned slot = 0; slot < std::min(written, slotsPresent); slot++) {
    uint16_t number = Load16(data, kHeaderSize + slot * kSlotSize);
    if (number != slot) {
      if (wrong.empty()) example = "slot " + std::to_string(slot) + " holds " + std::to_string(number);
      wrong.push_back(slot);
    }
  }
  if (!wrong.empty()) {
    findings.push_back(Finding(
        false, std::to_string(wrong.size()) + " of the " + Counted(written, "slot", "slots") + " written so far " +
                   (wrong.size() == 1 ? "does not hold its" : "do not hold their") + " own number as SlotNumber: " +
                   (wrong.size() == 1 ? "slot " : "slots ") + Ranges(wrong) + " (" + example + ")"));
  }
  report["inconsistencies"] = findings;
  report["assumption"] = kAssumption;
  return report;
}

DecodeOutcome DecodeDump(std::span<const uint8_t> file, DumpFormat format) {
  DecodeOutcome outcome;
  nlohmann::ordered_json &report = outcome.report;
  report["fileSize"] = file.size();
  if (file.empty()) {
    report["error"] = "the file is empty";
    return outcome;
  }

  auto startsWithLogHob = [&file] {
    return file.size() >= kGuidHobHeader && Load16(file, 0) == EFI_HOB_TYPE_GUID_EXTENSION &&
           std::memcmp(file.data() + 8, &kLogGuid, sizeof(kLogGuid)) == 0;
  };
  if (format == DumpFormat::Auto) {
    if (startsWithLogHob()) {
      format = DumpFormat::GuidHob;
    } else if (file.size() == kLogSize) {
      format = DumpFormat::Raw;  // a HOB list holding the log is longer
    } else if (file.size() >= 8 && Load16(file, 0) == EFI_HOB_TYPE_HANDOFF &&
               Load16(file, 2) == sizeof(EFI_HOB_HANDOFF_INFO_TABLE)) {
      format = DumpFormat::HobList;
    } else {
      format = DumpFormat::Raw;
    }
  }

  std::span<const uint8_t> data;
  nlohmann::ordered_json findings = nlohmann::ordered_json::array();
  if (format == DumpFormat::Raw) {
    report["format"] = "raw";
    data = file.first(std::min(file.size(), kLogSize));
    if (file.size() > kLogSize) {
      report["note"] = Counted(file.size() - kLogSize, "byte", "bytes") +
                       " after the log are ignored; with --format hob-list the file is read as a HOB list";
    }
  } else {
    // The walk follows HobLength as the driver's does and stops where the
    // driver's would, or at the end of the file.
    nlohmann::ordered_json hobs = nlohmann::ordered_json::array();
    std::optional<size_t> logHob;
    std::string walkEnd;
    size_t offset = 0;
    while (true) {
      if (offset == file.size()) {
        walkEnd = "the end of the file, with no end HOB";
        break;
      }
      if (file.size() - offset < sizeof(EFI_HOB_GENERIC_HEADER)) {
        walkEnd = "a partial HOB header at offset " + Hex(offset) + " (" +
                  Counted(file.size() - offset, "byte", "bytes") + " left)";
        break;
      }
      const uint16_t type = Load16(file, offset);
      const uint16_t length = Load16(file, offset + 2);
      nlohmann::ordered_json hob = {{"offset", offset}, {"type", type}, {"hobLength", length}};
      const bool isGuidHob = type == EFI_HOB_TYPE_GUID_EXTENSION;
      bool namesLog = false;
      if (isGuidHob && file.size() - offset >= kGuidHobHeader) {
        EFI_GUID name;
        std::memcpy(&name, file.data() + offset + 8, sizeof(name));
        hob["guid"] = GuidName(name);
        namesLog = sim::SameGuid(name, kLogGuid);
      }
      hobs.push_back(hob);
      if (type == EFI_HOB_TYPE_END_OF_HOB_LIST) {
        walkEnd = "the end HOB at offset " + Hex(offset);
        break;
      }
      // The driver's walk gives up at these HOBs before looking at their
      // names, so an error log HOB among them is not found either.
      const size_t minimum = isGuidHob ? kGuidHobHeader : sizeof(EFI_HOB_GENERIC_HEADER);
      if (length < minimum) {
        walkEnd = "HobLength " + std::to_string(length) + " of the HOB at offset " + Hex(offset) +
                  ", less than its header's " + std::to_string(minimum) + " bytes";
        break;
      }
      if (length % 8 != 0) {
        walkEnd = "HobLength " + std::to_string(length) + " of the HOB at offset " + Hex(offset) +
                  ", not a multiple of 8 (the driver's walk stops there too)";
        break;
      }
      if (namesLog) {
        if (!logHob) {
          logHob = offset;
        } else {
          findings.push_back(Finding(true, "another error log HOB at offset " + Hex(offset) +
                                               ": the driver takes the first"));
        }
      }
      if (length > file.size() - offset) {
        walkEnd = "the HOB at offset " + Hex(offset) + " runs past the end of the file (HobLength " +
                  std::to_string(length) + ", " + std::to_string(file.size() - offset) + " bytes left)";
        break;
      }
      offset += length;
    }
    report["hobs"] = hobs;
    report["walkEnd"] = walkEnd;
    if (!logHob) {
      report["format"] = format == DumpFormat::GuidHob ? "guid-hob" : "hob-list";
      report["entryStatus"] = "EFI_NOT_FOUND";
      report["error"] = "the driver's entry returns EFI_NOT_FOUND: " ERROR_LOG_NO_HOB_TEXT " (no HOB named " +
                        sim::GuidToString(kLogGuid) + " before the walk stopped at " + walkEnd + ")";
      return outcome;
    }
    const uint16_t hobLength = Load16(file, *logHob + 2);
    report["format"] = *logHob == 0 && hobs.size() == 1 ? "guid-hob" : "hob-list";
    report["logHob"] = {{"offset", *logHob}, {"hobLength", hobLength}, {"dataOffset", *logHob + kGuidHobHeader}};
    if (hobLength < kGuidHobHeader + kLogSize) {
      findings.push_back(Finding(true, "the error log HOB's HobLength " + std::to_string(hobLength) +
                                           " is less than " + std::to_string(kGuidHobHeader + kLogSize) +
                                           ": the driver refuses this log (EFI_VOLUME_CORRUPTED); the bytes after "
                                           "its header are decoded all the same"));
    }
    const size_t start = *logHob + kGuidHobHeader;
    data = file.subspan(std::min(start, file.size()));
    data = data.first(std::min(data.size(), kLogSize));
  }

  nlohmann::ordered_json log = AnalyzeLog(data);
  for (auto &finding : findings) log["inconsistencies"].push_back(finding);
  report["log"] = log;
  outcome.wholeLog = data.size() == kLogSize;
  if (!outcome.wholeLog) {
    report["error"] = "short data: the log needs " + std::to_string(kLogSize) + " bytes, the file has " +
                      std::to_string(data.size()) + (format == DumpFormat::Raw ? "" : " after the HOB's header");
  }
  // The driver's entry takes only a HOB that holds the whole log, with both
  // indices in the ring (ErrorLog/ErrorLogEntry.cpp).
  std::string unusable;
  if (report.contains("logHob") && report["logHob"]["hobLength"].get<size_t>() < kGuidHobHeader + kLogSize) {
    unusable = "HobLength " + std::to_string(report["logHob"]["hobLength"].get<size_t>()) +
               " of the error log HOB at offset " + Hex(report["logHob"]["offset"].get<size_t>()) + ", less than " +
               std::to_string(kGuidHobHeader + kLogSize);
  } else if (!log["header"].is_null() && (Load16(data, 4) >= kSlots || Load16(data, 6) >= kSlots)) {
    unusable = "ReadIndex " + std::to_string(Load16(data, 4)) + ", WriteIndex " + std::to_string(Load16(data, 6)) +
               "; the ring has slots 0-127";
  }
  if (!unusable.empty()) {
    outcome.wholeLog = false;
    report["entryStatus"] = "EFI_VOLUME_CORRUPTED";
    report["error"] =
        "the driver's entry returns EFI_VOLUME_CORRUPTED: " ERROR_LOG_UNUSABLE_HOB_TEXT " (" + unusable + ")";
  }
  return outcome;
}

}  // namespace errlogsim
