// The steps a board engineer takes in a scenario beyond the protocols: the
// driver's debug output and print level at a TPL, its formatter, its PCI
// operations and serial base, steps before the constructors run, and
// changes of the board between calls, each as the driver meets it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Sim/Testbed.h"
#include "Tests/Tools/ErrlogSimCli.h"

namespace {

using nlohmann::json;

using errlogsimtest::CliResult;
using errlogsimtest::RunCli;
using errlogsimtest::TempDir;

// One run of a scenario (one boot), its JSON report.
json RunScenario(const std::string &scenario, std::vector<std::string> options = {}) {
  TempDir temp;
  std::vector<std::string> args = {"run", temp.Write("scenario.json", scenario), "--json"};
  args.insert(args.end(), options.begin(), options.end());
  CliResult result = RunCli(args);
  EXPECT_EQ(result.status, 0) << result.err;
  return json::parse(result.out);
}

const std::string kBanners = std::string(sim::kEntryBanner) + sim::kExitBanner;

TEST(ErrlogSimSteps, DebugPrintAndSerialPortWriteSendTheirBytesToBothUarts) {
  const json report = RunScenario(R"({"steps": [
    {"call": "DebugPrint", "level": "0x80000000", "format": "x=%d %a %r %%\n",
     "arguments": [-5, "str", {"status": "EFI_NOT_FOUND"}]},
    {"call": "DebugPrint", "level": "0x40", "format": "a level this board does not print\n"},
    {"call": "DebugPrint", "level": "0x80000000", "format": "%a|%d\n"},
    {"call": "SerialPortWrite", "text": "ab\n"},
    {"call": "SerialPortWrite", "hex": "41 42 43", "length": 2},
    {"call": "SerialPortWrite", "null": true, "length": 4},
    {"call": "SerialPortWrite", "text": ""},
    {"call": "DebugPrint", "level": "0x80000000", "format": null}
  ]})");
  const struct {
    json bytesToUarts;
    json returned;  // SerialPortWrite's; null for DebugPrint
  } expected[] = {
      {{22, 22}, nullptr},
      {{0, 0}, nullptr},
      // Slots no argument was given for hold 0.
      {{17, 17}, nullptr},
      // The console sends bytes as they are: no CR before the LF.
      {{3, 3}, 3},
      {{2, 2}, 2},
      {{0, 0}, 0},
      {{0, 0}, 0},
      // The NULL format fails the driver's check, which reports it.
      {{52, 52}, nullptr},
  };
  ASSERT_EQ(report["steps"].size(), std::size(expected));
  for (size_t i = 0; i < std::size(expected); i++) {
    const json &step = report["steps"][i];
    EXPECT_EQ(step["bytesToUarts"], expected[i].bytesToUarts) << step.dump();
    if (!expected[i].returned.is_null()) EXPECT_EQ(step["returned"], expected[i].returned) << step.dump();
  }
  const std::string text =
      kBanners +
      "x=-5 str Not Found %\r\n<null string>|0\r\nab\nABASSERT DebugOutput.cpp(29): Format != ((void *) 0)\r\n";
  EXPECT_EQ(report["uarts"][0]["text"], text);
  EXPECT_EQ(report["uarts"][1]["text"], text);
  EXPECT_EQ(report["breakpointsNs"].size(), 1u);
}

// Booted at TPL_NOTIFY, the constructor cannot finish the level's lookup:
// the level stays 0 until a call at TPL_CALLBACK or below finishes it.
// Before the constructors, the level is the build's default.
TEST(ErrlogSimSteps, ThePrintLevelIsTheOneTheCallsTplAndTheConstructorsLeave) {
  const json report = RunScenario(R"({"firmware": {"tpl": "TPL_NOTIFY"},
    "stepsBeforeBoot": [{"call": "GetDebugPrintLevel"}, {"call": "AddErrorLog", "values": [1, 2, 3, 4, 5, 6]}],
    "steps": [
      {"call": "GetDebugPrintLevel"},
      {"call": "DebugPrint", "level": "0x80000000", "format": "before\n"},
      {"call": "GetDebugPrintLevel", "tpl": "TPL_CALLBACK"},
      {"call": "DebugPrint", "level": "0x80000000", "format": "after\n"}
    ]})");
  const json &before = report["stepsBeforeBoot"];
  EXPECT_EQ(before[0]["level"], 0);
  EXPECT_EQ(before[1]["skipped"], "ErrorLogAddProtocol is not on the image handle");
  const json &steps = report["steps"];
  EXPECT_EQ(steps[0]["level"], 0);
  EXPECT_EQ(steps[1]["bytesToUarts"], json({0, 0}));
  EXPECT_EQ(steps[2]["level"], 0x80000000u);
  EXPECT_EQ(steps[2]["atTpl"], "TPL_CALLBACK");
  EXPECT_EQ(steps[3]["bytesToUarts"], json({7, 7}));
  // No banner: the boot's messages met a level of 0.
  EXPECT_EQ(report["uarts"][0]["text"], "after\r\n");
  EXPECT_EQ(report["firmware"]["tpl"], "TPL_NOTIFY");
}

// On the default board the Super I/O has not enabled its UARTs before the
// console's set-up: what is sent then is lost on the bus. Without a Super
// I/O the UARTs decode from power-on (here with the FIFOs earlier firmware
// turned on, which every write wants).
TEST(ErrlogSimSteps, OutputBeforeTheConsoleIsSetUpReachesOnlyUartsThatDecode) {
  for (const bool superIo : {true, false}) {
    SCOPED_TRACE(superIo ? "behind a Super I/O" : "without a Super I/O");
    const std::string machine =
        superIo ? "{}" : R"({"superIo": {"present": false}, "uart0": {"fcr": 1}, "uart1": {"fcr": 1}})";
    const json report = RunScenario(R"({"machine": )" + machine +
                                    R"(, "stepsBeforeBoot": [{"call": "SerialPortWrite", "text": "early\r\n"}]})");
    const json &write = report["stepsBeforeBoot"][0];
    EXPECT_EQ(write["returned"], 7);
    EXPECT_EQ(write["bytesToUarts"], superIo ? json({0, 0}) : json({7, 7}));
    EXPECT_EQ(report["uarts"][0]["text"], (superIo ? "" : "early\r\n") + kBanners);
  }
  // The level's constructor runs before the console's: the report of its
  // failed check is lost the same way, its breakpoint is not.
  const json failed = RunScenario(
      R"({"firmware": {"faults": [{"service": "InstallMultipleProtocolInterfaces", "status": "EFI_OUT_OF_RESOURCES"}]}})");
  EXPECT_EQ(failed["breakpointsNs"].size(), 1u);
  EXPECT_EQ(failed["uarts"][0]["text"], kBanners);
}

TEST(ErrlogSimSteps, AsciiSPrintPassesTheArgumentsAndKeepsToTheBuffer) {
  const struct {
    const char *step;  // the fields after "call"
    const char *output;
    unsigned length;
  } cases[] = {
      {R"("format": "%a-%d", "arguments": ["abc", 42], "bufferSize": 64)", "abc-42", 6},
      {R"("format": "%a-%d", "arguments": ["abc", 42], "bufferSize": 5)", "abc-", 4},
      {R"("format": "%a-%d", "arguments": ["abc", 42], "bufferSize": 0)", "", 0},
      {R"("format": "%a", "arguments": ["abc"], "bufferSize": 64, "null": true)", "", 0},
      {R"("format": "%r %r", "arguments": [{"status": "EFI_NOT_FOUND"}, {"value": "0x80000063"}],
          "bufferSize": 64)",
       "Not Found 80000063", 18},
      {R"("format": "%d %a|%d", "arguments": [-2147483648, null], "bufferSize": 64)", "-2147483648 <null string>|0",
       27},
      {R"("format": null, "bufferSize": 64)", "", 0},
  };
  std::string steps;
  for (const auto &c : cases) {
    steps += std::string(steps.empty() ? "" : ", ") + R"({"call": "AsciiSPrint", )" + c.step + "}";
  }
  const json report = RunScenario(R"({"steps": [)" + steps + "]}");
  for (size_t i = 0; i < std::size(cases); i++) {
    SCOPED_TRACE(cases[i].step);
    EXPECT_EQ(report["steps"][i]["output"], cases[i].output);
    EXPECT_EQ(report["steps"][i]["length"], cases[i].length);
  }
}

// The driver's PCI operations on a topology: reads, writes, or and and of
// each width, an extended register through the node's access control, an
// absent function, a check that fails, the serial base found on PCI, and
// CONFIG_ADDRESS as the firmware left it and as a step sets it.
TEST(ErrlogSimSteps, PciOperationsReachConfigurationSpaceAndLeaveConfigAddressAsTheyFoundIt) {
  const json report = RunScenario(R"({"settings": {"SerialPciDeviceList": [3, 0, 0, 0, "0xFF"]},
    "machine": {"pci": {"configAddress": "0x80001234", "nodes": [{"node": 0}],
      "functions": [{"bus": 0, "device": 3, "function": 0, "ids": ["0x8086", "0x1234"],
                     "bars": [{"index": 0, "space": "io", "base": "0x2000", "size": 8}],
                     "config": [{"offset": "0x14", "width": 4, "value": "0xD001"},
                                {"offset": "0x100", "width": 4, "value": "0xCAFEF00D"}]}]}},
    "steps": [
      {"call": "PciRead16", "bus": 0, "device": 3, "function": 0, "register": 0},
      {"call": "PciCf8Read16", "address": "0x18002"},
      {"call": "PciWrite16", "bus": 0, "device": 3, "function": 0, "register": 4, "value": 0},
      {"call": "PciOr16", "bus": 0, "device": 3, "function": 0, "register": 4, "value": 2},
      {"call": "PciRead8", "bus": 0, "device": 3, "function": 0, "register": 4},
      {"call": "PciAnd16", "bus": 0, "device": 3, "function": 0, "register": 4, "value": "0xFFFD"},
      {"call": "PciOr8", "address": "0x18004", "value": 1},
      {"call": "PciRead32", "bus": 0, "device": 3, "function": 0, "register": "0x100"},
      {"call": "PciRead32", "bus": 0, "device": 4, "function": 0, "register": 0},
      {"call": "PciRead16", "bus": 0, "device": 3, "function": 0, "register": 1},
      {"call": "GetSerialRegisterBase"},
      {"call": "SetConfigAddress", "value": "0x80000000"},
      {"call": "PciRead8", "bus": 0, "device": 3, "function": 0, "register": 0}
    ]})",
                                  {"--trace=pci"});
  const json &steps = report["steps"];
  const json results[] = {0x8086, 0x1234, 0, 2, 2, 0, 1, 0xCAFEF00Du, 0xFFFFFFFFu, 0x8086};
  for (size_t i = 0; i < std::size(results); i++) EXPECT_EQ(steps[i]["result"], results[i]) << steps[i].dump();
  EXPECT_EQ(steps[9]["bytesToUarts"], json({66, 66}));  // the report of the odd register's check
  EXPECT_EQ(steps[10]["base"], 0x2000);
  EXPECT_EQ(steps[12]["result"], 0x86);

  // The first access finds CONFIG_ADDRESS as the firmware left it; every
  // operation puts back what it found.
  const json &trace = report["trace"]["io"];
  ASSERT_FALSE(trace.empty());
  EXPECT_EQ(trace[0]["port"], 0xCF8);
  EXPECT_EQ(trace[0]["value"], 0x80001234u);
  EXPECT_EQ(report["pci"]["configAddress"], 0x80000000u);
  // A BAR given by a raw configuration write is shown beside those in "bars".
  EXPECT_EQ(report["pci"]["functions"][0]["bars"], json({{"0", 0x2001}, {"1", 0xD001}}));
}

// Each of the sixteen names reaches its own operation of its own width, in
// the generic layer and in the CF8 one alike.
TEST(ErrlogSimSteps, EveryPciOperationNameIsThatOperation) {
  const struct {
    const char *operation;
    unsigned reg;
    const char *value;  // nullptr: a read
    uint64_t result;
  } sequence[] = {
      {"Read8", 0x00, nullptr, 0x86},
      {"Read16", 0x02, nullptr, 0x1234},
      {"Read32", 0x00, nullptr, 0x12348086},
      {"Write16", 0x04, "0", 0},
      {"Or8", 0x04, "1", 1},
      {"Or16", 0x04, "2", 3},
      {"And16", 0x04, "0xFFFE", 2},
      {"Read8", 0x04, nullptr, 2},
      {"Write32", 0x10, "0xFFFFFFFF", 0xFFFFFFFF},
      {"Read32", 0x10, nullptr, 0xFFFFFFF9},
  };
  std::string steps;
  for (const char *layer : {"Pci", "PciCf8"}) {
    for (const auto &s : sequence) {
      steps += std::string(steps.empty() ? "" : ", ") + R"({"call": ")" + layer + s.operation +
               R"(", "bus": 0, "device": 3, "function": 0, "register": )" + std::to_string(s.reg) +
               (s.value ? std::string(R"(, "value": ")") + s.value + "\"" : "") + "}";
    }
  }
  const json report = RunScenario(R"({"machine": {"pci": {"functions": [{"bus": 0, "device": 3, "function": 0,
      "ids": ["0x8086", "0x1234"], "bars": [{"index": 0, "space": "io", "base": 0, "size": 8}]}]}},
      "steps": [)" + steps + "]}");
  ASSERT_EQ(report["steps"].size(), 2 * std::size(sequence));
  for (size_t i = 0; i < report["steps"].size(); i++) {
    const json &step = report["steps"][i];
    EXPECT_EQ(step["result"], sequence[i % std::size(sequence)].result) << step.dump();
  }
}

// Changes between steps: a UART's next LSR reads and its modem lines, CMOS
// bytes before the constructors read them, a stuck transmitter, and the
// configuration table the level's lookup looks at.
TEST(ErrlogSimSteps, ChangesOfTheBoardTakeEffectAtTheNextCall) {
  const json report = RunScenario(R"({"settings": {"SerialHardwareFlowControl": true},
    "stepsBeforeBoot": [{"call": "SetCmos", "bytes": {"0x6F": 6, "0x7D": "0x40"}}],
    "steps": [
      {"call": "SetUart", "uart": 0, "reads": {"lsr": [1, 1, 1]}, "modemLines": {"cts": false}},
      {"call": "SerialPortWrite", "text": "A"},
      {"call": "SetUart", "uart": 1, "stuck": true},
      {"call": "GetDebugMask"}
    ]})",
                                  {"--trace=uart0"});
  // After the boot: three scripted LSR reads (DR set, which the model never
  // sets), the real one, then MSR with CTS off and its delta. UART 1 may
  // take the byte, so it goes to both.
  const uint64_t bootEnd =
      report["boot"]["ioAccesses"]["first"].get<uint64_t>() + report["boot"]["ioAccesses"]["count"].get<uint64_t>();
  std::vector<std::pair<unsigned, unsigned>> reads;
  for (const json &access : report["trace"]["io"]) {
    if (access["index"].get<uint64_t>() >= bootEnd && !access["write"].get<bool>()) {
      reads.emplace_back(access["port"], access["value"]);
    }
  }
  EXPECT_EQ(reads, (std::vector<std::pair<unsigned, unsigned>>{
                       {0x3FA, 0xC1}, {0x3FD, 0x01}, {0x3FD, 0x01}, {0x3FD, 0x01}, {0x3FD, 0x60}, {0x3FE, 0xA1}}));
  EXPECT_EQ(report["steps"][1]["bytesToUarts"], json({1, 1}));
  EXPECT_EQ(report["uarts"][0]["divisor"], 12);  // CMOS 0x6F bits 2:1 = 3: 9600 baud
  EXPECT_TRUE(report["uarts"][1]["stuck"].get<bool>());
  EXPECT_EQ(report["steps"][3]["mask"], 0x40000000u);  // CMOS 0x7D
}

// The override is used only when the system table has no configuration
// entries: another table's entry keeps it out, and removing that entry
// before the constructors lets it in.
TEST(ErrlogSimSteps, AConfigurationTableEntryDecidesWhetherTheOverrideCounts) {
  for (const bool removed : {false, true}) {
    SCOPED_TRACE(removed ? "entry removed before boot" : "entry kept");
    const std::string guid = "11111111-2222-3333-4444-555555555555";
    const json report = RunScenario(
        R"({"settings": {"DebugPrintLevelOverride": "0x8000000000000040"}, "hobList": null,
            "firmware": {"configurationTable": [{"guid": ")" +
        guid + R"(", "data": "00"}]},
            "stepsBeforeBoot": [)" +
        (removed ? R"({"call": "SetConfigurationTable", "guid": ")" + guid + R"(", "remove": true})" : "") +
        R"(], "steps": [{"call": "GetDebugPrintLevel"}]})");
    EXPECT_EQ(report["boot"]["status"], "EFI_NOT_FOUND");  // no HOB list
    EXPECT_EQ(report["steps"][0]["level"], removed ? 0x40u : 0x80000000u);
  }
}

}  // namespace
