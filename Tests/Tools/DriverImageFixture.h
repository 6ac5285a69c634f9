// PE32+ images like ErrorLogDxe.efi, made byte by byte for the tests of
// errlog-sim image: headers, a .text and a .rdata section, and settings
// records where the test puts them.
#pragma once

#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "Settings.h"
#include "Tests/Tools/LittleEndianBytes.h"
#include "HostLib/PeImage.h"

namespace drivertest {

using testbytes::Put16;
using testbytes::Put32;
using testbytes::Put64;

// What the made image looks like; the defaults are those of a driver image
// like ErrorLogDxe.efi.
struct ImageShape {
  uint16_t magic = 0x20B;
  uint16_t machine = 0x8664;
  uint16_t subsystem = 11;
  std::vector<size_t> records = {kRecordInRdata};  // file offsets of settings records
  uint32_t version = DATA_SETTINGS_VERSION;
  uint32_t defaultLevel = 0;
  uint64_t overrideLevel = 0;
  bool checksum = false;  // set a true PE checksum

  static constexpr size_t kRecordInRdata = 0x640;
  static constexpr size_t kRecordInHeaders = 0x300;
};

// Headers in the first 0x400 bytes; .text (0x1000, raw 0x400) and .rdata
// (0x2000, raw 0x600, 0x100 bytes loaded), 0x200 in the file each.
constexpr size_t kOptional = 0x80 + 4 + 20;
constexpr size_t kChecksumField = kOptional + 64;

inline std::string MakeImage(const ImageShape &shape = {}) {
  std::string image(0x800, '\0');
  Put16(image, 0, 0x5A4D);
  Put32(image, 0x3C, 0x80);
  Put32(image, 0x80, 0x00004550);
  const size_t coff = 0x84;
  Put16(image, coff, shape.machine);
  Put16(image, coff + 2, 2);
  Put16(image, coff + 16, 240);
  Put16(image, kOptional, shape.magic);
  Put32(image, kOptional + 16, 0x1010);
  Put64(image, kOptional + 24, 0x140000000);
  Put32(image, kOptional + 32, 0x1000);
  Put32(image, kOptional + 36, 0x200);
  Put32(image, kOptional + 56, 0x3000);
  Put32(image, kOptional + 60, 0x400);
  Put16(image, kOptional + 68, shape.subsystem);
  const size_t table = kOptional + 240;
  const struct {
    const char *name;
    uint32_t virtualSize, address, rawOffset, flags;
  } sections[] = {{".text", 0x123, 0x1000, 0x400, 0x60000020}, {".rdata", 0x100, 0x2000, 0x600, 0x40000040}};
  for (size_t i = 0; i < 2; i++) {
    const size_t at = table + 40 * i;
    image.replace(at, std::strlen(sections[i].name), sections[i].name);
    Put32(image, at + 8, sections[i].virtualSize);
    Put32(image, at + 12, sections[i].address);
    Put32(image, at + 16, 0x200);
    Put32(image, at + 20, sections[i].rawOffset);
    Put32(image, at + 36, sections[i].flags);
  }
  for (size_t at : shape.records) {
    DataSettingsRecord record = {DATA_SETTINGS_SIGNATURE, shape.version, sizeof(DataSettingsRecord), shape.defaultLevel,
                                 shape.overrideLevel};
    image.replace(at, sizeof(record), reinterpret_cast<const char *>(&record), sizeof(record));
  }
  if (shape.checksum) {
    const auto *bytes = reinterpret_cast<const uint8_t *>(image.data());
    Put32(image, kChecksumField, pe::Checksum(std::span(bytes, image.size()), kChecksumField));
  }
  return image;
}

}  // namespace drivertest
