// The error log as both reports for people show it, from the log of a JSON
// report (Tools/Decode/LogDecoder.h, LogAnalysisJson).
#pragma once

#include <ostream>
#include <string>

#include <nlohmann/json.hpp>

namespace errlogsim {

// "EmptyFlag 0  TotalCount 3  ReadIndex 0  WriteIndex 3".
std::string HeaderText(const nlohmann::ordered_json &header);
// The state, with its note.
std::string StateText(const nlohmann::ordered_json &log);
// What TotalCount tells, or empty when it tells nothing.
std::string TotalCountText(const nlohmann::ordered_json &log);
// The log's findings, each on a line of its own after `indent`.
void PrintFindings(const nlohmann::ordered_json &log, const std::string &indent, std::ostream &out);
// One slot: its place, number, reserved field and values.
void PrintSlot(const nlohmann::ordered_json &slot, std::ostream &out);

}  // namespace errlogsim
