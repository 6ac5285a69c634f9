// The host build's stand-in for loading the image: firmware loads a fresh
// copy each boot, so every module global starts at its load-time value.
#pragma once

#include <cstddef>

namespace sim {

// Puts every module global of the driver (the definitions marked
// MODULE_GLOBAL, Platform/Include/ModuleGlobal.h) back to its load-time
// value, as a fresh load of the image would.
void ReloadDriver();

// The bytes of those globals, as the process started with them.
size_t ModuleGlobalBytes();

}  // namespace sim
