// A built ErrorLogDxe.efi as errlog-sim image reads it: the PE32+ image, the
// record of the settings it keeps in its data (DataSettingsRecord), and
// where that record lies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "HostLib/PeImage.h"

namespace errlogsim {

// A setting of the image's settings record, from Settings.def.
struct DataSettingField {
  std::string_view name;
  std::string_view type;
  std::string_view meaning;
  size_t offset;  // in the record
  size_t size;    // bytes, little-endian
};
std::span<const DataSettingField> DataSettingFields();

// The record's signature, as it lies in the image.
std::span<const uint8_t> SettingsSignature();

struct DriverImage {
  std::vector<uint8_t> bytes;
  pe::Image pe;
  uint64_t recordOffset = 0;   // in the file
  size_t recordSection = 0;    // index in pe.sections
  uint32_t recordAddress = 0;  // relative to the image base

  const pe::Section &RecordSection() const { return pe.sections[recordSection]; }
  uint64_t Value(const DataSettingField &field) const;
};

// The image, or the one line that says why `bytes` are not this driver's
// image.
std::optional<DriverImage> CheckDriverImage(std::vector<uint8_t> bytes, std::string *problem);

}  // namespace errlogsim
