// make-flash-image: a flash-like image around a driver's firmware file, for
// Tests/Tools/Image/check-firmware.sh: erased padding, a first volume of other
// files, more padding, and a second volume where the driver's file sits
// between a DXE driver of another name and a raw file.
//
//   make-flash-image DRIVER.ffs OUT
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "Tools/Firmware/FirmwareWriter.h"

namespace {

constexpr fw::Guid kRawFile =
    fw::MakeGuid(0x3B6E1A52, 0x0C4D, 0x4E2F, {0x9A, 0x11, 0x52, 0x7D, 0x30, 0x6C, 0x1E, 0x84});
constexpr fw::Guid kFreeformFile =
    fw::MakeGuid(0x6D0F3C21, 0x8E4B, 0x4A7C, {0xB3, 0x5E, 0x0A, 0x92, 0x44, 0x1F, 0xC7, 0x09});
constexpr fw::Guid kOtherDriver =
    fw::MakeGuid(0x91C4A7E3, 0x2B58, 0x4F06, {0x8D, 0x2A, 0xE6, 0x15, 0x7B, 0x93, 0x40, 0xAE});
constexpr uint8_t kFileTypeRaw = 0x01;
constexpr uint8_t kFileTypeFreeform = 0x02;
constexpr uint8_t kSectionRaw = 0x19;

fw::Bytes Erased(size_t size) { return fw::Bytes(size, 0xFF); }

}  // namespace

int main(int argc, char **argv) {
  if (argc != 3) {
    std::cerr << "usage: make-flash-image DRIVER.ffs OUT\n";
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::cerr << argv[1] << ": cannot open\n";
    return 1;
  }
  const fw::Bytes driver((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

  const fw::Bytes data = {'n', 'o', 't', ' ', 'a', ' ', 'd', 'r', 'i', 'v', 'e', 'r'};
  // A raw file's data is its bytes, not sections.
  const fw::Bytes raw = fw::File(kRawFile, kFileTypeRaw, 0, std::span(&data, 1));
  const fw::Bytes freeformSections[] = {fw::Section(kSectionRaw, data),
                                        fw::Section(fw::kSectionUserInterface, fw::Ucs2("Other"))};
  const fw::Bytes firstFiles[] = {raw, fw::File(kFreeformFile, kFileTypeFreeform, fw::kFileChecksum, freeformSections)};
  const uint8_t mz[] = {'M', 'Z', 0, 0};
  const fw::Bytes otherSections[] = {fw::Section(fw::kSectionPe32, mz),
                                     fw::Section(fw::kSectionUserInterface, fw::Ucs2("OtherDxe"))};
  const fw::Bytes secondFiles[] = {fw::File(kOtherDriver, fw::kFileTypeDriver, 0, otherSections), driver, raw};

  fw::Bytes flash = Erased(0x1000);
  for (const fw::Bytes &part : {fw::Volume(firstFiles, 0x1000, 0x4000), Erased(0x3000),
                                fw::Volume(secondFiles, 0x1000, 0x10000), Erased(0x2000)}) {
    flash.insert(flash.end(), part.begin(), part.end());
  }
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(flash.data()), std::streamsize(flash.size()));
  out.close();
  if (!out) {
    std::cerr << argv[2] << ": cannot write\n";
    return 1;
  }
  return 0;
}
