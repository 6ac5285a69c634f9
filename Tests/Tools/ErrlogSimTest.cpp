// errlog-sim driven in process through its command line: the default run,
// a scenario that changes settings, a stuck UART and faults, the errors a
// bad scenario gets, and decoding logs dumped by a run or made by hand.
// Each test boots the driver at most once: ctest runs each in a process of
// its own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Sim/Testbed.h"
#include "Tests/Tools/ErrlogSimCli.h"
#include "Tests/Tools/ErrlogSimDumps.h"
#include "Tools/Decode/LogDecoder.h"
#include "Tools/Report/Names.h"
#include "Tools/Scenario/JsonReader.h"

namespace {

using nlohmann::json;

using errlogsimtest::CliResult;
using errlogsimtest::Example;
using errlogsimtest::GuidHobAround;
using errlogsimtest::HobListAround;
using errlogsimtest::ReadFile;
using errlogsimtest::RunCli;
using errlogsimtest::RunJson;
using errlogsimtest::TempDir;

std::vector<std::string> HandlesWith(const json &report, const std::string &protocol) {
  std::vector<std::string> handles;
  for (const json &handle : report["handles"]) {
    for (const json &name : handle["protocols"]) {
      if (name == protocol) handles.push_back(handle["handle"]);
    }
  }
  return handles;
}

const json *StepResult(const json &report, const std::string &label) {
  for (const json &step : report["steps"]) {
    if (step["step"] == label) return &step;
  }
  return nullptr;
}

const std::string kBanners = std::string(sim::kEntryBanner) + sim::kExitBanner;

TEST(ErrlogSimRun, DefaultRunSendsBothBannersOnBothUartsAndRaisesTheFullMarker) {
  json report = RunJson({"run", "--json"});
  EXPECT_EQ(report["boot"]["status"], "EFI_SUCCESS");
  ASSERT_EQ(report["uarts"].size(), 2u);
  for (const json &uart : report["uarts"]) {
    EXPECT_EQ(uart["text"], kBanners) << "UART " << uart["slot"];
  }

  // The log came with TotalCount 3: the 125th append makes it 128.
  const json *marker = StepResult(report, "steps[0]#125");
  ASSERT_NE(marker, nullptr);
  ASSERT_TRUE(marker->contains("newHandles"));
  EXPECT_EQ((*marker)["newHandles"][0]["protocols"], json::array({"ErrorLogFullMarker"}));
  EXPECT_EQ(HandlesWith(report, "ErrorLogFullMarker").size(), 1u);
  EXPECT_EQ(HandlesWith(report, "ErrorLogSignalMarker").size(), 1u);
  EXPECT_EQ(HandlesWith(report, "ErrorLogAddProtocol"), std::vector<std::string>{"#1 (image)"});

  // 3 + 126 entries in a ring of 128: the earlier phase's first entry is
  // gone, its other two come first.
  const json *drain = StepResult(report, "steps[2]");
  ASSERT_NE(drain, nullptr);
  const json &entries = (*drain)["snapshot"]["entries"];
  ASSERT_EQ(entries.size(), 128u);
  EXPECT_EQ(entries[0][0], 0xE0000002u);
  EXPECT_EQ(entries[2], json::array({1, 0xD0, 0xD1, 0xD2, 0xD3, 0xD4}));
  EXPECT_EQ(entries[127][0], 126u);

  EXPECT_EQ((*StepResult(report, "steps[3]"))["mask"], 0x80000000u);  // CMOS 0x7D = 0x80
  EXPECT_EQ((*StepResult(report, "steps[5]"))["mask"], 0x80000004u);

  EXPECT_EQ(report["log"]["header"],
            json({{"emptyFlag", 1}, {"totalCount", 129}, {"readIndex", 1}, {"writeIndex", 1}}));
  EXPECT_EQ(report["log"]["totalCount"]["overwrittenUnreadAtMost"], 1);
  EXPECT_GT(report["ioAccesses"]["byDevice"]["uart0"], 0);
  EXPECT_GT(report["timeNs"], 0);
}

TEST(ErrlogSimRun, SettingsAStuckUartAndFaultsTakeEffect) {
  json report = RunJson({"run", Example("stuck-uart-and-faults.json"), "--json"});
  EXPECT_EQ(report["settingsChanged"], json({{"SerialLineControl", 0x1B}, {"SerialFifoControl", 0x01}}));

  const json &healthy = report["uarts"][0];
  EXPECT_EQ(healthy["text"], kBanners);
  EXPECT_EQ(healthy["lcr"], 0x1B);
  const json &stuck = report["uarts"][1];
  EXPECT_TRUE(stuck["stuck"].get<bool>());
  EXPECT_EQ(stuck["byteCount"], 0);

  // The 128th append keeps its entry but returns the marker's failure.
  EXPECT_EQ((*StepResult(report, "steps[0]#127"))["status"], "EFI_SUCCESS");
  EXPECT_EQ((*StepResult(report, "steps[0]#128"))["status"], "EFI_OUT_OF_RESOURCES");
  EXPECT_TRUE(HandlesWith(report, "ErrorLogFullMarker").empty());
  EXPECT_EQ((*StepResult(report, "steps[2]"))["status"], "EFI_DEVICE_ERROR");
  EXPECT_TRUE(HandlesWith(report, "ErrorLogSignalMarker").empty());
  const json &entries = (*StepResult(report, "steps[3]"))["snapshot"]["entries"];
  ASSERT_EQ(entries.size(), 128u);
  EXPECT_EQ(entries[127], json::array({128, 1, 2, 3, 4, 5}));

  ASSERT_EQ(report["firmware"]["faults"].size(), 2u);
  for (const json &fault : report["firmware"]["faults"]) EXPECT_EQ(fault["hits"], 1) << fault.dump();
}

TEST(ErrlogSimScenario, ABadScenarioGetsOneLineNamingTheFieldAndExitStatus2) {
  struct Case {
    std::string document;
    std::string where;
    std::string message;  // a part of it
  };
  // Nesting is refused at a fixed depth, before anything recursive sees it.
  std::string deep = R"({"steps": )" + std::string(5000, '[') + std::string(5000, ']') + "}";
  std::string deepWhere = "steps";
  for (size_t level = 1; level < errlogsim::kMaxJsonDepth; level++) deepWhere += "[0]";
  const Case cases[] = {
      {deep, deepWhere, "nested deeper than 64 levels"},
      {R"({"steps": [{"repeat": 1000, "step": {"repeat": 1000, "step": {"call": "GetDebugMask"}}}]})", "steps[0]",
       "more than 100000 calls, nested repeats counted"},
      {R"({"steps": [{"repeat": 99999, "step": {"call": "GetDebugMask"}}, {"call": "GetDebugMask"},
                     {"call": "GetDebugMask"}]})",
       "steps[2]", "more than 100000 calls"},
      {R"({"steps": [{"call": "SignalErrorLog"}, {"call": "GetDebugMask"}, {"call": "AcquireErrorLog"},
                     {"call": "AddErrorLog", "values": [1, 2, 3, 4, 5]}]})",
       "steps[3].values", "expected 6 numbers, got 5"},
      {R"({"step": []})", "step", "unknown field"},
      {R"({"machine": {"uart1": {"stuk": true}}})", "machine.uart1.stuk", "unknown field"},
      {R"({"settings": {"SerialBaud": 9600}})", "settings.SerialBaud", "unknown field"},
      {R"({"settings": {"SerialUseMmio": 1}})", "settings.SerialUseMmio", "expected true or false"},
      {R"({"settings": {"SerialLineControl": "0x100"}})", "settings.SerialLineControl", "from 0 to 255"},
      {R"({"settings": {"SerialPciDeviceList": [1, 2, 300]}})", "settings.SerialPciDeviceList[2]", "from 0 to 255"},
      {R"({"machine": {"cmos": {"bytes": {"0x80": 1}}}})", "machine.cmos.bytes.0x80", "CMOS index"},
      {R"({"firmware": {"faults": [{"service": "InstallProtocol"}]}})", "firmware.faults[0].service",
       "no service named"},
      {R"({"firmware": {"faults": [{"service": "RaiseTPL"}]}})", "firmware.faults[0].service", "cannot fail"},
      {R"({"firmware": {"faults": [{"service": "LocateProtocol", "status": "EFI_OOPS"}]}})",
       "firmware.faults[0].status", "EFI status name"},
      {R"({"firmware": {"faults": [{"service": "LocateProtocol", "nth": 0}]}})", "firmware.faults[0].nth", "from 1"},
      {R"({"firmware": {"tpl": "TPL_LOW"}})", "firmware.tpl", "expected a whole number"},
      {R"({"steps": [{"call": "AddErrorLog", "values": ["i", 0, 0, 0, 0, 0]}]})", "steps[0].values[0]",
       "only known inside a repeat"},
      {R"({"steps": [{"call": "Boot"}]})", "steps[0].call", "expected AddErrorLog"},
      {R"({"hobList": {"hobs": [{"kind": "errorLog", "slots": [{"slot": 128, "values": [0, 0, 0, 0, 0, 0]}]}]}})",
       "hobList.hobs[0].slots[0].slot", "from 0 to 127"},
      {R"({"hobList": {"hobs": [{"kind": "log"}]}})", "hobList.hobs[0].kind", "expected \"errorLog\""},
      {R"({"machine": {"pci": {"functions": [{"bus": 2, "device": 0, "function": 0}]}}})", "machine.pci.functions[0]",
       ""},
      {R"({"machine": {"pci": {"functions": [{"bus": 0, "device": 3, "function": 0, "uart": true,
           "bars": [{"index": 0, "space": "io", "base": 0, "size": 8}]}]}}})",
       "machine.pci.functions[0].uart", "BAR 0 as an I/O BAR with an address"},
      {R"({"steps": [], "steps": []})", "steps", "field given twice"},
      {R"({"settings": {"SerialFifoControl": "0x21", "SerialExtendedTxFifoSize": 0}})",
       "settings.SerialExtendedTxFifoSize", "SerialExtendedTxFifoSize: 0 while SerialFifoControl 0x21"},
      {R"({"settings": {"SerialPciDeviceList": [5, 0, "0x41", 0, "0xFF"]}})", "settings.SerialPciDeviceList",
       "entry 0 (bytes 0-3): PmControlOffset 0x41 is odd"},
      {R"({"settings": {"SerialPciDeviceList": [5, 0, 0, 0, 1, 0, 0, 1, "0xFF"]}})", "settings.SerialPciDeviceList",
       "entry 1 (bytes 4-7): PmControlOffset 0x100 is not below 0x100"},
      {R"({"settings": {"SerialPciDeviceList": ["0x20", 0, 0, 0, "0xFF"]}})", "settings.SerialPciDeviceList",
       "Device 0x20 does not fit in 5 bits"},
      {R"({"settings": {"SerialPciDeviceList": [1, 8, 0, 0, "0xFF"]}})", "settings.SerialPciDeviceList",
       "Function 0x8 does not fit in 3 bits"},
      {R"({"settings": {"PcdMaximumAsciiStringLength": 100}})", "settings.PcdMaximumAsciiStringLength",
       "100 is below 128"},
      {R"({"settings": {"SerialLineControl": 1e400}})", "line 1, column 40", "number overflow parsing '1e400'"},
      {R"({"settings": {"SerialRegisterBase": 18446744073709551616}})", "settings.SerialRegisterBase",
       "expected a whole number"},
      {R"({"settings": {"SerialLineControl": -1}})", "settings.SerialLineControl", "from 0 to 255, got -1"},
      {R"({"machine": {"uart0": {"memoryMapped": true, "mmioBase": "0xFFFFFFFFFFFFFFFC"}}})", "machine.uart0",
       "run past the end of the address space"},
      {R"({"machine": {"uart0": {"portBase": "0xFFFC"}}})", "machine.uart0", "do not fit in the I/O space"},
      {R"({"machine": {"uart0": {"portBase": "0x2F8"}}})", "machine.uart1",
       "ports 0x2F8-0x2FF overlap machine.uart0's ports 0x2F8-0x2FF"},
      {R"({"machine": {"uart1": {"portBase": "0x6C"}}})", "machine.uart1", "overlap the CMOS's ports 0x70-0x71"},
      {R"({"machine": {"uart0": {"memoryMapped": true, "mmioBase": "0x1000"},
                       "uart1": {"memoryMapped": true, "mmioBase": "0x1004"}}})",
       "machine.uart1", "registers 0x1004-0x100B overlap machine.uart0's registers 0x1000-0x1007"},
      {R"({"machine": {"cmos": {"bytes": {"0x10": 1, "16": 2}}}})", "machine.cmos.bytes.16",
       "CMOS byte 0x10 given twice; first at machine.cmos.bytes.0x10"},
      {R"({"machine": {"pci": {"functions": [{"bus": 0, "device": 1, "function": 0},
                                              {"bus": 0, "device": 1, "function": 0}]}}})",
       "machine.pci.functions[1]", "PCI function 00:01.0 given twice; first at machine.pci.functions[0]"},
      {R"({"steps": [{"call": "GetDebugMask",}]})", "line 1, column 36", "syntax error"},
      {R"({"steps": [{"call": "PciWrite8", "address": 0, "value": 1}]})", "steps[0].call",
       "or a PCI operation (PciRead8, PciOr8, PciRead16, PciWrite16, PciOr16, PciAnd16, PciRead32, PciWrite32, "
       "PciCf8Read8,"},
      {R"({"steps": [{"call": "PciRead16", "address": 4, "bus": 0}]})", "steps[0]", "expected \"address\""},
      {R"({"steps": [{"call": "PciRead16", "bus": 0, "device": 32, "function": 0, "register": 0}]})", "steps[0].device",
       "from 0 to 31"},
      {R"({"steps": [{"call": "PciWrite16", "address": 4, "value": "0x10000"}]})", "steps[0].value", "from 0 to 65535"},
      {R"({"steps": [{"call": "PciRead8", "address": 4, "value": 1}]})", "steps[0].value", "unknown field"},
      {R"({"steps": [{"call": "SerialPortWrite", "text": "ab", "length": 3}]})", "steps[0].length",
       "would read past the buffer: length 3, 2 bytes given"},
      {R"({"steps": [{"call": "SerialPortWrite", "text": "ab", "hex": "00"}]})", "steps[0]",
       "expected one of \"text\", \"hex\" or \"null\": true"},
      {R"({"steps": [{"call": "DebugPrint", "level": 1, "format": "%d%d%d%d%d%d%d%d%d%d%d%d%d%d%d%d%d"}]})",
       "steps[0].format", "the format reads 17 arguments; a step passes at most 16"},
      {R"({"steps": [{"call": "AsciiSPrint", "format": "%d", "arguments": [1.5], "bufferSize": 8}]})",
       "steps[0].arguments[0]", "expected an argument"},
      // The formatter would dereference a number that %a reads.
      {R"({"steps": [{"call": "DebugPrint", "level": "0x80000000", "format": "%a\n", "arguments": [16]}]})",
       "steps[0].arguments[0]", "a number where %a reads a string's address; give a string or null"},
      {R"({"steps": [{"call": "AsciiSPrint", "format": "%a", "arguments": [4096], "bufferSize": 8}]})",
       "steps[0].arguments[0]", "a number where %a reads"},
      {R"({"steps": [{"call": "AsciiSPrint", "format": "%x%%%a", "arguments": [{"value": 5}], "bufferSize": 8}]})",
       "steps[0].arguments[0]", "a number where %a reads"},
      {R"({"steps": [{"repeat": 2, "step": {"call": "DebugPrint", "level": 1, "format": "%a %d",
                                            "arguments": ["s", null]}}]})",
       "steps[0].step.arguments[1]", "null where %d reads a number; give a number"},
      {R"({"steps": [{"call": "DebugPrint", "level": 1, "format": "%r", "arguments": ["EFI_NOT_FOUND"]}]})",
       "steps[0].arguments[0]", "a string where %r reads a number; give a number or {\"status\": \"EFI_...\"}"},
      {R"({"steps": [{"call": "AsciiSPrint", "format": "%d", "bufferSize": 65537}]})", "steps[0].bufferSize",
       "from 0 to 65536"},
      {R"({"steps": [{"call": "SetCmos", "bytes": {"0x7D": 1}, "tpl": "TPL_NOTIFY"}]})", "steps[0].tpl",
       "unknown field"},
      {R"({"steps": [{"call": "SetConfigAddress", "value": 0}]})", "steps[0].value", "no PCI host (machine.pci)"},
      {R"({"machine": {"uart1": {"present": false}}, "steps": [{"call": "SetUart", "uart": 1, "stuck": true}]})",
       "steps[0].uart", "machine.uart1 is not present"},
      {R"({"steps": [{"call": "SetUart", "uart": 0, "reads": {"lsx": [0]}}]})", "steps[0].reads.lsx", "unknown field"},
      {R"({"steps": [{"call": "SetConfigurationTable", "guid": "EFI_HOB_LIST", "data": "00"}]})", "steps[0].guid",
       "the HOB list's entry is the scenario's hobList"},
      {R"({"firmware": {"configurationTable": [{"guid": "EFI_GENERIC_VARIABLE", "data": ""},
                                                {"guid": "EFI_GENERIC_VARIABLE", "data": ""}]}})",
       "firmware.configurationTable[1].guid", "given twice"},
      {R"({"stepsBeforeBoot": [{"repeat": 100000, "step": {"call": "GetDebugPrintLevel"}}],
           "steps": [{"call": "GetDebugMask"}]})",
       "steps[0]", "more than 100000 calls"},
      {R"({"hobList": {"hobs": [{"kind": "errorLog", "slots": [{"slot": 3, "values": [0, 0, 0, 0, 0, 0]},
                                                              {"slot": 3, "values": [0, 0, 0, 0, 0, 0]}]}]}})",
       "hobList.hobs[0].slots[1].slot", "slot 3 given twice; first at hobList.hobs[0].slots[0]"},
  };
  TempDir temp;
  for (const Case &c : cases) {
    std::string path = temp.Write("bad.json", c.document);
    CliResult result = RunCli({"run", path});
    EXPECT_EQ(result.status, 2) << c.document;
    const std::string prefix = path + ": " + c.where + ": ";
    EXPECT_EQ(result.err.rfind(prefix, 0), 0u) << result.err;
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << "one line: " << result.err;
    EXPECT_TRUE(result.out.empty()) << result.out;
  }
}

// A log from the earlier phase with three unread entries, then 130 appends
// and no drain: the ring is full, five entries are gone.
constexpr char kFullLogScenario[] = R"({
  "hobList": {"hobs": [{"kind": "errorLog", "emptyFlag": 0, "totalCount": 3, "writeIndex": 3,
                        "slots": [{"slot": 0, "values": [100, 0, 0, 0, 0, 0]},
                                  {"slot": 1, "values": [101, 0, 0, 0, 0, 0]},
                                  {"slot": 2, "values": [102, 0, 0, 0, 0, 0]}]}]},
  "steps": [{"repeat": 130, "step": {"call": "AddErrorLog", "values": ["i", 7, 7, 7, 7, 7]}}]
})";

TEST(ErrlogSimDecode, ALogDumpedByRunDecodesTheSameInEveryFormat) {
  TempDir temp;
  std::string scenario = temp.Write("full.json", kFullLogScenario);
  std::string dump = temp.Path("log.bin");
  json run = RunJson({"run", scenario, "--json", "--dump-log", dump});
  std::string raw = ReadFile(dump);
  ASSERT_EQ(raw.size(), sizeof(ErrorLogBuffer));
  EXPECT_EQ(run["log"]["hex"],
            errlogsim::HexBytes(std::span(reinterpret_cast<const uint8_t *>(raw.data()), raw.size())));

  const std::pair<const char *, std::string> files[] = {
      {"raw", raw}, {"guid-hob", GuidHobAround(raw)}, {"hob-list", HobListAround(raw)}};
  for (const auto &[format, bytes] : files) {
    json decoded = RunJson({"decode", temp.Write(std::string(format) + ".bin", bytes), "--json"});
    EXPECT_EQ(decoded["format"], format);
    const json &log = decoded["log"];
    EXPECT_EQ(log["header"], run["log"]["header"]) << format;
    EXPECT_EQ(log["header"], json({{"emptyFlag", 0}, {"totalCount", 133}, {"readIndex", 5}, {"writeIndex", 5}}));
    EXPECT_EQ(log["state"], "full");
    // The 128 newest, oldest first: appends 3 to 130.
    ASSERT_EQ(log["entries"].size(), 128u) << format;
    EXPECT_EQ(log["entries"][0]["slot"], 5);
    EXPECT_EQ(log["entries"][0]["values"], json::array({3, 7, 7, 7, 7, 7}));
    EXPECT_EQ(log["entries"][127]["values"][0], 130);
    EXPECT_EQ(log["totalCount"]["notInLog"], 5);
    EXPECT_EQ(log["totalCount"]["overwrittenUnreadAtMost"], 5);
    EXPECT_TRUE(log["inconsistencies"].empty()) << log["inconsistencies"].dump();
  }
}

ErrorLogBuffer LogWith(const sim::LogHeader &header, unsigned numberedSlots) {
  ErrorLogBuffer log = sim::MakeLog(header);
  for (unsigned slot = 0; slot < numberedSlots; slot++) log.Slots[slot].SlotNumber = static_cast<uint16_t>(slot);
  return log;
}

json Analyze(const ErrorLogBuffer &log) {
  return json::parse(errlogsim::AnalyzeLog(std::span(reinterpret_cast<const uint8_t *>(&log), sizeof(log))).dump());
}

std::vector<std::string> Findings(const json &analysis, bool certain) {
  std::vector<std::string> messages;
  for (const json &finding : analysis["inconsistencies"]) {
    if (finding["certain"] == certain) messages.push_back(finding["message"]);
  }
  return messages;
}

TEST(ErrlogSimDecode, StateUnreadCountAndInconsistenciesFollowTheRingRules) {
  struct Case {
    const char *name;
    ErrorLogBuffer log;
    const char *state;
    json unread;
    unsigned firstEntrySlot;
    const char *certain;   // a part of the one certain finding, or ""
    const char *doubtful;  // a part of the one doubtful finding, or ""
  };
  ErrorLogBuffer wrongNumber = LogWith({.emptyFlag = 0, .totalCount = 4, .readIndex = 0, .writeIndex = 4}, 4);
  wrongNumber.Slots[2].SlotNumber = 9;
  const Case cases[] = {
      {"fresh", LogWith({}, 0), "empty", 0, 0, "", ""},
      {"partial", LogWith({.emptyFlag = 0, .totalCount = 7, .readIndex = 2, .writeIndex = 7}, 7), "partial", 5, 2, "",
       ""},
      {"partial across the end", LogWith({.emptyFlag = 0, .totalCount = 130, .readIndex = 126, .writeIndex = 2}, 128),
       "partial", 4, 126, "", ""},
      {"full after wrapping", LogWith({.emptyFlag = 0, .totalCount = 133, .readIndex = 5, .writeIndex = 5}, 128),
       "full", 128, 5, "", ""},
      {"equal indices, EmptyFlag 2",
       LogWith({.emptyFlag = 2, .totalCount = 200, .readIndex = 72, .writeIndex = 72}, 128), "full-for-drain", 128, 72,
       "EmptyFlag 2 is neither 0 nor 1", ""},
      {"EmptyFlag 1, indices differ", LogWith({.emptyFlag = 1, .totalCount = 3, .readIndex = 0, .writeIndex = 3}, 3),
       "partial", 3, 0, "EmptyFlag 1 with different indices", ""},
      {"ReadIndex 128", LogWith({.emptyFlag = 0, .totalCount = 3, .readIndex = 128, .writeIndex = 3}, 3), "invalid",
       nullptr, 0, "ReadIndex 128 is not below 128", ""},
      {"wrong SlotNumber", wrongNumber, "partial", 4, 0, "", "slot 2 (slot 2 holds 9)"},
      {"full with TotalCount 10", LogWith({.emptyFlag = 0, .totalCount = 10, .readIndex = 10, .writeIndex = 10}, 10),
       "full", 128, 10, "", "128 unread entries but TotalCount 10"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    json analysis = Analyze(c.log);
    EXPECT_EQ(analysis["state"], c.state);
    EXPECT_EQ(analysis["unread"], c.unread);
    if (c.unread.is_number() && c.unread.get<unsigned>() > 0) {
      ASSERT_EQ(analysis["entries"].size(), c.unread.get<size_t>());
      EXPECT_EQ(analysis["entries"][0]["slot"], c.firstEntrySlot);
    }
    std::vector<std::string> certain = Findings(analysis, true);
    std::vector<std::string> doubtful = Findings(analysis, false);
    ASSERT_EQ(certain.size(), *c.certain ? 1u : 0u) << analysis["inconsistencies"].dump();
    if (*c.certain) EXPECT_NE(certain[0].find(c.certain), std::string::npos) << certain[0];
    ASSERT_EQ(doubtful.size(), *c.doubtful ? 1u : 0u) << analysis["inconsistencies"].dump();
    if (*c.doubtful) EXPECT_NE(doubtful[0].find(c.doubtful), std::string::npos) << doubtful[0];
  }
}

TEST(ErrlogSimDecode, MalformedInputGetsAMessageAndExitStatus1) {
  ErrorLogBuffer oneEntry = LogWith({.emptyFlag = 0, .totalCount = 1, .readIndex = 0, .writeIndex = 1}, 1);
  const std::string whole(reinterpret_cast<const char *>(&oneEntry), sizeof(oneEntry));
  const std::string guidHob = GuidHobAround(whole);
  struct Case {
    const char *name;
    std::string bytes;
    const char *message;
  };
  const Case cases[] = {
      {"empty", "", "the file is empty"},
      {"truncated log", whole.substr(0, 100), "short data"},
      {"log HOB cut short", guidHob.substr(0, 1000), "short data: the log needs 3592 bytes, the file has 976"},
      {"zero-length HOB before the log", HobListAround(whole, 0), "HobLength 0 of the HOB at offset 0x38"},
      {"unaligned HOB before the log", HobListAround(whole, 33), "not a multiple of 8"},
      {"half a HOB header", HobListAround(whole).substr(0, 60), "a partial HOB header at offset 0x38"},
  };
  TempDir temp;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    for (const char *output : {"--json", "--all-slots"}) {
      CliResult result = RunCli({"decode", temp.Write("dump.bin", c.bytes), output});
      EXPECT_EQ(result.status, 1);
      EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    }
  }
}

}  // namespace
