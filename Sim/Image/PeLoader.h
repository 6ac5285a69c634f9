// A built driver image loaded into this process the way firmware loads it:
// checked (PE32+, AMD64, an EFI boot service driver, sections inside the
// file and the image, no imports), mapped at an address of its own (never
// the preferred base), its base relocations applied, and each section given
// the access its characteristics ask for. Code sections are readable but
// not executable until SetExecutable(true): Sim/Image/Traps.h runs the image
// only while it holds them executable, so that every jump from host code
// into the image faults and is seen.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Tools/PeImage.h"

namespace sim::image {

struct MappedSection {
  std::string name;
  uint64_t start = 0;  // address in this process
  uint64_t size = 0;   // bytes loaded, whole pages
  uint32_t characteristics = 0;
  bool Executable() const { return (characteristics & pe::kSectionExecute) != 0; }
};

class MappedImage {
 public:
  // The file's bytes are copied; nullptr with `error` set (what is wrong,
  // for one line) when firmware would not load the image or this loader
  // cannot.
  static std::unique_ptr<MappedImage> Load(std::span<const uint8_t> file, std::string *error);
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

  // Code sections readable and executable, or readable only. Safe in a
  // signal handler.
  bool SetExecutable(bool executable);

 private:
  MappedImage() = default;
  bool Map(std::span<const uint8_t> file, std::string *error);
  bool Relocate(std::string *error);
  bool Protect(std::string *error);

  pe::Image headers_;
  uint64_t base_ = 0;
  uint64_t size_ = 0;
  std::vector<MappedSection> sections_;
};

}  // namespace sim::image
