// run --image --coverage: the tracefile counts what the image executed, line
// by line from its debug file's DWARF, lcov reads it, and what it cannot be
// made from gets one line and status 1.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>

#include "Tests/Tools/ErrlogSimCli.h"
#include "Tests/Sim/ImageRun/BuiltImage.h"

namespace {

using errlogsimtest::CliResult;
using errlogsimtest::ReadFile;
using errlogsimtest::RunCli;
using errlogsimtest::TempDir;
using imagetest::BuiltImage;

const std::string kProtocolSource = "ErrorLog/ErrorLogProtocol.cpp";

// Standard output of `command`, and its exit status.
std::pair<std::string, int> Shell(const std::string &command) {
  std::string out;
  FILE *pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return {"", -1};
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof(buffer), pipe)) > 0;) out.append(buffer, n);
  return {out, pclose(pipe)};
}

struct Trace {
  std::map<std::string, std::map<unsigned, uint64_t>> lines;  // DA by source file
  size_t instructions = 0;                                    // "# code ID N"
  std::map<uint32_t, uint64_t> executed;                      // "# executed RVA N"
  std::map<std::string, uint64_t> functions;                  // FNDA by name
};

Trace ParseTrace(const std::string &text) {
  Trace trace;
  std::istringstream in(text);
  std::string source;
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_match(line, m, std::regex("# code [0-9a-f]{16} ([0-9]+)"))) {
      trace.instructions = std::stoul(m[1]);
    } else if (std::regex_match(line, m, std::regex("# executed 0x([0-9a-f]+) ([0-9]+)"))) {
      trace.executed[std::stoul(m[1], nullptr, 16)] = std::stoull(m[2]);
    } else if (line.starts_with("SF:")) {
      source = line.substr(3);
    } else if (std::regex_match(line, m, std::regex("FNDA:([0-9]+),(.+)"))) {
      trace.functions[m[2]] = std::stoull(m[1]);
    } else if (std::regex_match(line, m, std::regex("DA:([0-9]+),([0-9]+)"))) {
      trace.lines[source][std::stoul(m[1])] = std::stoull(m[2]);
    }
  }
  return trace;
}

// The lines of the function defined as `signature` in the project's
// `source`: from its definition to the closing brace at the start of a line.
std::pair<unsigned, unsigned> FunctionLines(const std::string &source, const std::string &signature) {
  std::ifstream in(std::string(ERRLOG_SOURCE_DIR) + "/" + source);
  unsigned number = 0, first = 0;
  for (std::string line; std::getline(in, line);) {
    number++;
    if (first == 0 && line.starts_with(signature)) first = number;
    if (first != 0 && line.starts_with("}")) return {first, number};
  }
  ADD_FAILURE() << signature << " is not defined in " << source;
  return {0, 0};
}

// The counts of the tracefile's lines inside `range` of the file whose path
// ends in `source`; fails when it has none there.
std::vector<uint64_t> CountsIn(const Trace &trace, const std::string &source, std::pair<unsigned, unsigned> range) {
  std::vector<uint64_t> counts;
  for (const auto &[file, lines] : trace.lines) {
    if (!file.ends_with("/" + source)) continue;
    for (const auto &[line, count] : lines) {
      if (line >= range.first && line <= range.second) counts.push_back(count);
    }
  }
  EXPECT_FALSE(counts.empty()) << "no line of " << source << " " << range.first << "-" << range.second;
  return counts;
}

Trace RunWithCoverage(const TempDir &dir, const std::string &scenario) {
  const std::string out = dir.Path("run.info");
  CliResult result = RunCli({"run", dir.Write("scenario.json", scenario), "--image", BuiltImage(), "--coverage", out});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  return ParseTrace(ReadFile(out));
}

// Three appends and no drain: AddErrorLog and each of its lines ran three
// times (its body has no loop), AcquireErrorLog and its lines not at all;
// one drain more and those ran once. The entry point ran once.
TEST(ImageCoverage, EachLineCountsTheTimesItsInstructionsRan) {
  TempDir dir;
  const auto add = FunctionLines(kProtocolSource, "EFI_STATUS EFIAPI AddErrorLog(");
  const auto acquire = FunctionLines(kProtocolSource, "EFI_STATUS EFIAPI AcquireErrorLog(");
  const auto entry = FunctionLines("Module/ModuleEntry.cpp", "EFI_STATUS EFIAPI ModuleEntryPoint(");
  const std::string appends = R"({"repeat": 3, "step": {"call": "AddErrorLog", "values": [1, 2, 3, 4, 5, 6]}})";

  const Trace before = RunWithCoverage(dir, R"({"steps": [)" + appends + "]}");
  for (uint64_t count : CountsIn(before, kProtocolSource, add)) EXPECT_EQ(count, 3u);
  for (uint64_t count : CountsIn(before, kProtocolSource, acquire)) EXPECT_EQ(count, 0u);
  for (uint64_t count : CountsIn(before, "Module/ModuleEntry.cpp", entry)) EXPECT_EQ(count, 1u);
  EXPECT_EQ(before.functions.at("AddErrorLog"), 3u);
  EXPECT_EQ(before.functions.at("AcquireErrorLog"), 0u);
  EXPECT_EQ(before.functions.at("ModuleEntryPoint"), 1u);

  const Trace after = RunWithCoverage(dir, R"({"steps": [)" + appends + R"(, {"call": "AcquireErrorLog"}]})");
  for (uint64_t count : CountsIn(after, kProtocolSource, acquire)) EXPECT_EQ(count, 1u);
  EXPECT_EQ(after.functions.at("AcquireErrorLog"), 1u);
  EXPECT_GT(after.executed.size(), before.executed.size());
}

// The test command's merge (coverage-table.py) of two runs of the default
// image and one of the default board's, the same code: one image, whose
// line counts are the runs' added up and whose instructions are those any
// run executed.
TEST(ImageCoverage, RunsOfTheSameCodeMergeIntoOneImage) {
  TempDir dir;
  std::filesystem::create_directories(dir.Dir() / "runs");
  const auto add = FunctionLines(kProtocolSource, "EFI_STATUS EFIAPI AddErrorLog(");
  auto run = [&dir](const std::string &image, const std::string &scenario, const std::string &name) {
    const std::string out = dir.Path("runs/" + name);
    CliResult result = RunCli({"run", dir.Write("scenario.json", scenario), "--image", image, "--coverage", out});
    EXPECT_EQ(result.status, 0) << result.err;
    return ParseTrace(ReadFile(out));
  };
  const Trace one =
      run(BuiltImage(), R"({"steps": [{"call": "AddErrorLog", "values": [1, 2, 3, 4, 5, 6]}]})", "a.info");
  const Trace two = run(BuiltImage("default"), R"({"steps": [{"call": "AcquireErrorLog"}]})", "b.info");
  run(BuiltImage(), R"({"steps": [{"repeat": 2, "step": {"call": "AddErrorLog", "values": [1, 2, 3, 4, 5, 6]}}]})",
      "c.info");

  const auto [table, status] =
      Shell("python3 " + std::string(ERRLOG_SOURCE_DIR) + "/Tests/Sim/ImageRun/coverage-table.py " + dir.Path("runs") +
            " " + dir.Path("merged") + " " + dir.Path("table.md"));
  ASSERT_EQ(status, 0) << table;
  EXPECT_TRUE(std::regex_search(table, std::regex("\\| default \\| 3 \\|"))) << table;
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path("merged")), {}), 1);
  const Trace merged = ParseTrace(ReadFile(dir.Path("merged/default.info")));
  for (uint64_t count : CountsIn(merged, kProtocolSource, add)) EXPECT_EQ(count, 3u);
  EXPECT_EQ(merged.functions.at("AddErrorLog"), 3u);
  EXPECT_EQ(merged.functions.at("AcquireErrorLog"), 1u);
  for (const auto *trace : {&one, &two}) {
    for (const auto &[rva, count] : trace->executed) EXPECT_TRUE(merged.executed.contains(rva));
  }
  EXPECT_EQ(merged.instructions, one.instructions);
}

// The instructions the tracefile counts are those objdump finds in the
// image's code; those executed are among them, and lcov reads the file.
TEST(ImageCoverage, CountsTheCodesInstructionsAndLcovReadsIt) {
  TempDir dir;
  const Trace trace = RunWithCoverage(dir, "{}");
  const auto [disassembly, status] = Shell("objdump -d --insn-width=16 " + BuiltImage());
  ASSERT_EQ(status, 0);
  std::map<uint32_t, bool> instructions;
  std::istringstream in(disassembly);
  const uint64_t base = 0x140000000;  // the image's preferred base, where objdump shows it
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_search(line, m, std::regex("^ +([0-9a-f]+):\t"))) {
      instructions[static_cast<uint32_t>(std::stoull(m[1], nullptr, 16) - base)] = true;
    }
  }
  EXPECT_EQ(trace.instructions, instructions.size());
  ASSERT_FALSE(trace.executed.empty());
  for (const auto &[rva, count] : trace.executed) {
    EXPECT_TRUE(instructions.contains(rva)) << "0x" << std::hex << rva << " starts no instruction";
    EXPECT_GT(count, 0u);
  }

  const auto [summary, lcov] = Shell("lcov --summary " + dir.Path("run.info") + " 2>&1");
  EXPECT_EQ(lcov, 0) << summary;
  EXPECT_TRUE(std::regex_search(summary, std::regex(R"(lines\.+: [0-9.]+% \([0-9]+ of [0-9]+ lines\))"))) << summary;
  EXPECT_TRUE(std::regex_search(summary, std::regex(R"(functions\.+: [0-9.]+% \([0-9]+ of [0-9]+ functions\))")))
      << summary;
}

// What the tracefile cannot be made from: one line naming it, status 1,
// and no file written. Bad usage: status 2.
TEST(ImageCoverage, WhatItCannotBeMadeFromIsOneLine) {
  TempDir dir;
  const std::string alone = dir.Path("ErrorLogDxe.efi");
  std::filesystem::copy_file(BuiltImage(), alone);
  const std::string out = dir.Path("out.info");

  CliResult missing = RunCli({"run", "--image", alone, "--coverage", out});
  EXPECT_EQ(missing.status, 1);
  EXPECT_TRUE(std::regex_match(missing.err, std::regex("errlog-sim: run: --coverage: .*/ErrorLogDxe\\.debug\\.efi: "
                                                       "cannot open.*the debug file of .*\n")))
      << missing.err;

  const std::string other = std::string(ERRLOG_UEFI_BUILD_DIR) + "/boards/qemu-pci-uart/ErrorLogDxe.debug.efi";
  std::filesystem::copy_file(other, dir.Path("ErrorLogDxe.debug.efi"));
  CliResult mismatched = RunCli({"run", "--image", alone, "--coverage", out});
  EXPECT_EQ(mismatched.status, 1);
  EXPECT_TRUE(std::regex_match(mismatched.err, std::regex("errlog-sim: run: --coverage: .*ErrorLogDxe\\.debug\\.efi: "
                                                          "not the debug file of .*: its code differs\n")))
      << mismatched.err;

  const std::string path = std::getenv("PATH");
  setenv("PATH", dir.Dir().c_str(), 1);
  CliResult noReader = RunCli({"run", "--image", BuiltImage(), "--coverage", out});
  setenv("PATH", path.c_str(), 1);
  EXPECT_EQ(noReader.status, 1);
  EXPECT_TRUE(std::regex_match(noReader.err,
                               std::regex("errlog-sim: run: --coverage: cannot run addr2line \\(binutils\\) to read "
                                          ".*ErrorLogDxe\\.debug\\.efi: No such file or directory\n")))
      << noReader.err;
  EXPECT_FALSE(std::filesystem::exists(out));

  CliResult hostBuild = RunCli({"run", "--coverage", out});
  EXPECT_EQ(hostBuild.status, 2);
  EXPECT_NE(hostBuild.err.find("--coverage needs --image"), std::string::npos) << hostBuild.err;
  CliResult twice = RunCli({"run", "--image", BuiltImage(), "--coverage", "-", "--json"});
  EXPECT_EQ(twice.status, 2);
  EXPECT_NE(twice.err.find("--json and --coverage - would both write to standard output"), std::string::npos)
      << twice.err;
}

// With -, standard output carries the tracefile alone.
TEST(ImageCoverage, DashWritesTheTracefileInPlaceOfTheReport) {
  CliResult result = RunCli({"run", "--image", BuiltImage(), "--coverage", "-"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(result.out.starts_with("TN:errlog_sim\n# image ")) << result.out.substr(0, 200);
  EXPECT_TRUE(result.out.ends_with("end_of_record\n"));
  EXPECT_FALSE(ParseTrace(result.out).executed.empty());
}

}  // namespace
