// A board's values put into a settings record: what errlog-sim runs a
// board's scenario with, and what errlog-board checks against the rules of
// settings the driver cannot run with.
#pragma once

#include <span>

#include "Settings.h"
#include "HostLib/BoardFile.h"

namespace errlogsim {

// `values` as ParseBoardFile gives them, over what `settings` holds.
void ApplyBoardValues(std::span<const BoardValue> values, BuildSettings &settings);

// Throws BoardFileError when the values over this build's make settings the
// driver cannot run with, on the line that sets the setting to change (or
// another setting of the combination).
void CheckBoardValues(std::span<const BoardValue> values);

}  // namespace errlogsim
