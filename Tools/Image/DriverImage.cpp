#include "Tools/Image/DriverImage.h"

#include <algorithm>
#include <cstddef>
#include <utility>

#include "HostLib/DriverChecks.h"
#include "HostLib/LittleEndian.h"
#include "Settings.h"
#include "Sim/Firmware/Firmware.h"
#include "Tools/Report/Names.h"

namespace errlogsim {

namespace {

#define SETTING(Type, Name, Value, Meaning)
#define SETTING_IN_DATA(Type, Name, Value, Meaning) \
  DataSettingField{#Name, #Type, Meaning, offsetof(DataSettingsRecord, Name), sizeof(DataSettingsRecord::Name)},
const DataSettingField kFields[] = {
#include "Settings.def"
};
#undef SETTING_IN_DATA
#undef SETTING

const EFI_GUID kSignature = DATA_SETTINGS_SIGNATURE;
constexpr size_t kRecordHeaderSize = offsetof(DataSettingsRecord, Version) + 2 * sizeof(UINT32);

}  // namespace

std::span<const DataSettingField> DataSettingFields() { return kFields; }

std::span<const uint8_t> SettingsSignature() {
  return std::span(reinterpret_cast<const uint8_t *>(&kSignature), sizeof kSignature);
}

uint64_t DriverImage::Value(const DataSettingField &field) const {
  return ReadLittle(bytes, recordOffset + field.offset, field.size);
}

std::optional<DriverImage> CheckDriverImage(std::vector<uint8_t> bytes, std::string *problem) {
  DriverImage image;
  image.bytes = std::move(bytes);
  std::string peProblem;
  std::optional<pe::Image> pe = pe::ParseImage(image.bytes, &peProblem);
  auto notOurs = [&](const std::string &what) {
    *problem = "not this driver's image: " + what;
    return std::nullopt;
  };
  if (!pe) return notOurs(peProblem == "not PE32+" ? peProblem : "not PE32+ (" + peProblem + ")");
  image.pe = std::move(*pe);
  if (std::optional<std::string> kind = pe::DriverKindProblem(image.pe)) return notOurs(*kind);

  const auto *signature = reinterpret_cast<const uint8_t *>(&kSignature);
  std::vector<uint64_t> found;
  for (auto at = image.bytes.begin();
       (at = std::search(at, image.bytes.end(), signature, signature + sizeof(kSignature))) != image.bytes.end();
       ++at) {
    found.push_back(uint64_t(at - image.bytes.begin()));
  }
  const std::string record = "settings record (signature " + sim::GuidToString(kSignature) + ")";
  if (found.empty()) return notOurs("no " + record);
  if (found.size() > 1) {
    std::string offsets;
    for (uint64_t offset : found) offsets += (offsets.empty() ? "" : ", ") + Hex(offset);
    return notOurs("the " + record + " is there " + std::to_string(found.size()) + " times, at file offsets " +
                   offsets);
  }
  image.recordOffset = found[0];
  const auto *section = image.pe.SectionHolding(image.recordOffset, kRecordHeaderSize);
  if (section == nullptr) {
    return notOurs("the " + record + " at file offset " + Hex(image.recordOffset) + " is in no section's data");
  }
  const auto version = uint32_t(ReadLittle(image.bytes, image.recordOffset + offsetof(DataSettingsRecord, Version), 4));
  const auto size = uint32_t(ReadLittle(image.bytes, image.recordOffset + offsetof(DataSettingsRecord, Size), 4));
  if (version != DATA_SETTINGS_VERSION || size != sizeof(DataSettingsRecord)) {
    *problem = "settings record version " + std::to_string(version) + " of " + std::to_string(size) +
               " bytes; this errlog-sim reads version " + std::to_string(DATA_SETTINGS_VERSION) + " of " +
               std::to_string(sizeof(DataSettingsRecord)) + " bytes";
    return std::nullopt;
  }
  const uint64_t inSection = image.recordOffset - section->rawOffset;
  if (image.pe.SectionHolding(image.recordOffset, size) != section || inSection + size > section->virtualSize) {
    return notOurs("the " + record + " runs past the end of " + section->name);
  }
  image.recordSection = size_t(section - image.pe.sections.data());
  image.recordAddress = uint32_t(section->virtualAddress + inSection);
  return image;
}

}  // namespace errlogsim
