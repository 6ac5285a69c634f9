// errlog-sim's command line: the one line a usage error gets, each command's
// help and the version, "-" for standard input and output, terminals, the
// progress of a long run, and the exit status --fail-on asks for.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ErrorLogProtocol.h"
#include "Tests/Tools/ErrlogSimCli.h"
#include "Tools/Cli/ExitStatus.h"
#include "Tools/Cli/Progress.h"

namespace {

using nlohmann::json;

using errlogsimtest::CliResult;
using errlogsimtest::CliSetting;
using errlogsimtest::ReadFile;
using errlogsimtest::RunCli;
using errlogsimtest::TempDir;

std::string Example(const std::string &name) { return std::string(ERRLOG_SIM_EXAMPLES_DIR) + "/" + name; }

TEST(ErrlogSimCli, AUsageErrorGetsOneLineNamingTheMistakeAndTheHelp) {
  TempDir temp;
  const std::string image = temp.Write("image.efi", "not an image");
  const struct {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{}, "errlog-sim: no command (run, decode or image); see 'errlog-sim --help'"},
      {{"frobnicate"}, "errlog-sim: unknown command frobnicate (run, decode or image); see 'errlog-sim --help'"},
      {{"--jsn"}, "errlog-sim: unknown option --jsn; see 'errlog-sim --help'"},
      {{"run", "--jsn"}, "errlog-sim: run: unknown option --jsn; see 'errlog-sim run --help'"},
      {{"run", "--trace=uart0,uart2"},
       "errlog-sim: run: --trace: no device named uart2 on this board (cmos, debugport, superio, uart0, uart1, "
       "unclaimed); see 'errlog-sim run --help'"},
      {{"run", "a.json", "b.json"}, "errlog-sim: run: unexpected argument b.json; see 'errlog-sim run --help'"},
      {{"run", "--dump-log"}, "errlog-sim: run: --dump-log needs a value; see 'errlog-sim run --help'"},
      {{"run", "--json=1"}, "errlog-sim: run: --json takes no value; see 'errlog-sim run --help'"},
      {{"run", "--fail-on", "hang,hng"},
       "errlog-sim: run: --fail-on: hng is not a condition (assert, boot-error, bytes-lost, hang); see 'errlog-sim "
       "run --help'"},
      {{"run", "--vcd-each-access"}, "errlog-sim: run: --vcd-each-access needs --vcd; see 'errlog-sim run --help'"},
      {{"run", "--json", "--dump-log", "-"},
       "errlog-sim: run: --json and --dump-log - would both write to standard output; see 'errlog-sim run --help'"},
      {{"decode"}, "errlog-sim: decode: FILE is required; see 'errlog-sim decode --help'"},
      {{"decode", "x.bin", "--format=hobs"},
       "errlog-sim: decode: --format: hobs is not auto, raw, guid-hob or hob-list; see 'errlog-sim decode --help'"},
      {{"decode", "x.bin", "--offset", "12k"},
       "errlog-sim: decode: --offset: 12k is not a whole number (decimal, or hex with 0x); see 'errlog-sim decode "
       "--help'"},
      {{"decode", "x.bin", "--search", "--format", "raw"},
       "errlog-sim: decode: --search finds the format itself; it does not go with --format; see 'errlog-sim decode "
       "--help'"},
      {{"image", image, "-o", "a.efi", "--output=b.efi", "--set", "DebugPrintLevelDefault=1"},
       "errlog-sim: image: -o given twice; see 'errlog-sim image --help'"},
      {{"image", image, "--set", "DebugPrintLevelDefault=1"},
       "errlog-sim: image: --set needs -o OUT: the image is changed in a copy, never in place; see 'errlog-sim image "
       "--help'"},
      {{"image", image, "-o", "copy.efi"},
       "errlog-sim: image: -o needs at least one --set; see 'errlog-sim image --help'"},
      {{"image", image, image}, "errlog-sim: image: unexpected argument " + image + "; see 'errlog-sim image --help'"},
  };
  for (const auto &c : cases) {
    CliResult result = RunCli(c.args);
    EXPECT_EQ(result.status, 2) << c.line;
    EXPECT_EQ(result.err, c.line + "\n");
    EXPECT_EQ(result.out, "") << c.line;
  }
}

TEST(ErrlogSimCli, EachCommandHasItsOwnHelpAndTheToolItsVersion) {
  const struct {
    std::vector<std::string> args;
    std::string usage;
    std::vector<std::string> mentions;
  } cases[] = {
      {{"--help"}, "Usage: errlog-sim [OPTIONS] [COMMAND]", {"run", "decode", "image", "--version"}},
      {{"run", "--help"},
       "Usage: errlog-sim run [OPTIONS] [SCENARIO]",
       {"--json", "--trace", "--dump-log FILE", "--fail-on LIST", "the report is not\nprinted", "bytes-lost  "}},
      {{"decode", "-h"},
       "Usage: errlog-sim decode [OPTIONS] FILE",
       {"--format FORMAT", "--all-slots", "--offset N", "--search", "65536 bytes", "256 MiB"}},
      {{"image", "FILE", "--help"}, "Usage: errlog-sim image [OPTIONS] FILE", {"--set NAME=VALUE", "-o,--output OUT"}},
  };
  for (const auto &c : cases) {
    CliResult result = RunCli(c.args);
    EXPECT_EQ(result.status, 0) << c.usage;
    EXPECT_EQ(result.err, "") << c.usage;
    EXPECT_NE(result.out.find("\n" + c.usage + "\n"), std::string::npos) << result.out;
    for (const std::string &mention : c.mentions) EXPECT_NE(result.out.find(mention), std::string::npos) << mention;
    EXPECT_TRUE(result.out.ends_with(std::string("\n") + errlogsim::kExitStatusTable + "\n")) << result.out;
  }

  CliResult version = RunCli({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_TRUE(std::regex_match(version.out, std::regex("errlog-sim [0-9]+\\.[0-9]+\\.[0-9]+( \\([^)\n]+\\))?\n")))
      << version.out;
}

std::string DocsPage() {
  std::ifstream docs(std::string(ERRLOG_SIM_EXAMPLES_DIR) + "/../errlog-sim.md");
  return std::string(std::istreambuf_iterator<char>(docs), std::istreambuf_iterator<char>());
}

// docs/errlog-sim.md shows the help as the tool prints it, and holds the exit
// statuses in one table: the help's.
TEST(ErrlogSimCli, TheDocsShowTheHelpAsPrintedAndItsExitStatuses) {
  const std::string page = DocsPage();
  ASSERT_FALSE(page.empty());
  EXPECT_NE(page.find("```\n$ errlog-sim --help\n" + RunCli({"--help"}).out + "```\n"), std::string::npos);

  std::set<std::string> inDocs, inHelp;
  std::istringstream docs(page.substr(page.find("\n## Exit status\n")));
  const std::regex docsRow("^\\| `([0-9]+)` \\|.*");
  for (std::string line; std::getline(docs, line) && !(line.starts_with("## ") && line != "## Exit status");) {
    std::smatch match;
    if (std::regex_match(line, match, docsRow)) inDocs.insert(match[1]);
  }
  std::istringstream help(errlogsim::kExitStatusTable);
  const std::regex helpRow("^  ([0-9]+) +.*");
  for (std::string line; std::getline(help, line);) {
    std::smatch match;
    if (std::regex_match(line, match, helpRow)) inHelp.insert(match[1]);
  }
  EXPECT_EQ(inDocs, (std::set<std::string>{"0", "1", "2", "3", "70"}));
  EXPECT_EQ(inDocs, inHelp);
}

// A scenario from standard input and its log to standard output: the report
// stays out of the way, and the bytes decode read from standard input.
TEST(ErrlogSimCli, DashIsStandardInputAndStandardOutput) {
  const std::string scenario = R"({"steps": [{"call": "AddErrorLog", "values": [7, 0, 0, 0, 0, 0]}]})";
  CliResult run = RunCli({"run", "-", "--dump-log", "-"}, {.in = scenario});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  ASSERT_EQ(run.out.size(), sizeof(ErrorLogBuffer));  // the log alone, no report

  CliResult decoded = RunCli({"decode", "-", "--json"}, {.in = run.out});
  ASSERT_EQ(decoded.status, 0) << decoded.err;
  const json report = json::parse(decoded.out);
  EXPECT_EQ(report["log"]["header"], json({{"emptyFlag", 0}, {"totalCount", 1}, {"readIndex", 0}, {"writeIndex", 1}}));
  EXPECT_EQ(report["log"]["entries"][0]["values"], json::array({7, 0, 0, 0, 0, 0}));

  CliResult text = RunCli({"decode", "-"}, {.in = run.out});
  EXPECT_TRUE(text.out.starts_with("standard input: 3592 bytes, read as raw\n")) << text.out;

  // Each picture alone on standard output, the report left out.
  const std::pair<const char *, const char *> pictures[] = {
      {"--vcd", "$version errlog-sim $end\n"}, {"--timeline", "<svg "}, {"--trace-events", "{\n \"displayTimeUnit\""}};
  for (const auto &[option, start] : pictures) {
    CliResult picture = RunCli({"run", option, "-"});
    EXPECT_EQ(picture.status, 0) << picture.err;
    EXPECT_TRUE(picture.out.starts_with(start)) << option << ": " << picture.out.substr(0, 80);
    EXPECT_EQ(picture.out.find("\nScenario: "), std::string::npos) << option;
  }

  CliResult bad = RunCli({"run", "-"}, {.in = R"({"stpes": []})"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_TRUE(bad.err.starts_with("standard input: stpes: unknown field")) << bad.err;
}

// --trace=LIST keeps the accesses of the devices named as the report's
// counts name them, each with its place among all accesses; the boot's
// first and count stay places among all of them.
TEST(ErrlogSimCli, TraceListKeepsTheAccessesOfTheDevicesNamed) {
  CliResult run = RunCli({"run", "--json", "--trace=cmos,superio"});
  ASSERT_EQ(run.status, 0) << run.err;
  const json report = json::parse(run.out);
  const json &trace = report["trace"]["io"];
  const json &counts = report["ioAccesses"]["byDevice"];
  EXPECT_EQ(trace.size(), counts["cmos"].get<size_t>() + counts["superio"].get<size_t>());
  uint64_t previous = 0;
  for (const json &access : trace) {
    EXPECT_TRUE(access["device"] == "cmos" || access["device"] == "superio") << access.dump();
    EXPECT_TRUE(access["index"].get<uint64_t>() >= previous) << access.dump();
    previous = access["index"].get<uint64_t>() + 1;
  }
  // The level's CMOS bytes are the boot's first accesses; the Super I/O's
  // come after them, within the boot.
  ASSERT_GE(trace.size(), 9u);
  EXPECT_EQ(trace[0]["index"], report["boot"]["ioAccesses"]["first"]);
  EXPECT_EQ(trace[8]["device"], "superio");
  EXPECT_LT(trace.back()["index"].get<uint64_t>(), report["boot"]["ioAccesses"]["count"].get<uint64_t>());
}

// The trace is written from the run's events, where a poll loop's accesses
// are one: each access comes out in its place. The default run's time is its
// port accesses alone, 1 us each, so the k-th starts at k us.
TEST(ErrlogSimCli, TraceHasEveryAccessInItsPlace) {
  CliResult run = RunCli({"run", "--json", "--trace"});
  ASSERT_EQ(run.status, 0) << run.err;
  const json report = json::parse(run.out);
  const json &trace = report["trace"]["io"];
  const uint64_t total = report["ioAccesses"]["total"].get<uint64_t>();
  ASSERT_EQ(report["timeNs"].get<uint64_t>(), 1000 * total);
  ASSERT_EQ(trace.size(), total);
  std::map<std::string, uint64_t> byDevice;
  for (uint64_t k = 0; k < total; k++) {
    ASSERT_EQ(trace[k]["index"], k);
    ASSERT_EQ(trace[k]["timeNs"], 1000 * k);
    byDevice[trace[k]["device"].get<std::string>()]++;
  }
  EXPECT_EQ(json(byDevice), report["ioAccesses"]["byDevice"]);

  CliResult text = RunCli({"run", "--trace"});
  ASSERT_EQ(text.status, 0) << text.err;
  const size_t start = text.out.find("\nPort access trace:\n");
  ASSERT_NE(start, std::string::npos);
  EXPECT_EQ(uint64_t(std::count(text.out.begin() + start + 1, text.out.end(), '\n')), total + 1);
}

TEST(ErrlogSimCli, BinaryDataIsNotReadFromOrWrittenToATerminal) {
  const std::string refusedIn = "standard input: cannot read: is a terminal; redirect the file to it or pipe it in\n";
  const std::string refusedOut = "standard output: cannot write: is a terminal; redirect it to a file or pipe it on\n";
  const struct {
    std::vector<std::string> args;
    CliSetting setting;
    std::string line;
  } cases[] = {
      {{"decode", "-"}, {.in = "x", .inIsTerminal = true}, refusedIn},
      {{"image", "-"}, {.in = "x", .inIsTerminal = true}, refusedIn},
      {{"run", "--dump-log", "-"}, {.outIsTerminal = true}, refusedOut},  // before the run
      {{"image", "-", "--set", "DebugPrintLevelDefault=1", "-o", "-"}, {.in = "x", .outIsTerminal = true}, refusedOut},
  };
  for (const auto &c : cases) {
    CliResult result = RunCli(c.args, c.setting);
    EXPECT_EQ(result.status, 1) << c.line;
    EXPECT_EQ(result.err, c.line);
    EXPECT_EQ(result.out, "");
  }
}

using Clock = std::chrono::steady_clock;

// A clock that a test moves by hand.
struct HandClock {
  Clock::time_point now{};
  Clock::time_point operator()() const { return now; }
};

TEST(ErrlogSimProgress, ShownAfterASecondAtMostTenTimesASecondAndCleared) {
  using std::chrono::milliseconds;
  HandClock clock;
  std::ostringstream err;
  errlogsim::Progress progress(err, true, [&clock] { return clock(); });
  progress.Update(1, 10);
  clock.now += milliseconds(999);
  progress.Update(2, 10);
  EXPECT_EQ(err.str(), "") << "within the first second";
  clock.now += milliseconds(1);
  progress.Update(3, 10);
  EXPECT_EQ(err.str(), "\r\033[Kerrlog-sim run: 3 of 10 steps");
  clock.now += milliseconds(99);
  progress.Update(4, 10);
  EXPECT_EQ(err.str(), "\r\033[Kerrlog-sim run: 3 of 10 steps") << "within 100 ms of the last";
  clock.now += milliseconds(1);
  progress.Update(5, 10);
  progress.Finish();
  EXPECT_EQ(err.str(), "\r\033[Kerrlog-sim run: 3 of 10 steps\r\033[Kerrlog-sim run: 5 of 10 steps\r\033[K");

  std::ostringstream off;
  {
    errlogsim::Progress disabled(off, false, [&clock] { return clock(); });
    clock.now += milliseconds(5000);
    disabled.Update(1, 1);
  }
  EXPECT_EQ(off.str(), "");
}

// A clock that runs a second per reading: every step of the run is late
// enough to be shown.
CliSetting SlowTerminal() {
  auto now = std::make_shared<Clock::time_point>();
  return {.errIsTerminal = true, .now = [now] { return *now += std::chrono::seconds(1); }};
}

TEST(ErrlogSimProgress, ARunOnATerminalShowsItsStepsOnStandardErrorAndClearsThem) {
  CliResult result = RunCli({"run"}, SlowTerminal());
  ASSERT_EQ(result.status, 0) << result.err;
  // The default scenario: 126 appends in a repeat, then five calls.
  EXPECT_TRUE(result.err.starts_with("\r\033[Kerrlog-sim run: 0 of 131 steps\r\033[Kerrlog-sim run: 1 of 131 steps"))
      << result.err;
  EXPECT_NE(result.err.find("\r\033[Kerrlog-sim run: 131 of 131 steps\r\033[K"), std::string::npos);
  EXPECT_TRUE(result.err.ends_with("\r\033[K"));
  EXPECT_EQ(result.out.find("errlog-sim run:"), std::string::npos);
}

TEST(ErrlogSimProgress, AJsonRunShowsNone) {
  CliResult result = RunCli({"run", "--json"}, SlowTerminal());
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_NO_THROW(json::parse(result.out));
}

// Each condition of a run, and the line --fail-on prints for it. The
// stuck UART costs about three seconds: every wait for it runs to the bound.
TEST(ErrlogSimFailOn, ExitsWith3AndSaysWhatHappenedForEachNamedCondition) {
  const std::string noHobList = R"({"hobList": null)";
  const struct {
    const char *name;
    std::string scenario;            // a file, or a document
    std::vector<std::string> lines;  // each the start of a line
  } cases[] = {
      {"default", "", {}},
      {"refused log",
       Example("refused-log.json"),
       {"--fail-on boot-error: the image entry returned EFI_VOLUME_CORRUPTED"}},
      {"assertion breaks",
       noHobList + "}",
       {"--fail-on assert: 2 breakpoints taken", "--fail-on boot-error: the image entry returned EFI_NOT_FOUND"}},
      {"assertion only reported",
       noHobList + R"(, "settings": {"DebugPropertyMask": "0x03"}})",
       {"--fail-on assert: UART 0: ASSERT ModuleGlue.cpp(",
        "--fail-on boot-error: the image entry returned EFI_NOT_FOUND"}},
      {"assertion dead loops",
       noHobList + R"(, "settings": {"DebugPropertyMask": "0x23"}})",
       {"--fail-on assert: 2 dead loops entered", "--fail-on boot-error: the image entry returned EFI_NOT_FOUND",
        "--fail-on hang: 2 dead loops entered"}},
      {"chunks larger than the FIFO",
       R"({"settings": {"SerialFifoControl": "0x27", "SerialExtendedTxFifoSize": 128}})",
       {"--fail-on bytes-lost: UART 0 lost 23 bytes to a full FIFO"}},
      {"stuck UART",
       Example("stuck-uart-and-faults.json"),
       {"--fail-on bytes-lost: UART 1 lost 138 bytes to a full FIFO",
        "--fail-on hang: UART 1: a wait of the driver ran to its bound, a register read 1000000 times in a row "
        "(SERIAL_WAIT_POLLS 1000000)"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"run", "--fail-on", "assert,boot-error", "--fail-on=bytes-lost,hang,hang"};
    CliSetting setting;
    if (c.scenario.starts_with("{")) {
      args.push_back("-");
      setting.in = c.scenario;
    } else if (!c.scenario.empty()) {
      args.push_back(c.scenario);
    }
    CliResult result = RunCli(args, setting);
    EXPECT_EQ(result.status, c.lines.empty() ? 0 : 3);
    std::istringstream err(result.err);
    std::vector<std::string> lines;
    for (std::string line; std::getline(err, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), c.lines.size()) << result.err;
    for (size_t i = 0; i < lines.size(); i++) {
      EXPECT_TRUE(lines[i].starts_with("errlog-sim: run: " + c.lines[i])) << lines[i];
    }
    EXPECT_NE(result.out.find("\nConditions for --fail-on: "), std::string::npos);
  }

  // A condition not named does not count.
  CliResult unnamed = RunCli({"run", Example("refused-log.json"), "--fail-on", "assert,bytes-lost,hang", "--json"});
  EXPECT_EQ(unnamed.status, 0) << unnamed.err;
  EXPECT_EQ(unnamed.err, "");
  EXPECT_EQ(json::parse(unnamed.out)["conditions"],
            json({{"assert", nullptr},
                  {"boot-error", "the image entry returned EFI_VOLUME_CORRUPTED"},
                  {"bytes-lost", nullptr},
                  {"hang", nullptr}}));
}

}  // namespace
