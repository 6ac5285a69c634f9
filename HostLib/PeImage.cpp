#include "HostLib/PeImage.h"

#include <fstream>
#include <iterator>

namespace pe {

namespace {

constexpr uint32_t kPeHeaderOffsetField = 0x3C;
constexpr uint32_t kCoffHeaderSize = 20;
constexpr uint32_t kSectionHeaderSize = 40;
constexpr uint16_t kPe32PlusMagic = 0x20B;

// Optional header fields of PE32+, by offset from its start.
constexpr uint32_t kEntryPointField = 16;
constexpr uint32_t kImageBaseField = 24;
constexpr uint32_t kSectionAlignmentField = 32;
constexpr uint32_t kFileAlignmentField = 36;
constexpr uint32_t kSizeOfImageField = 56;
constexpr uint32_t kSizeOfHeadersField = 60;
constexpr uint32_t kCheckSumField = 64;
constexpr uint32_t kSubsystemField = 68;
constexpr uint32_t kDirectoryCountField = 108;
constexpr uint32_t kDirectoriesField = 112;

constexpr uint32_t kContainsCode = 0x00000020;
constexpr uint32_t kInitialisedData = 0x00000040;
constexpr uint32_t kUninitialisedData = 0x00000080;
constexpr uint32_t kDiscardable = 0x02000000;
constexpr uint32_t kExecute = kSectionExecute;
constexpr uint32_t kRead = kSectionRead;
constexpr uint32_t kWrite = kSectionWrite;

class Bytes {
 public:
  explicit Bytes(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  bool Has(uint64_t offset, uint64_t size) const { return offset <= bytes_.size() && size <= bytes_.size() - offset; }
  uint16_t U16(uint64_t offset) const { return uint16_t(bytes_[offset] | bytes_[offset + 1] << 8); }
  uint32_t U32(uint64_t offset) const { return uint32_t(U16(offset)) | uint32_t(U16(offset + 2)) << 16; }
  uint64_t U64(uint64_t offset) const { return uint64_t(U32(offset)) | uint64_t(U32(offset + 4)) << 32; }
  std::string Name(uint64_t offset) const {
    std::string name;
    for (uint64_t i = 0; i < 8 && bytes_[offset + i] != 0; i++) name.push_back(char(bytes_[offset + i]));
    return name;
  }
  size_t Size() const { return bytes_.size(); }

 private:
  std::span<const uint8_t> bytes_;
};

}  // namespace

std::string Section::Kind() const {
  std::string kind;
  auto add = [&](const char *what) { kind += kind.empty() ? what : std::string(", ") + what; };
  if (characteristics & kContainsCode) add("code");
  if (characteristics & kInitialisedData) add("initialised data");
  if (characteristics & kUninitialisedData) add("uninitialised data");
  if (characteristics & kDiscardable) add("discardable");
  return kind;
}

std::string Section::Access() const {
  std::string access;
  access += (characteristics & kRead) ? 'r' : '-';
  access += (characteristics & kWrite) ? 'w' : '-';
  access += (characteristics & kExecute) ? 'x' : '-';
  return access;
}

const Section *Image::SectionHolding(uint64_t offset, uint64_t size) const {
  for (const Section &section : sections) {
    if (offset >= section.rawOffset && offset + size <= uint64_t{section.rawOffset} + section.rawSize) return &section;
  }
  return nullptr;
}

std::optional<Image> ParseImage(std::span<const uint8_t> data, std::string *error) {
  const Bytes bytes(data);
  auto fail = [&](const char *what) {
    *error = what;
    return std::nullopt;
  };
  if (!bytes.Has(0, 0x40) || bytes.U16(0) != 0x5A4D) return fail("no MZ header");
  const uint32_t pe = bytes.U32(kPeHeaderOffsetField);
  if (!bytes.Has(pe, 4 + kCoffHeaderSize) || bytes.U32(pe) != 0x00004550) return fail("no PE signature");
  const uint64_t coff = uint64_t{pe} + 4;
  const uint16_t sectionCount = bytes.U16(coff + 2);
  const uint16_t optionalSize = bytes.U16(coff + 16);
  const uint64_t optional = coff + kCoffHeaderSize;
  if (optionalSize < kSubsystemField + 2 || !bytes.Has(optional, optionalSize)) return fail("short optional header");
  if (bytes.U16(optional) != kPe32PlusMagic) return fail("not PE32+");

  Image image;
  image.fileSize = bytes.Size();
  image.machine = bytes.U16(coff);
  image.timeDateStamp = bytes.U32(coff + 4);
  image.characteristics = bytes.U16(coff + 18);
  image.entryPoint = bytes.U32(optional + kEntryPointField);
  image.imageBase = bytes.U64(optional + kImageBaseField);
  image.sectionAlignment = bytes.U32(optional + kSectionAlignmentField);
  image.fileAlignment = bytes.U32(optional + kFileAlignmentField);
  image.sizeOfImage = bytes.U32(optional + kSizeOfImageField);
  image.sizeOfHeaders = bytes.U32(optional + kSizeOfHeadersField);
  image.checksumOffset = optional + kCheckSumField;
  image.checksum = bytes.U32(image.checksumOffset);
  image.subsystem = bytes.U16(optional + kSubsystemField);
  if (optionalSize >= kDirectoriesField) {
    const uint32_t declared = bytes.U32(optional + kDirectoryCountField);
    const uint64_t room = (optionalSize - kDirectoriesField) / 8;
    if (declared > room) return fail("more data directories than the optional header holds");
    for (uint32_t i = 0; i < declared; i++) {
      const uint64_t at = optional + kDirectoriesField + uint64_t{i} * 8;
      image.directories.push_back({bytes.U32(at), bytes.U32(at + 4)});
    }
  }

  const uint64_t table = optional + optionalSize;
  if (!bytes.Has(table, uint64_t{sectionCount} * kSectionHeaderSize)) return fail("short section table");
  for (uint16_t i = 0; i < sectionCount; i++) {
    const uint64_t at = table + uint64_t{i} * kSectionHeaderSize;
    Section section;
    section.name = bytes.Name(at);
    section.virtualSize = bytes.U32(at + 8);
    section.virtualAddress = bytes.U32(at + 12);
    section.rawSize = bytes.U32(at + 16);
    section.rawOffset = bytes.U32(at + 20);
    section.characteristics = bytes.U32(at + 36);
    if (!bytes.Has(section.rawOffset, section.rawSize)) return fail("a section lies outside the file");
    image.sections.push_back(section);
  }
  return image;
}

std::optional<Image> ReadImage(const std::string &path, std::string *error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = path + ": cannot open";
    return std::nullopt;
  }
  const std::vector<uint8_t> bytes(std::istreambuf_iterator<char>(in), {});
  std::optional<Image> image = ParseImage(bytes, error);
  if (!image) *error = path + ": " + *error;
  return image;
}

uint32_t Checksum(std::span<const uint8_t> bytes, uint64_t checksumOffset) {
  uint64_t sum = 0;
  for (uint64_t at = 0; at < bytes.size(); at += 2) {
    if (at >= checksumOffset && at < checksumOffset + 4) continue;
    const uint32_t word = bytes[at] | (at + 1 < bytes.size() ? bytes[at + 1] << 8 : 0);
    sum += word;
    sum = (sum & 0xFFFF) + (sum >> 16);
  }
  sum = (sum & 0xFFFF) + (sum >> 16);
  return uint32_t(sum + bytes.size());
}

}  // namespace pe
