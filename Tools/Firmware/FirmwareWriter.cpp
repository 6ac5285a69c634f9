#include "Tools/Firmware/FirmwareWriter.h"

#include <algorithm>
#include <string>

#include "HostLib/LittleEndian.h"

namespace fw {

namespace {

using errlogsim::WriteLittle;

constexpr size_t kMaxSize24 = 0xFFFFFF;
constexpr uint8_t kErased = 0xFF;
constexpr uint8_t kValidFileState = kStateHeaderConstruction | kStateHeaderValid | kStateDataValid;

void Append(Bytes &to, std::span<const uint8_t> bytes) { to.insert(to.end(), bytes.begin(), bytes.end()); }

}  // namespace

Bytes Section(uint8_t type, std::span<const uint8_t> body) {
  const size_t size = kSectionHeaderSize + body.size();
  // 0xFFFFFF itself marks a section with an extended size.
  if (size >= kMaxSize24) throw TooLarge("a section of " + std::to_string(size) + " bytes");
  Bytes section(size);
  WriteLittle(section, 0, 3, size);
  section[3] = type;
  std::copy(body.begin(), body.end(), section.begin() + kSectionHeaderSize);
  return section;
}

Bytes Ucs2(std::string_view ascii) {
  Bytes text;
  for (char c : ascii) {
    text.push_back(uint8_t(c));
    text.push_back(0);
  }
  text.insert(text.end(), {0, 0});
  return text;
}

Bytes File(const Guid &name, uint8_t type, uint8_t attributes, std::span<const Bytes> sections) {
  Bytes file(kFileHeaderSize);
  for (const Bytes &section : sections) {
    file.resize(AlignUp(file.size(), kSectionAlignment), 0);
    Append(file, section);
  }
  if (file.size() > kMaxSize24) throw TooLarge("a file of " + std::to_string(file.size()) + " bytes");
  std::copy(name.begin(), name.end(), file.begin());
  file[18] = type;
  file[19] = attributes;
  WriteLittle(file, 20, 3, file.size());
  file[16] = FileHeaderChecksum(std::span(file).first(kFileHeaderSize));
  file[17] = (attributes & kFileChecksum) ? Checksum8(std::span(file).subspan(kFileHeaderSize)) : kFixedDataChecksum;
  file[23] = uint8_t(~kValidFileState);
  return file;
}

Bytes Volume(std::span<const Bytes> files, uint32_t blockSize, size_t minimumSize) {
  constexpr size_t kHeaderLength = kVolumeBlockMapOffset + 2 * 8;  // one block map entry and its end
  Bytes volume(kHeaderLength, 0);
  for (const Bytes &file : files) {
    volume.resize(AlignUp(volume.size(), kFileAlignment), kErased);
    Append(volume, file);
  }
  volume.resize(AlignUp(std::max(volume.size(), minimumSize), blockSize), kErased);
  std::copy(kFileSystem2.begin(), kFileSystem2.end(), volume.begin() + 16);
  WriteLittle(volume, 32, 8, volume.size());
  WriteLittle(volume, kVolumeSignatureOffset, 4, kVolumeSignature);
  WriteLittle(
      volume, 44, 4,
      kVolumeReadEnabledCap | kVolumeReadStatus | kVolumeMemoryMapped | kVolumeErasePolarity | kVolumeAlignment8);
  WriteLittle(volume, 48, 2, kHeaderLength);
  volume[55] = kVolumeRevision;
  WriteLittle(volume, kVolumeBlockMapOffset, 4, volume.size() / blockSize);
  WriteLittle(volume, kVolumeBlockMapOffset + 4, 4, blockSize);
  WriteLittle(volume, 50, 2, Checksum16(std::span(volume).first(kHeaderLength)));
  return volume;
}

}  // namespace fw
