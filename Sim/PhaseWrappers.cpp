// The driver's phases in the host build, with no change to the driver: the
// linker sends every call of the functions below to __wrap_SYMBOL
// (--wrap=SYMBOL, the list in cmake/Host.cmake), which marks a phase around
// the real function, __real_SYMBOL. The symbols are the functions' mangled
// names; each static_assert holds a wrapper to its function's type,
// calling convention included. The empty constructor is static inside
// Module/ModuleGlue.cpp, so no link reaches it, and it shows no phase.
#include <type_traits>

#include "Debug.h"
#include "Diagnostics/DebugPrintLevel.h"
#include "ErrorLog/ErrorLog.h"
#include "HobList.h"
#include "Module/Module.h"
#include "PciConfig/AcpiIoDecode.h"
#include "ServiceTables.h"
#include "Sim/Phases.h"

// A function of the image entry's parameters.
#define PHASE_OF_ENTRY_FUNCTION(Function, Symbol, Return, Abi)                       \
  extern "C" Return Abi __real_##Symbol(EFI_HANDLE, EFI_SYSTEM_TABLE *);             \
  extern "C" Return Abi __wrap_##Symbol(EFI_HANDLE image, EFI_SYSTEM_TABLE *table) { \
    sim::PhaseScope phase(#Function);                                                \
    return __real_##Symbol(image, table);                                            \
  }                                                                                  \
  static_assert(std::is_same_v<decltype(&__wrap_##Symbol), decltype(&Function)>)

// A function without parameters.
#define PHASE_OF_PLAIN_FUNCTION(Function, Symbol) \
  extern "C" EFI_STATUS __real_##Symbol(VOID);    \
  extern "C" EFI_STATUS __wrap_##Symbol(VOID) {   \
    sim::PhaseScope phase(#Function);             \
    return __real_##Symbol();                     \
  }                                               \
  static_assert(std::is_same_v<decltype(&__wrap_##Symbol), decltype(&Function)>)

PHASE_OF_ENTRY_FUNCTION(RunLibraryConstructors, _Z22RunLibraryConstructorsPvP16EFI_SYSTEM_TABLE, VOID, );
PHASE_OF_ENTRY_FUNCTION(DebugPrintLevelConstructor, _Z26DebugPrintLevelConstructorPvP16EFI_SYSTEM_TABLE, EFI_STATUS,
                        EFIAPI);
PHASE_OF_PLAIN_FUNCTION(DebugOutputConstructor, _Z22DebugOutputConstructorv);
PHASE_OF_ENTRY_FUNCTION(BootServicesTableConstructor, _Z28BootServicesTableConstructorPvP16EFI_SYSTEM_TABLE, EFI_STATUS,
                        EFIAPI);
PHASE_OF_PLAIN_FUNCTION(AcpiTimerConstructor, _Z20AcpiTimerConstructorv);
PHASE_OF_ENTRY_FUNCTION(RuntimeServicesTableConstructor, _Z31RuntimeServicesTableConstructorPvP16EFI_SYSTEM_TABLE,
                        EFI_STATUS, EFIAPI);
PHASE_OF_ENTRY_FUNCTION(HobListConstructor, _Z18HobListConstructorPvP16EFI_SYSTEM_TABLE, EFI_STATUS, EFIAPI);
PHASE_OF_ENTRY_FUNCTION(ErrorLogServiceEntry, _Z20ErrorLogServiceEntryPvP16EFI_SYSTEM_TABLE, EFI_STATUS, EFIAPI);
PHASE_OF_ENTRY_FUNCTION(RunLibraryDestructors, _Z21RunLibraryDestructorsPvP16EFI_SYSTEM_TABLE, VOID, );
