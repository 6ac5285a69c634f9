#include "Tools/Decode/LogDecoder.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "ErrorLog/ErrorLog.h"
#include "ErrorLogProtocol.h"
#include "Hob.h"
#include "Sim/Firmware/Firmware.h"
#include "Tools/Report/Counted.h"
#include "Tools/Report/Names.h"

namespace errlogsim {

namespace {

constexpr size_t kLogSize = sizeof(ErrorLogBuffer);
constexpr size_t kHeaderSize = offsetof(ErrorLogBuffer, Slots);
constexpr size_t kSlotSize = sizeof(ErrorLogEntry);
constexpr unsigned kSlots = ERROR_LOG_MAX_ENTRIES;
constexpr size_t kGuidHobHeader = sizeof(EFI_HOB_GUID_TYPE);
const EFI_GUID kLogGuid = ERROR_LOG_HOB_GUID;

const char kAssumption[] =
    "assuming TotalCount started at 0 when the earlier boot phase created the log and has not wrapped past 65535; "
    "the log records neither";

uint16_t Load16(std::span<const uint8_t> data, size_t offset) {
  return static_cast<uint16_t>(data[offset] | (data[offset + 1] << 8));
}

uint32_t Load32(std::span<const uint8_t> data, size_t offset) {
  uint32_t value;
  std::memcpy(&value, data.data() + offset, sizeof(value));
  return value;
}

LogSlot SlotAt(std::span<const uint8_t> data, unsigned slot) {
  const size_t at = kHeaderSize + slot * kSlotSize;
  LogSlot decoded;
  decoded.slot = slot;
  decoded.slotNumber = Load16(data, at);
  decoded.reserved = Load16(data, at + 2);
  for (size_t i = 0; i < 6; i++) decoded.values[i] = Load32(data, at + 4 + 4 * i);
  return decoded;
}

nlohmann::ordered_json SlotJson(const LogSlot &slot) {
  return {{"slot", slot.slot}, {"slotNumber", slot.slotNumber}, {"reserved", slot.reserved}, {"values", slot.values}};
}

nlohmann::ordered_json FindingsJson(const std::vector<LogFinding> &findings) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const LogFinding &finding : findings)
    list.push_back({{"certain", finding.certain}, {"message", finding.message}});
  return list;
}

// "3, 5-9, 12"
std::string Ranges(const std::vector<unsigned> &numbers) {
  std::string text;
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

const char *LogStateName(LogState state) {
  // In the order of LogState.
  static constexpr const char *kNames[] = {"unknown", "invalid", "partial", "empty", "full", "full-for-drain"};
  return kNames[static_cast<size_t>(state)];
}

HeaderReading ReadHeader(const LogHeader &header) {
  if (header.readIndex >= kSlots || header.writeIndex >= kSlots) return {LogState::Invalid, std::nullopt};
  if (header.readIndex != header.writeIndex) {
    return {LogState::Partial, (header.writeIndex + kSlots - header.readIndex) % kSlots};
  }
  if (header.emptyFlag == 1) return {LogState::Empty, 0};
  if (header.emptyFlag == 0) return {LogState::Full, kSlots};
  // The append's full test wants EmptyFlag 0 and the drain's empty test
  // EmptyFlag 1: with any other value each sees the opposite of the other.
  return {LogState::FullForDrain, kSlots};
}

namespace {

// What TotalCount tells of the entries not in the log, under the
// assumption stated with it; a count below the unread entries is a finding.
void ReadTotalCount(LogAnalysis &analysis, std::vector<LogFinding> &findings) {
  const std::optional<unsigned> &unread = analysis.unread;
  const uint16_t totalCount = analysis.header->totalCount;
  if (unread && *unread > totalCount) {
    findings.push_back(
        {false, Counted(*unread, "unread entry", "unread entries") + " but TotalCount " + std::to_string(totalCount)});
  } else if (unread) {
    TotalCountReading &count = analysis.totalCount.emplace();
    const unsigned gone = totalCount - *unread;
    count.notInLog = gone;
    if (analysis.state == LogState::Partial || analysis.state == LogState::Empty) {
      // Entries are overwritten only in a full log, and a full log stays
      // full until a drain takes all 128: any overwrite since creation was
      // followed by a drain of 128 that is counted in `gone`.
      count.overwrittenUnreadAtMost = gone > kSlots ? gone - kSlots : 0;
      count.exactIfNeverDrained = false;
    } else {
      count.overwrittenUnreadAtMost = gone;
      count.exactIfNeverDrained = true;
    }
  }
}

// Every append while the new TotalCount is at most 128 writes its slot's
// number, and appends fill slots from 0: the first min(TotalCount, 128)
// slots carry their number, and those that do not are a finding.
void CheckSlotNumbers(const LogAnalysis &analysis, std::vector<LogFinding> &findings) {
  const uint16_t totalCount = analysis.header->totalCount;
  const unsigned slotsPresent = static_cast<unsigned>(analysis.slots.size());
  std::vector<unsigned> wrong;
  std::string example;
  const unsigned written = std::min<unsigned>(totalCount, kSlots);
  for (unsigned slot = 0; slot < std::min(written, slotsPresent); slot++) {
    uint16_t number = analysis.slots[slot].slotNumber;
    if (number != slot) {
      if (wrong.empty()) example = "slot " + std::to_string(slot) + " holds " + std::to_string(number);
      wrong.push_back(slot);
    }
  }
  if (!wrong.empty()) {
    findings.push_back(
        {false, std::to_string(wrong.size()) + " of the " + Counted(written, "slot", "slots") + " written so far " +
                    (wrong.size() == 1 ? "does not hold its" : "do not hold their") + " own number as SlotNumber: " +
                    (wrong.size() == 1 ? "slot " : "slots ") + Ranges(wrong) + " (" + example + ")"});
  }
}

}  // namespace

LogAnalysis AnalyzeLogData(std::span<const uint8_t> data) {
  LogAnalysis analysis;
  std::vector<LogFinding> &findings = analysis.inconsistencies;
  analysis.dataSize = data.size();
  if (data.size() < kLogSize) {
    findings.push_back(
        {true, "short data: " + std::to_string(data.size()) + " of the log's " + std::to_string(kLogSize) + " bytes"});
  }
  if (data.size() < kHeaderSize) return analysis;

  const LogHeader header{Load16(data, 0), Load16(data, 2), Load16(data, 4), Load16(data, 6)};
  const uint16_t emptyFlag = header.emptyFlag;
  const uint16_t totalCount = header.totalCount;
  const uint16_t readIndex = header.readIndex;
  const uint16_t writeIndex = header.writeIndex;
  analysis.header = header;
  const unsigned slotsPresent =
      static_cast<unsigned>(std::min<size_t>((data.size() - kHeaderSize) / kSlotSize, kSlots));
  analysis.slots.reserve(slotsPresent);
  for (unsigned slot = 0; slot < slotsPresent; slot++) analysis.slots.push_back(SlotAt(data, slot));

  if (emptyFlag > 1) findings.push_back({true, "EmptyFlag " + std::to_string(emptyFlag) + " is neither 0 nor 1"});
  if (readIndex >= kSlots) {
    findings.push_back({true, "ReadIndex " + std::to_string(readIndex) +
                                  " is not below 128: the driver refuses this log (EFI_VOLUME_CORRUPTED); a "
                                  "drain would read outside the ring"});
  }
  if (writeIndex >= kSlots) {
    findings.push_back({true, "WriteIndex " + std::to_string(writeIndex) +
                                  " is not below 128: the driver refuses this log (EFI_VOLUME_CORRUPTED); an "
                                  "append would write outside the ring"});
  }

  const HeaderReading reading = ReadHeader(header);
  analysis.state = reading.state;
  std::optional<unsigned> &unread = analysis.unread;
  unread = reading.unread;
  if (reading.state == LogState::Invalid) {
    analysis.stateNote = "an index is out of the ring";
  } else if (reading.state == LogState::Partial && emptyFlag == 1) {
    findings.push_back({true,
                        "EmptyFlag 1 with different indices: no append or drain leaves the log so; "
                        "appends and drains take it as partial"});
  } else if (reading.state == LogState::FullForDrain) {
    analysis.stateNote = "equal indices with EmptyFlag " + std::to_string(emptyFlag) +
                         ": a drain takes the log as full and returns 128 entries; an append takes it as not full, "
                         "writes slot " +
                         std::to_string(writeIndex) + " and leaves only that new entry unread";
  }

  if (unread) {
    for (unsigned i = 0; i < *unread; i++) {
      unsigned slot = (readIndex + i) % kSlots;
      if (slot >= slotsPresent) break;  // short data, already reported
      analysis.entries.push_back(slot);
    }
  }

  ReadTotalCount(analysis, findings);

  if (writeIndex < kSlots && writeIndex != totalCount % kSlots) {
    findings.push_back({false, "WriteIndex " + std::to_string(writeIndex) + " is not TotalCount mod 128 (" +
                                   std::to_string(totalCount % kSlots) + ")"});
  }
  CheckSlotNumbers(analysis, findings);
  return analysis;
}

nlohmann::ordered_json LogAnalysisJson(const LogAnalysis &analysis) {
  nlohmann::ordered_json report;
  report["dataSize"] = analysis.dataSize;
  if (!analysis.header) {
    report["header"] = nullptr;
    report["state"] = LogStateName(analysis.state);
    report["unread"] = nullptr;
    report["entries"] = nlohmann::ordered_json::array();
    report["slots"] = nlohmann::ordered_json::array();
    report["totalCount"] = nullptr;
    report["inconsistencies"] = FindingsJson(analysis.inconsistencies);
    report["assumption"] = kAssumption;
    return report;
  }
  const LogHeader &header = *analysis.header;
  report["header"] = {{"emptyFlag", header.emptyFlag},
                      {"totalCount", header.totalCount},
                      {"readIndex", header.readIndex},
                      {"writeIndex", header.writeIndex}};
  report["slots"] = nlohmann::ordered_json::array();
  for (const LogSlot &slot : analysis.slots) report["slots"].push_back(SlotJson(slot));
  report["state"] = LogStateName(analysis.state);
  if (!analysis.stateNote.empty()) report["stateNote"] = analysis.stateNote;
  report["unread"] = analysis.unread ? nlohmann::ordered_json(*analysis.unread) : nlohmann::ordered_json(nullptr);
  report["entries"] = nlohmann::ordered_json::array();
  for (unsigned slot : analysis.entries) report["entries"].push_back(SlotJson(analysis.slots[slot]));
  if (analysis.totalCount) {
    const TotalCountReading &count = *analysis.totalCount;
    report["totalCount"] = {{"notInLog", count.notInLog},
                            {"overwrittenUnreadAtMost", count.overwrittenUnreadAtMost},
                            {"exactIfNeverDrained", count.exactIfNeverDrained}};
  } else {
    report["totalCount"] = nullptr;
  }
  report["inconsistencies"] = FindingsJson(analysis.inconsistencies);
  report["assumption"] = kAssumption;
  return report;
}

nlohmann::ordered_json AnalyzeLog(std::span<const uint8_t> data) { return LogAnalysisJson(AnalyzeLogData(data)); }

namespace {

// The format of a dump the command line leaves to the tool: a GUID HOB
// naming the log, a raw log of exactly its size, a HOB list starting with
// its hand-off HOB, or else a raw log.
DumpFormat GuessFormat(std::span<const uint8_t> file) {
  if (file.size() >= kGuidHobHeader && Load16(file, 0) == EFI_HOB_TYPE_GUID_EXTENSION &&
      std::memcmp(file.data() + 8, &kLogGuid, sizeof(kLogGuid)) == 0) {
    return DumpFormat::GuidHob;
  }
  if (file.size() == kLogSize) return DumpFormat::Raw;  // a HOB list holding the log is longer
  if (file.size() >= 8 && Load16(file, 0) == EFI_HOB_TYPE_HANDOFF &&
      Load16(file, 2) == sizeof(EFI_HOB_HANDOFF_INFO_TABLE)) {
    return DumpFormat::HobList;
  }
  return DumpFormat::Raw;
}

// The HOB walk of a dump: every HOB it passes, where it stopped, and the
// first error log HOB (a second one is a finding).
struct HobWalk {
  std::vector<WalkedHob> hobs;
  std::string end;
  std::optional<size_t> logHob;
};

// It follows HobLength as the driver's does and stops where the driver's
// would, or at the end of the file.
HobWalk WalkHobs(std::span<const uint8_t> file, std::vector<LogFinding> &findings) {
  HobWalk walk;
  std::vector<WalkedHob> &hobs = walk.hobs;
  std::string &walkEnd = walk.end;
  std::optional<size_t> &logHob = walk.logHob;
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
    WalkedHob &hob = hobs.emplace_back(WalkedHob{offset, type, length, std::nullopt});
    const bool isGuidHob = type == EFI_HOB_TYPE_GUID_EXTENSION;
    bool namesLog = false;
    if (isGuidHob && file.size() - offset >= kGuidHobHeader) {
      EFI_GUID name;
      std::memcpy(&name, file.data() + offset + 8, sizeof(name));
      hob.guid = GuidName(name);
      namesLog = sim::SameGuid(name, kLogGuid);
    }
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
        findings.push_back({true, "another error log HOB at offset " + Hex(offset) + ": the driver takes the first"});
      }
    }
    if (length > file.size() - offset) {
      walkEnd = "the HOB at offset " + Hex(offset) + " runs past the end of the file (HobLength " +
                std::to_string(length) + ", " + std::to_string(file.size() - offset) + " bytes left)";
      break;
    }
    offset += length;
  }
  return walk;
}

// What the driver's entry makes of the log the dump hands over: it takes
// only a HOB that holds the whole log, with both indices in the ring
// (ErrorLog/ErrorLogEntry.cpp), and returns EFI_VOLUME_CORRUPTED otherwise.
void JudgeEntry(DumpDecoding &decoding) {
  const LogAnalysis &log = *decoding.log;
  std::string unusable;
  if (decoding.logHob && decoding.logHob->hobLength < kGuidHobHeader + kLogSize) {
    unusable = "HobLength " + std::to_string(decoding.logHob->hobLength) + " of the error log HOB at offset " +
               Hex(decoding.logHob->offset) + ", less than " + std::to_string(kGuidHobHeader + kLogSize);
  } else if (log.header && (log.header->readIndex >= kSlots || log.header->writeIndex >= kSlots)) {
    unusable = "ReadIndex " + std::to_string(log.header->readIndex) + ", WriteIndex " +
               std::to_string(log.header->writeIndex) + "; the ring has slots 0-127";
  }
  if (!unusable.empty()) {
    decoding.wholeLog = false;
    decoding.entryStatus = "EFI_VOLUME_CORRUPTED";
    decoding.error =
        "the driver's entry returns EFI_VOLUME_CORRUPTED: " ERROR_LOG_UNUSABLE_HOB_TEXT " (" + unusable + ")";
  }
}

}  // namespace

DumpDecoding DecodeDumpData(std::span<const uint8_t> file, DumpFormat format) {
  DumpDecoding decoding;
  decoding.fileSize = file.size();
  if (file.empty()) {
    decoding.error = "the file is empty";
    return decoding;
  }

  if (format == DumpFormat::Auto) format = GuessFormat(file);

  std::span<const uint8_t> data;
  std::vector<LogFinding> findings;
  if (format == DumpFormat::Raw) {
    decoding.format = "raw";
    data = file.first(std::min(file.size(), kLogSize));
    if (file.size() > kLogSize) {
      decoding.note = Counted(file.size() - kLogSize, "byte", "bytes") +
                      " after the log are ignored; with --format hob-list the file is read as a HOB list";
    }
  } else {
    HobWalk walk = WalkHobs(file, findings);
    decoding.walked = true;
    decoding.hobs = std::move(walk.hobs);
    decoding.walkEnd = walk.end;
    const std::optional<size_t> logHob = walk.logHob;
    const std::vector<WalkedHob> &hobs = decoding.hobs;
    const std::string &walkEnd = decoding.walkEnd;
    if (!logHob) {
      decoding.format = format == DumpFormat::GuidHob ? "guid-hob" : "hob-list";
      decoding.entryStatus = "EFI_NOT_FOUND";
      decoding.error = "the driver's entry returns EFI_NOT_FOUND: " ERROR_LOG_NO_HOB_TEXT " (no HOB named " +
                       sim::GuidToString(kLogGuid) + " before the walk stopped at " + walkEnd + ")";
      return decoding;
    }
    const uint16_t hobLength = Load16(file, *logHob + 2);
    decoding.format = *logHob == 0 && hobs.size() == 1 ? "guid-hob" : "hob-list";
    decoding.logHob = LogHobPlace{*logHob, hobLength, *logHob + kGuidHobHeader};
    if (hobLength < kGuidHobHeader + kLogSize) {
      findings.push_back({true, "the error log HOB's HobLength " + std::to_string(hobLength) + " is less than " +
                                    std::to_string(kGuidHobHeader + kLogSize) +
                                    ": the driver refuses this log (EFI_VOLUME_CORRUPTED); the bytes after "
                                    "its header are decoded all the same"});
    }
    const size_t start = *logHob + kGuidHobHeader;
    data = file.subspan(std::min(start, file.size()));
    data = data.first(std::min(data.size(), kLogSize));
  }

  LogAnalysis &log = decoding.log.emplace(AnalyzeLogData(data));
  for (LogFinding &finding : findings) log.inconsistencies.push_back(std::move(finding));
  decoding.wholeLog = data.size() == kLogSize;
  if (!decoding.wholeLog) {
    decoding.error = "short data: the log needs " + std::to_string(kLogSize) + " bytes, the file has " +
                     std::to_string(data.size()) + (format == DumpFormat::Raw ? "" : " after the HOB's header");
  }
  JudgeEntry(decoding);
  return decoding;
}

nlohmann::ordered_json DumpDecodingJson(const DumpDecoding &decoding) {
  nlohmann::ordered_json report;
  report["fileSize"] = decoding.fileSize;
  if (decoding.walked) {
    nlohmann::ordered_json hobs = nlohmann::ordered_json::array();
    for (const WalkedHob &walked : decoding.hobs) {
      nlohmann::ordered_json hob = {{"offset", walked.offset}, {"type", walked.type}, {"hobLength", walked.hobLength}};
      if (walked.guid) hob["guid"] = *walked.guid;
      hobs.push_back(hob);
    }
    report["hobs"] = hobs;
    report["walkEnd"] = decoding.walkEnd;
  }
  if (!decoding.format.empty()) report["format"] = decoding.format;
  if (!decoding.note.empty()) report["note"] = decoding.note;
  if (const auto &hob = decoding.logHob) {
    report["logHob"] = {{"offset", hob->offset}, {"hobLength", hob->hobLength}, {"dataOffset", hob->dataOffset}};
  }
  if (decoding.log) report["log"] = LogAnalysisJson(*decoding.log);
  if (!decoding.entryStatus.empty()) report["entryStatus"] = decoding.entryStatus;
  if (!decoding.error.empty()) report["error"] = decoding.error;
  return report;
}

DecodeOutcome DecodeDump(std::span<const uint8_t> file, DumpFormat format) {
  const DumpDecoding decoding = DecodeDumpData(file, format);
  return {DumpDecodingJson(decoding), decoding.wholeLog};
}

}  // namespace errlogsim
