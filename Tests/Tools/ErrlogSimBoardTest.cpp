// A scenario's "board": the run takes the board's values and the scenario's
// settings on top; the built-in boards run their examples (the PCI UART of
// qemu-pci-uart found behind its bridge, the console of sim-pci-mmio-uart
// reached by MMIO); an unknown board or a bad board file is one line and
// exit status 2. Each test boots the driver at most once.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Sim/Testbed.h"
#include "Tests/Tools/ErrlogSimCli.h"
#include "Tools/Scenario/Boards.h"

namespace {

using errlogsimtest::CliResult;
using errlogsimtest::Example;
using errlogsimtest::RunCli;
using errlogsimtest::RunJson;
using errlogsimtest::TempDir;
using nlohmann::json;

const std::string kBanners = std::string(sim::kEntryBanner) + sim::kExitBanner;

const json &PciFunction(const json &report, const std::string &address) {
  for (const json &function : report["pci"]["functions"]) {
    if (function["function"] == address) return function;
  }
  static const json none;
  ADD_FAILURE() << "no function " << address << " in the report";
  return none;
}

constexpr unsigned kCommandIo = 0x1, kCommandMemory = 0x2;

TEST(ErrlogSimBoard, TheBoardsValuesAreUsedAndTheScenariosSettingsGoOnTop) {
  TempDir temp;
  temp.Write("lab.board",
             "# lab: 8E1 framing, FIFOs without the 64-byte mode\n"
             "SerialLineControl = 0x1B\n"
             "SerialFifoControl = 0x01\n");
  const std::string scenario = temp.Write("lab.json", R"({"board": "lab", "settings": {"SerialFifoControl": 0}})");

  json report = RunJson({"run", scenario, "--boards", temp.Dir().string(), "--json"});
  EXPECT_EQ(report["board"], json({{"name", "lab"}, {"origin", temp.Path("lab.board")}}));
  EXPECT_EQ(report["settingsChanged"], json({{"SerialLineControl", 0x1B}, {"SerialFifoControl", 0}}));
  for (const json &uart : report["uarts"]) {
    EXPECT_EQ(uart["lcr"], 0x1B) << "the board's framing, UART " << uart["slot"];
    EXPECT_EQ(uart["fcr"], 0) << "the scenario's FIFO control, UART " << uart["slot"];
    EXPECT_EQ(uart["text"], kBanners);
  }
}

TEST(ErrlogSimBoard, TheTextReportNamesTheBoard) {
  CliResult result = RunCli({"run", Example("qemu-pci-uart.json")});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.out.find("\nBoard: qemu-pci-uart (Boards/qemu-pci-uart.board)\n"), std::string::npos) << result.out;
}

TEST(ErrlogSimBoard, QemuPciUartFindsTheUartBehindTheBridge) {
  json report = RunJson({"run", Example("qemu-pci-uart.json"), "--json"});
  EXPECT_EQ(report["boot"]["status"], "EFI_SUCCESS");
  // The BAR had no address: it gets the board's SerialRegisterBase, inside
  // the bridge's I/O window 0xC000-0xCFFF.
  const json &uart = PciFunction(report, "01:01.0");
  EXPECT_EQ(uart["bars"]["0"], 0xC000u | 0x1u);
  EXPECT_EQ(uart["command"].get<unsigned>() & kCommandIo, kCommandIo);
  EXPECT_EQ(PciFunction(report, "00:05.0")["command"].get<unsigned>() & kCommandIo, kCommandIo);
  for (const json &slot : report["uarts"]) EXPECT_EQ(slot["text"], kBanners) << "UART " << slot["slot"];
}

TEST(ErrlogSimBoard, SimPciMmioUartReachesTheConsoleByMmio) {
  json report = RunJson({"run", Example("pci-mmio-uart.json"), "--json"});
  EXPECT_EQ(report["board"]["name"], "sim-pci-mmio-uart");
  const json &console = report["uarts"][0];
  EXPECT_TRUE(console["memoryMapped"].get<bool>());
  EXPECT_EQ(console["stride"], 4);
  EXPECT_EQ(console["text"], kBanners);
  EXPECT_GT(report["mmioAccesses"]["byDevice"]["uart0"], 0);
  EXPECT_FALSE(report["ioAccesses"]["byDevice"].contains("uart0"));

  // The PCI UART's memory BAR gets the board's base, and the UART leaves D3
  // with decoding on, its FIFOs turned on through MMIO at that base.
  const json &pci = PciFunction(report, "02:00.0");
  EXPECT_EQ(pci["bars"]["0"], 0xFE000000u);
  EXPECT_EQ(pci["powerState"], 0);
  EXPECT_EQ(pci["command"].get<unsigned>() & kCommandMemory, kCommandMemory);
  EXPECT_EQ(PciFunction(report, "00:1C.0")["command"].get<unsigned>() & kCommandMemory, kCommandMemory);
  const json &pciUart = report["uarts"][1];
  EXPECT_EQ(pciUart["base"], 0xFE000000u);
  EXPECT_EQ(pciUart["fcr"], 0x01);
}

TEST(ErrlogSimBoard, AnUnknownBoardOrABadBoardFileIsOneLineAndExitStatus2) {
  TempDir temp;
  temp.Write("good.board", "SerialUseMmio = FALSE\n");
  temp.Write("bad.board", "# bad\nSerialBaud = 9600\n");
  const std::string dir = temp.Dir().string();
  std::string builtIn;
  for (const errlogsim::BoardText &board : errlogsim::BuiltInBoards()) {
    builtIn += (builtIn.empty() ? "" : ", ") + board.name;
  }
  EXPECT_NE(builtIn.find("qemu-pci-uart"), std::string::npos) << builtIn;

  struct Case {
    std::string document;
    bool fromDir;
    std::string message;  // after "FILE: "
  };
  const Case cases[] = {
      {R"({"board": "nope"})", false, "board: no board named 'nope'; the boards built in: " + builtIn},
      {R"({"board": "nope"})", true, "board: no board named 'nope'; the boards in " + dir + ": bad, good"},
      {R"({"board": "../good"})", true, "board: no board named '../good'; the boards in " + dir + ": bad, good"},
      {R"({"board": "bad"})", true, "board: " + temp.Path("bad.board") + ":2: unknown setting 'SerialBaud'"},
      {R"({"board": true})", false, "board: expected a string, got true"},
  };
  for (const Case &c : cases) {
    const std::string path = temp.Write("scenario.json", c.document);
    std::vector<std::string> args = {"run", path};
    if (c.fromDir) args.insert(args.end(), {"--boards", dir});
    CliResult result = RunCli(args);
    EXPECT_EQ(result.status, 2) << c.document;
    EXPECT_EQ(result.err, path + ": " + c.message + "\n");
    EXPECT_TRUE(result.out.empty()) << result.out;
  }
}

}  // namespace
