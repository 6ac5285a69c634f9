#include "HardwareIo.h"

#include "Arch.h"
#include "Debug.h"

// An ordering point for the compiler: no memory access is moved across it.
// x86-64 keeps uncached device accesses in order, so no instruction is needed.
static inline void MemoryFence(void) { __atomic_signal_fence(__ATOMIC_SEQ_CST); }

UINT8 IoRead8(UINTN Port) { return ArchIoRead8((UINT16)Port); }

UINT8 IoWrite8(UINTN Port, UINT8 Value) {
  ArchIoWrite8((UINT16)Port, Value);
  return Value;
}

UINT16 IoRead16(UINTN Port) {
  ASSERT((Port & 1) == 0);
  return ArchIoRead16((UINT16)Port);
}

UINT16 IoWrite16(UINTN Port, UINT16 Value) {
  ASSERT((Port & 1) == 0);
  ArchIoWrite16((UINT16)Port, Value);
  return Value;
}

UINT32 IoRead32(UINTN Port) {
  ASSERT((Port & 3) == 0);
  return ArchIoRead32((UINT16)Port);
}

UINT32 IoWrite32(UINTN Port, UINT32 Value) {
  ASSERT((Port & 3) == 0);
  ArchIoWrite32((UINT16)Port, Value);
  return Value;
}

UINT8 MmioRead8(UINTN Address) {
  MemoryFence();
  UINT8 Value = ArchMmioRead8(Address);
  MemoryFence();
  return Value;
}

UINT8 MmioWrite8(UINTN Address, UINT8 Value) {
  MemoryFence();
  ArchMmioWrite8(Address, Value);
  MemoryFence();
  return Value;
}
