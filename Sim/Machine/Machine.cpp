#include "Sim/Machine/Machine.h"

#include <stdexcept>

namespace sim {

// Machine::Current() and SetCurrent() live with the seam in Sim/Seam/HostCpu.cpp,
// so that every program using a Machine also links the seam's object
// whatever the order of the static libraries on its link line.

Machine::Machine(const MachineConfig &config) : config_(config) {
  // IoBus asks this at every access, so a record carries the flag as it stood then.
  io_.SetInterruptFlagSource([this] { return cpu_.InterruptsEnabled(); });
  mmio_.SetInterruptFlagSource([this] { return cpu_.InterruptsEnabled(); });
  SetAccessCostNs(config.accessCostNs);
  io_.EnableTrace(config.trace);
  mmio_.EnableTrace(config.trace);

  cpu_.SetApicId(config.apicId);
  cpu_.SetInterruptsEnabled(config.interruptsEnabled);

  // Has to come before AddUart, which gates a port-mapped UART's decoding only if superIo_ is
  // already set.
  if (config.superIo.present) {
    superIo_ = std::make_unique<SuperIo>();
    for (const SuperIo::LogicalDevice &device : config.superIo.logicalDevices) {
      superIo_->SetLogicalDevice(device);
    }
    for (const SuperIo::RegisterValue &value : config.superIo.registers) {
      superIo_->SetRegister(value);
    }
    io_.Claim(SuperIo::kIndexPort, SuperIo::kPortCount, superIo_.get(), "superio");
  }

  AddUart(0, config.uart0);
  AddUart(1, config.uart1);

  for (const auto &[index, value] : config.cmosBytes) {
    cmos_.SetByte(index, value);
  }
  cmos_.SetReadsAllOnes(config.cmosReadsAllOnes);
  io_.Claim(Cmos::kIndexPort, Cmos::kPortCount, &cmos_, "cmos");

  io_.Claim(DebugPort::kPort, 1, &debugPort_, "debugport");
}

Machine::~Machine() {
  // Destroying a machine that is not current leaves the current one in place.
  if (Current() == this) {
    SetCurrent(nullptr);
  }
}

void Machine::AddUart(unsigned slot, const UartConfig &config) {
  if (!config.present) {
    return;
  }
  auto uart = std::make_unique<Uart16550>(clock_, config.stride, config.modemLines);
  if (config.lcr) uart->SetLcr(*config.lcr);
  if (config.divisor) uart->SetDivisor(*config.divisor);
  if (config.fcr) uart->SetFcr(*config.fcr);
  if (config.mcr) uart->SetMcr(*config.mcr);
  if (config.ier) uart->SetIer(*config.ier);
  uart->SetStuck(config.stuck);

  const std::string name = "uart" + std::to_string(slot);
  if (config.memoryMapped) {
    mmio_.Claim(config.mmioBase, uart->Span(), uart.get(), name);
  } else {
    const uint16_t base = config.portBase != 0 ? config.portBase : kLegacyUartBase[slot];
    // The gate keeps the resolved base, so a UART defaulted to 0x3F8 is looked up there, not at 0.
    if (superIo_) {
      uart->SetDecodeGate([superIo = superIo_.get(), base] { return superIo->DecodesUartAt(base); });
    }
    // Tested before the cast below, which would cut a larger span to 16 bits. At base 0xFFF8 a
    // span of 8 just fits; at 0xFFF9 only 7 ports remain and it throws.
    if (uart->Span() > 0x10000u - base) {
      throw std::invalid_argument(name + " does not fit in the I/O space");
    }
    io_.Claim(base, static_cast<uint16_t>(uart->Span()), uart.get(), name);
  }
  uarts_[slot] = std::move(uart);
}

Uart16550 *Machine::GetUart(unsigned slot) { return slot < kUartSlots ? uarts_[slot].get() : nullptr; }

void Machine::SetPci(std::shared_ptr<IoDevice> pciHost) {
  io_.Claim(kPciConfigPort, kPciConfigPortCount, pciHost.get(), "pci");
  // Moved only after the claim, which needs the pointer and throws on null.
  pci_ = std::move(pciHost);
}

std::vector<Machine::NamedUart> Machine::Uarts() {
  std::vector<NamedUart> all;
  for (unsigned slot = 0; slot < kUartSlots; slot++) {
    if (uarts_[slot]) all.push_back({"uart" + std::to_string(slot), uarts_[slot].get()});
  }
  all.insert(all.end(), addedUarts_.begin(), addedUarts_.end());
  return all;
}

void Machine::AddIoDevice(uint16_t first, uint16_t count, std::shared_ptr<IoDevice> device, std::string name) {
  // Copies the name, since the claim below moves it away. A device that is no Uart16550 is claimed
  // but not listed by Uarts().
  if (auto *uart = dynamic_cast<Uart16550 *>(device.get())) addedUarts_.push_back({name, uart});
  io_.Claim(first, count, device.get(), std::move(name));
  ioDevices_.push_back(std::move(device));
}

void Machine::AddMmioDevice(uint64_t first, uint64_t size, std::shared_ptr<MmioDevice> device, std::string name) {
  if (auto *uart = dynamic_cast<Uart16550 *>(device.get())) addedUarts_.push_back({name, uart});
  mmio_.Claim(first, size, device.get(), std::move(name));
  mmioDevices_.push_back(std::move(device));
}

void Machine::SetAccessCostNs(uint64_t ns) {
  io_.SetAccessCostNs(ns);
  mmio_.SetAccessCostNs(ns);
}

}  // namespace sim
