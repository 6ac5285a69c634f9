// errlog-sim decode on dumps that are not just a log: more than a HOB list
// (a bound, said in one line), an offset into a larger file, a search of a
// memory image, and a log the driver refuses, with the status its entry
// returns for the same HOBs.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Sim/Testbed.h"
#include "Tests/Tools/ErrlogSimCli.h"
#include "Tools/Cli/Cli.h"
#include "Tools/Report/Names.h"

namespace {

using nlohmann::json;

using errlogsimtest::CliResult;
using errlogsimtest::RunCli;
using errlogsimtest::TempDir;

std::string Bytes(sim::HobListBuilder &builder, bool end = true) {
  const auto *bytes = static_cast<const char *>(builder.Build(end));
  return std::string(bytes, builder.Size());
}

ErrorLogBuffer OneEntryLog() {
  ErrorLogBuffer log = sim::MakeLog({.emptyFlag = 0, .totalCount = 1, .readIndex = 0, .writeIndex = 1});
  log.Slots[0].Values.Values[0] = 0x1234;
  return log;
}

// A handoff HOB, a level HOB, the log's HOB and an end HOB: the log's HOB
// at 0x58 of the list.
std::string HobList(std::optional<uint16_t> levelLength = std::nullopt) {
  sim::HobListBuilder builder;
  builder.AddGuidHobOf(sim::kGenericVariableGuid, uint64_t{0x80000000}, levelLength);
  builder.AddGuidHobOf(sim::kErrorLogHobGuid, OneEntryLog());
  return Bytes(builder);
}

std::string GuidHob() {
  sim::HobListBuilder builder(false);
  builder.AddGuidHobOf(sim::kErrorLogHobGuid, OneEntryLog());
  return Bytes(builder, false);
}

std::string Zeros(size_t count) { return std::string(count, '\0'); }

std::string FirstLine(const std::string &text) { return text.substr(0, text.find('\n')); }

const std::string kBoundLine =
    ": read the first 65536 bytes only; a HOB list is at most 64 KiB (use --offset or --search for a larger dump)\n";

TEST(ErrlogSimDecodeBound, ReadsAtMostAHobListAndSaysSo) {
  TempDir temp;
  const std::string list = HobList();
  const std::string tooBig = temp.Write("10MB.bin", list + Zeros(10'000'000 - list.size()));
  const std::string atBound = temp.Write("64KiB.bin", list + Zeros(65536 - list.size()));
  const std::string pastBound = temp.Write("64KiB+1.bin", list + Zeros(65537 - list.size()));
  const struct {
    std::string path;
    int status;
    std::string err;
    const char *format;
  } cases[] = {
      {tooBig, 0, tooBig + kBoundLine, "hob-list"},
      {atBound, 0, "", "hob-list"},
      {pastBound, 0, pastBound + kBoundLine, "hob-list"},
      // Zeros are read as a raw log that is full of zero entries.
      {"/dev/zero", 0, "/dev/zero" + kBoundLine, "raw"},
  };
  for (const auto &c : cases) {
    CliResult result = RunCli({"decode", c.path, "--json"});
    EXPECT_EQ(result.status, c.status) << c.path;
    EXPECT_EQ(result.err, c.err);
    const json report = json::parse(result.out);
    EXPECT_EQ(
        report["fileSize"],
        std::min<size_t>(65536, std::filesystem::is_regular_file(c.path) ? std::filesystem::file_size(c.path) : 65536));
    EXPECT_EQ(report["format"], c.format) << c.path;
  }
}

// Standard input that never ends: zeros for ever.
class Endless : public std::streambuf {
 protected:
  int_type underflow() override {
    setg(buffer_, buffer_, buffer_ + sizeof(buffer_));
    return traits_type::to_int_type(buffer_[0]);
  }

 private:
  char buffer_[4096] = {};
};

TEST(ErrlogSimDecodeBound, StandardInputThatNeverEndsIsReadToTheBound) {
  Endless zeros;
  std::istream in(&zeros);
  std::ostringstream out, err;
  errlogsim::CliIo io{in, out, err, false, false, false, nullptr, nullptr};
  EXPECT_EQ(errlogsim::ErrlogSimMain({"decode", "-", "--offset", "0x100000", "--json"}, io), 0);
  EXPECT_EQ(err.str(),
            "standard input: read 65536 bytes from offset 0x100000 only; a HOB list is at most 64 KiB (use --search "
            "for a larger dump)\n");
  EXPECT_EQ(json::parse(out.str())["offset"], 0x100000);
}

// The HOB list at an offset of a larger dump, from a file that can seek and
// from standard input that cannot.
TEST(ErrlogSimDecodeBound, OffsetStartsThereAndReadsTheBoundFromThere) {
  TempDir temp;
  const std::string dump = Zeros(0x100005) + HobList() + Zeros(100'000);
  const std::string path = temp.Write("dump.bin", dump);
  const std::string note =
      ": read 65536 bytes from offset 0x100005 only; a HOB list is at most 64 KiB (use --search for a larger dump)\n";
  for (bool fromInput : {false, true}) {
    CliResult result = RunCli({"decode", fromInput ? "-" : path, "--offset=1048581"}, {.in = fromInput ? dump : ""});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, (fromInput ? "standard input" : path) + note);
    EXPECT_EQ(FirstLine(result.out), (fromInput ? "standard input" : path) +
                                         " from offset 0x100005: 65536 bytes, read as hob-list; error log HOB at "
                                         "offset 0x58 (HobLength 3616), log at offset 0x70")
        << result.out;
  }
  CliResult past = RunCli({"decode", path, "--offset", std::to_string(dump.size())});
  EXPECT_EQ(past.status, 1);
  EXPECT_EQ(past.err,
            path + ": nothing to decode: the file ends before --offset " + std::to_string(dump.size()) + "\n");
  // What cannot seek is not read for ever to get there.
  CliResult far = RunCli({"decode", "/dev/zero", "--offset", "0x100000001"});
  EXPECT_EQ(far.status, 1);
  EXPECT_EQ(far.err,
            "/dev/zero: cannot read: it cannot seek, and at most 4294967296 bytes are read to skip, not 4294967297\n");
}

TEST(ErrlogSimDecodeSearch, FindsTheHobListOrTheGuidHobInAMemoryImage) {
  const std::string list = HobList();
  // A HobLength of 0 before the log: the walk from the handoff HOB stops.
  const std::string brokenList = HobList(0);
  const size_t strayList = 0x40 + GuidHob().size() + 0x1000;
  const struct {
    const char *name;
    std::string dump;
    std::vector<std::string> args;
    int status;
    std::string found;  // the first line of stdout, after the file's name
    const char *format;
  } cases[] = {
      {"HOB list at 0x12340",
       Zeros(0x12340) + list + Zeros(5000),
       {},
       0,
       ": error log GUID HOB found at offset 0x12398, in the HOB list from the handoff HOB at offset 0x12340: "
       "decoding that list",
       "hob-list"},
      {"GUID HOB alone",
       Zeros(0x8000) + GuidHob() + Zeros(64),
       {},
       0,
       ": error log GUID HOB found at offset 0x8000, with no handoff HOB before it from which the walk lands on it: "
       "decoding the GUID HOB alone",
       "guid-hob"},
      {"a walk that stops short",
       Zeros(0x100) + brokenList,
       {},
       0,
       ": error log GUID HOB found at offset 0x158, with no handoff HOB before it from which the walk lands on it: "
       "decoding the GUID HOB alone",
       "guid-hob"},
      {"a stray GUID HOB, then a HOB list",
       Zeros(0x40) + GuidHob() + Zeros(0x1000) + list,
       {},
       0,
       ": error log GUID HOB found at offset " + errlogsim::Hex(strayList + 0x58) +
           ", in the HOB list from the handoff HOB at offset " + errlogsim::Hex(strayList) + ": decoding that list",
       "hob-list"},
      {"searched from an offset",
       list + Zeros(0x1000 - list.size()) + list,
       {"--offset", "0x8"},
       0,
       ": error log GUID HOB found at offset 0x1058, in the HOB list from the handoff HOB at offset 0x1000: decoding "
       "that list",
       "hob-list"},
  };
  TempDir temp;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = temp.Write("image.bin", c.dump);
    std::vector<std::string> args = {"decode", path, "--search"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    CliResult text = RunCli(args);
    EXPECT_EQ(text.status, c.status) << text.err;
    EXPECT_EQ(FirstLine(text.out), path + c.found);
    args.push_back("--json");
    const json report = json::parse(RunCli(args).out);
    EXPECT_EQ(report["format"], c.format);
    EXPECT_EQ(report["log"]["entries"][0]["values"][0], 0x1234);
  }

  const std::string unaligned = temp.Write("unaligned.bin", Zeros(0x12343) + list);
  CliResult none = RunCli({"decode", unaligned, "--search"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err, unaligned +
                          ": no error log GUID HOB (ACE4C26A-4A31-4861-8EF9-DAD07CFD391F) at an 8-byte aligned offset "
                          "in the first " +
                          std::to_string(0x12343 + list.size()) + " bytes\n");
  EXPECT_EQ(none.out, "");

  CliResult zeros = RunCli({"decode", "/dev/zero", "--search"});
  EXPECT_EQ(zeros.status, 1);
  EXPECT_EQ(zeros.err,
            "/dev/zero: searched the first 268435456 bytes only, the most --search reads (use --offset to search "
            "further on)\n/dev/zero: no error log GUID HOB (ACE4C26A-4A31-4861-8EF9-DAD07CFD391F) at an 8-byte "
            "aligned offset in the first 268435456 bytes\n");
}

// A list of one GUID HOB, after a handoff HOB or not.
template <typename T>
sim::HobListBuilder List(bool handoff, const EFI_GUID &name, const T &data,
                         std::optional<uint16_t> hobLength = std::nullopt) {
  sim::HobListBuilder builder(handoff);
  builder.AddGuidHobOf(name, data, hobLength);
  return builder;
}

// decode and the driver's entry on the same HOBs: the status decode names
// is the one the entry returns, and the text is the one the driver prints.
TEST(ErrlogSimDecodeRefusal, SaysWhatTheDriversEntryReturnsForTheSameHobs) {
  const ErrorLogBuffer good = OneEntryLog();
  ErrorLogBuffer badIndex = good;
  badIndex.ReadIndex = 128;
  const struct {
    const char *name;
    std::function<sim::HobListBuilder()> hobs;
    EFI_STATUS status;
    std::string error;  // decode's line, after the file's name
  } cases[] = {
      {"a whole log", [&] { return List(true, sim::kErrorLogHobGuid, good); }, EFI_SUCCESS, ""},
      {"GUID HOB with HobLength 0", [&] { return List(false, sim::kErrorLogHobGuid, good, 0); }, EFI_NOT_FOUND,
       "the driver's entry returns EFI_NOT_FOUND: no error log HOB, nothing installed (no HOB named "
       "ACE4C26A-4A31-4861-8EF9-DAD07CFD391F before the walk stopped at HobLength 0 of the HOB at offset 0x0, less "
       "than its header's 24 bytes)"},
      {"GUID HOB with HobLength 32", [&] { return List(false, sim::kErrorLogHobGuid, good, 32); }, EFI_VOLUME_CORRUPTED,
       "the driver's entry returns EFI_VOLUME_CORRUPTED: error log HOB too short or its indices out of range, nothing "
       "installed (HobLength 32 of the error log HOB at offset 0x0, less than 3616)"},
      {"HOB list, log HOB one slot short", [&] { return List(true, sim::kErrorLogHobGuid, good, 3616 - 8); },
       EFI_VOLUME_CORRUPTED,
       "the driver's entry returns EFI_VOLUME_CORRUPTED: error log HOB too short or its indices out of range, nothing "
       "installed (HobLength 3608 of the error log HOB at offset 0x38, less than 3616)"},
      {"ReadIndex 128", [&] { return List(true, sim::kErrorLogHobGuid, badIndex); }, EFI_VOLUME_CORRUPTED,
       "the driver's entry returns EFI_VOLUME_CORRUPTED: error log HOB too short or its indices out of range, nothing "
       "installed (ReadIndex 128, WriteIndex 1; the ring has slots 0-127)"},
      {"no log HOB", [&] { return List(true, sim::kGenericVariableGuid, uint64_t{0x80000000}); }, EFI_NOT_FOUND,
       "the driver's entry returns EFI_NOT_FOUND: no error log HOB, nothing installed (no HOB named "
       "ACE4C26A-4A31-4861-8EF9-DAD07CFD391F before the walk stopped at the end HOB at offset 0x58)"},
  };
  TempDir temp;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    sim::HobListBuilder forFile = c.hobs();
    const std::string path = temp.Write("hobs.bin", Bytes(forFile));
    CliResult decoded = RunCli({"decode", path});
    EXPECT_EQ(decoded.status, c.status == EFI_SUCCESS ? 0 : 1);
    EXPECT_EQ(decoded.err, c.error.empty() ? "" : path + ": " + c.error + "\n");
    const json report = json::parse(RunCli({"decode", path, "--json"}).out);
    EXPECT_EQ(report.contains("entryStatus") ? report["entryStatus"].get<std::string>() : "EFI_SUCCESS",
              errlogsim::StatusName(c.status));

    sim::Testbed bed;
    bed.GetFirmware().PublishHobList(c.hobs());
    EXPECT_EQ(bed.Boot(), c.status);
    bed.GetMachine().GetClock().Advance(10'000'000);  // the FIFO's last bytes
    if (!c.error.empty()) {
      const std::string text = c.error.substr(c.error.find(": ") + 2, c.error.find(" (") - c.error.find(": ") - 2);
      EXPECT_NE(bed.Wire(0).find("Error log: " + text + "\r\n"), std::string::npos) << bed.Wire(0);
    }
  }
}

}  // namespace
