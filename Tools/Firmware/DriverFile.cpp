#include "Tools/Firmware/DriverFile.h"

namespace errlogsim {

fw::Bytes DriverFile(std::span<const uint8_t> pe, std::string_view version) {
  const uint8_t depex[] = {fw::kDepexTrue, fw::kDepexEnd};
  fw::Bytes versionBody = {uint8_t(kDriverBuildNumber), uint8_t(kDriverBuildNumber >> 8)};
  const fw::Bytes versionText = fw::Ucs2(version);
  versionBody.insert(versionBody.end(), versionText.begin(), versionText.end());
  const fw::Bytes sections[] = {fw::Section(fw::kSectionDxeDepex, depex), fw::Section(fw::kSectionVersion, versionBody),
                                fw::Section(fw::kSectionUserInterface, fw::Ucs2(kDriverFileName)),
                                fw::Section(fw::kSectionPe32, pe)};
  return fw::File(kDriverFileGuid, fw::kFileTypeDriver, fw::kFileChecksum, sections);
}

fw::Bytes DriverVolume(std::span<const uint8_t> file) {
  const fw::Bytes files[] = {fw::Bytes(file.begin(), file.end())};
  return fw::Volume(files, kDriverVolumeBlockSize);
}

}  // namespace errlogsim
