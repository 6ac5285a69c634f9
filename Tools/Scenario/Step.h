// A scenario's step: a call of the driver (its protocols, its debug output,
// its print and PCI functions), a change of the machine or the firmware
// between calls, or a repeat of one step. Parsing checks every field, so
// that running a step needs no further checks.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Sim/Firmware/Firmware.h"
#include "Sim/Machine/Uart16550.h"
#include "Uefi.h"

namespace errlogsim {

// One of AddErrorLog's values: a number, or the innermost repeat's
// iteration (1-based).
struct StepValue {
  uint32_t value = 0;
  bool iteration = false;
};

// An argument of DebugPrint or AsciiSPrint: one 64-bit slot holding a
// number, a pointer to a copy of a string, or NULL.
struct PrintArgument {
  enum class Kind { Number, String, Null };
  Kind kind = Kind::Number;
  uint64_t number = 0;
  bool negative = false;  // written as a negative number: `number` is its two's complement
  std::string text;
};

// DebugPrint(level, format, ...) and AsciiSPrint(buffer, size, format, ...).
struct PrintCall {
  uint64_t level = 0;                 // DebugPrint
  std::optional<std::string> format;  // nullopt: a NULL format
  std::vector<PrintArgument> arguments;
  uint64_t bufferSize = 0;  // AsciiSPrint
  bool nullBuffer = false;  // AsciiSPrint
};

// SerialPortWrite(buffer, length).
struct SerialWrite {
  std::vector<uint8_t> bytes;
  uint64_t length = 0;
  bool nullBuffer = false;
};

// One of the driver's PCI configuration operations, by its name.
struct PciCall {
  std::string name;  // "PciRead16", "PciCf8Or8", ...
  uint64_t address = 0;
  uint32_t value = 0;  // written, or-ed or and-ed
};

// What SetUart changes; what is left out stays.
struct UartChange {
  unsigned slot = 0;
  std::optional<bool> stuck;
  std::optional<bool> cts, dsr, ri, dcd;
  std::map<uint8_t, std::vector<std::optional<uint8_t>>> reads;  // register: its next reads
};

struct Step {
  enum class Kind {
    AddErrorLog,
    SignalErrorLog,
    AcquireErrorLog,
    GetDebugMask,
    SetDebugMask,
    DebugPrint,
    SerialPortWrite,
    GetDebugPrintLevel,
    AsciiSPrint,
    Pci,
    GetSerialRegisterBase,
    SetTpl,
    InjectFault,
    SetCmos,
    SetUart,
    SetConfigAddress,
    SetConfigurationTable,
    Repeat,
  };
  Kind kind;
  std::string path;
  // A driver call made at this TPL, with the TPL before it set again after.
  std::optional<EFI_TPL> callTpl;
  std::array<StepValue, 6> values{};              // AddErrorLog
  uint64_t context = 0;                           // SignalErrorLog
  bool nullPointer = false;                       // AcquireErrorLog, GetDebugMask
  uint64_t mask = 0;                              // SetDebugMask
  PrintCall print;                                // DebugPrint, AsciiSPrint
  SerialWrite write;                              // SerialPortWrite
  PciCall pci;                                    // Pci
  EFI_TPL tpl = TPL_APPLICATION;                  // SetTpl
  sim::Fault fault;                               // InjectFault
  std::map<uint8_t, uint8_t> cmosBytes;           // SetCmos
  std::optional<bool> cmosReadsAllOnes;           // SetCmos
  UartChange uart;                                // SetUart
  uint32_t configAddress = 0;                     // SetConfigAddress
  EFI_GUID tableGuid{};                           // SetConfigurationTable
  std::optional<std::vector<uint8_t>> tableData;  // SetConfigurationTable; nullopt: remove the entry
  uint64_t repeat = 0;                            // Repeat
  std::vector<Step> body;                         // Repeat: the one step repeated
};

// The UART registers by the names SetUart's "reads" gives them, in
// uart::Register order.
inline constexpr const char *kUartRegisterNames[sim::uart::kRegisterCount] = {"rbr", "ier", "iir", "lcr",
                                                                              "mcr", "lsr", "msr", "scr"};

// Whether a step calls the driver (and so may take a TPL), rather than
// changing the machine or the firmware.
bool CallsDriver(Step::Kind kind);

// The step's name as scenarios write it ("AddErrorLog", "SetUart", "repeat").
const char *StepName(Step::Kind kind);

// A step that calls one of the driver's own functions (DebugPrint,
// SerialPortWrite, the print level, the formatter, the PCI operations, the
// serial base): only the host build links them. A built image exposes only
// its entry and the protocols it installs. Looks inside repeats.
const Step *FirstHostBuildOnlyStep(const std::vector<Step> &steps);

}  // namespace errlogsim
