#include "Tools/Image/ImageCommand.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <optional>
#include <utility>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "HostLib/LittleEndian.h"
#include "HostLib/PeImage.h"
#include "Tools/Cli/CliUsage.h"
#include "Tools/Cli/ExitStatus.h"
#include "Tools/Cli/FileArguments.h"
#include "Tools/Firmware/FirmwareFormat.h"
#include "Tools/Image/DriverImage.h"
#include "Tools/Image/DriverInFirmware.h"
#include "Tools/Image/ImageFacts.h"
#include "Tools/Report/Counted.h"
#include "Tools/Report/Names.h"
#include "Tools/Scenario/JsonReader.h"
#include "Tools/Scenario/SettingsTable.h"

namespace errlogsim {

namespace {

std::string FieldNames() {
  std::string names;
  for (const DataSettingField &field : DataSettingFields())
    names += (names.empty() ? "" : ", ") + std::string(field.name);
  return names;
}

const DataSettingField *FindField(std::string_view name) {
  for (const DataSettingField &field : DataSettingFields()) {
    if (field.name == name) return &field;
  }
  return nullptr;
}

// The flash parts of server boards hold up to 64 MiB.
constexpr size_t kMaxFirmwareImage = 64 * 1024 * 1024;

// The driver in FILE: the PE image alone, or inside a firmware file or image.
std::optional<FoundDriver> LoadDriver(const std::string &path, CliIo &io, int *status) {
  std::optional<std::string> file = ReadWhole(io, path, kMaxFirmwareImage, true);
  if (!file) {
    *status = kFailure;
    return std::nullopt;
  }
  FoundDriver driver;
  driver.file.assign(file->begin(), file->end());
  std::string problem;
  std::optional<DriverPlace> place = FindDriver(driver.file, &problem);
  std::optional<DriverImage> image;
  if (place) {
    const auto begin = driver.file.begin() + ptrdiff_t(place->imageOffset);
    image = CheckDriverImage(std::vector<uint8_t>(begin, begin + ptrdiff_t(place->imageSize)), &problem);
    if (!image && place->container != DriverPlace::Container::kPeImage) {
      problem = "the PE32 section at " + Hex(place->section.offset, 8) + ": " + problem;
    }
  }
  if (!image) {
    io.err << InputName(path) << ": " << problem << "\n";
    *status = kUsageError;
    return std::nullopt;
  }
  driver.place = std::move(*place);
  driver.image = std::move(*image);
  return driver;
}

struct Change {
  const DataSettingField *field;
  uint64_t value;
};

// A --set's NAME=VALUE, or the one line that says what is wrong with it.
std::optional<Change> ParseChange(const std::string &text, std::string *problem) {
  const size_t equals = text.find('=');
  if (equals == std::string::npos) {
    *problem = "--set takes NAME=VALUE, not " + text;
    return std::nullopt;
  }
  const std::string name = text.substr(0, equals);
  const std::string valueText = text.substr(equals + 1);
  const DataSettingField *field = FindField(name);
  if (field == nullptr) {
    *problem = FindSetting(name) != nullptr
                   ? "--set " + name +
                         ": a compile-time constant in the image, not in its data (these are: " + FieldNames() + ")"
                   : "--set " + name + ": no such setting in the image's data (these are: " + FieldNames() + ")";
    return std::nullopt;
  }
  const std::string_view digits = std::string_view(valueText).substr(
      valueText.size() > 2 && valueText[0] == '0' && (valueText[1] == 'x' || valueText[1] == 'X') ? 2 : 0);
  const bool hex = digits.size() != valueText.size();
  const bool wellFormed = !digits.empty() && std::all_of(digits.begin(), digits.end(), [hex](char c) {
    return hex ? std::isxdigit(static_cast<unsigned char>(c)) != 0 : (c >= '0' && c <= '9');
  });
  if (!wellFormed) {
    *problem = "--set " + name + ": " + (valueText.empty() ? "no value" : valueText) +
               " is not a whole number (decimal, or hex with 0x)";
    return std::nullopt;
  }
  const std::optional<uint64_t> value = ParseUnsigned(valueText);
  const uint64_t max = field->size >= 8 ? UINT64_MAX : (uint64_t{1} << (8 * field->size)) - 1;
  if (!value || *value > max) {
    *problem = "--set " + name + ": " + valueText + " does not fit in its " + std::to_string(8 * field->size) +
               " bits (" + std::string(field->type) + ", at most " + Hex(max) + ")";
    return std::nullopt;
  }
  return Change{field, *value};
}

const char kFooter[] =
    "Without --set, image shows FILE: its size, sections, entry point, checksum\n"
    "and the settings the image keeps in its data (DebugPrintLevelDefault,\n"
    "DebugPrintLevelOverride). FILE may also be a firmware file, a firmware volume\n"
    "or a flash image: image then finds the driver's file (by its name, or the\n"
    "PE32 section that holds the settings) and says where it lies. With --set, it\n"
    "writes a copy to OUT with those values changed, and the checksums that cover\n"
    "them, and prints each change; FILE itself is never written. With -o -, the\n"
    "copy goes to standard output and the changes are not printed.\n";

}  // namespace

CLI::App *AddImageCommand(CLI::App &app, ImageRequest &request) {
  CLI::App *image = app.add_subcommand(
      "image", "show a built ErrorLogDxe.efi, alone or in firmware, or write a copy with other settings");
  image
      ->add_option(
          "FILE", request.file,
          "the image, a firmware file (.ffs), volume or flash image holding it; - reads it from standard input")
      ->required()
      ->type_name("");
  image->add_flag("--json", request.json, "print one JSON document")->disable_flag_override();
  image->add_option("--set", request.sets, "a setting in the image's data, in decimal or 0x hex; repeatable")
      ->type_name("NAME=VALUE")
      ->allow_extra_args(false);
  image->add_option("-o,--output", request.outputs, "where the changed copy goes, not FILE; - for standard output")
      ->type_name("OUT")
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  image->footer(kFooter);
  return image;
}

int ImageCommand(const ImageRequest &request, CliIo &io) {
  // The refusals of a --set name what is wrong with it, without the help.
  std::vector<Change> changes;
  for (const std::string &text : request.sets) {
    std::string problem;
    std::optional<Change> change = ParseChange(text, &problem);
    for (const Change &earlier : changes) {
      if (change && earlier.field == change->field)
        problem = "--set " + std::string(change->field->name) + " given twice";
    }
    if (!problem.empty()) {
      io.err << "errlog-sim: " << problem << "\n";
      return kUsageError;
    }
    changes.push_back(*change);
  }
  if (request.outputs.size() > 1) throw UsageError("-o given twice");
  const std::optional<std::string> output =
      request.outputs.empty() ? std::nullopt : std::optional<std::string>(request.outputs.front());
  const std::string &path = request.file;
  if (!changes.empty() && !output) {
    throw UsageError("--set needs -o OUT: the image is changed in a copy, never in place");
  }
  if (output && changes.empty()) throw UsageError("-o needs at least one --set");
  if (output && request.json) throw UsageError("--json shows an image; it does not go with --set");
  FileArguments files;
  files.Input(path, "the image");
  if (output) files.Output("-o", *output);
  files.Check();

  if (output && !BinaryOutputAllowed(io, *output)) return kFailure;

  int status = 0;
  std::optional<FoundDriver> driver = LoadDriver(path, io, &status);
  if (!driver) return status;
  const DriverImage &image = driver->image;

  if (changes.empty()) {
    if (request.json) {
      io.out << FactsJson(*driver, InputName(path)).dump(2) << "\n";
    } else {
      PrintFacts(*driver, InputName(path), io.out);
    }
    return 0;
  }

  // Only the values' bytes change, and the checksums that cover them: the
  // PE checksum when the image sets one (an image without one, 0, stays
  // without), and the firmware file's data checksum when its attributes say
  // it is computed.
  std::vector<uint8_t> patched = driver->file;
  const std::span pe = std::span(patched).subspan(driver->place.imageOffset, driver->place.imageSize);
  for (const Change &change : changes) {
    WriteLittle(pe, image.recordOffset + change.field->offset, change.field->size, change.value);
  }
  const uint32_t checksum = image.pe.checksum == 0 ? 0 : pe::Checksum(pe, image.pe.checksumOffset);
  WriteLittle(pe, image.pe.checksumOffset, 4, checksum);
  const fw::FilePlace &file = driver->place.file;
  const bool inFile = driver->place.container != DriverPlace::Container::kPeImage && file.DataChecksummed();
  if (inFile) {
    patched[file.offset + 17] =
        fw::Checksum8(std::span(patched).subspan(file.DataOffset(), file.size - file.headerSize));
  }
  if (!WriteArgument(io, *output, std::span(reinterpret_cast<const char *>(patched.data()), patched.size()), true)) {
    return kFailure;
  }
  if (IsStandardStream(*output)) return 0;

  for (const Change &change : changes) {
    io.out << change.field->name << ": " << Hex(image.Value(*change.field), HexDigits(*change.field)) << " -> "
           << Hex(change.value, HexDigits(*change.field)) << "\n";
  }
  if (checksum != image.pe.checksum) {
    io.out << "Checksum: " << Hex(image.pe.checksum, 8) << " -> " << Hex(checksum, 8) << "\n";
  }
  if (inFile && patched[file.offset + 17] != file.dataChecksum) {
    io.out << "File data checksum: " << Hex(file.dataChecksum, 2) << " -> " << Hex(patched[file.offset + 17], 2)
           << "\n";
  }
  io.out << *output << ": written, " << Counted(patched.size(), "byte", "bytes") << "\n";
  return 0;
}

}  // namespace errlogsim
