#include "Tools/Image/DriverInFirmware.h"

#include <algorithm>
#include <vector>

#include "HostLib/Numbers.h"
#include "Tools/Firmware/DriverFile.h"
#include "Tools/Image/DriverImage.h"

namespace errlogsim {

namespace {

struct Candidate {
  const fw::VolumePlace *volume;  // null in a .ffs
  fw::FilePlace file;
};

bool HoldsSignature(std::span<const uint8_t> bytes) {
  const std::span<const uint8_t> signature = SettingsSignature();
  return std::search(bytes.begin(), bytes.end(), signature.begin(), signature.end()) != bytes.end();
}

std::string SectionText(const fw::SectionPlace &section) {
  std::string text = "the " + fw::SectionTypeName(section.type) + " section at " + Hex(section.offset, 8);
  if (section.type == fw::kSectionGuidDefined) text += " (" + fw::GuidText(section.definition) + ")";
  return text;
}

std::string FileText(const fw::FilePlace &file) {
  return "file " + fw::GuidText(file.name) + " at " + Hex(file.offset, 8);
}

std::string Offsets(const std::vector<size_t> &offsets) {
  std::string text;
  for (size_t offset : offsets) text += (text.empty() ? "" : ", ") + Hex(offset, 8);
  return text;
}

// The PE32 section that holds the driver in `file`, or nullopt with
// `problem`; an empty `problem` says the file holds no driver.
std::optional<fw::SectionPlace> DriverSection(std::span<const uint8_t> bytes, const fw::FilePlace &file, bool byName,
                                              std::string *problem) {
  fw::Problem inconsistent;
  std::optional<std::vector<fw::SectionPlace>> sections = fw::WalkSections(bytes, file, &inconsistent);
  if (!sections) {
    *problem = FileText(file) + ": " + inconsistent.what;
    return std::nullopt;
  }
  std::vector<fw::SectionPlace> images;
  for (const fw::SectionPlace &section : *sections) {
    const std::span body = bytes.subspan(section.BodyOffset(), section.BodySize());
    if (section.type == fw::kSectionPe32 && (byName || HoldsSignature(body))) images.push_back(section);
    // An image inside an encapsulation cannot be patched where it lies:
    // compressed, its bytes are not there; signed, a signature covers them.
    if (fw::IsEncapsulation(section.type) && (byName || HoldsSignature(body))) {
      *problem =
          "the driver in " + FileText(file) + " is inside " + SectionText(section) + ", which must be unpacked first";
      return std::nullopt;
    }
  }
  if (images.size() == 1) return images.front();
  if (images.size() > 1) {
    std::vector<size_t> offsets;
    for (const fw::SectionPlace &image : images) offsets.push_back(image.offset);
    *problem = FileText(file) + " has " + std::to_string(images.size()) + " PE32 sections, at " + Offsets(offsets);
  } else if (byName) {
    *problem = "the driver's " + FileText(file) + " has no PE32 section";
  }
  return std::nullopt;
}

std::optional<DriverPlace> Fail(std::string *problem, std::string what) {
  *problem = std::move(what);
  return std::nullopt;
}

}  // namespace

std::optional<DriverPlace> FindDriver(std::span<const uint8_t> bytes, std::string *problem) {
  DriverPlace place;
  if (bytes.size() >= 2 && bytes[0] == 'M' && bytes[1] == 'Z') {
    place.imageSize = bytes.size();
    return place;
  }
  fw::Problem inconsistent;
  std::optional<std::vector<fw::VolumePlace>> volumes = fw::FindVolumes(bytes, &inconsistent);
  if (!volumes) return Fail(problem, inconsistent.what);
  std::vector<Candidate> candidates;
  if (!volumes->empty()) {
    place.container = DriverPlace::Container::kFirmwareImage;
    place.volumeCount = volumes->size();
    for (const fw::VolumePlace &volume : *volumes) {
      for (const fw::FilePlace &file : volume.files) candidates.push_back({&volume, file});
    }
  } else {
    place.container = DriverPlace::Container::kFirmwareFile;
    // A .ffs holds a file as a volume of erased bytes 0xFF would, or 0x00.
    const bool erasedHigh = bytes.size() > fw::kFileHeaderSize && (bytes[23] & 0x80) != 0;
    std::optional<std::vector<fw::FilePlace>> files = fw::WalkFiles(bytes, 0, bytes.size(), erasedHigh, &inconsistent);
    if (!files || files->empty()) {
      return Fail(problem,
                  "neither a PE image (no MZ header) nor a firmware image (no volume signature) nor a "
                  "firmware file (" +
                      (files ? std::string("no file at 0x00000000") : inconsistent.what) + ")");
    }
    for (const fw::FilePlace &file : *files) candidates.push_back({nullptr, file});
  }

  std::vector<Candidate> named;
  for (const Candidate &candidate : candidates) {
    if (candidate.file.live && candidate.file.name == kDriverFileGuid) named.push_back(candidate);
  }
  if (named.size() > 1) {
    std::vector<size_t> offsets;
    for (const Candidate &candidate : named) offsets.push_back(candidate.file.offset);
    return Fail(problem, "the driver's file " + fw::GuidText(kDriverFileGuid) + " is there " +
                             std::to_string(named.size()) + " times, at " + Offsets(offsets));
  }
  place.byName = !named.empty();
  std::vector<std::pair<Candidate, fw::SectionPlace>> found;
  for (const Candidate &candidate : place.byName ? named : candidates) {
    if (!candidate.file.live || !candidate.file.HasSections()) continue;
    std::string refused;
    std::optional<fw::SectionPlace> section = DriverSection(bytes, candidate.file, place.byName, &refused);
    if (!refused.empty()) return Fail(problem, refused);
    if (section) found.push_back({candidate, *section});
  }
  if (found.empty() && place.byName) {
    return Fail(problem, "the driver's " + FileText(named.front().file) + " is of type " +
                             Hex(named.front().file.type, 2) + ", not one made of sections");
  }
  if (found.empty()) {
    return Fail(problem, "no file " + fw::GuidText(kDriverFileGuid) +
                             " and no PE32 section with the settings record in " + std::to_string(candidates.size()) +
                             " files");
  }
  if (found.size() > 1) {
    std::vector<size_t> offsets;
    for (const auto &[candidate, section] : found) offsets.push_back(section.offset);
    return Fail(problem,
                "the settings record is in " + std::to_string(found.size()) + " PE32 sections, at " + Offsets(offsets));
  }
  const auto &[candidate, section] = found.front();
  if (candidate.volume != nullptr) {
    place.volume = *candidate.volume;
    place.volume.files.clear();
  }
  place.file = candidate.file;
  place.section = section;
  place.imageOffset = section.BodyOffset();
  place.imageSize = section.BodySize();
  return place;
}

}  // namespace errlogsim
