// Reading an error log out of a memory dump: the raw log, its GUID HOB, or a
// whole HOB list, and what its header and TotalCount tell.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

namespace errlogsim {

// The log's header, state, unread entries (oldest first), every slot, what
// TotalCount tells, and every inconsistency. `data` may be short.
nlohmann::ordered_json AnalyzeLog(std::span<const uint8_t> data);

enum class DumpFormat { Auto, Raw, GuidHob, HobList };

struct DecodeOutcome {
  nlohmann::ordered_json report;
  // False when the file holds no whole log: the report says why.
  bool wholeLog = false;
};

DecodeOutcome DecodeDump(std::span<const uint8_t> file, DumpFormat format);

}  // namespace errlogsim
