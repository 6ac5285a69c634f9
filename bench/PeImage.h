// The headers of a PE32+ image: what the file and each section take.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace bench {

struct PeSection {
  std::string name;
  uint32_t virtualSize = 0;     // bytes the section takes once loaded
  uint32_t virtualAddress = 0;  // relative to the image base
  uint32_t rawSize = 0;         // bytes in the file, padded to the file alignment
  uint32_t rawOffset = 0;
  uint32_t characteristics = 0;

  // "code", "initialised data", ... and r/w/x, for a table.
  std::string Kind() const;
  std::string Access() const;
};

struct PeImage {
  uint64_t fileSize = 0;
  uint16_t machine = 0;
  uint16_t subsystem = 0;
  uint32_t sizeOfImage = 0;  // loaded size, sections aligned
  uint32_t sizeOfHeaders = 0;
  uint32_t fileAlignment = 0;
  uint32_t sectionAlignment = 0;
  std::vector<PeSection> sections;
};

// nullopt with `error` set when the file is not a well-formed PE32+ image.
std::optional<PeImage> ReadPeImage(const std::string &path, std::string *error);

}  // namespace bench
