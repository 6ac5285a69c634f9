// What the driver costs a boot, measured on the simulated board. Only port
// and MMIO accesses take simulated time (the machine's access cost each) and
// a UART's line runs on the same clock; the driver's instructions take none.
// So every figure here is exact and the same on every run.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Base.h"

namespace bench {

inline constexpr uint64_t kNsPerSecond = 1'000'000'000;
inline constexpr uint64_t kDefaultAccessCostNs = 1000;
inline constexpr unsigned kBitsPerByte = 10;  // 8N1: start, 8 data, stop

// The CMOS 0x6F values that select each baud rate.
struct BaudSelect {
  uint8_t cmos;
  uint32_t baud;
};
inline constexpr std::array<BaudSelect, 4> kBaudSelects = {
    {{0x00, 115200}, {0x02, 57600}, {0x04, 19200}, {0x06, 9600}}};

// Printable text of `length` characters with no line end and no '%', so the
// formatted message is the text itself.
std::string MessageText(size_t length, unsigned seed = 0);

enum class Writer { SerialPortWrite, DebugMessage };
const char *WriterName(Writer writer);

// Messages written back to back on a booted board whose UARTs are idle.
struct WireRun {
  Writer writer = Writer::SerialPortWrite;
  uint32_t baud = 0;
  uint64_t accessCostNs = 0;
  unsigned messages = 0;
  size_t messageLength = 0;
  // Both UARTs sent exactly the messages, in order.
  bool wiresMatch = false;
  uint64_t bytesPerUart = 0;
  // From the start of the first call.
  uint64_t returnNs = 0;         // until the last call returned
  uint64_t lastStopBitNs = 0;    // until both UARTs sent their last stop bit
  uint64_t firstStartBitNs = 0;  // until the first start bit on the first UART
  uint64_t portAccesses = 0;
  std::map<std::string, uint64_t> accessesByDevice;
  uint64_t lsrPolls = 0;
  uint64_t overruns = 0;  // bytes lost into a full FIFO, both UARTs
  // Times the first UART's line fell idle between two bytes, and for how
  // long in all.
  uint64_t idleGaps = 0;
  double idleNs = 0;

  // The time the bytes need on the wire at this baud: the physical limit.
  double WireTimeNs() const;
  // WireTimeNs over lastStopBitNs: 1.0 is a line that never idles.
  double Efficiency() const;
};

WireRun MeasureWire(Writer writer, uint8_t cmosBaudSelect, size_t length, unsigned messages,
                    uint64_t accessCostNs = kDefaultAccessCostNs);

// The image entry on sim::DefaultMachineConfig() with a log HOB published,
// CMOS 0x6F set to `cmosBaudSelect`.
struct StartupRun {
  uint32_t baud = 0;
  EFI_STATUS status = 0;
  uint64_t returnNs = 0;
  uint64_t lastStopBitNs = 0;
  uint64_t portAccesses = 0;
  std::map<std::string, uint64_t> accessesByDevice;
  uint64_t unclaimedAccesses = 0;
  uint64_t lsrPolls = 0;
  uint64_t lsrPollNs = 0;
  uint64_t bytesPerUart = 0;
};

StartupRun MeasureStartup(uint8_t cmosBaudSelect = 0x00, uint64_t accessCostNs = kDefaultAccessCostNs);

// GetSerialRegisterBase with a SerialPciDeviceList naming `bridges` bridges
// and then the UART; nullopt: the empty list (the fixed base).
struct DiscoveryRun {
  std::optional<unsigned> bridges;
  UINTN base = 0;
  UINTN expectedBase = 0;
  uint64_t portAccesses = 0;
  uint64_t configCycles = 0;
  uint64_t ns = 0;
  // Then a 255-byte SerialPortWrite on the same board, which walks again
  // per call and per chunk, at 115200 baud.
  WireRun write;
  uint64_t writeConfigCycles = 0;
};

DiscoveryRun MeasureDiscovery(std::optional<unsigned> bridges, uint64_t accessCostNs = kDefaultAccessCostNs);

// Cases whose instructions callgrind counts. Each runs its operation inside
// bench::MeasuredRegion, which has callgrind dump its counters right before
// and right after the operation: the dump named kRegionDumpName is the
// operation alone.
inline constexpr char kRegionDumpName[] = "region";
// Whether this build can ask callgrind for those dumps (<valgrind/callgrind.h>).
bool CanProfile();

struct InstructionCase {
  const char *name;
  const char *description;
};
const std::vector<InstructionCase> &InstructionCases();

struct CaseCounts {
  unsigned repetitions = 0;
  uint64_t portAccesses = 0;  // inside the region
  uint64_t simulatedNs = 0;   // inside the region
};

// Runs the named case; nullopt for an unknown name.
std::optional<CaseCounts> RunInstructionCase(const std::string &name);

}  // namespace bench
