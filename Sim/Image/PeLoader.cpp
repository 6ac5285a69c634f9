#include "Sim/Image/PeLoader.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "HostLib/DriverChecks.h"
#include "HostLib/Numbers.h"

namespace sim::image {

namespace {

constexpr uint16_t kRelocationAbsolute = 0;  // padding of a block
constexpr uint16_t kRelocationDir64 = 10;
constexpr uint32_t kRelocationBlockHeader = 8;
constexpr uint64_t kPageSize = GuestMemory::kPageSize;

using errlogsim::Hex;

// Divides rather than masks, so page may be any value but 0, which Check refuses as an alignment
// before it gets here: 0x1001 with a page of 0x1000 gives 0x2000, and 0 stays 0.
uint64_t RoundUp(uint64_t value, uint64_t page) { return (value + page - 1) / page * page; }

uint32_t Load32(const uint8_t *at) {
  uint32_t value;
  std::memcpy(&value, at, sizeof(value));
  return value;
}

}  // namespace

std::unique_ptr<MappedImage> MappedImage::Load(std::span<const uint8_t> file, GuestMemory &memory, std::string *error) {
  std::optional<pe::Image> headers = pe::ParseImage(file, error);
  if (!headers) return nullptr;
  if (std::optional<std::string> problem = pe::DriverLoadProblem(*headers, kPageSize)) {
    *error = *problem;
    return nullptr;
  }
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
  // Unsigned arithmetic wraps, so adding this works even when the image lands below its preferred
  // base.
  const uint64_t delta = base_ - headers_.imageBase;
  const auto *bytes = reinterpret_cast<uint8_t *>(base_);
  uint64_t at = directory.virtualAddress;
  const uint64_t end = at + directory.size;
  while (at + kRelocationBlockHeader <= end) {
    const uint32_t page = Load32(bytes + at);
    const uint32_t blockSize = Load32(bytes + at + 4);
    // A block size of 0 would keep the loop at the same block forever. The smallest accepted size,
    // 8, is a header without entries; 12 is a header and two entries.
    if (blockSize < kRelocationBlockHeader || blockSize % 2 != 0 || blockSize > end - at) {
      *error = "base relocation block at " + Hex(at) + " has size " + Hex(blockSize);
      return false;
    }
    for (uint64_t entry = at + kRelocationBlockHeader; entry + 2 <= at + blockSize; entry += 2) {
      uint16_t value;
      std::memcpy(&value, bytes + entry, sizeof(value));
      const uint16_t type = value >> 12;
      // A value of 0xA018 in the block for page 0x2000 has type 10 and patches the eight bytes at
      // 0x2018.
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
      // With a preferred base of 0x140000000 and a mapping at 0x7F0000000000, a stored 0x140003000
      // becomes 0x7F0000003000.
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
    // An address below the start wraps to a huge number, so one comparison tests both ends. Sizes
    // are whole pages, so the padding after a section's last byte counts as part of it.
    if (address - section.start < section.size) return &section;
  }
  return nullptr;
}

}  // namespace sim::image
