// Reading an error log out of a memory dump: the raw log, its GUID HOB, or a
// whole HOB list, and what its header and TotalCount tell. The decoding
// gives plain structs; the JSON reports the CLI prints are rendered from
// them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace errlogsim {

struct LogFinding {
  bool certain = false;  // false: doubtful, under the TotalCount assumption
  std::string message;
};

struct LogHeader {
  uint16_t emptyFlag = 0;
  uint16_t totalCount = 0;
  uint16_t readIndex = 0;
  uint16_t writeIndex = 0;
};

struct LogSlot {
  unsigned slot = 0;
  uint16_t slotNumber = 0;
  uint16_t reserved = 0;
  std::array<uint32_t, 6> values{};
};

// The state as appends and drains take it: Unknown without a header,
// Invalid with an index out of the ring, FullForDrain with equal indices and
// an EmptyFlag other than 0 and 1.
enum class LogState { Unknown, Invalid, Partial, Empty, Full, FullForDrain };
const char *LogStateName(LogState state);

// What appends and drains make of a header: its state, and the entries a
// drain returns (none known with an index out of the ring).
struct HeaderReading {
  LogState state = LogState::Unknown;
  std::optional<unsigned> unread;
};
HeaderReading ReadHeader(const LogHeader &header);

// What TotalCount tells, under the assumption the report states with it.
struct TotalCountReading {
  unsigned notInLog = 0;
  unsigned overwrittenUnreadAtMost = 0;
  bool exactIfNeverDrained = false;
};

struct LogAnalysis {
  size_t dataSize = 0;
  std::optional<LogHeader> header;  // none in data shorter than the header
  std::vector<LogSlot> slots;       // every slot the data holds, at most 128
  LogState state = LogState::Unknown;
  std::string stateNote;  // empty: none
  std::optional<unsigned> unread;
  std::vector<unsigned> entries;  // the slots of the unread entries the data holds, oldest first
  std::optional<TotalCountReading> totalCount;
  std::vector<LogFinding> inconsistencies;
};

// The log's header, state, unread entries, every slot, what TotalCount
// tells, and every inconsistency. `data` may be short.
LogAnalysis AnalyzeLogData(std::span<const uint8_t> data);

enum class DumpFormat { Auto, Raw, GuidHob, HobList };

struct WalkedHob {
  size_t offset = 0;
  uint16_t type = 0;
  uint16_t hobLength = 0;
  std::optional<std::string> guid;  // GUID HOBs with room for their name
};

struct LogHobPlace {
  size_t offset = 0;
  uint16_t hobLength = 0;
  size_t dataOffset = 0;
};

struct DumpDecoding {
  size_t fileSize = 0;
  std::string format;  // "raw", "guid-hob", "hob-list"; empty for an empty file
  std::string note;    // empty: none
  // The HOB walk, in the GUID HOB and HOB list formats.
  bool walked = false;
  std::vector<WalkedHob> hobs;
  std::string walkEnd;
  std::optional<LogHobPlace> logHob;
  // The log, with the walk's findings after its own.
  std::optional<LogAnalysis> log;
  // What the driver's entry returns for this hand-over when it refuses it
  // ("EFI_NOT_FOUND", "EFI_VOLUME_CORRUPTED"); empty when it takes it.
  std::string entryStatus;
  // Why the file holds no whole log; empty when it holds one.
  std::string error;
  bool wholeLog = false;
};

DumpDecoding DecodeDumpData(std::span<const uint8_t> file, DumpFormat format);

// The JSON reports: errlog-sim decode --json and the log of a run report.
nlohmann::ordered_json LogAnalysisJson(const LogAnalysis &analysis);
nlohmann::ordered_json DumpDecodingJson(const DumpDecoding &decoding);

nlohmann::ordered_json AnalyzeLog(std::span<const uint8_t> data);

struct DecodeOutcome {
  nlohmann::ordered_json report;
  // False when the file holds no whole log: the report says why.
  bool wholeLog = false;
};

DecodeOutcome DecodeDump(std::span<const uint8_t> file, DumpFormat format);

}  // namespace errlogsim
