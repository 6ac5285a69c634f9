#include "HostLib/DriverChecks.h"

#include <algorithm>

#include "HostLib/Numbers.h"

namespace pe {

namespace {

using errlogsim::Hex;

// Far more than a driver needs; bounds what a damaged header can ask for.
constexpr uint64_t kMaxImageSize = 64 * 1024 * 1024;

uint64_t RoundUp(uint64_t value, uint64_t alignment) { return (value + alignment - 1) / alignment * alignment; }

}  // namespace

std::optional<std::string> DriverKindProblem(const Image &image) {
  if (image.machine != kMachineAmd64) return "machine " + Hex(image.machine, 4) + ", not AMD64 (0x8664)";
  if (image.subsystem != kSubsystemEfiBootServiceDriver) {
    return "subsystem " + std::to_string(image.subsystem) +
           (image.subsystem == kSubsystemEfiApplication ? " (EFI application)" : "") +
           ", not an EFI boot service driver (11)";
  }
  return std::nullopt;
}

std::optional<std::string> DriverLoadProblem(const Image &image, uint64_t pageSize) {
  if (std::optional<std::string> kind = DriverKindProblem(image)) return kind;
  if (image.sizeOfImage == 0 || image.sizeOfImage > kMaxImageSize) {
    return "SizeOfImage " + Hex(image.sizeOfImage) + " is not between 1 byte and 64 MiB";
  }
  if (image.sectionAlignment == 0 || image.sectionAlignment % pageSize != 0) {
    return "section alignment " + Hex(image.sectionAlignment) + " is not a multiple of the page size " + Hex(pageSize) +
           ": sections could not be given access of their own";
  }
  if (image.sizeOfHeaders > image.fileSize) return std::string("SizeOfHeaders runs past the end of the file");
  uint64_t end = RoundUp(image.sizeOfHeaders, image.sectionAlignment);
  bool entryInCode = false;
  for (const Section &section : image.sections) {
    const uint64_t loaded = std::max(section.virtualSize, section.rawSize);
    if (section.virtualAddress % image.sectionAlignment != 0 || section.virtualAddress < end ||
        uint64_t{section.virtualAddress} + loaded > image.sizeOfImage) {
      return "section " + section.name + " at " + Hex(section.virtualAddress) +
             " is not aligned, overlaps the one before it, or runs past SizeOfImage";
    }
    const bool executable = (section.characteristics & kSectionExecute) != 0;
    if (executable && (section.characteristics & kSectionWrite) != 0) {
      return "section " + section.name + " is writable and executable";
    }
    end = RoundUp(uint64_t{section.virtualAddress} + loaded, image.sectionAlignment);
    if (executable && image.entryPoint >= section.virtualAddress &&
        image.entryPoint < uint64_t{section.virtualAddress} + loaded) {
      entryInCode = true;
    }
  }
  if (!entryInCode) return "entry point " + Hex(image.entryPoint) + " is not in a code section";
  const DataDirectory imports = image.Directory(kImportDirectory);
  if (imports.size != 0) {
    return "imports from other images (import directory at " + Hex(imports.virtualAddress) +
           "); a driver image has none";
  }
  if ((image.characteristics & kRelocationsStripped) != 0) {
    return "no base relocations (stripped): it cannot be loaded away from its preferred base " + Hex(image.imageBase);
  }
  const DataDirectory relocations = image.Directory(kBaseRelocationDirectory);
  if (uint64_t{relocations.virtualAddress} + relocations.size > image.sizeOfImage) {
    return std::string("the base relocation directory runs past SizeOfImage");
  }
  return std::nullopt;
}

}  // namespace pe
