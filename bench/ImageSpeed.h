// How fast a built image runs on its emulated processor: scenarios run with
// `errlog-sim run --image` in this process, the image's instructions
// counted and the wall-clock time taken. Printed, never asserted.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace bench {

// One row per scenario file ("" for the built-in default). False when one
// cannot be read or run.
bool PrintImageSpeed(std::ostream &out, const std::string &imagePath, const std::vector<std::string> &scenarios);

}  // namespace bench
