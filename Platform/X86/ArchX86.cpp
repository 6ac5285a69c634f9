// The image's side of the machine seam: the only inline assembly of the
// driver.
#include "Arch.h"

UINT8 ArchIoRead8(UINT16 Port) {
  UINT8 Value;
  __asm__ __volatile__("inb %w1, %b0" : "=a"(Value) : "Nd"(Port));
  return Value;
}

UINT16 ArchIoRead16(UINT16 Port) {
  UINT16 Value;
  __asm__ __volatile__("inw %w1, %w0" : "=a"(Value) : "Nd"(Port));
  return Value;
}

UINT32 ArchIoRead32(UINT16 Port) {
  UINT32 Value;
  __asm__ __volatile__("inl %w1, %0" : "=a"(Value) : "Nd"(Port));
  return Value;
}

void ArchIoWrite8(UINT16 Port, UINT8 Value) { __asm__ __volatile__("outb %b0, %w1" : : "a"(Value), "Nd"(Port)); }

void ArchIoWrite16(UINT16 Port, UINT16 Value) { __asm__ __volatile__("outw %w0, %w1" : : "a"(Value), "Nd"(Port)); }

void ArchIoWrite32(UINT16 Port, UINT32 Value) { __asm__ __volatile__("outl %0, %w1" : : "a"(Value), "Nd"(Port)); }

// Kept out of line: every memory-mapped register access of the image is one
// of these two functions, which a tool running the image can name from the
// link's map.
__attribute__((noinline)) UINT8 ArchMmioRead8(UINTN Address) { return *(volatile UINT8 *)Address; }

__attribute__((noinline)) void ArchMmioWrite8(UINTN Address, UINT8 Value) { *(volatile UINT8 *)Address = Value; }

void ArchCpuid(UINT32 Leaf, UINT32 *Eax, UINT32 *Ebx, UINT32 *Ecx, UINT32 *Edx) {
  __asm__ __volatile__("cpuid" : "=a"(*Eax), "=b"(*Ebx), "=c"(*Ecx), "=d"(*Edx) : "a"(Leaf), "c"(0));
}

BOOLEAN ArchGetInterruptState(void) {
  UINT64 Flags;
  __asm__ __volatile__("pushfq; popq %0" : "=r"(Flags) : : "memory");
  return (BOOLEAN)((Flags >> 9) & 1);  // RFLAGS.IF
}

void ArchDisableInterrupts(void) { __asm__ __volatile__("cli" : : : "memory"); }

void ArchEnableInterrupts(void) { __asm__ __volatile__("sti" : : : "memory"); }

void ArchBreakpoint(void) { __asm__ __volatile__("int3"); }

void ArchDeadLoopEntered(volatile UINT64 *Variable) { (void)Variable; }
