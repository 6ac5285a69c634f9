// A built driver image loaded the way firmware loads it: checked (PE32+,
// AMD64, an EFI boot service driver, sections inside the file and the image,
// page-aligned, none both writable and executable, no imports), copied into
// pages of the firmware's memory (never at the preferred base) and its base
// relocations applied. The access each section's characteristics ask for is
// given by the processor that runs it (Sim/Image/Processor.h), which alone
// executes it; the host only reads and writes its bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Sim/Firmware/GuestMemory.h"
#include "HostLib/PeImage.h"

namespace sim::image {

struct MappedSection {
  std::string name;
  uint64_t start = 0;  // address in this process
  uint64_t size = 0;   // bytes loaded, whole pages
  uint32_t characteristics = 0;
  bool Executable() const { return (characteristics & pe::kSectionExecute) != 0; }
  bool Writable() const { return (characteristics & pe::kSectionWrite) != 0; }
};

class MappedImage {
 public:
  // The file's bytes are copied into `memory`; nullptr with `error` set
  // (what is wrong, for one line) when firmware would not load the image
  // or this loader cannot.
  static std::unique_ptr<MappedImage> Load(std::span<const uint8_t> file, GuestMemory &memory, std::string *error);
  ~MappedImage();
  MappedImage(const MappedImage &) = delete;
  MappedImage &operator=(const MappedImage &) = delete;

  uint64_t Base() const { return base_; }
  uint64_t Size() const { return size_; }
  uint64_t PreferredBase() const { return headers_.imageBase; }
  uint64_t EntryPoint() const { return base_ + headers_.entryPoint; }
  uint32_t TimeDateStamp() const { return headers_.timeDateStamp; }
  const std::vector<MappedSection> &Sections() const { return sections_; }

  bool Contains(uint64_t address) const { return address - base_ < size_; }
  bool InCode(uint64_t address) const;
  // The section holding `address`, or nullptr (the headers, or outside).
  const MappedSection *SectionAt(uint64_t address) const;

 private:
  explicit MappedImage(GuestMemory &memory) : memory_(memory) {}
  bool Map(std::span<const uint8_t> file, std::string *error);
  bool Relocate(std::string *error);

  GuestMemory &memory_;
  pe::Image headers_;
  uint64_t base_ = 0;
  uint64_t size_ = 0;
  std::vector<MappedSection> sections_;
};

}  // namespace sim::image
