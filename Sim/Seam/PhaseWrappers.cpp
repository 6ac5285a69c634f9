// The driver's phases in the host build, with no change to the driver: the
// linker sends every call of the functions below to __wrap_SYMBOL
// (--wrap=SYMBOL, the list in Sim/Seam/PhaseSymbols.def), which marks a phase around
// the real function, __real_SYMBOL. The symbols are the functions' mangled
// names; each static_assert holds a wrapper to its function's type,
// calling convention included. The empty constructor is static inside
// Module/ModuleGlue.cpp, so no link reaches it, and it shows no phase.
#include <type_traits>

#include "Debug.h"
#include "Diagnostics/DebugPrintLevel.h"
#include "ErrorLog/ErrorLog.h"
#include "Module/Module.h"
#include "PciConfig/AcpiIoDecode.h"
#include "Platform/Include/HobList.h"
#include "Platform/Include/ServiceTables.h"
#include "Sim/Recorder/Phases.h"

// A function of the image entry's parameters.
#define PHASE_OF_ENTRY_FUNCTION(Function, Symbol, Return, Abi)                       \
  extern "C" Return Abi __real_##Symbol(EFI_HANDLE, EFI_SYSTEM_TABLE *);             \
  extern "C" Return Abi __wrap_##Symbol(EFI_HANDLE image, EFI_SYSTEM_TABLE *table) { \
    sim::PhaseScope phase(#Function);                                                \
    return __real_##Symbol(image, table);                                            \
  }                                                                                  \
  static_assert(std::is_same_v<decltype(&__wrap_##Symbol), decltype(&Function)>);

// A function without parameters.
#define PHASE_OF_PLAIN_FUNCTION(Function, Symbol) \
  extern "C" EFI_STATUS __real_##Symbol(VOID);    \
  extern "C" EFI_STATUS __wrap_##Symbol(VOID) {   \
    sim::PhaseScope phase(#Function);             \
    return __real_##Symbol();                     \
  }                                               \
  static_assert(std::is_same_v<decltype(&__wrap_##Symbol), decltype(&Function)>);

#include "Sim/Seam/PhaseSymbols.def"
