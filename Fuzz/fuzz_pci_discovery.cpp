// The PCI serial UART discovery on fuzzer-made topologies and device lists.
//
// A simulated PCI host gets a few bridges and functions with bus numbers,
// windows, BARs, power-management capabilities and raw configuration bytes
// from the input, and SerialPciDeviceList is written from the input. Then
// GetSerialRegisterBase runs, and optionally one SerialPortWrite of a few
// bytes with both legacy UARTs present.
//
// What the discovery may touch is derived from the list alone: the path
// starts on bus 0, each listed bridge leads to the bus its secondary bus
// number names, and the last entry is the UART. Every configuration cycle in
// the host's log must go to a function on that path and to a register the
// rules give its role: the command register and the entry's PM control
// register for all; secondary and subordinate bus numbers and the I/O or
// memory window (as SerialUseMmio selects) for a bridge; the BARs for the
// UART. Writes go only to the command register, a PM control register and
// the UART's BARs, and to a bridge's bus numbers or windows only where the
// list itself puts one of those there (the discovery trusts the list). Such
// a write to a bridge's bus numbers routes the buses anew: the accesses
// after it are not checked against the path. A base the discovery returns
// must be what the BAR rules give the listed UART, which must be there when
// the walk starts, with its decoding on.
//
// Setups the topology builder refuses (std::logic_error and its kin) are
// skipped, and so are lists the settings refuse (CheckSerialPciDeviceList,
// which a board file, a scenario and the image build apply). With ERRLOG_FUZZ_TRACE set, every input prints the list,
// the configuration cycles of the first walk and the base.
//
// Input: options u8 (bit 0 memory form, bit 1 serial write, bit 2 a UART
// model at the register base, bits 4:3 how SerialRegisterBase is chosen),
// the base value, function count u8 and the functions (see AddFunctions),
// list entry count u8 and the entries (see BuildList), and the write's bytes.
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <tuple>
#include <vector>

#include "Fuzz/FuzzInput.h"
#include "SerialConsole/PciSerial.h"
#include "SerialConsole/SerialPort.h"
#include "Settings.h"
#include "SettingsRules.h"
#include "Sim/Machine/PciHost.h"
#include "Sim/Machine/Uart16550.h"
#include "Sim/Testbed.h"

namespace {

constexpr size_t kMaxFunctions = 8;
constexpr size_t kListCapacity = SERIAL_PCI_LIST_CAPACITY;
constexpr uint8_t kListEnd = SERIAL_PCI_LIST_END;

struct CreatedFunction {
  uint8_t device;
  uint8_t function;
  uint16_t pmControl;  // 0: no capability
};

using Address = std::tuple<uint8_t, uint8_t, uint8_t>;  // bus, device, function

// What the list makes of one function address.
struct Role {
  bool bridge = false;            // a listed bridge on the path
  bool uart = false;              // the last entry
  bool present = false;           // a function answers there
  bool isBridgeFunction = false;  // and it has a type 1 header
  std::vector<uint16_t> pmControls;
};

// Kind u8 (bits 1:0 I/O, 32-bit memory, 64-bit memory or none; bit 7 no
// address yet; bit 6 prefetchable), base u32, size u8.
std::optional<sim::PciBar> ReadBar(fuzz::InputReader &input) {
  const uint8_t kind = input.U8();
  const uint32_t base = input.U32();
  switch (kind % 4) {
    case 0: {
      const uint32_t size = 1u << (2 + input.U8() % 7);  // 4..256
      return sim::PciBar::Io((kind & 0x80) ? 0 : (base & 0xFFFF & ~(size - 1)), size);
    }
    case 1: {
      const uint32_t size = 1u << (4 + input.U8() % 17);  // 16..1 MiB
      return sim::PciBar::Memory32((kind & 0x80) ? 0 : (base & ~(size - 1)), size, (kind & 0x40) != 0);
    }
    case 2: {
      const uint64_t size = uint64_t{1} << (4 + input.U8() % 17);
      return sim::PciBar::Memory64((kind & 0x80) ? 0 : (base & ~(size - 1)), size);
    }
    default:
      return std::nullopt;
  }
}

void SetWindows(fuzz::InputReader &input, sim::PciFunction &bridge) {
  const uint8_t kind = input.U8();
  switch ((kind & 0x0F) % 3) {
    case 0: {
      const uint32_t base = static_cast<uint32_t>(input.U8() % 16) << 12;
      const uint32_t limit = (static_cast<uint32_t>(input.U8() % 16) << 12) | 0xFFF;
      bridge.SetIoWindow(base, limit, (kind & 0x10) != 0);
      break;
    }
    case 1:
      bridge.SetIoWindow(input.U32() & ~0xFFFu, input.U32() | 0xFFFu, true);
      break;
    default:
      break;  // the window as the bridge powers on: closed at 0
  }
  if ((kind & 0x20) != 0) {
    const uint32_t base = uint32_t{input.U16()} << 20;
    const uint32_t limit = (uint32_t{input.U16()} << 20) | 0xFFFFF;
    bridge.SetMemoryWindow(base, limit);
  }
}

// Per function: kind u8 (bit 0 bridge, bit 1 bus from the buses made so
// far, bit 2 PM capability, bits 7:5 raw byte count), bus u8, device u8,
// function u8; a bridge's secondary and subordinate bus u8 and its windows;
// an endpoint's BAR count u8 and BARs; the capability's offset and state u8;
// raw (offset u16, value u8) bytes.
std::vector<CreatedFunction> AddFunctions(fuzz::InputReader &input, sim::PciHost &host) {
  std::vector<CreatedFunction> created;
  std::vector<uint8_t> buses = {0};
  for (size_t count = input.U8() % (kMaxFunctions + 1); count > 0; --count) {
    const uint8_t kind = input.U8();
    const uint8_t busChoice = input.U8();
    const uint8_t bus = (kind & 2) != 0 ? buses[busChoice % buses.size()] : busChoice;
    const uint8_t device = input.U8() % 32;
    const uint8_t function = input.U8() % 8;
    const bool bridge = (kind & 1) != 0;
    sim::PciFunction &f = bridge ? host.AddBridge(bus, device, function) : host.AddFunction(bus, device, function);
    CreatedFunction made{device, function, 0};
    if (bridge) {
      const uint8_t secondary = input.U8();
      const uint8_t subordinate = input.U8();
      f.SetBusNumbers(bus, secondary, subordinate);
      buses.push_back(secondary);
      SetWindows(input, f);
    } else {
      for (unsigned index = 0, bars = input.U8() % 7; index < bars; ++index) {
        const std::optional<sim::PciBar> bar = ReadBar(input);
        if (bar && index + (bar->space == sim::PciBar::Space::Memory64 ? 2 : 1) <= 6) f.SetBar(index, *bar);
      }
    }
    if ((kind & 4) != 0) {
      const uint8_t offset = static_cast<uint8_t>(0x40 + 4 * (input.U8() % 47));
      f.SetPmCap(offset, input.U8() % 4);
      made.pmControl = static_cast<uint16_t>(offset + sim::pci::Reg::kPmControlStatus);
    }
    for (unsigned raw = kind >> 5; raw > 0; --raw) {
      const uint16_t offset = input.U16();
      const uint8_t value = input.U8();
      f.SetConfig8(offset % 0x100, value);
    }
    created.push_back(made);
  }
  return created;
}

// Entry count u8 (modulo 17; 16 leaves the list without an end byte), then
// per entry a mode u8: bits 1:0 pick the device and function (0, 1: those of
// a made function, by index u8; 2: two raw bytes, 0xFF ending the list; 3:
// two bytes modulo 32 and 8), bits 3:2 the PM offset (0: none; 1: that of
// the picked function's capability; 2: an even offset in 0x40-0xFE; 3: any
// 16-bit value with bit 4 set, else any below 0x100).
SerialPciDeviceListType BuildList(fuzz::InputReader &input, const std::vector<CreatedFunction> &created) {
  SerialPciEntry entries[kListCapacity];
  const size_t count = input.U8() % (kListCapacity + 1);
  for (size_t i = 0; i < count; ++i) {
    const uint8_t mode = input.U8();
    uint8_t device, function;
    const CreatedFunction *picked = nullptr;
    if ((mode & 3) <= 1 && !created.empty()) {
      picked = &created[input.U8() % created.size()];
      device = picked->device;
      function = picked->function;
    } else if ((mode & 3) == 2) {
      device = input.U8();
      function = input.U8();
    } else {
      device = input.U8() % 32;
      function = input.U8() % 8;
    }
    uint16_t pm = 0;
    switch ((mode >> 2) & 3) {
      case 1:
        pm = picked != nullptr ? picked->pmControl : 0;
        break;
      case 2:
        pm = static_cast<uint16_t>(0x40 + 2 * (input.U8() % 0x60));
        break;
      case 3:
        pm = (mode & 0x10) != 0 ? input.U16() : input.U8();
        break;
      default:
        break;
    }
    entries[i] = {device, function, pm};
  }
  return EncodeSerialPciDeviceList(entries, count);
}

// The path the list describes on the topology as it stands before the
// discovery runs. The list ends at the first device byte of 0xFF, or after
// 16 entries; device and function numbers have 5 and 3 bits.
std::map<Address, Role> DerivePath(const SerialPciDeviceListType &list, sim::PciHost &host, size_t &entries) {
  entries = 0;
  while (entries < kListCapacity && list.Bytes[4 * entries] != kListEnd) ++entries;
  std::map<Address, Role> roles;
  uint8_t bus = 0;
  for (size_t i = 0; i < entries; ++i) {
    const uint8_t *bytes = &list.Bytes[4 * i];
    const uint8_t device = bytes[0] & 0x1F;
    const uint8_t function = bytes[1] & 0x07;
    const uint16_t pm = static_cast<uint16_t>(bytes[2] | (bytes[3] << 8));
    Role &role = roles[{bus, device, function}];
    const sim::PciFunction *found = host.Find(bus, device, function);
    role.present = found != nullptr;
    role.isBridgeFunction = found != nullptr && found->IsBridge();
    if (pm != 0) role.pmControls.push_back(pm);
    if (i + 1 == entries) {
      role.uart = true;
    } else {
      role.bridge = true;
      // An absent bridge reads all ones, so the walk goes on to bus 0xFF.
      bus = found != nullptr ? found->Config8(sim::pci::Reg::kSecondaryBus) : 0xFF;
    }
  }
  return roles;
}

// Before a failed check: the list and every configuration cycle, so that
// the failure can be read without a debugger.
void PrintWalk(const sim::PciHost &host) {
  std::fputs("SerialPciDeviceList:", stderr);
  const SerialPciDeviceListType &list = gBuildSettings.SerialPciDeviceList;
  for (size_t i = 0; i < kListCapacity && list.Bytes[4 * i] != kListEnd; ++i) {
    std::fprintf(stderr, " {%u, %u, 0x%X}", list.Bytes[4 * i], list.Bytes[4 * i + 1],
                 list.Bytes[4 * i + 2] | (list.Bytes[4 * i + 3] << 8));
  }
  std::fprintf(stderr, "\nSerialUseMmio %u, SerialRegisterBase 0x%llX\n", gBuildSettings.SerialUseMmio,
               static_cast<unsigned long long>(gBuildSettings.SerialRegisterBase));
  for (const sim::PciConfigAccess &a : host.ConfigLog()) {
    std::fprintf(stderr, "  %s %u:%02u.%u 0x%03X/%u 0x%X%s\n", a.write ? "write" : "read ", a.bus, a.device, a.function,
                 a.offset, a.width, a.value, a.outcome == sim::PciCycle::Delivered ? "" : " (no function)");
  }
}

bool Inside(const sim::PciConfigAccess &access, uint16_t start, unsigned length) {
  return access.offset >= start && access.offset + access.width <= start + length;
}

bool Overlaps(const sim::PciConfigAccess &access, uint16_t start, unsigned length) {
  return access.offset < start + length && start < access.offset + access.width;
}

bool IsBar(const sim::PciConfigAccess &access) {
  return access.width == 4 && access.offset >= sim::pci::Reg::kBar0 && access.offset < sim::pci::Reg::kBar0 + 24 &&
         access.offset % 4 == 0;
}

void CheckAccesses(const sim::PciHost &host, const std::map<Address, Role> &roles, bool useMmio) {
  const auto &log = host.ConfigLog();
  for (size_t index = 0; index < log.size(); ++index) {
    const sim::PciConfigAccess &a = log[index];
    const auto describe = [&](const char *check, const char *problem) {
      if (!fuzz::IsTolerated(check)) PrintWalk(host);
      fuzz::Fail(check, "configuration access %zu of %zu (%s %u:%02u.%u offset 0x%03X width %u value 0x%X): %s", index,
                 log.size(), a.write ? "write" : "read", a.bus, a.device, a.function, a.offset, a.width, a.value,
                 problem);
    };
    const auto found = roles.find({a.bus, a.device, a.function});
    if (found == roles.end()) describe("pci-path", "function not on the listed path");
    const Role &role = found->second;

    bool allowed = Inside(a, sim::pci::Reg::kCommand, 2);
    for (uint16_t pm : role.pmControls) allowed = allowed || Inside(a, pm, 2);
    if (!a.write) {
      if (role.bridge) {
        allowed = allowed || Inside(a, sim::pci::Reg::kSecondaryBus, 1) || Inside(a, sim::pci::Reg::kSubordinateBus, 1);
        if (useMmio) {
          allowed = allowed || Inside(a, sim::pci::Reg::kMemoryBase, 2) || Inside(a, sim::pci::Reg::kMemoryLimit, 2);
        } else {
          allowed = allowed || Inside(a, sim::pci::Reg::kIoBase, 1) || Inside(a, sim::pci::Reg::kIoLimit, 1) ||
                    Inside(a, sim::pci::Reg::kIoBaseUpper16, 2) || Inside(a, sim::pci::Reg::kIoLimitUpper16, 2);
        }
      }
      if (role.uart) allowed = allowed || IsBar(a);
    } else if (role.uart && IsBar(a)) {
      allowed = true;
    }
    if (!allowed) describe("pci-register", "register not one the rules give this function's role");

    // The discovery trusts the list: a PM offset or a UART entry that the
    // list puts on a bridge's registers is written as the list says. Any
    // other write to a bridge's bus numbers or windows breaks the rules.
    bool listDirected = role.uart && IsBar(a);
    for (uint16_t pm : role.pmControls) listDirected = listDirected || Inside(a, pm, 2);
    if (a.write && (role.bridge || role.isBridgeFunction) && !listDirected) {
      if (Overlaps(a, sim::pci::Reg::kPrimaryBus, 3)) describe("pci-bridge-write", "write to a bridge's bus numbers");
      if (Overlaps(a, sim::pci::Reg::kIoBase, 2) || Overlaps(a, sim::pci::Reg::kMemoryBase, 16) ||
          Overlaps(a, sim::pci::Reg::kIoBaseUpper16, 4)) {
        describe("pci-bridge-write", "write to a bridge's windows");
      }
    }
    // Such a write to a bridge's bus numbers routes the buses anew, and the
    // path derived from the topology before the walk no longer holds: the
    // checks of the accesses end with it.
    if (a.write && listDirected && role.isBridgeFunction && a.outcome == sim::PciCycle::Delivered &&
        Overlaps(a, sim::pci::Reg::kPrimaryBus, 3)) {
      return;
    }
  }
}

// What the rules make of the UART's BARs as they stood before the walk: the
// first BAR of the selected kind, with its address if it has one, else the
// configured base, both masked. 0 when there is none.
uint32_t ExpectedBase(const std::array<uint32_t, 6> &bars, bool useMmio) {
  const uint32_t mask = useMmio ? 0xFFFFFFF0u : 0xFFFFFFF8u;
  for (uint32_t bar : bars) {
    const bool io = (bar & 1) != 0;
    if (io == useMmio) continue;
    const uint32_t assigned = bar & mask;
    return assigned != 0 ? assigned : static_cast<uint32_t>(gBuildSettings.SerialRegisterBase) & mask;
  }
  return 0;
}

// The UART at the end of the path as the walk found it.
struct UartBefore {
  const sim::PciFunction *function;
  std::array<uint32_t, 6> bars;
};

// A base the discovery returns is the one its BAR rules give the UART at
// the end of the path, with the UART's decoding on (unless the list's PM
// offset points at the Command register itself). The UART is judged as the
// walk found it: a PM offset the list puts on a bridge's bus numbers may
// take it out of reach afterwards, as the list says.
void CheckBase(UINTN base, sim::PciHost &host, const std::map<Address, Role> &roles, bool useMmio,
               const std::optional<UartBefore> &uartBefore) {
  if (base == 0) return;
  const auto fail = [&](const char *check, const char *problem, unsigned bus, unsigned device, unsigned function) {
    if (!fuzz::IsTolerated(check)) PrintWalk(host);
    fuzz::Fail(check, "base 0x%llX returned; %u:%02u.%u: %s", static_cast<unsigned long long>(base), bus, device,
               function, problem);
  };
  for (const auto &[address, role] : roles) {
    if (!role.uart) continue;
    const auto [bus, device, function] = address;
    if (!uartBefore) {
      fail("pci-base-uart", "the UART is not there", bus, device, function);
      return;
    }
    bool pmOnCommand = false;
    for (uint16_t pm : role.pmControls) pmOnCommand = pmOnCommand || pm == sim::pci::Reg::kCommand;
    const uint16_t decode = useMmio ? sim::pci::Command::kMemorySpace : sim::pci::Command::kIoSpace;
    if (!pmOnCommand && (uartBefore->function->Config16(sim::pci::Reg::kCommand) & decode) == 0)
      fail("pci-base-decoding", "its decoding is off", bus, device, function);
    if (base != ExpectedBase(uartBefore->bars, useMmio))
      fail("pci-base-bar", "not the base its BARs give by the rules", bus, device, function);
    return;
  }
  fail("pci-base-uart", "no UART is listed", 0, 0, 0);
}

}  // namespace

static int RunOne(const uint8_t *data, size_t size) {
  fuzz::InputReader input(data, size);
  gBuildSettings = BuildSettings{};
  const uint8_t options = input.U8();
  const bool useMmio = (options & 1) != 0;
  const uint32_t baseValue = input.U32();
  switch ((options >> 3) & 3) {
    case 1:
      gBuildSettings.SerialRegisterBase = baseValue;
      break;
    case 2:
      gBuildSettings.SerialRegisterBase = baseValue & 0xFFF8;
      break;
    case 3:
      gBuildSettings.SerialRegisterBase = baseValue & 0xFFFFF000u;
      break;
    default:
      break;  // the build's 0x3F8
  }
  gBuildSettings.SerialUseMmio = useMmio ? TRUE : FALSE;

  // Both legacy UARTs decode at their bases: no Super I/O in front of them.
  sim::MachineConfig config;
  config.uart1.present = true;
  sim::Testbed bed(config);
  auto host = std::make_shared<sim::PciHost>(bed.GetMachine().GetCpu());
  bed.GetMachine().SetPci(host);
  if ((options & 4) != 0) {
    const UINT64 base = gBuildSettings.SerialRegisterBase;
    auto model = std::make_shared<sim::Uart16550>(bed.GetMachine().GetClock());
    if (useMmio) {
      bed.GetMachine().AddMmioDevice(base & ~UINT64{0xF}, model->Span(), model, "pci-uart");
    } else if (base <= 0xFFF8) {
      bed.GetMachine().AddIoDevice(static_cast<uint16_t>(base & 0xFFF8), 8, model, "pci-uart");
    }
  }

  std::vector<CreatedFunction> created;
  try {
    created = AddFunctions(input, *host);
  } catch (const std::logic_error &) {
    return 0;
  }
  gBuildSettings.SerialPciDeviceList = BuildList(input, created);
  if (CheckSerialPciDeviceList(gBuildSettings.SerialPciDeviceList).Fault != PciListFault::None) {
    gBuildSettings = BuildSettings{};
    return 0;
  }
  size_t entries = 0;
  const std::map<Address, Role> roles = DerivePath(gBuildSettings.SerialPciDeviceList, *host, entries);

  std::optional<UartBefore> uartBefore;
  for (const auto &[address, role] : roles) {
    const auto [bus, device, function] = address;
    const sim::PciFunction *uart = role.uart ? host->Find(bus, device, function) : nullptr;
    if (uart == nullptr) continue;
    uartBefore.emplace(UartBefore{uart, {}});
    for (unsigned bar = 0; bar < 6; ++bar)
      uartBefore->bars[bar] = uart->Config32(static_cast<uint16_t>(sim::pci::Reg::kBar0 + 4 * bar));
  }

  const UINTN base = GetSerialRegisterBase();
  if (entries == 0) {
    if (base != gBuildSettings.SerialRegisterBase)
      fuzz::Fail("pci-empty-list", "empty list: base 0x%llX", static_cast<unsigned long long>(base));
    if (!host->ConfigLog().empty())
      fuzz::Fail("pci-empty-list", "empty list: %zu configuration accesses", host->ConfigLog().size());
  } else {
    CheckBase(base, *host, roles, useMmio, uartBefore);
  }
  CheckAccesses(*host, roles, useMmio);
  if (std::getenv("ERRLOG_FUZZ_TRACE") != nullptr) {
    PrintWalk(*host);
    std::fprintf(stderr, "base 0x%llX\n", static_cast<unsigned long long>(base));
  }

  if ((options & 2) != 0) {
    std::array<UINT8, 4> text{};
    const size_t length = input.U8() % (text.size() + 1);
    input.Fill(text.data(), length);
    (void)SerialPortWrite(text.data(), length);
    CheckAccesses(*host, roles, useMmio);
  }
  gBuildSettings = BuildSettings{};
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  return fuzz::RunInput([&] { return RunOne(data, size); });
}
