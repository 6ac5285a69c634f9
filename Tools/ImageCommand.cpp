#include "Tools/ImageCommand.h"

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

#include "Settings.h"
#include "Sim/Firmware/Firmware.h"
#include "Tools/Cli.h"
#include "Tools/CliUsage.h"
#include "Tools/Counted.h"
#include "Tools/FileArguments.h"
#include "Tools/JsonReader.h"
#include "Tools/Names.h"
#include "Tools/PeImage.h"
#include "Tools/SettingsTable.h"

namespace errlogsim {

namespace {

// Expands to nothing, so an entry of Settings.def that is a compile-time constant gets no row in
// kFields.
#define SETTING(Type, Name, Value, Meaning)
#define SETTING_IN_DATA(Type, Name, Value, Meaning) \
  DataSettingField{#Name, #Type, Meaning, offsetof(DataSettingsRecord, Name), sizeof(DataSettingsRecord::Name)},
// Offsets and sizes are taken from DataSettingsRecord itself, so a change to that struct reaches
// the table without an edit here.
const DataSettingField kFields[] = {
#include "Settings.def"
};
#undef SETTING_IN_DATA
#undef SETTING

const EFI_GUID kSignature = DATA_SETTINGS_SIGNATURE;
// Reaches over Version and one more UINT32. This much must lie in a section before the record's
// version and size can be read.
constexpr size_t kRecordHeaderSize = offsetof(DataSettingsRecord, Version) + 2 * sizeof(UINT32);

std::string FieldNames() {
  std::string names;
  for (const DataSettingField &field : kFields) names += (names.empty() ? "" : ", ") + std::string(field.name);
  return names;
}

// The match is exact, case included. The result points into the static table, so two changes to
// one setting hold equal pointers, which is how ImageCommand finds a repeated --set.
const DataSettingField *FindField(std::string_view name) {
  for (const DataSettingField &field : kFields) {
    if (field.name == name) return &field;
  }
  return nullptr;
}

// Puts the value together byte by byte, so neither alignment nor the host's byte order matters: 34
// 12 00 00 gives 0x1234. The caller keeps at + size within the bytes and size at 8 or less, as a
// shift by 64 would be undefined.
uint64_t ReadLittle(std::span<const uint8_t> bytes, size_t at, size_t size) {
  uint64_t value = 0;
  for (size_t i = 0; i < size; i++) value |= uint64_t{bytes[at + i]} << (8 * i);
  return value;
}

// Stores the low `size` bytes and silently drops the rest: 0x1FF written to one byte leaves FF.
// ParseChange therefore has to refuse values that are too wide beforehand.
void WriteLittle(std::vector<uint8_t> &bytes, size_t at, size_t size, uint64_t value) {
  for (size_t i = 0; i < size; i++) bytes[at + i] = uint8_t(value >> (8 * i));
}

// A built ErrorLogDxe.efi and where its settings record lies.
struct DriverImage {
  // The file as it was read; patching works on a copy of it.
  std::vector<uint8_t> bytes;
  pe::Image pe;
  uint64_t recordOffset = 0;   // in the file
  size_t recordSection = 0;    // index in pe.sections
  uint32_t recordAddress = 0;  // relative to the image base

  // The section is kept as an index because a pointer into pe.sections would still refer to the
  // old vector after a DriverImage is copied.
  const pe::Section &RecordSection() const { return pe.sections[recordSection]; }

  // Holds only for an image that passed CheckDriverImage, which makes sure that the whole record
  // is in the file and has the size kFields was built for.
  uint64_t Value(const DataSettingField &field) const {
    return ReadLittle(bytes, recordOffset + field.offset, field.size);
  }
};

// The image, or the one line that says why FILE is not this driver's image.
std::optional<DriverImage> CheckDriverImage(std::vector<uint8_t> bytes, std::string *problem) {
  DriverImage image;
  image.bytes = std::move(bytes);
  std::string peProblem;
  std::optional<pe::Image> pe = pe::ParseImage(image.bytes, &peProblem);
  // Sets the message and yields the empty result in one expression, so that each check can return
  // it directly.
  auto notOurs = [&](const std::string &what) {
    *problem = "not this driver's image: " + what;
    return std::nullopt;
  };
  // The bare reason is passed on as it is, which avoids "not PE32+ (not PE32+)"; other parse
  // problems are added in brackets.
  if (!pe) return notOurs(peProblem == "not PE32+" ? peProblem : "not PE32+ (" + peProblem + ")");
  image.pe = std::move(*pe);
  if (image.pe.machine != pe::kMachineAmd64) {
    return notOurs("machine " + Hex(image.pe.machine, 4) + ", not AMD64 (0x8664)");
  }
  if (image.pe.subsystem != pe::kSubsystemEfiBootServiceDriver) {
    return notOurs("subsystem " + std::to_string(image.pe.subsystem) +
                   (image.pe.subsystem == pe::kSubsystemEfiApplication ? " (EFI application)" : "") +
                   ", not an EFI boot service driver (11)");
  }

  // The GUID is searched for as raw memory, so this relies on a host that lays out its fields as
  // the image does, in little-endian order.
  const auto *signature = reinterpret_cast<const uint8_t *>(&kSignature);
  std::vector<uint64_t> found;
  // The whole file is searched, not just the sections. Stepping on by one byte after a hit also
  // finds copies that are unaligned or overlap.
  for (auto at = image.bytes.begin();
       (at = std::search(at, image.bytes.end(), signature, signature + sizeof(kSignature))) != image.bytes.end();
       ++at) {
    found.push_back(uint64_t(at - image.bytes.begin()));
  }
  const std::string record = "settings record (signature " + sim::GuidToString(kSignature) + ")";
  if (found.empty()) return notOurs("no " + record);
  // With several hits nothing here tells which record the driver reads, and patching the wrong one
  // would change nothing. All offsets are listed instead.
  if (found.size() > 1) {
    std::string offsets;
    for (uint64_t offset : found) offsets += (offsets.empty() ? "" : ", ") + Hex(offset);
    return notOurs("the " + record + " is there " + std::to_string(found.size()) + " times, at file offsets " +
                   offsets);
  }
  image.recordOffset = found[0];
  // Only the header is checked at this point, because the record's own size has not been read yet;
  // the full length is checked further down.
  const auto *section = image.pe.SectionHolding(image.recordOffset, kRecordHeaderSize);
  if (section == nullptr) {
    return notOurs("the " + record + " at file offset " + Hex(image.recordOffset) + " is in no section's data");
  }
  const auto version = uint32_t(ReadLittle(image.bytes, image.recordOffset + offsetof(DataSettingsRecord, Version), 4));
  const auto size = uint32_t(ReadLittle(image.bytes, image.recordOffset + offsetof(DataSettingsRecord, Size), 4));
  // Both must agree, since the offsets in kFields describe only the layout compiled in here. This
  // message does not go through notOurs: the signature was found, only the layout differs.
  if (version != DATA_SETTINGS_VERSION || size != sizeof(DataSettingsRecord)) {
    *problem = "settings record version " + std::to_string(version) + " of " + std::to_string(size) +
               " bytes; this errlog-sim reads version " + std::to_string(DATA_SETTINGS_VERSION) + " of " +
               std::to_string(sizeof(DataSettingsRecord)) + " bytes";
    return std::nullopt;
  }
  const uint64_t inSection = image.recordOffset - section->rawOffset;
  // The whole record must be in the same section's file data and also within its virtualSize,
  // because file data past that is padding. With a virtualSize of 0x120, a record of 0x20 bytes at
  // 0x110 would end at 0x130 and is refused.
  if (image.pe.SectionHolding(image.recordOffset, size) != section || inSection + size > section->virtualSize) {
    return notOurs("the " + record + " runs past the end of " + section->name);
  }
  image.recordSection = size_t(section - image.pe.sections.data());
  // Moves the file offset to the loaded address: a record at file offset 0x2410, in a section with
  // rawOffset 0x2400 and virtualAddress 0x3000, is at 0x3010.
  image.recordAddress = uint32_t(section->virtualAddress + inSection);
  return image;
}

// Writes `status` only on failure: kFailure when the file could not be read, kUsageError when its
// content is refused. ImageCommand returns that value as it is.
std::optional<DriverImage> LoadDriverImage(const std::string &path, CliIo &io, int *status) {
  std::optional<std::string> file = ReadWhole(io, path, kMaxInputFile, true);
  if (!file) {
    *status = kFailure;
    return std::nullopt;
  }
  std::string problem;
  std::optional<DriverImage> image = CheckDriverImage(std::vector<uint8_t>(file->begin(), file->end()), &problem);
  if (!image) {
    io.err << InputName(path) << ": " << problem << "\n";
    *status = kUsageError;
  }
  return image;
}

// Two digits for each byte, so a 4-byte setting shows 8 digits, leading zeros included.
int HexDigits(const DataSettingField &field) { return int(2 * field.size); }

// A stored 0 means that no checksum was set, so it is not reported as a mismatch. The field's
// offset is passed because a PE checksum is defined with its own field counted as zero.
std::string ChecksumText(const DriverImage &image) {
  if (image.pe.checksum == 0) return Hex(0, 8) + ", none set";
  const uint32_t sum = pe::Checksum(image.bytes, image.pe.checksumOffset);
  return Hex(image.pe.checksum, 8) +
         (sum == image.pe.checksum ? ", matches the file" : ", the file sums to " + Hex(sum, 8));
}

// Text wider than the column is returned uncut: the row shifts, but nothing is lost.
std::string Padded(std::string text, size_t width) {
  if (text.size() < width) text.append(width - text.size(), ' ');
  return text;
}

// Machine and subsystem can be fixed text here, because CheckDriverImage has refused every other
// value.
void PrintFacts(const DriverImage &image, const std::string &path, std::ostream &out) {
  const pe::Image &pe = image.pe;
  out << path << ": " << pe.fileSize << " bytes, PE32+ for AMD64, EFI boot service driver (subsystem 11)\n"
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
      << Hex(image.recordAddress, 8) << " (file offset " << Hex(image.recordOffset, 8) << "), version "
      << DATA_SETTINGS_VERSION << ", " << sizeof(DataSettingsRecord) << " bytes\n";
  size_t width = 0;
  for (const DataSettingField &field : kFields) width = std::max(width, field.name.size());
  // The value column holds "0x", up to 16 digits for an 8-byte setting and a gap of two spaces.
  for (const DataSettingField &field : kFields) {
    out << "  " << Padded(std::string(field.name), width + 2)
        << Padded(Hex(image.Value(field), HexDigits(field)), 2 + 16 + 2) << field.meaning << "\n";
  }
}

nlohmann::ordered_json FactsJson(const DriverImage &image, const std::string &path) {
  const pe::Image &pe = image.pe;
  // Starting from array() rather than a null value makes an empty list print as [].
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
  // Each setting goes in twice: its value under `settings`, its place under `fields`. The
  // fileOffset there counts from the start of the file, so offset 24 in a record at 9216 is given
  // as 9240.
  for (const DataSettingField &field : kFields) {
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
          {"settings", settings}};
}

// A change that has been checked: `field` points into kFields and `value` fits in the field's
// size.
struct Change {
  const DataSettingField *field;
  uint64_t value;
};

// A --set's NAME=VALUE, or the one line that says what is wrong with it.
std::optional<Change> ParseChange(const std::string &text, std::string *problem) {
  // The first equals sign splits the text, so in A=1=2 the value is 1=2, which fails the number
  // check below when A is a setting.
  const size_t equals = text.find('=');
  if (equals == std::string::npos) {
    *problem = "--set takes NAME=VALUE, not " + text;
    return std::nullopt;
  }
  const std::string name = text.substr(0, equals);
  const std::string valueText = text.substr(equals + 1);
  const DataSettingField *field = FindField(name);
  // A name that exists but is compiled in gets its own message, so the user learns that no --set
  // can reach it.
  if (field == nullptr) {
    *problem = FindSetting(name) != nullptr
                   ? "--set " + name +
                         ": a compile-time constant in the image, not in its data (these are: " + FieldNames() + ")"
                   : "--set " + name + ": no such setting in the image's data (these are: " + FieldNames() + ")";
    return std::nullopt;
  }
  // The prefix is cut off only when something follows it. A lone 0x keeps both characters, counts
  // as decimal and is refused because of its x.
  const std::string_view digits = std::string_view(valueText).substr(
      valueText.size() > 2 && valueText[0] == '0' && (valueText[1] == 'x' || valueText[1] == 'X') ? 2 : 0);
  // A shorter `digits` means that a prefix was cut: 0x1F leaves 1F, 2 characters against 4.
  const bool hex = digits.size() != valueText.size();
  const bool wellFormed = !digits.empty() && std::all_of(digits.begin(), digits.end(), [hex](char c) {
    // The cast is needed because isxdigit is undefined for negative char values.
    return hex ? std::isxdigit(static_cast<unsigned char>(c)) != 0 : (c >= '0' && c <= '9');
  });
  if (!wellFormed) {
    *problem = "--set " + name + ": " + (valueText.empty() ? "no value" : valueText) +
               " is not a whole number (decimal, or hex with 0x)";
    return std::nullopt;
  }
  // The text is known to be all digits by now, so an empty result is reported like a value that is
  // too large.
  const std::optional<uint64_t> value = ParseUnsigned(valueText);
  // An 8-byte field needs its own case, since shifting by 64 is undefined. For 4 bytes this gives
  // 0xFFFFFFFF.
  const uint64_t max = field->size >= 8 ? UINT64_MAX : (uint64_t{1} << (8 * field->size)) - 1;
  if (!value || *value > max) {
    *problem = "--set " + name + ": " + valueText + " does not fit in its " + std::to_string(8 * field->size) +
               " bits (" + std::string(field->type) + ", at most " + Hex(max) + ")";
    return std::nullopt;
  }
  return Change{field, *value};
}

// The setting names are written out here, so unlike the list from FieldNames they do not follow
// Settings.def.
const char kFooter[] =
    "Without --set, image shows FILE: its size, sections, entry point, checksum\n"
    "and the settings the image keeps in its data (DebugPrintLevelDefault,\n"
    "DebugPrintLevelOverride). With --set, it writes a copy to OUT with those\n"
    "values changed and prints each change; FILE itself is never written. With\n"
    "-o -, the copy goes to standard output and the changes are not printed.\n";

}  // namespace

std::span<const DataSettingField> DataSettingFields() { return kFields; }

CLI::App *AddImageCommand(CLI::App &app, ImageRequest &request) {
  CLI::App *image = app.add_subcommand("image", "show a built ErrorLogDxe.efi, or write a copy with other settings");
  image->add_option("FILE", request.file, "the image; - reads it from standard input")->required()->type_name("");
  image->add_flag("--json", request.json, "print one JSON document")->disable_flag_override();
  // Without allow_extra_args(false), a --set in front of FILE would take FILE as a second value.
  image->add_option("--set", request.sets, "a setting in the image's data, in decimal or 0x hex; repeatable")
      ->type_name("NAME=VALUE")
      ->allow_extra_args(false);
  // All values are collected so that a second -o reaches ImageCommand, which refuses it with its
  // own message.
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
  std::optional<DriverImage> image = LoadDriverImage(path, io, &status);
  if (!image) return status;

  if (changes.empty()) {
    if (request.json) {
      io.out << FactsJson(*image, InputName(path)).dump(2) << "\n";
    } else {
      PrintFacts(*image, InputName(path), io.out);
    }
    return 0;
  }

  std::vector<uint8_t> patched = image->bytes;
  for (const Change &change : changes) {
    WriteLittle(patched, image->recordOffset + change.field->offset, change.field->size, change.value);
  }
  // A checksum the image sets is kept true; an image without one (0) stays
  // without.
  const uint32_t checksum = image->pe.checksum == 0 ? 0 : pe::Checksum(patched, image->pe.checksumOffset);
  WriteLittle(patched, image->pe.checksumOffset, 4, checksum);
  if (!WriteArgument(io, *output, std::span(reinterpret_cast<const char *>(patched.data()), patched.size()), true)) {
    return kFailure;
  }
  if (IsStandardStream(*output)) return 0;

  for (const Change &change : changes) {
    io.out << change.field->name << ": " << Hex(image->Value(*change.field), HexDigits(*change.field)) << " -> "
           << Hex(change.value, HexDigits(*change.field)) << "\n";
  }
  if (checksum != image->pe.checksum) {
    io.out << "Checksum: " << Hex(image->pe.checksum, 8) << " -> " << Hex(checksum, 8) << "\n";
  }
  io.out << *output << ": written, " << Counted(patched.size(), "byte", "bytes") << "\n";
  return 0;
}

}  // namespace errlogsim
