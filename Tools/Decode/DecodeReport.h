// The report for people of errlog-sim decode, rendered from its JSON report.
#pragma once

#include <ostream>
#include <string>

#include <nlohmann/json.hpp>

namespace errlogsim {

void PrintDecodeReport(const nlohmann::ordered_json &report, const std::string &file, bool allSlots, std::ostream &out);

}  // namespace errlogsim
