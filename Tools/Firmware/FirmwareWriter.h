// Writes firmware file system structures (Tools/Firmware/FirmwareFormat.h): sections,
// a firmware file of them, a firmware volume of files. Sizes are those of
// small files: a section or file of 16 MiB or more is refused.
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "Tools/Firmware/FirmwareFormat.h"

namespace fw {

using Bytes = std::vector<uint8_t>;

// A size that does not fit the 24-bit size fields.
class TooLarge : public std::length_error {
 public:
  using std::length_error::length_error;
};

// A section: its 4-byte header and `body`.
Bytes Section(uint8_t type, std::span<const uint8_t> body);
// A null-terminated UCS-2 string of ASCII text, as version and
// user-interface sections hold names.
Bytes Ucs2(std::string_view ascii);

// A firmware file of the sections, each 4-byte aligned (zero bytes between
// them), with its header checksum and its data checksum (computed when
// `attributes` has kFileChecksum, else the fixed value), in the state of a
// valid file in a volume whose erased bytes read 0xFF.
Bytes File(const Guid &name, uint8_t type, uint8_t attributes, std::span<const Bytes> sections);

// A firmware volume of the FFS2 file system, erased bytes 0xFF, holding the
// files one after the other, each 8-byte aligned, in whole blocks of
// `blockSize` bytes (at least `minimumSize` bytes in all), with its block
// map and header checksum.
Bytes Volume(std::span<const Bytes> files, uint32_t blockSize, size_t minimumSize = 0);

}  // namespace fw
