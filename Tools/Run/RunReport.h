// The report for people of errlog-sim run, rendered from its JSON report.
#pragma once

#include <ostream>

#include <nlohmann/json.hpp>

namespace errlogsim {

void PrintRunReport(const nlohmann::ordered_json &report, std::ostream &out);

}  // namespace errlogsim
