#include "Tools/Firmware/FirmwareReader.h"

#include <algorithm>

#include "HostLib/LittleEndian.h"
#include "HostLib/Numbers.h"

namespace fw {

namespace {

using errlogsim::Hex;
using errlogsim::ReadLittle;

constexpr size_t kVolumeSizeFields = kVolumeBlockMapOffset + 8;  // the header with an empty block map
constexpr size_t kMaxSize24 = 0xFFFFFF;
constexpr size_t kGuidDefinedFields = 16 + 2 + 2;
// File types made of sections: free-form up to the standalone MM core.
constexpr uint8_t kFirstSectionedType = 0x02;
constexpr uint8_t kLastSectionedType = 0x0F;

std::string Bytes(uint64_t count) { return std::to_string(count) + (count == 1 ? " byte" : " bytes"); }

Guid GuidAt(std::span<const uint8_t> image, size_t at) {
  Guid guid;
  std::copy_n(image.begin() + ptrdiff_t(at), guid.size(), guid.begin());
  return guid;
}

// A live file: its state's highest bit says its data is valid (or it is
// marked for update and still valid); not under construction, deleted or
// invalid.
bool Live(uint8_t state, bool erasedHigh) {
  const uint8_t bits = uint8_t(erasedHigh ? ~state : state) & 0x3F;
  uint8_t highest = 0x20;
  while (highest != 0 && (bits & highest) == 0) highest >>= 1;
  return highest == kStateDataValid || highest == kStateDataValid << 1;
}

bool Erased(std::span<const uint8_t> bytes, uint8_t erased) {
  return std::all_of(bytes.begin(), bytes.end(), [erased](uint8_t byte) { return byte == erased; });
}

// What is wrong with the size of a file or section at `at` whose header is
// `headerSize` bytes and which must end by `end` (`whose` end), if anything.
std::string SizeProblem(uint64_t size, size_t headerSize, size_t at, size_t end, const char *whose) {
  if (size < headerSize) {
    return "size " + std::to_string(size) + " is less than its " + Bytes(headerSize) +
           " of header, so it overlaps "
           "the next";
  }
  if (size > end - at) return "its " + Bytes(size) + " run past the end" + whose + " at " + Hex(end, 8);
  return "";
}

// The volume header at `base`, checked; the start of its files.
std::optional<size_t> CheckVolumeHeader(std::span<const uint8_t> image, size_t base, VolumePlace *volume,
                                        Problem *problem) {
  auto fail = [&](std::string what) {
    *problem = {base, "volume header at " + Hex(base, 8) + ": " + std::move(what)};
    return std::nullopt;
  };
  const size_t left = image.size() - base;
  if (left < kVolumeSizeFields) return fail("runs past the end of the file (" + Bytes(left) + " left)");
  const uint64_t length = ReadLittle(image, base + 32, 8);
  const size_t headerLength = ReadLittle(image, base + 48, 2);
  if (length > left) return fail("length " + Hex(length) + " runs past the end of the file (" + Hex(left) + " left)");
  if (headerLength < kVolumeSizeFields || headerLength % 2 != 0 || headerLength > length) {
    return fail("header length " + std::to_string(headerLength) + " does not fit the volume's " + Bytes(length));
  }
  const std::span header = image.subspan(base, headerLength);
  if (Checksum16(header) != 0) {
    std::vector<uint8_t> zeroed(header.begin(), header.end());
    zeroed[50] = zeroed[51] = 0;
    return fail("checksum " + Hex(ReadLittle(header, 50, 2), 4) + " does not sum the header to zero (" +
                Hex(Checksum16(zeroed), 4) + " would)");
  }
  uint64_t mapped = 0;
  size_t entry = kVolumeBlockMapOffset;
  for (; entry + 8 <= headerLength; entry += 8) {
    const uint64_t blocks = ReadLittle(header, entry, 4), blockLength = ReadLittle(header, entry + 4, 4);
    if (blocks == 0 && blockLength == 0) break;
    mapped += blocks * blockLength;
  }
  if (entry + 8 > headerLength) return fail("the block map has no end within the header");
  if (mapped != length) return fail("the block map covers " + Hex(mapped) + " bytes, not the length " + Hex(length));
  size_t files = headerLength;
  if (const size_t extension = ReadLittle(header, 52, 2); extension != 0) {
    if (extension + 20 > length) return fail("extended header at +" + Hex(extension) + " past the volume's end");
    const uint64_t extensionSize = ReadLittle(image, base + extension + 16, 4);
    if (extensionSize > length - extension) return fail("extended header runs past the volume's end");
    files = size_t(extension + extensionSize);
  }
  volume->offset = base;
  volume->length = size_t(length);
  volume->fileSystem = GuidAt(image, base + 16);
  return base + AlignUp(files, kFileAlignment);
}

}  // namespace

bool FilePlace::HasSections() const { return type >= kFirstSectionedType && type <= kLastSectionedType; }

bool IsEncapsulation(uint8_t type) {
  return type == kSectionCompression || type == kSectionGuidDefined || type == kSectionDisposable ||
         type == kSectionVolumeImage;
}

std::string SectionTypeName(uint8_t type) {
  switch (type) {
    case kSectionCompression:
      return "compressed";
    case kSectionGuidDefined:
      return "GUID-defined";
    case kSectionDisposable:
      return "disposable";
    case kSectionPe32:
      return "PE32";
    case kSectionDxeDepex:
      return "DXE dependency";
    case kSectionVersion:
      return "version";
    case kSectionUserInterface:
      return "user-interface";
    case kSectionVolumeImage:
      return "firmware volume image";
    default:
      return "type " + Hex(type, 2);
  }
}

std::optional<std::vector<VolumePlace>> FindVolumes(std::span<const uint8_t> image, Problem *problem) {
  const uint8_t signature[] = {'_', 'F', 'V', 'H'};
  std::vector<VolumePlace> volumes;
  size_t from = kVolumeSignatureOffset;
  while (from < image.size()) {
    const auto found =
        std::search(image.begin() + ptrdiff_t(from), image.end(), std::begin(signature), std::end(signature));
    if (found == image.end()) break;
    const size_t base = size_t(found - image.begin()) - kVolumeSignatureOffset;
    VolumePlace volume;
    const std::optional<size_t> files = CheckVolumeHeader(image, base, &volume, problem);
    if (!files) return std::nullopt;
    if (volume.fileSystem == kFileSystem2 || volume.fileSystem == kFileSystem3) {
      const bool erasedHigh = (ReadLittle(image, base + 44, 4) & kVolumeErasePolarity) != 0;
      std::optional<std::vector<FilePlace>> walked =
          WalkFiles(image, *files, base + volume.length, erasedHigh, problem);
      if (!walked) return std::nullopt;
      volume.files = std::move(*walked);
      volume.walked = true;
    }
    volumes.push_back(std::move(volume));
    from = base + volumes.back().length + kVolumeSignatureOffset;
  }
  return volumes;
}

std::optional<std::vector<FilePlace>> WalkFiles(std::span<const uint8_t> image, size_t start, size_t end,
                                                bool erasedHigh, Problem *problem) {
  std::vector<FilePlace> files;
  auto fail = [&](size_t at, std::string what) {
    *problem = {at, "file at " + Hex(at, 8) + ": " + std::move(what)};
    return std::nullopt;
  };
  for (size_t at = start; at < end && end - at >= kFileHeaderSize;
       at = start + AlignUp(at + files.back().size - start, kFileAlignment)) {
    if (Erased(image.subspan(at, kFileHeaderSize), erasedHigh ? 0xFF : 0x00)) break;  // free space
    FilePlace file;
    file.offset = at;
    file.name = GuidAt(image, at);
    file.dataChecksum = image[at + 17];
    file.type = image[at + 18];
    file.attributes = image[at + 19];
    file.headerSize = kFileHeaderSize;
    file.size = ReadLittle(image, at + 20, 3);
    if (file.attributes & kFileLargeFile) {
      file.headerSize = kLargeFileHeaderSize;
      if (end - at < kLargeFileHeaderSize) return fail(at, "its large-file header runs past the end at " + Hex(end, 8));
      file.size = ReadLittle(image, at + kFileHeaderSize, 8);
    }
    if (std::string wrong = SizeProblem(file.size, file.headerSize, at, end, ""); !wrong.empty())
      return fail(at, wrong);
    const bool live = Live(image[at + 23], erasedHigh);
    const std::span header = image.subspan(at, file.headerSize);
    if (live && FileHeaderChecksum(header) != header[16]) {
      return fail(at,
                  "header checksum " + Hex(header[16], 2) + ", the header needs " + Hex(FileHeaderChecksum(header), 2));
    }
    const uint8_t data = file.DataChecksummed()
                             ? Checksum8(image.subspan(file.DataOffset(), file.size - file.headerSize))
                             : kFixedDataChecksum;
    if (live && data != file.dataChecksum) {
      return fail(at, "data checksum " + Hex(file.dataChecksum, 2) + ", the data needs " + Hex(data, 2));
    }
    file.live = live;
    files.push_back(file);
  }
  return files;
}

std::optional<std::vector<SectionPlace>> WalkSections(std::span<const uint8_t> image, const FilePlace &file,
                                                      Problem *problem) {
  std::vector<SectionPlace> sections;
  const size_t end = file.offset + file.size;
  auto fail = [&](size_t at, std::string what) {
    *problem = {at, "section at " + Hex(at, 8) + ": " + std::move(what)};
    return std::nullopt;
  };
  size_t at = file.DataOffset();
  while ((at = file.offset + AlignUp(at - file.offset, kSectionAlignment)) < end) {
    SectionPlace section;
    section.offset = at;
    section.headerSize = kSectionHeaderSize;
    if (end - at < kSectionHeaderSize) return fail(at, "its header runs past the end of its file at " + Hex(end, 8));
    section.size = ReadLittle(image, at, 3);
    section.type = image[at + 3];
    if (section.size == kMaxSize24) {
      section.headerSize = kLargeSectionHeaderSize;
      if (end - at < kLargeSectionHeaderSize)
        return fail(at, "its header runs past the end of its file at " + Hex(end, 8));
      section.size = ReadLittle(image, at + kSectionHeaderSize, 4);
    }
    if (std::string wrong = SizeProblem(section.size, section.headerSize, at, end, " of its file"); !wrong.empty()) {
      return fail(at, wrong);
    }
    if (section.type == kSectionGuidDefined) {
      if (section.size - section.headerSize < kGuidDefinedFields)
        return fail(at, "too short for a GUID-defined section");
      section.definition = GuidAt(image, section.BodyOffset());
    }
    sections.push_back(section);
    at += section.size;
  }
  return sections;
}

}  // namespace fw
