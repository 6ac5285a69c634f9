#include "Sim/Image/PeLoader.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace sim::image {

namespace {

constexpr uint16_t kRelocationAbsolute = 0;  // padding of a block
constexpr uint16_t kRelocationDir64 = 10;
constexpr uint32_t kRelocationBlockHeader = 8;
// Far more than a driver needs; bounds what a damaged header can ask for.
constexpr uint64_t kMaxImageSize = 64 * 1024 * 1024;

constexpr uint64_t kPageSize = GuestMemory::kPageSize;

std::string Hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof(text), "0x%llX", static_cast<unsigned long long>(value));
  return text;
}

uint64_t RoundUp(uint64_t value, uint64_t page) { return (value + page - 1) / page * page; }

// What firmware checks before it loads an image, and what this loader
// needs besides: page-aligned sections, so that each gets its own access.
bool Check(const pe::Image &image, std::string *error) {
  auto fail = [&](const std::string &what) {
    *error = what;
    return false;
  };
  if (image.machine != pe::kMachineAmd64) return fail("machine " + Hex(image.machine) + ", not AMD64 (0x8664)");
  if (image.subsystem != pe::kSubsystemEfiBootServiceDriver) {
    return fail("subsystem " + std::to_string(image.subsystem) + ", not an EFI boot service driver (11)");
  }
  if (image.sizeOfImage == 0 || image.sizeOfImage > kMaxImageSize) {
    return fail("SizeOfImage " + Hex(image.sizeOfImage) + " is not between 1 byte and 64 MiB");
  }
  if (image.sectionAlignment == 0 || image.sectionAlignment % kPageSize != 0) {
    return fail("section alignment " + Hex(image.sectionAlignment) + " is not a multiple of the page size " +
                Hex(kPageSize) + ": sections could not be given access of their own");
  }
  if (image.sizeOfHeaders > image.fileSize) return fail("SizeOfHeaders runs past the end of the file");
  uint64_t end = RoundUp(image.sizeOfHeaders, image.sectionAlignment);
  bool entryInCode = false;
  for (const pe::Section &section : image.sections) {
    const uint64_t loaded = std::max(section.virtualSize, section.rawSize);
    if (section.virtualAddress % image.sectionAlignment != 0 || section.virtualAddress < end ||
        uint64_t{section.virtualAddress} + loaded > image.sizeOfImage) {
      return fail("section " + section.name + " at " + Hex(section.virtualAddress) +
                  " is not aligned, overlaps the one before it, or runs past SizeOfImage");
    }
    const bool executable = (section.characteristics & pe::kSectionExecute) != 0;
    if (executable && (section.characteristics & pe::kSectionWrite) != 0) {
      return fail("section " + section.name + " is writable and executable");
    }
    end = RoundUp(uint64_t{section.virtualAddress} + loaded, image.sectionAlignment);
    if (executable && image.entryPoint >= section.virtualAddress &&
        image.entryPoint < uint64_t{section.virtualAddress} + loaded) {
      entryInCode = true;
    }
  }
  if (!entryInCode) return fail("entry point " + Hex(image.entryPoint) + " is not in a code section");
  const pe::DataDirectory imports = image.Directory(pe::kImportDirectory);
  if (imports.size != 0) {
    return fail("imports from other images (import directory at " + Hex(imports.virtualAddress) +
                "); a driver image has none");
  }
  if ((image.characteristics & pe::kRelocationsStripped) != 0) {
    return fail("no base relocations (stripped): it cannot be loaded away from its preferred base " +
                Hex(image.imageBase));
  }
  const pe::DataDirectory relocations = image.Directory(pe::kBaseRelocationDirectory);
  if (uint64_t{relocations.virtualAddress} + relocations.size > image.sizeOfImage) {
    return fail("the base relocation directory runs past SizeOfImage");
  }
  return true;
}

uint32_t Load32(const uint8_t *at) {
  uint32_t value;
  std::memcpy(&value, at, sizeof(value));
  return value;
}

}  // namespace

std::unique_ptr<MappedImage> MappedImage::Load(std::span<const uint8_t> file, GuestMemory &memory, std::string *error) {
  std::optional<pe::Image> headers = pe::ParseImage(file, error);
  if (!headers || !Check(*headers, error)) return nullptr;
  std::unique_ptr<MappedImage> image(new MappedImage(memory));
  image->headers_ = *headers;
  if (!image->Map(file, error) || !image->Relocate(error)) return nullptr;
  return image;
}

MappedImage::~MappedImage() {
  if (base_ != 0) memory_.Free(reinterpret_cast<void *>(base_));
}

bool MappedImage::Map(std::span<const uint8_t> file, std::string *error) {
  size_ = RoundUp(headers_.sizeOfImage, kPageSize);
  // Firmware loads an image wherever it has room; a loader that happened to
  // use the preferred base would leave the relocations untried.
  void *at = memory_.Allocate(size_, kPageSize);
  if (at != nullptr && reinterpret_cast<uint64_t>(at) == headers_.imageBase) {
    void *keep = at;
    at = memory_.Allocate(size_, kPageSize);
    memory_.Free(keep);
  }
  if (at == nullptr) {
    *error = "no room for its " + std::to_string(size_) + " bytes in the firmware's memory";
    return false;
  }
  base_ = reinterpret_cast<uint64_t>(at);
  auto *bytes = reinterpret_cast<uint8_t *>(base_);
  std::memset(bytes, 0, size_);
  std::memcpy(bytes, file.data(), headers_.sizeOfHeaders);
  for (const pe::Section &section : headers_.sections) {
    const uint32_t copied = section.virtualSize == 0 ? section.rawSize : std::min(section.rawSize, section.virtualSize);
    std::memcpy(bytes + section.virtualAddress, file.data() + section.rawOffset, copied);
    const uint64_t loaded = std::max(section.virtualSize, section.rawSize);
    sections_.push_back(
        {section.name, base_ + section.virtualAddress, RoundUp(loaded, kPageSize), section.characteristics});
  }
  return true;
}

// Base relocation blocks: a page's RVA, the block's size, then 16-bit
// entries of a type (bits 15:12) and an offset into the page (bits 11:0).
bool MappedImage::Relocate(std::string *error) {
  const pe::DataDirectory directory = headers_.Directory(pe::kBaseRelocationDirectory);
  const uint64_t delta = base_ - headers_.imageBase;
  const auto *bytes = reinterpret_cast<uint8_t *>(base_);
  uint64_t at = directory.virtualAddress;
  const uint64_t end = at + directory.size;
  while (at + kRelocationBlockHeader <= end) {
    const uint32_t page = Load32(bytes + at);
    const uint32_t blockSize = Load32(bytes + at + 4);
    if (blockSize < kRelocationBlockHeader || blockSize % 2 != 0 || blockSize > end - at) {
      *error = "base relocation block at " + Hex(at) + " has size " + Hex(blockSize);
      return false;
    }
    for (uint64_t entry = at + kRelocationBlockHeader; entry + 2 <= at + blockSize; entry += 2) {
      uint16_t value;
      std::memcpy(&value, bytes + entry, sizeof(value));
      const uint16_t type = value >> 12;
      const uint64_t target = uint64_t{page} + (value & 0xFFF);
      if (type == kRelocationAbsolute) continue;
      if (type != kRelocationDir64) {
        *error = "base relocation of type " + std::to_string(type) + " at " + Hex(target) +
                 "; an AMD64 image has only DIR64 (10)";
        return false;
      }
      if (target + 8 > headers_.sizeOfImage) {
        *error = "base relocation at " + Hex(target) + " runs past SizeOfImage";
        return false;
      }
      uint64_t address;
      std::memcpy(&address, bytes + target, sizeof(address));
      address += delta;
      std::memcpy(reinterpret_cast<uint8_t *>(base_) + target, &address, sizeof(address));
    }
    at += blockSize;
  }
  return true;
}

bool MappedImage::InCode(uint64_t address) const {
  const MappedSection *section = SectionAt(address);
  return section != nullptr && section->Executable();
}

const MappedSection *MappedImage::SectionAt(uint64_t address) const {
  for (const MappedSection &section : sections_) {
    if (address - section.start < section.size) return &section;
  }
  return nullptr;
}

}  // namespace sim::image
