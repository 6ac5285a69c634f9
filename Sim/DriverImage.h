// The host build's stand-in for loading the image: firmware loads a fresh
// copy each boot, so every module global starts at its load-time value.
#pragma once

namespace sim {

// Puts every module global of the driver back to its load-time value, as a
// fresh load of the image would.
void ReloadDriver();

}  // namespace sim
