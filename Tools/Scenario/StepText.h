// The steps of a run, for people.
#pragma once

#include <ostream>
#include <string>

#include <nlohmann/json.hpp>

namespace errlogsim {

// "; 1234 image instructions" for a call of an image run, which counts
// them; "" otherwise.
std::string InstructionsText(const nlohmann::ordered_json &result);

// "TITLE:" and a line per step (the calls of a repeat summed up on one),
// with what each call gave back under it.
void PrintSteps(const nlohmann::ordered_json &steps, const char *title, std::ostream &out);

}  // namespace errlogsim
