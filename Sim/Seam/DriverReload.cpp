#include "Sim/Seam/DriverReload.h"

#include <algorithm>
#include <cstdint>
#include <vector>

// Bounds of the section that holds the driver's MODULE_GLOBAL definitions,
// provided by the linker.
extern "C" uint8_t __start_errlog_module_globals[];
extern "C" uint8_t __stop_errlog_module_globals[];

namespace sim {
namespace {

// Taken when the process starts, before any boot has written one of them:
// the globals' initial values.
const std::vector<uint8_t> kInitialValues(__start_errlog_module_globals, __stop_errlog_module_globals);

}  // namespace

void ReloadDriver() { std::copy(kInitialValues.begin(), kInitialValues.end(), __start_errlog_module_globals); }

size_t ModuleGlobalBytes() { return kInitialValues.size(); }

}  // namespace sim
