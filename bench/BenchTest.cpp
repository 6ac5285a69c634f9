// The benchmark figures that are exact by design, held as tests: what the
// error log's calls and PCI discovery cost in port accesses and simulated
// time, and that bursts of messages reach both wires whole. Also the three
// readers the benchmark's tables rest on.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "Tests/Tools/LittleEndianBytes.h"
#include "HostLib/PeImage.h"
#include "bench/Callgrind.h"
#include "bench/Measure.h"
#include "bench/PeakMemory.h"

namespace {

using bench::kNsPerSecond;

// Appends and drains touch only memory: no port access, no simulated time,
// however full the log. A message or a UART wait slipped into either would
// cost the boot milliseconds per call.
TEST(BenchExact, ErrorLogCallsTouchNoHardware) {
  for (const char *name : {"add", "add-128th", "add-full", "drain-0", "drain-1", "drain-64", "drain-128"}) {
    const std::optional<bench::CaseCounts> counts = bench::RunInstructionCase(name);
    ASSERT_TRUE(counts) << name;
    EXPECT_GT(counts->repetitions, 0u) << name;
    EXPECT_EQ(counts->portAccesses, 0u) << name;
    EXPECT_EQ(counts->simulatedNs, 0u) << name;
  }
}

// Each bridge adds the same number of configuration accesses, and discovery
// waits for nothing: its time is its accesses at the access cost. A walk that
// revisited the bridges already passed would grow faster than linearly.
TEST(BenchExact, DiscoveryGrowsByTheSameCountPerBridge) {
  const uint64_t cost = 700;
  const bench::DiscoveryRun fixed = bench::MeasureDiscovery(std::nullopt, cost);
  EXPECT_EQ(fixed.base, fixed.expectedBase);
  EXPECT_EQ(fixed.portAccesses, 0u);
  std::vector<bench::DiscoveryRun> runs;
  for (unsigned bridges = 0; bridges <= 4; bridges++) {
    runs.push_back(bench::MeasureDiscovery(bridges, cost));
    const bench::DiscoveryRun &run = runs.back();
    EXPECT_EQ(run.base, 0xE000u) << bridges;
    EXPECT_EQ(run.ns, run.portAccesses * cost) << bridges;
    EXPECT_GT(run.configCycles, 0u) << bridges;
  }
  const uint64_t perBridge = runs[1].portAccesses - runs[0].portAccesses;
  EXPECT_GT(perBridge, 0u);
  for (unsigned bridges = 2; bridges <= 4; bridges++) {
    EXPECT_EQ(runs[bridges].portAccesses - runs[bridges - 1].portAccesses, perBridge) << bridges;
  }
}

// 255-byte writes back to back: every byte on both wires in order, none lost
// into a full FIFO, and the line no faster than its baud allows (the
// measurement starts at the first call). The faster the bus against the
// line, the sooner a driver that did not wait would fill the FIFO.
TEST(BenchExact, BurstReachesBothWiresWhole) {
  constexpr unsigned kMessages = 3;
  const struct {
    uint8_t select;  // CMOS 0x6F
    uint64_t cost;
  } cases[] = {{0x00, 1000}, {0x00, 100}, {0x06, 1000}};
  for (const auto &c : cases) {
    const bench::WireRun run = bench::MeasureWire(bench::Writer::SerialPortWrite, c.select, 255, kMessages, c.cost);
    EXPECT_TRUE(run.wiresMatch) << c.cost << " " << int(c.select);
    EXPECT_EQ(run.bytesPerUart, kMessages * 255u);
    EXPECT_EQ(run.overruns, 0u);
    EXPECT_GE(run.lastStopBitNs * run.baud, run.bytesPerUart * bench::kBitsPerByte * kNsPerSecond);
  }
}

TEST(BenchExact, DebugMessageCostsTheSameAsWritingItsText) {
  // The level test reads nothing once the level is decided, and formatting
  // takes no simulated time: the two differ in nothing the machine sees.
  for (size_t length : {size_t{1}, size_t{17}, size_t{255}}) {
    const bench::WireRun write = bench::MeasureWire(bench::Writer::SerialPortWrite, 0x00, length, 1);
    const bench::WireRun message = bench::MeasureWire(bench::Writer::DebugMessage, 0x00, length, 1);
    EXPECT_TRUE(message.wiresMatch) << length;
    EXPECT_EQ(message.portAccesses, write.portAccesses) << length;
    EXPECT_EQ(message.lastStopBitNs, write.lastStopBitNs) << length;
  }
}

std::string WriteTemporary(const std::string &name, const std::string &bytes) {
  const std::string path = ::testing::TempDir() + name;
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

TEST(BenchReaders, CallgrindProfileSplitsDriverSimulatorAndHarness) {
  // Names compressed as callgrind writes them; two position columns, so the
  // cost is the third field.
  const std::string profile =
      "version: 1\n"
      "desc: Trigger: Client Request: region\n"
      "positions: instr line\n"
      "events: Ir\n"
      "summary: 1000\n"
      "\n"
      "ob=(1) /bin/errlog_bench\n"
      "fl=(1) ???\n"
      "fn=(1) bench::MeasuredRegion(bench::Operation const&)\n"
      "0x10 0 5\n"
      "cfn=(2) AddErrorLog(ErrorLogAddProtocol*, unsigned int)\n"
      "calls=2 0x20\n"
      "0x11 0 995\n"
      "fn=(2)\n"
      "0x20 0 300\n"
      "+4 * 100\n"
      "cfn=(3) sim::(anonymous namespace)::RaiseTplService(unsigned long)\n"
      "calls=2 0x30\n"
      "0x24 0 400\n"
      "cfn=(4) memset\n"
      "calls=1 0x40\n"
      "0x28 0 195\n"
      "fn=(3)\n"
      "0x30 0 100\n"
      "cfn=(4)\n"
      "calls=1 0x40\n"
      "0x31 0 250\n"
      "cfn=(5) std::_Function_handler<bool (), sim::Machine::Machine()::{lambda()#1}>::_M_invoke()\n"
      "calls=1 0x50\n"
      "0x32 0 50\n"
      "fn=(4)\n"
      "0x40 0 445\n"
      "fn=(5)\n"
      "0x50 0 20\n"
      "cfn=(6) sim::Cpu::InterruptsEnabled() const\n"
      "calls=1 0x60\n"
      "0x51 0 30\n"
      "fn=(6)\n"
      "0x60 0 30\n"
      "totals: 1000\n";
  std::string error;
  const std::optional<bench::CallgrindProfile> read =
      bench::ReadCallgrind(WriteTemporary("p.callgrind", profile), &error);
  ASSERT_TRUE(read) << error;
  EXPECT_EQ(read->trigger, "Client Request: region");
  EXPECT_EQ(read->total, 1000u);
  EXPECT_EQ(read->self.at("AddErrorLog(ErrorLogAddProtocol*, unsigned int)"), 400u);
  EXPECT_EQ(read->CallsTo("AddErrorLog("), 2u);
  EXPECT_EQ(read->CallsTo("memset"), 2u);
  const bench::CostSplit split = bench::SplitCost(*read);
  // RaiseTplService with all it calls, the C++ library's call back into the
  // simulator included: counted once.
  EXPECT_EQ(split.simulator, 400u);
  EXPECT_EQ(split.harness, 5u);
  EXPECT_EQ(split.driver, 595u);  // AddErrorLog's own 400 and its memset's 195

  EXPECT_FALSE(bench::ReadCallgrind(WriteTemporary("bad.callgrind", "events: Ir\nfn=(9)\n"), &error));
  EXPECT_FALSE(bench::ReadCallgrind(::testing::TempDir() + "absent.callgrind", &error));
}

using testbytes::Put16;
using testbytes::Put32;

TEST(BenchReaders, PeImageSections) {
  // Headers in the first 0x200 bytes, then .text (0x200 raw) and .data
  // (0x200 raw).
  std::string image(0x600, '\0');
  Put16(image, 0, 0x5A4D);
  Put32(image, 0x3C, 0x80);
  Put32(image, 0x80, 0x00004550);
  const size_t coff = 0x84;
  Put16(image, coff, 0x8664);
  Put16(image, coff + 2, 2);
  Put16(image, coff + 16, 240);
  const size_t optional = coff + 20;
  Put16(image, optional, 0x20B);
  Put32(image, optional + 32, 0x1000);
  Put32(image, optional + 36, 0x200);
  Put32(image, optional + 56, 0x3000);
  Put32(image, optional + 60, 0x200);
  Put16(image, optional + 68, 11);
  const size_t table = optional + 240;
  const struct {
    const char *name;
    uint32_t virtualSize, address, rawOffset, flags;
  } sections[] = {{".text", 0x123, 0x1000, 0x200, 0x60000020}, {".data", 0x80, 0x2000, 0x400, 0xC0000040}};
  for (size_t i = 0; i < 2; i++) {
    const size_t at = table + 40 * i;
    image.replace(at, std::string(sections[i].name).size(), sections[i].name);
    Put32(image, at + 8, sections[i].virtualSize);
    Put32(image, at + 12, sections[i].address);
    Put32(image, at + 16, 0x200);
    Put32(image, at + 20, sections[i].rawOffset);
    Put32(image, at + 36, sections[i].flags);
  }
  std::string error;
  const std::optional<pe::Image> read = pe::ReadImage(WriteTemporary("image.efi", image), &error);
  ASSERT_TRUE(read) << error;
  EXPECT_EQ(read->fileSize, 0x600u);
  EXPECT_EQ(read->subsystem, 11);
  EXPECT_EQ(read->sizeOfImage, 0x3000u);
  ASSERT_EQ(read->sections.size(), 2u);
  EXPECT_EQ(read->sections[0].name, ".text");
  EXPECT_EQ(read->sections[0].virtualSize, 0x123u);
  EXPECT_EQ(read->sections[0].Access(), "r-x");
  EXPECT_EQ(read->sections[1].Kind(), "initialised data");
  EXPECT_EQ(read->sections[1].Access(), "rw-");

  std::string truncated = image.substr(0, 0x500);  // .data runs past the end
  EXPECT_FALSE(pe::ReadImage(WriteTemporary("short.efi", truncated), &error));
  Put16(image, optional, 0x10B);  // PE32, not PE32+
  EXPECT_FALSE(pe::ReadImage(WriteTemporary("pe32.efi", image), &error));
}

// The peak memory is the child's: dd touches the whole of its 256 MiB block,
// more than this process holds, whose pages the child starts from (the
// header's caveat). A program that cannot be started is told from one that
// ran and failed.
TEST(BenchReaders, PeakMemoryIsTheChildsMaximumResidentSet) {
  const uint64_t block = uint64_t{256} << 20;
  const std::optional<bench::PeakRun> dd =
      bench::RunForPeakMemory({"dd", "if=/dev/zero", "of=/dev/null", "bs=256M", "count=1", "status=none"});
  ASSERT_TRUE(dd);
  EXPECT_EQ(dd->status, 0);
  EXPECT_GE(dd->maxResidentBytes, block);
  const std::optional<bench::PeakRun> exited = bench::RunForPeakMemory({"sh", "-c", "exit 127"});
  ASSERT_TRUE(exited);
  EXPECT_EQ(exited->status, 127);
  EXPECT_LT(exited->maxResidentBytes, block);
  EXPECT_FALSE(bench::RunForPeakMemory({"/nonexistent/program"}));
}

}  // namespace
