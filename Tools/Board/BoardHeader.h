// The header a board's image is compiled with: a member of BoardValues for
// each value the board gives, which Settings.h takes instead of the
// Settings.def value.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "HostLib/BoardFile.h"

namespace errlogsim {

// `file` is the board file the values come from, for the header's comment.
std::string BoardHeaderText(std::string_view file, const std::vector<BoardValue> &values);

}  // namespace errlogsim
