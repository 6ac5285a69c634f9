// errlog-sim image on PE32+ images made here: the facts it shows, a copy with
// other settings, and every file and request it refuses. The input is never
// written. Tests/Tools/Image/check-image-settings.sh runs it on the built
// ErrorLogDxe.efi as well.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "HostLib/PeImage.h"
#include "Settings.h"
#include "Tests/Tools/DriverImageFixture.h"
#include "Tests/Tools/ErrlogSimCli.h"

namespace {

using nlohmann::json;

using errlogsimtest::CliResult;
using errlogsimtest::ReadFile;
using errlogsimtest::RunCli;
using errlogsimtest::TempDir;

using drivertest::ImageShape;
using drivertest::kChecksumField;
using drivertest::MakeImage;

uint32_t StoredChecksum(const std::string &image) {
  uint32_t value;
  std::memcpy(&value, image.data() + kChecksumField, 4);
  return value;
}

uint32_t ComputedChecksum(const std::string &image) {
  return pe::Checksum(std::span(reinterpret_cast<const uint8_t *>(image.data()), image.size()), kChecksumField);
}

TEST(ErrlogSimImage, ShowsTheFacts) {
  TempDir dir;
  const std::string path = dir.Write("driver.efi", MakeImage({.defaultLevel = 0x80000004}));
  CliResult text = RunCli({"image", path});
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.err, "");
  for (const char *line : {": 2048 bytes, PE32+ for AMD64, EFI boot service driver (subsystem 11)\n",
                           "\nEntry point: 0x1010 (image base 0x140000000, 12288 bytes once loaded)\n",
                           "\nChecksum: 0x00000000, none set\n",
                           "\n  .text    0x00001000  291           0x00000400   512        code, r-x\n",
                           "\n  .rdata   0x00002000  256           0x00000600   512        initialised data, r--\n",
                           "\nSettings in the image's data: record in .rdata at 0x00002040 (file offset 0x00000640), "
                           "version 1, 40 bytes\n",
                           "\n  DebugPrintLevelDefault   0x80000004          initial print level",
                           "\n  DebugPrintLevelOverride  0x0000000000000000  bit 63 valid"}) {
    EXPECT_NE(text.out.find(line), std::string::npos) << "missing: " << line << "\nin:\n" << text.out;
  }

  CliResult machine = RunCli({"image", path, "--json"});
  ASSERT_EQ(machine.status, 0) << machine.err;
  const json facts = json::parse(machine.out);
  EXPECT_EQ(facts["fileSize"], 2048);
  EXPECT_EQ(facts["subsystem"], 11);
  EXPECT_EQ(facts["entryPoint"], 0x1010);
  ASSERT_EQ(facts["sections"].size(), 2u);
  EXPECT_EQ(facts["sections"][1]["name"], ".rdata");
  EXPECT_EQ(facts["sections"][1]["virtualAddress"], 0x2000);
  EXPECT_EQ(facts["settingsRecord"]["fileOffset"], 0x640);
  EXPECT_EQ(facts["settingsRecord"]["virtualAddress"], 0x2040);
  EXPECT_EQ(facts["settings"]["DebugPrintLevelDefault"], 0x80000004u);
  EXPECT_EQ(facts["settings"]["DebugPrintLevelOverride"], 0u);

  // The facts, or the copy with -o -, that did not reach standard output.
  for (const std::vector<std::string> &args :
       {std::vector<std::string>{"image", path}, {"image", path, "--set", "DebugPrintLevelDefault=1", "-o", "-"}}) {
    CliResult full = errlogsimtest::RunCliOutputFull(args);
    EXPECT_EQ(full.status, 1) << args.size();
    EXPECT_EQ(full.err, "errlog-sim: standard output: cannot write: No space left on device\n");
  }
}

TEST(ErrlogSimImage, SetWritesACopyThatReadsBack) {
  TempDir dir;
  const std::string original = MakeImage();
  const std::string input = dir.Write("driver.efi", original);
  const std::string output = dir.Path("patched.efi");
  CliResult set = RunCli({"image", input, "--set", "DebugPrintLevelDefault=0x80000004",
                          "--set=DebugPrintLevelOverride=" + std::to_string(1ULL << 63 | 0x46), "-o", output});
  ASSERT_EQ(set.status, 0) << set.err;
  EXPECT_EQ(set.out,
            "DebugPrintLevelDefault: 0x00000000 -> 0x80000004\n"
            "DebugPrintLevelOverride: 0x0000000000000000 -> 0x8000000000000046\n" +
                output + ": written, 2048 bytes\n");
  EXPECT_EQ(ReadFile(input), original);

  CliResult back = RunCli({"image", output, "--json"});
  ASSERT_EQ(back.status, 0) << back.err;
  const json facts = json::parse(back.out);
  EXPECT_EQ(facts["settings"]["DebugPrintLevelDefault"], 0x80000004u);
  EXPECT_EQ(facts["settings"]["DebugPrintLevelOverride"], 0x8000000000000046u);

  // Only the values' bytes differ; a second copy from the first sets the
  // default back.
  const std::string patched = ReadFile(output);
  ASSERT_EQ(patched.size(), original.size());
  for (size_t i = 0; i < original.size(); i++) {
    const size_t field = i - ImageShape::kRecordInRdata;
    const bool inValues = i >= ImageShape::kRecordInRdata &&
                          field >= offsetof(DataSettingsRecord, DebugPrintLevelDefault) &&
                          field < sizeof(DataSettingsRecord);
    if (!inValues) EXPECT_EQ(patched[i], original[i]) << "byte " << i;
  }
  const std::string again = dir.Path("again.efi");
  ASSERT_EQ(RunCli({"image", output, "--set", "DebugPrintLevelDefault=0", "-o", again}).status, 0);
  EXPECT_EQ(json::parse(RunCli({"image", again, "--json"}).out)["settings"]["DebugPrintLevelDefault"], 0u);
}

TEST(ErrlogSimImage, KeepsAChecksumTrueAndLeavesNoneUnset) {
  TempDir dir;
  const std::string withSum = MakeImage({.checksum = true});
  ASSERT_NE(StoredChecksum(withSum), 0u);
  const std::string input = dir.Write("summed.efi", withSum);
  EXPECT_NE(RunCli({"image", input}).out.find(", matches the file\n"), std::string::npos);
  const std::string output = dir.Path("out.efi");
  CliResult set = RunCli({"image", input, "--set", "DebugPrintLevelDefault=0x80000004", "-o", output});
  ASSERT_EQ(set.status, 0) << set.err;
  EXPECT_NE(set.out.find("Checksum: "), std::string::npos) << set.out;
  const std::string patched = ReadFile(output);
  EXPECT_NE(StoredChecksum(patched), StoredChecksum(withSum));
  EXPECT_EQ(StoredChecksum(patched), ComputedChecksum(patched));

  const std::string unsummed = dir.Write("plain.efi", MakeImage());
  ASSERT_EQ(RunCli({"image", unsummed, "--set", "DebugPrintLevelDefault=1", "-o", output}).status, 0);
  EXPECT_EQ(StoredChecksum(ReadFile(output)), 0u);
}

// One line on stderr that names the file and what is wrong; status 2;
// nothing written.
TEST(ErrlogSimImage, RefusesWhatIsNotThisDriversImage) {
  const struct {
    const char *name;
    std::string bytes;
    const char *problem;
  } cases[] = {
      {"text.efi", "not an image at all\n",
       "neither a PE image (no MZ header) nor a firmware image (no volume signature) nor a firmware file (no file at "
       "0x00000000)"},
      {"pe32.efi", MakeImage({.magic = 0x10B}), "not this driver's image: not PE32+"},
      {"truncated.efi", MakeImage().substr(0, 0x700),
       "not this driver's image: not PE32+ (a section lies outside the file)"},
      {"i386.efi", MakeImage({.machine = 0x14C}), "not this driver's image: machine 0x014C, not AMD64 (0x8664)"},
      {"app.efi", MakeImage({.subsystem = 10}),
       "not this driver's image: subsystem 10 (EFI application), not an EFI boot service driver (11)"},
      {"norecord.efi", MakeImage({.records = {}}),
       "not this driver's image: no settings record (signature 27A2A614-75CD-4CE6-8EE8-4451CFB46412)"},
      {"two.efi", MakeImage({.records = {ImageShape::kRecordInRdata, ImageShape::kRecordInRdata + 0x40}}),
       "not this driver's image: the settings record (signature 27A2A614-75CD-4CE6-8EE8-4451CFB46412) is there 2 "
       "times, at file offsets 0x640, 0x680"},
      {"inheaders.efi", MakeImage({.records = {ImageShape::kRecordInHeaders}}),
       "not this driver's image: the settings record (signature 27A2A614-75CD-4CE6-8EE8-4451CFB46412) at file "
       "offset 0x300 is in no section's data"},
      {"pastend.efi", MakeImage({.records = {0x600 + 0x100 - 16}}),
       "not this driver's image: the settings record (signature 27A2A614-75CD-4CE6-8EE8-4451CFB46412) runs past "
       "the end of .rdata"},
      {"version2.efi", MakeImage({.version = 2}),
       "settings record version 2 of 40 bytes; this errlog-sim reads version 1 of 40 bytes"},
  };
  for (const auto &c : cases) {
    TempDir dir;
    const std::string path = dir.Write(c.name, c.bytes);
    for (bool set : {false, true}) {
      std::vector<std::string> args = {"image", path};
      if (set) args.insert(args.end(), {"--set", "DebugPrintLevelDefault=1", "-o", dir.Path("out.efi")});
      CliResult result = RunCli(args);
      EXPECT_EQ(result.status, 2) << c.name;
      EXPECT_EQ(result.err, path + ": " + c.problem + "\n") << c.name;
      EXPECT_EQ(result.out, "") << c.name;
      EXPECT_FALSE(std::filesystem::exists(dir.Path("out.efi"))) << c.name;
      EXPECT_EQ(ReadFile(path), c.bytes) << c.name;
    }
  }
}

TEST(ErrlogSimImage, MissingOrUnwritableFileIsStatus1) {
  TempDir dir;
  CliResult missing = RunCli({"image", dir.Path("absent.efi")});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, dir.Path("absent.efi") + ": cannot open: No such file or directory\n");

  const std::string input = dir.Write("driver.efi", MakeImage());
  CliResult unwritable =
      RunCli({"image", input, "--set", "DebugPrintLevelDefault=1", "-o", dir.Path("no-such-dir/out.efi")});
  EXPECT_EQ(unwritable.status, 1);
  EXPECT_EQ(unwritable.err, dir.Path("no-such-dir/out.efi") + ": cannot write: No such file or directory\n");
  CliResult directory = RunCli({"image", input, "--set", "DebugPrintLevelDefault=1", "-o", dir.Path("")});
  EXPECT_EQ(directory.status, 1);
  EXPECT_TRUE(std::filesystem::is_directory(dir.Path("")));
}

TEST(ErrlogSimImage, RefusesSettingsThatAreNotInTheDataOrDoNotFit) {
  const std::string names = " (these are: DebugPrintLevelDefault, DebugPrintLevelOverride)";
  const struct {
    std::vector<std::string> sets;
    std::string problem;
  } cases[] = {
      {{"Nope=1"}, "--set Nope: no such setting in the image's data" + names},
      {{"SerialBaudRate=9600"}, "--set SerialBaudRate: a compile-time constant in the image, not in its data" + names},
      {{"DebugPrintLevelDefault=0x100000000"},
       "--set DebugPrintLevelDefault: 0x100000000 does not fit in its 32 bits (UINT32, at most 0xFFFFFFFF)"},
      {{"DebugPrintLevelDefault=4294967296"},
       "--set DebugPrintLevelDefault: 4294967296 does not fit in its 32 bits (UINT32, at most 0xFFFFFFFF)"},
      {{"DebugPrintLevelOverride=0x10000000000000000"},
       "--set DebugPrintLevelOverride: 0x10000000000000000 does not fit in its 64 bits (UINT64, at most "
       "0xFFFFFFFFFFFFFFFF)"},
      {{"DebugPrintLevelDefault=-1"},
       "--set DebugPrintLevelDefault: -1 is not a whole number (decimal, or hex with 0x)"},
      {{"DebugPrintLevelDefault=0x"},
       "--set DebugPrintLevelDefault: 0x is not a whole number (decimal, or hex with 0x)"},
      {{"DebugPrintLevelDefault="},
       "--set DebugPrintLevelDefault: no value is not a whole number (decimal, or hex with 0x)"},
      {{"DebugPrintLevelDefault"}, "--set takes NAME=VALUE, not DebugPrintLevelDefault"},
      {{"DebugPrintLevelDefault=1", "DebugPrintLevelDefault=2"}, "--set DebugPrintLevelDefault given twice"},
  };
  for (const auto &c : cases) {
    TempDir dir;
    const std::string input = dir.Write("driver.efi", MakeImage());
    std::vector<std::string> args = {"image", input};
    for (const std::string &set : c.sets) args.insert(args.end(), {"--set", set});
    args.insert(args.end(), {"-o", dir.Path("out.efi")});
    CliResult result = RunCli(args);
    EXPECT_EQ(result.status, 2) << c.problem;
    EXPECT_EQ(result.err, "errlog-sim: " + c.problem + "\n");
    EXPECT_FALSE(std::filesystem::exists(dir.Path("out.efi"))) << c.problem;
  }
}

TEST(ErrlogSimImage, NeverWritesTheInput) {
  TempDir dir;
  const std::string original = MakeImage();
  const std::string input = dir.Write("driver.efi", original);
  std::filesystem::create_symlink(input, dir.Path("symlink.efi"));
  std::filesystem::create_hard_link(input, dir.Path("hardlink.efi"));
  std::filesystem::create_directories(dir.Path("sub"));
  for (const std::string &output :
       {input, dir.Path("symlink.efi"), dir.Path("hardlink.efi"), dir.Path("sub/../driver.efi")}) {
    CliResult result = RunCli({"image", input, "--set", "DebugPrintLevelDefault=0x80000004", "-o", output});
    EXPECT_EQ(result.status, 2) << output;
    EXPECT_EQ(result.err, "errlog-sim: image: -o " + output + " is the input file " + input +
                              " (the image); an input is never written; see 'errlog-sim image --help'\n");
    EXPECT_EQ(ReadFile(input), original) << output;
  }

  // A change needs a copy to go to, and a copy needs a change.
  CliResult noOutput = RunCli({"image", input, "--set", "DebugPrintLevelDefault=1"});
  EXPECT_EQ(noOutput.status, 2);
  EXPECT_EQ(noOutput.err,
            "errlog-sim: image: --set needs -o OUT: the image is changed in a copy, never in place; see 'errlog-sim "
            "image --help'\n");
  EXPECT_EQ(RunCli({"image", input, "-o", dir.Path("copy.efi")}).status, 2);
  EXPECT_EQ(RunCli({"image"}).status, 2);
  EXPECT_EQ(RunCli({"image", input, input}).status, 2);
  EXPECT_EQ(RunCli({"image", input, "--frob"}).status, 2);
  EXPECT_EQ(ReadFile(input), original);
  EXPECT_FALSE(std::filesystem::exists(dir.Path("copy.efi")));
}

}  // namespace
