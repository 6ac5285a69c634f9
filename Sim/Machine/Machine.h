// The simulated machine a test or scenario builds: a virtual clock, the I/O
// and MMIO buses, the processor, two UART slots (uart0 at 0x3F8, uart1 at
// 0x2F8), an optional Super I/O, CMOS, the POST code port and a PCI host
// slot. The host side of the seam (Sim/Seam/HostCpu.cpp) forwards every access
// to the current machine.
//
// With a Super I/O present, a port-mapped UART decodes only while a logical
// device is active at its base. Without one, the UARTs decode at their
// bases all the same, as on QEMU's PC machine, and 0x4E/0x4F read all ones.
// A memory-mapped UART is never behind the Super I/O.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Sim/Machine/Clock.h"
#include "Sim/Machine/Cmos.h"
#include "Sim/Machine/Cpu.h"
#include "Sim/Machine/DebugPort.h"
#include "Sim/Machine/IoBus.h"
#include "Sim/Machine/MmioBus.h"
#include "Sim/Machine/SuperIo.h"
#include "Sim/Machine/Uart16550.h"

namespace sim {

struct UartConfig {
  bool present = true;
  uint16_t portBase = 0;  // 0: the slot's legacy base
  // Memory-mapped at mmioBase instead of port-mapped.
  bool memoryMapped = false;
  uint64_t mmioBase = 0;
  unsigned stride = 1;
  bool stuck = false;
  // Register contents at power-on, instead of the reset values.
  std::optional<uint8_t> lcr = std::nullopt;
  std::optional<uint16_t> divisor = std::nullopt;
  std::optional<uint8_t> fcr = std::nullopt;
  std::optional<uint8_t> mcr = std::nullopt;
  std::optional<uint8_t> ier = std::nullopt;
  UartModemLines modemLines{};

  // The fields a scenario gives a UART, by their names there: `fields` is
  // told each one with its place (Sim/Machine/ModelFields.h).
  template <typename Fields>
  void DeclareFields(Fields &fields) {
    fields.Flag("present", present);
    fields.Flag("stuck", stuck);
    fields.Number("portBase", portBase);
    fields.Flag("memoryMapped", memoryMapped);
    fields.Number("mmioBase", mmioBase);
    fields.Number("stride", stride, 1, 16);
    fields.Number("lcr", lcr);
    fields.Number("divisor", divisor);
    fields.Number("fcr", fcr);
    fields.Number("mcr", mcr);
    fields.Number("ier", ier);
    fields.Object("modemLines", modemLines);
  }
};

struct SuperIoConfig {
  bool present = false;
  // Our boards: logical device 3 is the UART at 0x3F8, 2 the one at 0x2F8.
  std::vector<SuperIo::LogicalDevice> logicalDevices = {
      {3, 0x3F8, true, 4},
      {2, 0x2F8, true, 3},
  };
  // Applied after logicalDevices.
  std::vector<SuperIo::RegisterValue> registers{};

  template <typename Fields>
  void DeclareFields(Fields &fields) {
    fields.Flag("present", present);
    fields.List("logicalDevices", logicalDevices);
    fields.List("registers", registers);
  }
};

struct MachineConfig {
  UartConfig uart0{};
  UartConfig uart1{.present = false};
  SuperIoConfig superIo{};
  std::map<uint8_t, uint8_t> cmosBytes{};
  bool cmosReadsAllOnes = false;
  uint8_t apicId = 0;
  bool interruptsEnabled = true;
  uint64_t accessCostNs = 1000;
  bool trace = false;  // both buses
};

class Machine {
 public:
  static constexpr unsigned kUartSlots = 2;
  static constexpr std::array<uint16_t, kUartSlots> kLegacyUartBase = {0x3F8, 0x2F8};
  static constexpr uint16_t kPciConfigPort = 0xCF8;
  static constexpr uint16_t kPciConfigPortCount = 8;

  explicit Machine(const MachineConfig &config = {});
  // Stops being current if it is.
  ~Machine();
  Machine(const Machine &) = delete;
  Machine &operator=(const Machine &) = delete;

  // The machine the seam forwards to; nullptr when none.
  static Machine *Current();
  static void SetCurrent(Machine *machine);

  const MachineConfig &Config() const { return config_; }
  Clock &GetClock() { return clock_; }
  IoBus &GetIoBus() { return io_; }
  MmioBus &GetMmioBus() { return mmio_; }
  Cpu &GetCpu() { return cpu_; }
  // nullptr when the slot is empty.
  Uart16550 *GetUart(unsigned slot);
  SuperIo *GetSuperIo() { return superIo_.get(); }
  Cmos &GetCmos() { return cmos_; }
  DebugPort &GetDebugPort() { return debugPort_; }

  // Claims 0xCF8-0xCFF for the PCI host bridge, counted as "pci". Shared
  // ownership, so this file needs no complete type for it.
  void SetPci(std::shared_ptr<IoDevice> pciHost);
  IoDevice *GetPci() { return pci_.get(); }
  // Every UART model on the machine with the name its accesses are counted
  // under: the slots ("uart0", "uart1"), then those added below.
  struct NamedUart {
    std::string name;
    Uart16550 *uart;
  };
  std::vector<NamedUart> Uarts();

  // Further devices (a UART behind a PCI BAR, an ACPI I/O block); the
  // latest claim that decodes answers.
  void AddIoDevice(uint16_t first, uint16_t count, std::shared_ptr<IoDevice> device, std::string name);
  void AddMmioDevice(uint64_t first, uint64_t size, std::shared_ptr<MmioDevice> device, std::string name);

  // Both buses.
  void SetAccessCostNs(uint64_t ns);

 private:
  void AddUart(unsigned slot, const UartConfig &config);

  MachineConfig config_;
  Clock clock_;
  IoBus io_{clock_};
  MmioBus mmio_{clock_};
  Cpu cpu_{clock_};
  std::array<std::unique_ptr<Uart16550>, kUartSlots> uarts_;
  std::unique_ptr<SuperIo> superIo_;
  Cmos cmos_;
  DebugPort debugPort_{clock_};
  std::shared_ptr<IoDevice> pci_;
  std::vector<std::shared_ptr<IoDevice>> ioDevices_;
  std::vector<std::shared_ptr<MmioDevice>> mmioDevices_;
  std::vector<NamedUart> addedUarts_;
};

// Makes a machine current for a scope and restores the previous one.
class CurrentMachine {
 public:
  explicit CurrentMachine(Machine &machine) : previous_(Machine::Current()) { Machine::SetCurrent(&machine); }
  ~CurrentMachine() { Machine::SetCurrent(previous_); }
  CurrentMachine(const CurrentMachine &) = delete;
  CurrentMachine &operator=(const CurrentMachine &) = delete;

 private:
  Machine *previous_;
};

}  // namespace sim
