// Where the driver's PE image lies in what errlog-sim image is given: the
// whole of a PE file, the PE32 section of a firmware file (a .ffs), or of a
// file in a firmware volume or a flash image of volumes. The driver's file
// is found by its name (kDriverFileGuid), or else as the one PE32 section
// that holds the settings record's signature.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>

#include "Tools/Firmware/FirmwareReader.h"

namespace errlogsim {

struct DriverPlace {
  enum class Container { kPeImage, kFirmwareFile, kFirmwareImage };
  Container container = Container::kPeImage;
  size_t volumeCount = 0;  // kFirmwareImage
  fw::VolumePlace volume;  // kFirmwareImage: the one holding the file (its files not kept)
  fw::FilePlace file;      // not kPeImage
  fw::SectionPlace section;
  bool byName = true;  // found by its file name, not by the signature
  size_t imageOffset = 0;
  size_t imageSize = 0;
};

// nullopt and `problem`, one line, when the bytes hold no driver image that
// can be read and patched in place, or when a volume, file or section on the
// way is not consistent.
std::optional<DriverPlace> FindDriver(std::span<const uint8_t> bytes, std::string *problem);

}  // namespace errlogsim
