// The headers of a PE32+ image: what the file and each section take, where
// the entry point is, the checksum field and the data directories. Shared by
// errlog-sim's image command, the benchmarks' image size table and the
// simulator's image loader (Sim/Image/PeLoader.h).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace pe {

constexpr uint16_t kMachineAmd64 = 0x8664;
constexpr uint16_t kSubsystemEfiApplication = 10;
constexpr uint16_t kSubsystemEfiBootServiceDriver = 11;

// COFF header characteristics: the image has no base relocations.
constexpr uint16_t kRelocationsStripped = 0x0001;
// Section characteristics.
constexpr uint32_t kSectionExecute = 0x20000000;
constexpr uint32_t kSectionRead = 0x40000000;
constexpr uint32_t kSectionWrite = 0x80000000;
// Data directory indices.
constexpr size_t kImportDirectory = 1;
constexpr size_t kBaseRelocationDirectory = 5;

struct DataDirectory {
  uint32_t virtualAddress = 0;  // relative to the image base
  uint32_t size = 0;
};

struct Section {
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

struct Image {
  uint64_t fileSize = 0;
  uint16_t machine = 0;
  uint16_t subsystem = 0;
  uint16_t characteristics = 0;  // of the COFF header
  uint32_t timeDateStamp = 0;    // when the image was linked
  uint64_t imageBase = 0;    // preferred load address
  uint32_t entryPoint = 0;   // AddressOfEntryPoint, relative to the image base
  uint32_t sizeOfImage = 0;  // loaded size, sections aligned
  uint32_t sizeOfHeaders = 0;
  uint32_t fileAlignment = 0;
  uint32_t sectionAlignment = 0;
  uint32_t checksum = 0;        // 0: the image sets none
  uint64_t checksumOffset = 0;  // of the CheckSum field in the file
  std::vector<Section> sections;
  std::vector<DataDirectory> directories;  // as many as the optional header declares

  // The directory at `index`, empty when the header declares none there.
  DataDirectory Directory(size_t index) const { return index < directories.size() ? directories[index] : DataDirectory{}; }

  // The section whose bytes in the file hold [offset, offset + size), if any.
  const Section *SectionHolding(uint64_t offset, uint64_t size) const;
};

// nullopt with `error` set (what is wrong) when the bytes are not a
// well-formed PE32+ image.
std::optional<Image> ParseImage(std::span<const uint8_t> bytes, std::string *error);
// The same for a file; `error` then starts with the path.
std::optional<Image> ReadImage(const std::string &path, std::string *error);

// The PE checksum of the file: its 16-bit words summed with the carries
// folded back in, the CheckSum field itself left out, plus the file length.
uint32_t Checksum(std::span<const uint8_t> bytes, uint64_t checksumOffset);

}  // namespace pe
