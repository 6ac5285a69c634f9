// The reports for people, rendered from the JSON reports the tools get.
#pragma once

#include <ostream>

#include <nlohmann/json.hpp>

namespace errlogsim {

void PrintRunReport(const nlohmann::ordered_json &report, std::ostream &out);
void PrintDecodeReport(const nlohmann::ordered_json &report, const std::string &file, bool allSlots, std::ostream &out);

// UART bytes as lines: CR LF ends a line; a lone CR or LF, and bytes that
// are not printable ASCII, are shown escaped.
std::vector<std::string> WireLines(const std::string &bytes);

}  // namespace errlogsim
