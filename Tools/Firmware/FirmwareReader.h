// Reads firmware file system structures (Tools/Firmware/FirmwareFormat.h) out of a
// firmware image: finds its volumes by their signature, walks their files
// and a file's sections, and checks each header on the way. Every offset is
// from the start of the bytes given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Tools/Firmware/FirmwareFormat.h"

namespace fw {

// What is inconsistent, and where: `what` is one line that starts with the
// structure and its offset.
struct Problem {
  size_t offset = 0;
  std::string what;
};

struct SectionPlace {
  size_t offset = 0;
  size_t headerSize = 0;
  size_t size = 0;  // header included
  uint8_t type = 0;
  Guid definition{};  // a GUID-defined section's

  size_t BodyOffset() const { return offset + headerSize; }
  size_t BodySize() const { return size - headerSize; }
};

struct FilePlace {
  size_t offset = 0;
  size_t headerSize = 0;
  size_t size = 0;  // header included
  Guid name{};
  uint8_t type = 0;
  uint8_t attributes = 0;
  uint8_t dataChecksum = 0;
  // Its state says its data is valid: not under construction, deleted or
  // invalid. Only a live file's checksums are checked.
  bool live = true;

  size_t DataOffset() const { return offset + headerSize; }
  bool DataChecksummed() const { return (attributes & kFileChecksum) != 0; }
  // Whether files of this type are made of sections.
  bool HasSections() const;
};

struct VolumePlace {
  size_t offset = 0;
  size_t length = 0;
  Guid fileSystem{};
  bool walked = false;  // a file system of firmware files, walked
  std::vector<FilePlace> files;
};

// The volumes: each "_FVH" signature with a volume header around it, its
// files walked when its file system is FFS2 or FFS3. Bytes that a volume
// holds are not searched again. nullopt and `problem` for a volume header,
// file header or file data checksum that is not consistent.
std::optional<std::vector<VolumePlace>> FindVolumes(std::span<const uint8_t> image, Problem *problem);

// The files in [start, end) when the bytes are firmware files one after the
// other (a .ffs file), the state read with the complement of erased bytes
// when `erasedHigh`.
std::optional<std::vector<FilePlace>> WalkFiles(std::span<const uint8_t> image, size_t start, size_t end,
                                                bool erasedHigh, Problem *problem);

// The sections of `file`, each header checked against the file's end.
std::optional<std::vector<SectionPlace>> WalkSections(std::span<const uint8_t> image, const FilePlace &file,
                                                      Problem *problem);

// "PE32", "compressed", "GUID-defined", ...
std::string SectionTypeName(uint8_t type);
bool IsEncapsulation(uint8_t type);

}  // namespace fw
