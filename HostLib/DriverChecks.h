// What makes a PE32+ image one that firmware loads as a boot service
// driver, checked in one place for the simulator's loader and for errlog-sim
// image. Each gives the first problem, or nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "HostLib/PeImage.h"

namespace pe {

// Its kind: built for AMD64, with the EFI boot service driver subsystem.
std::optional<std::string> DriverKindProblem(const Image &image);

// Its kind, and what firmware checks before it loads it: a size it can
// place, sections in order within SizeOfImage and none both writable and
// executable, the entry point in code, no imports, base relocations; and
// what a loader giving each section an access of its own needs besides:
// sections aligned to `pageSize`.
std::optional<std::string> DriverLoadProblem(const Image &image, uint64_t pageSize);

}  // namespace pe
