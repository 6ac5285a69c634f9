// The report for people: counts with the right noun, in decimal; addresses
// and register values in hex; lists without a separator at their end; and
// the log it describes is the one the driver's HOB walk reaches.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Sim/Testbed.h"
#include "Tests/Tools/ErrlogSimCli.h"
#include "Tools/Report/Names.h"
#include "Tools/Run/RunReport.h"

namespace {

using json = nlohmann::ordered_json;

using errlogsimtest::CliResult;
using errlogsimtest::RunCli;
using errlogsimtest::TempDir;

std::vector<std::string> Lines(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A real run's report, with the counts a run seldom has set to one and the
// lists to two items.
TEST(ErrlogSimReport, CountsTakeTheirNounAndListsEndWithoutASeparator) {
  CliResult run = RunCli({"run", "--json"});
  ASSERT_EQ(run.status, 0) << run.err;
  json report = json::parse(run.out);
  report["settingsChanged"] = {{"SerialLineControl", 0x1B},
                               {"SerialBaudRate", 9600},
                               {"SerialRegisterBase", 0x2F8},
                               {"SerialPciDeviceList", json::array({0x1C, 0, 0, 0, 0xFF})}};
  report["uarts"][0]["byteCount"] = 1;
  report["uarts"][0]["sentAfterLastCall"] = 1;
  report["uarts"][0]["txOverruns"] = 1;
  report["uarts"][0]["divisor"] = 12;
  report["debugPort"] = json::array(
      {{{"value", 0x12}, {"width", 1}, {"timeNs", 1000}}, {{"value", 0x34}, {"width", 2}, {"timeNs", 2000}}});
  report["breakpointsNs"] = json::array({1000, 2500});
  report["pci"] = {{"configCycles", 1}, {"functions", json::array()}};
  report["firmware"]["calls"] = {{"GetVariable", 1}};
  report["firmware"]["faults"] = json::array(
      {{{"service", "GetVariable"}, {"nth", 1}, {"status", "EFI_NOT_FOUND"}, {"guid", nullptr}, {"hits", 1}}});
  std::ostringstream text;
  errlogsim::PrintRunReport(report, text);

  const std::vector<std::string> lines = Lines(text.str());
  for (const char *expected :
       {"Settings changed from this build: SerialLineControl = 0x1B; SerialBaudRate = 9600; SerialRegisterBase = "
        "0x2F8; SerialPciDeviceList = [1C 00 00 00 FF]",
        "UART 0 (I/O 0x3F8): 1 byte sent (1 from the FIFO after the last call); LCR 0x03, divisor latch 0x000C (9600 "
        "baud), 1 byte lost to a full FIFO",
        "PCI: 1 configuration cycle", "Port 0xE8: 0x12 at 1.000 us; 0x0034 at 2.000 us",
        "Breakpoints: at 1.000 us; at 2.500 us",
        "Firmware: 1 service call (GetVariable 1); TPL at the end TPL_APPLICATION",
        "  Fault GetVariable call 1 -> EFI_NOT_FOUND: hit 1 time", "Conditions for --fail-on: none"}) {
    EXPECT_NE(std::find(lines.begin(), lines.end(), expected), lines.end()) << "missing: " << expected << "\n"
                                                                            << text.str();
  }
  for (const std::string &line : lines) {
    EXPECT_FALSE(line.ends_with(";") || line.ends_with(",") || line.ends_with(", ")) << line;
    EXPECT_EQ(line.find(" 1 bytes"), std::string::npos) << line;
  }

  TempDir temp;
  CliResult decoded = RunCli({"decode", temp.Write("one.bin", "x")});
  EXPECT_EQ(Lines(decoded.out).front(), temp.Path("one.bin") + ": 1 byte, read as raw");
}

std::string LogHex(const sim::LogHeader &header) {
  const ErrorLogBuffer log = sim::MakeLog(header);
  return errlogsim::HexBytes(std::span(reinterpret_cast<const uint8_t *>(&log), sizeof(log)));
}

// The scenario's first errorLog HOB is not always the one the driver takes:
// a GUID HOB of the log's name may come first, and a HOB the walk cannot
// get past hides every HOB after it.
TEST(ErrlogSimReport, TheLogAfterwardsIsTheOneTheDriversWalkReaches) {
  const std::string append = R"("steps": [{"call": "AddErrorLog", "values": [9, 0, 0, 0, 0, 0]}])";
  const struct {
    const char *name;
    std::string hobs;
    const char *boot;
    json header;       // of the log afterwards; null: none
    std::string line;  // a line of the text report
  } cases[] = {
      {"a GUID HOB of the log's name first",
       R"([{"kind": "guid", "guid": "ErrorLogHob", "data": ")" +
           LogHex({.emptyFlag = 0, .totalCount = 5, .readIndex = 2, .writeIndex = 5}) +
           R"("}, {"kind": "errorLog", "totalCount": 77, "writeIndex": 77}])",
       "EFI_SUCCESS", json({{"emptyFlag", 0}, {"totalCount", 6}, {"readIndex", 2}, {"writeIndex", 6}}),
       "Log afterwards, in the error log HOB at offset 0x38 of the HOB list (the first the driver's walk reaches):"},
      {"a HOB the walk cannot pass",
       R"([{"kind": "raw", "type": 3, "data": "", "hobLength": 0}, {"kind": "errorLog"}])", "EFI_NOT_FOUND", nullptr,
       "Log afterwards: none, the driver's entry returns EFI_NOT_FOUND: no error log HOB, nothing installed (no HOB "
       "named ACE4C26A-4A31-4861-8EF9-DAD07CFD391F before the walk stopped at HobLength 0 of the HOB at offset 0x38, "
       "less than its header's 8 bytes)"},
      // The walk follows a HobLength past the list's end and stops at the
      // zeros it finds there, as it does at a HobLength of 0.
      {"a HobLength past the list's end",
       R"([{"kind": "raw", "type": 3, "data": "00", "hobLength": 4000}, {"kind": "errorLog"}])", "EFI_NOT_FOUND",
       nullptr,
       "Log afterwards: none, the driver's entry returns EFI_NOT_FOUND: no error log HOB, nothing installed (no HOB "
       "named ACE4C26A-4A31-4861-8EF9-DAD07CFD391F before the walk stopped at the HOB at offset 0x38 runs past the "
       "end of the file (HobLength 4000, 3640 bytes left))"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string scenario = R"({"hobList": {"hobs": )" + c.hobs + "}, " + append + "}";
    TempDir temp;
    const std::string path = temp.Write("scenario.json", scenario);
    CliResult run = RunCli({"run", path, "--json"});
    ASSERT_EQ(run.status, 0) << run.err;
    const json report = json::parse(run.out);
    EXPECT_EQ(report["boot"]["status"], c.boot);
    if (c.header.is_null()) {
      EXPECT_TRUE(report["log"].is_null());
      CliResult dump = RunCli({"run", path, "--dump-log", temp.Path("log.bin")});
      EXPECT_EQ(dump.status, 1);
      EXPECT_EQ(dump.err, "errlog-sim: run: --dump-log: the driver's HOB walk reaches no error log HOB; " +
                              temp.Path("log.bin") + " not written\n");
    } else {
      EXPECT_EQ(report["log"]["header"], c.header);
    }
    std::ostringstream text;
    errlogsim::PrintRunReport(report, text);
    const std::vector<std::string> lines = Lines(text.str());
    EXPECT_NE(std::find(lines.begin(), lines.end(), c.line), lines.end()) << text.str();
  }
}

// Every kind of step in the report: the call with its arguments as the
// scenario gave them, the TPL it ran at, and what came of it.
TEST(ErrlogSimReport, EachStepShowsItsCallAndWhatCameOfIt) {
  TempDir temp;
  const std::string scenario = temp.Write("steps.json", R"({
    "machine": {"pci": {"functions": [{"bus": 0, "device": 3, "function": 0}]}},
    "stepsBeforeBoot": [{"call": "SetCmos", "bytes": {"0x7D": "0x40"}, "readsAllOnes": false}],
    "steps": [
      {"call": "DebugPrint", "level": "0x80000000", "format": "\"%a\"\t%d\n", "arguments": ["q", -1, null],
       "tpl": "TPL_CALLBACK"},
      {"call": "AsciiSPrint", "format": "%d", "arguments": [7], "bufferSize": 8},
      {"call": "AsciiSPrint", "format": "x", "bufferSize": 8, "null": true},
      {"call": "SerialPortWrite", "hex": "00 41 0a", "length": 3},
      {"call": "PciWrite32", "bus": 0, "device": 3, "function": 0, "register": "0x10", "value": "0xFFFFFFFF"},
      {"call": "PciRead8", "address": "0x10000000"},
      {"call": "GetSerialRegisterBase"},
      {"call": "SetUart", "uart": 0, "stuck": false, "modemLines": {"dsr": false, "ri": true},
       "reads": {"iir": [null, "0x01"], "msr": []}},
      {"call": "SetConfigAddress", "value": 0},
      {"call": "SetConfigurationTable", "guid": "EFI_GENERIC_VARIABLE", "data": "01020304"},
      {"repeat": 3, "step": {"call": "GetDebugPrintLevel"}}
    ]})");
  CliResult run = RunCli({"run", scenario});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::vector<std::string> lines = Lines(run.out);
  for (const char *expected : {
           "Steps before boot:",
           "  stepsBeforeBoot[0]  SetCmos(0x7D = 0x40, reads its bytes): done",
           "  steps[0]  DebugPrint(0x80000000, \"\\\"%a\\\"\\t%d\\n\", \"q\", -1, NULL) at TPL_CALLBACK: done; no byte "
           "reached a UART",
           "  steps[1]  AsciiSPrint(buffer of 8 bytes, \"%d\", 0x7): returned 1, \"7\"",
           "  steps[2]  AsciiSPrint(NULL, 8, \"x\"): returned 0, \"\"",
           "  steps[3]  SerialPortWrite(\"\\x00A\\n\", 3): returned 3; 3 bytes to UART 0, 3 bytes to UART 1",
           "  steps[4]  PciWrite32(00:03.0 register 0x10, 0xFFFFFFFF): 0xFFFFFFFF",
           "  steps[5]  PciRead8(address 0x10000000): 0xFF; 66 bytes to UART 0, 66 bytes to UART 1",
           "  steps[6]  GetSerialRegisterBase: base 0x3F8",
           "  steps[7]  SetUart(UART 0, not stuck, DSR off, RI on, next IIR reads real 0x01, no scripted MSR reads): "
           "done",
           "  steps[8]  SetConfigAddress(0x00000000): done",
           "  steps[9]  SetConfigurationTable(EFI_GENERIC_VARIABLE, 4 bytes): done",
           "  steps[10]  3 x GetDebugPrintLevel (first GetDebugPrintLevel, last GetDebugPrintLevel): 3 x level "
           "0x40000000",
       }) {
    EXPECT_NE(std::find(lines.begin(), lines.end(), expected), lines.end()) << "missing: " << expected << "\n"
                                                                            << run.out;
  }
}

// A UART the earlier firmware set up as this build would is left alone:
// the report shows its registers as the scenario gave them, FCR without
// the FIFO reset bits 2:1 (they clear themselves), and IER, which the
// driver never writes.
TEST(ErrlogSimReport, UartRegistersAreShownAsTheyReadBack) {
  TempDir temp;
  const std::string scenario = temp.Write(
      "uart.json",
      R"({"machine": {"superIo": {"present": false}, "uart0": {"lcr": 3, "divisor": 1, "fcr": 7, "ier": 5}}})");
  CliResult run = RunCli({"run", scenario, "--json"});
  ASSERT_EQ(run.status, 0) << run.err;
  const json report = json::parse(run.out);
  const json &uart = report["uarts"][0];
  EXPECT_EQ(uart["fcr"], 0x01);
  EXPECT_EQ(uart["ier"], 0x05);
  EXPECT_EQ(report["uarts"][1]["ier"], 0x00);
  std::ostringstream text;
  errlogsim::PrintRunReport(report, text);
  const std::vector<std::string> lines = Lines(text.str());
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "UART 0 (I/O 0x3F8): 155 bytes sent (13 from the FIFO after the last call); LCR 0x03, divisor "
                      "latch 0x0001 (115200 baud), IER 0x05"),
            lines.end())
      << text.str();
}

}  // namespace
