// errlog-sim image on firmware files, volumes and flash images made here with
// the firmware writer around a PE32+ image like the driver's: the driver
// found by its file name or its settings record, patched where it lies with
// only the values' bytes and the checksums that cover them changed, and the
// containers it refuses, each with the offset of what is wrong.
// Tests/Tools/Image/check-firmware.sh checks the built files with UEFIExtract.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "HostLib/Numbers.h"
#include "Tests/Tools/DriverImageFixture.h"
#include "Tests/Tools/ErrlogSimCli.h"
#include "Tools/Firmware/DriverFile.h"
#include "Tools/Firmware/FirmwareReader.h"
#include "Tools/Firmware/FirmwareWriter.h"

namespace {

using errlogsimtest::CliResult;
using errlogsimtest::ReadFile;
using errlogsimtest::RunCli;
using errlogsimtest::TempDir;

constexpr fw::Guid kOtherName =
    fw::MakeGuid(0x0E5C7B21, 0x44A9, 0x4D3E, {0x8F, 0x61, 0x2C, 0x9B, 0x07, 0xD4, 0x3A, 0x15});
constexpr size_t kFlashPadding = 0x800;  // erased bytes before the first volume
constexpr size_t kVolumeHeader = 0x48;

fw::Bytes Bytes(const std::string &text) { return fw::Bytes(text.begin(), text.end()); }
std::string Text(const fw::Bytes &bytes) { return std::string(bytes.begin(), bytes.end()); }

fw::Bytes DriverPe(uint16_t subsystem = 11) { return Bytes(drivertest::MakeImage({.subsystem = subsystem})); }

// A DXE driver file of `sections`, by default the driver's own.
fw::Bytes DriverFileOf(std::vector<fw::Bytes> sections, uint8_t attributes = fw::kFileChecksum,
                       const fw::Guid &name = errlogsim::kDriverFileGuid) {
  return fw::File(name, fw::kFileTypeDriver, attributes, sections);
}
fw::Bytes Pe32(const fw::Bytes &pe) { return fw::Section(fw::kSectionPe32, pe); }

fw::Bytes Concatenated(std::initializer_list<fw::Bytes> parts) {
  fw::Bytes all;
  for (const fw::Bytes &part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// Erased padding, a volume of a file of another name, padding, and a
// volume of `files`.
fw::Bytes Flash(std::vector<fw::Bytes> files) {
  const fw::Bytes other[] = {DriverFileOf({fw::Section(fw::kSectionUserInterface, fw::Ucs2("Other"))}, 0, kOtherName)};
  return Concatenated({fw::Bytes(kFlashPadding, 0xFF), fw::Volume(other, 0x1000), fw::Bytes(0x1000, 0xFF),
                       fw::Volume(files, 0x1000), fw::Bytes(0x800, 0xFF)});
}

// The file at `at` with its size field set to `size` and its header
// checksum made good again.
fw::Bytes WithFileSize(fw::Bytes bytes, size_t at, size_t size) {
  bytes[at + 20] = uint8_t(size);
  bytes[at + 21] = uint8_t(size >> 8);
  bytes[at + 22] = uint8_t(size >> 16);
  bytes[at + 16] = fw::FileHeaderChecksum(std::span(bytes).subspan(at, fw::kFileHeaderSize));
  return bytes;
}

// Whether every checksum of every volume (or of the files of a .ffs) is good.
bool ChecksumsGood(const fw::Bytes &bytes) {
  fw::Problem problem;
  const std::optional<std::vector<fw::VolumePlace>> volumes = fw::FindVolumes(bytes, &problem);
  if (!volumes) return false;
  return !volumes->empty() || fw::WalkFiles(bytes, 0, bytes.size(), true, &problem).has_value();
}

TEST(ErrlogSimFirmware, PatchesTheDriverWhereItLies) {
  const fw::Bytes pe = DriverPe();
  const fw::Bytes depex = fw::Section(fw::kSectionDxeDepex, std::vector<uint8_t>{fw::kDepexTrue, fw::kDepexEnd});
  const fw::Bytes built = errlogsim::DriverFile(pe, "1.2.3");
  // An older copy of the file, deleted: its state's deleted bit written too.
  fw::Bytes deleted = built;
  deleted[23] &= uint8_t(~fw::kStateDeleted);
  const struct {
    const char *name;
    fw::Bytes bytes;
    const char *shown;  // the first line's end
    bool checksummed;
    bool byName;
  } cases[] = {
      {"driver.ffs", built, "a firmware file", true, true},
      {"fixed.ffs", DriverFileOf({depex, Pe32(pe)}, 0), "a firmware file", false, true},
      {"driver.fv", errlogsim::DriverVolume(built), "a firmware image of 1 volume", true, true},
      {"flash.bin", Flash({DriverFileOf({depex}, fw::kFileChecksum, kOtherName), built}),
       "a firmware image of 2 volumes", true, true},
      {"updated.bin", Flash({deleted, built}), "a firmware image of 2 volumes", true, true},
      {"renamed.bin", Flash({DriverFileOf({depex, Pe32(pe)}, fw::kFileChecksum, kOtherName)}),
       "a firmware image of 2 volumes", true, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string input = dir.Write(c.name, Text(c.bytes));
    CliResult shown = RunCli({"image", input});
    ASSERT_EQ(shown.status, 0) << shown.err;
    EXPECT_EQ(shown.out.substr(0, shown.out.find('\n')),
              input + ": " + std::to_string(c.bytes.size()) + " bytes, " + c.shown);
    EXPECT_EQ(shown.out.find("found by the settings record") != std::string::npos, !c.byName) << shown.out;
    const nlohmann::json facts = nlohmann::json::parse(RunCli({"image", input, "--json"}).out)["firmware"];
    const size_t record = facts["settingsRecordOffset"], file = facts["file"]["offset"];
    EXPECT_EQ(record, size_t(facts["imageOffset"]) + drivertest::ImageShape::kRecordInRdata);

    const std::string output = dir.Path("patched");
    CliResult set = RunCli({"image", input, "--set", "DebugPrintLevelDefault=0x80000004", "-o", output});
    ASSERT_EQ(set.status, 0) << set.err;
    EXPECT_EQ(set.out.find("File data checksum: ") != std::string::npos, c.checksummed) << set.out;
    const fw::Bytes patched = Bytes(ReadFile(output));
    ASSERT_EQ(patched.size(), c.bytes.size());
    std::set<size_t> differing;
    for (size_t i = 0; i < patched.size(); i++) {
      if (patched[i] != c.bytes[i]) differing.insert(i);
    }
    std::set<size_t> expected = {record + 24, record + 27};  // 0x80000004 over 0
    if (c.checksummed) expected.insert(file + 17);
    EXPECT_EQ(differing, expected);
    EXPECT_TRUE(ChecksumsGood(patched));
    EXPECT_EQ(nlohmann::json::parse(RunCli({"image", output, "--json"}).out)["settings"]["DebugPrintLevelDefault"],
              0x80000004u);
  }
}

// One line naming the file and what is wrong, with its offset; status 2;
// nothing written.
TEST(ErrlogSimFirmware, RefusesWhatItCannotPatchWhereItLies) {
  const fw::Bytes pe = DriverPe();
  const fw::Bytes driver = errlogsim::DriverFile(pe, "1");
  // Where the second volume's first file lies in Flash().
  const size_t secondVolume = kFlashPadding + 0x1000 + 0x1000;
  const size_t firstFile = secondVolume + kVolumeHeader;
  fw::Bytes badVolumeSum = Flash({driver});
  badVolumeSum[secondVolume + 54] ^= 1;  // the reserved byte, which the checksum covers
  const fw::Bytes flash = Flash({driver});
  fw::Bytes badHeaderSum = flash;
  badHeaderSum[firstFile + 18] = 0x09;  // the type
  fw::Bytes badDataSum = flash;
  badDataSum[firstFile + fw::kFileHeaderSize + 4] ^= 0xFF;
  const fw::Bytes volumeGuid(16, 0x5A);
  fw::Bytes signedBody = volumeGuid;
  signedBody.insert(signedBody.end(), {0x18, 0x00, 0x02, 0x00});  // data offset, authentication status valid
  const fw::Bytes pe32 = Pe32(pe);
  signedBody.insert(signedBody.end(), pe32.begin(), pe32.end());
  const fw::Bytes compressedBody = {0x00, 0x10, 0x00, 0x00, 0x01, 0x33, 0x44};
  const struct {
    const char *name;
    fw::Bytes bytes;
    std::string error;
  } cases[] = {
      {"compressed", Flash({DriverFileOf({fw::Section(fw::kSectionCompression, compressedBody)})}),
       "the driver in file " + fw::GuidText(errlogsim::kDriverFileGuid) +
           " at 0x00002848 is inside the compressed section at 0x00002860, which must be unpacked first"},
      {"signed", Flash({DriverFileOf({fw::Section(fw::kSectionGuidDefined, signedBody)}, 0, kOtherName)}),
       "is inside the GUID-defined section at 0x00002860 (5A5A5A5A-5A5A-5A5A-5A5A-5A5A5A5A5A5A), which must be "
       "unpacked first"},
      {"twice", Flash({driver, driver}),
       "the driver's file AF902E9C-7DF5-47AD-B049-D7820360D93A is there 2 times, at 0x00002848, " +
           errlogsim::Hex(firstFile + fw::AlignUp(driver.size(), fw::kFileAlignment), 8)},
      {"none", Flash({DriverFileOf({Pe32(Bytes("MZ"))}, 0, kOtherName)}),
       "no file AF902E9C-7DF5-47AD-B049-D7820360D93A and no PE32 section with the settings record in 2 files"},
      {"not ours", Flash({DriverFileOf({Pe32(DriverPe(10))})}),
       "the PE32 section at 0x00002860: not this driver's image: subsystem 10 (EFI application)"},
      {"volume checksum", badVolumeSum, "volume header at 0x00002800: checksum 0x"},
      {"volume past the end", fw::Bytes(flash.begin(), flash.begin() + ptrdiff_t(secondVolume + 0x100)),
       "volume header at 0x00002800: length 0x1000 runs past the end of the file (0x100 left)"},
      {"file past the volume", WithFileSize(flash, firstFile, 0x3000),
       "file at 0x00002848: its 12288 bytes run past the end at 0x00003800"},
      {"file overlapping the next", WithFileSize(flash, firstFile, 8),
       "file at 0x00002848: size 8 is less than its 24 bytes of header, so it overlaps the next"},
      {"file header checksum", badHeaderSum, "file at 0x00002848: header checksum 0x"},
      {"file data checksum", badDataSum, "file at 0x00002848: data checksum 0x"},
      {"neither", Bytes(std::string(64, 'x')),
       "neither a PE image (no MZ header) nor a firmware image (no volume signature) nor a firmware file (file at "
       "0x00000000: "},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string input = dir.Write("firmware.bin", Text(c.bytes));
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"image", input},
          std::vector<std::string>{"image", input, "--set", "DebugPrintLevelDefault=4", "-o", dir.Path("out")}}) {
      CliResult refused = RunCli(args);
      EXPECT_EQ(refused.status, 2);
      EXPECT_EQ(refused.out, "");
      EXPECT_EQ(refused.err.rfind(input + ": ", 0), 0u) << refused.err;
      EXPECT_NE(refused.err.find(c.error), std::string::npos) << refused.err;
      EXPECT_EQ(refused.err.find('\n'), refused.err.size() - 1) << refused.err;
    }
    EXPECT_FALSE(std::filesystem::exists(dir.Path("out")));
  }
}

TEST(ErrlogSimFirmware, RefusesASectionPastItsFile) {
  fw::Bytes file = DriverFileOf({Pe32(DriverPe())}, 0);
  // The PE32 section claims 0x100 bytes more than the file holds.
  const size_t size = file.size() - fw::kFileHeaderSize + 0x100;
  file[fw::kFileHeaderSize] = uint8_t(size);
  file[fw::kFileHeaderSize + 1] = uint8_t(size >> 8);
  TempDir dir;
  const std::string input = dir.Write("driver.ffs", Text(file));
  CliResult refused = RunCli({"image", input});
  EXPECT_EQ(refused.status, 2);
  EXPECT_EQ(refused.err, input +
                             ": file AF902E9C-7DF5-47AD-B049-D7820360D93A at 0x00000000: section at 0x00000018: its " +
                             std::to_string(size) + " bytes run past the end of its file at " +
                             errlogsim::Hex(file.size(), 8) + "\n");
}

}  // namespace
