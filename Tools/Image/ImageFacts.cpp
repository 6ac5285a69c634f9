#include "Tools/Image/ImageFacts.h"

#include <algorithm>

#include "Settings.h"
#include "Tools/Firmware/DriverFile.h"
#include "Tools/Report/Names.h"

namespace errlogsim {

namespace {

std::string FileTypeText(uint8_t type) { return type == fw::kFileTypeDriver ? "DXE driver" : "type " + Hex(type, 2); }

std::string DataChecksumText(const fw::FilePlace &file) {
  return "data checksum " + Hex(file.dataChecksum, 2) + (file.DataChecksummed() ? " (computed)" : " (fixed)");
}

void PrintPlace(const FoundDriver &driver, const std::string &path, std::ostream &out) {
  const DriverPlace &place = driver.place;
  const bool inVolume = place.container == DriverPlace::Container::kFirmwareImage;
  out << path << ": " << driver.file.size() << " bytes, "
      << (inVolume ? "a firmware image of " + std::to_string(place.volumeCount) +
                         (place.volumeCount == 1 ? " volume" : " volumes")
                   : std::string("a firmware file"))
      << "\n";
  if (inVolume) {
    out << "  volume at " << Hex(place.volume.offset, 8) << ": " << place.volume.length << " bytes, file system "
        << fw::GuidText(place.volume.fileSystem) << "\n";
  }
  out << "  file at " << Hex(place.file.offset, 8) << ": " << fw::GuidText(place.file.name) << ", "
      << FileTypeText(place.file.type) << ", " << place.file.size << " bytes, " << DataChecksumText(place.file)
      << (place.byName ? ""
                       : "; not the driver's name " + fw::GuidText(kDriverFileGuid) + ", found by the settings record")
      << "\n"
      << "  PE32 section at " << Hex(place.section.offset, 8) << ": the image at " << Hex(place.imageOffset, 8) << ", "
      << place.imageSize << " bytes\n";
}

nlohmann::ordered_json PlaceJson(const FoundDriver &driver) {
  const DriverPlace &place = driver.place;
  if (place.container == DriverPlace::Container::kPeImage) return nullptr;
  const bool inVolume = place.container == DriverPlace::Container::kFirmwareImage;
  return {{"container", inVolume ? "firmware image" : "firmware file"},
          {"fileSize", driver.file.size()},
          {"volumes", place.volumeCount},
          {"volume", inVolume ? nlohmann::ordered_json{{"offset", place.volume.offset},
                                                       {"length", place.volume.length},
                                                       {"fileSystem", fw::GuidText(place.volume.fileSystem)}}
                              : nlohmann::ordered_json(nullptr)},
          {"file",
           {{"offset", place.file.offset},
            {"name", fw::GuidText(place.file.name)},
            {"foundBy", place.byName ? "name" : "settings record"},
            {"type", place.file.type},
            {"attributes", place.file.attributes},
            {"size", place.file.size},
            {"dataChecksum", place.file.dataChecksum}}},
          {"section", {{"offset", place.section.offset}, {"type", place.section.type}}},
          {"imageOffset", place.imageOffset},
          {"imageSize", place.imageSize},
          {"settingsRecordOffset", place.imageOffset + driver.image.recordOffset}};
}

std::string ChecksumText(const DriverImage &image) {
  if (image.pe.checksum == 0) return Hex(0, 8) + ", none set";
  const uint32_t sum = pe::Checksum(image.bytes, image.pe.checksumOffset);
  return Hex(image.pe.checksum, 8) +
         (sum == image.pe.checksum ? ", matches the file" : ", the file sums to " + Hex(sum, 8));
}

std::string Padded(std::string text, size_t width) {
  if (text.size() < width) text.append(width - text.size(), ' ');
  return text;
}

}  // namespace

int HexDigits(const DataSettingField &field) { return int(2 * field.size); }

void PrintFacts(const FoundDriver &driver, const std::string &path, std::ostream &out) {
  const DriverImage &image = driver.image;
  const pe::Image &pe = image.pe;
  const bool alone = driver.place.container == DriverPlace::Container::kPeImage;
  if (!alone) PrintPlace(driver, path, out);
  out << (alone ? path : "PE32 image") << ": " << pe.fileSize
      << " bytes, PE32+ for AMD64, EFI boot service driver (subsystem 11)\n"
      << "Entry point: " << Hex(pe.entryPoint) << " (image base " << Hex(pe.imageBase) << ", " << pe.sizeOfImage
      << " bytes once loaded)\n"
      << "Checksum: " << ChecksumText(image) << "\n"
      << "Sections:\n"
      << "  " << Padded("name", 9) << Padded("address", 12) << Padded("virtual size", 14) << Padded("file offset", 13)
      << Padded("file size", 11) << "kind, access\n";
  for (const pe::Section &section : pe.sections) {
    std::string kind = section.Kind();
    out << "  " << Padded(section.name, 9) << Padded(Hex(section.virtualAddress, 8), 12)
        << Padded(std::to_string(section.virtualSize), 14) << Padded(Hex(section.rawOffset, 8), 13)
        << Padded(std::to_string(section.rawSize), 11) << (kind.empty() ? "" : kind + ", ") << section.Access() << "\n";
  }
  out << "Settings in the image's data: record in " << image.RecordSection().name << " at "
      << Hex(image.recordAddress, 8) << " (file offset " << Hex(image.recordOffset, 8)
      << (alone ? "" : " in the image, " + Hex(driver.place.imageOffset + image.recordOffset, 8) + " in " + path)
      << "), version " << DATA_SETTINGS_VERSION << ", " << sizeof(DataSettingsRecord) << " bytes\n";
  size_t width = 0;
  for (const DataSettingField &field : DataSettingFields()) width = std::max(width, field.name.size());
  for (const DataSettingField &field : DataSettingFields()) {
    out << "  " << Padded(std::string(field.name), width + 2)
        << Padded(Hex(image.Value(field), HexDigits(field)), 2 + 16 + 2) << field.meaning << "\n";
  }
}

nlohmann::ordered_json FactsJson(const FoundDriver &driver, const std::string &path) {
  const DriverImage &image = driver.image;
  const pe::Image &pe = image.pe;
  nlohmann::ordered_json sections = nlohmann::ordered_json::array();
  for (const pe::Section &section : pe.sections) {
    sections.push_back({{"name", section.name},
                        {"virtualAddress", section.virtualAddress},
                        {"virtualSize", section.virtualSize},
                        {"fileOffset", section.rawOffset},
                        {"fileSize", section.rawSize},
                        {"characteristics", section.characteristics}});
  }
  nlohmann::ordered_json settings = nlohmann::ordered_json::object();
  nlohmann::ordered_json fields = nlohmann::ordered_json::array();
  for (const DataSettingField &field : DataSettingFields()) {
    settings[std::string(field.name)] = image.Value(field);
    fields.push_back({{"name", field.name},
                      {"type", field.type},
                      {"fileOffset", image.recordOffset + field.offset},
                      {"size", field.size}});
  }
  return {{"file", path},
          {"fileSize", pe.fileSize},
          {"machine", pe.machine},
          {"subsystem", pe.subsystem},
          {"imageBase", pe.imageBase},
          {"entryPoint", pe.entryPoint},
          {"sizeOfImage", pe.sizeOfImage},
          {"checksum", pe.checksum},
          {"sections", sections},
          {"settingsRecord",
           {{"section", image.RecordSection().name},
            {"virtualAddress", image.recordAddress},
            {"fileOffset", image.recordOffset},
            {"version", DATA_SETTINGS_VERSION},
            {"size", sizeof(DataSettingsRecord)},
            {"fields", fields}}},
          {"settings", settings},
          {"firmware", PlaceJson(driver)}};
}

}  // namespace errlogsim
