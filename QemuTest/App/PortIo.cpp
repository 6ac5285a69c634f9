/*
 * Wraps the x86 port instructions and builds CMOS access, the QEMU exit and the interrupt-flag
 * helpers around them. The asm statements are volatile, so the compiler keeps them and their
 * order.
 */
#include "PortIo.h"

UINT8 QtIn8(UINT16 Port) {
  UINT8 Value;
  __asm__ __volatile__("inb %w1, %b0" : "=a"(Value) : "Nd"(Port));
  return Value;
}

void QtOut8(UINT16 Port, UINT8 Value) { __asm__ __volatile__("outb %b0, %w1" : : "a"(Value), "Nd"(Port)); }

UINT16 QtIn16(UINT16 Port) {
  UINT16 Value;
  __asm__ __volatile__("inw %w1, %w0" : "=a"(Value) : "Nd"(Port));
  return Value;
}

void QtOut16(UINT16 Port, UINT16 Value) { __asm__ __volatile__("outw %w0, %w1" : : "a"(Value), "Nd"(Port)); }

UINT32 QtIn32(UINT16 Port) {
  UINT32 Value;
  __asm__ __volatile__("inl %w1, %0" : "=a"(Value) : "Nd"(Port));
  return Value;
}

void QtOut32(UINT16 Port, UINT32 Value) { __asm__ __volatile__("outl %0, %w1" : : "a"(Value), "Nd"(Port)); }

UINT8 QtCmosRead(UINT8 Index) {
  // The index must go out first, because the data port acts on the byte selected last. The mask
  // folds 0xFA onto 0x7A.
  QtOut8(0x70, Index & 0x7F);
  return QtIn8(0x71);
}

void QtCmosWrite(UINT8 Index, UINT8 Value) {
  QtOut8(0x70, Index & 0x7F);
  QtOut8(0x71, Value);
}

// Port 0xF4 is where the harness maps QEMU's isa-debug-exit device.
void QtDebugExit(UINT8 Code) { QtOut8(0xF4, Code); }

bool QtInterruptsEnabled() {
  UINT64 Flags;
  __asm__ __volatile__("pushfq; popq %0" : "=r"(Flags) : : "memory");
  // Bit 9 of RFLAGS is the interrupt flag.
  return (Flags & 0x200) != 0;
}

void QtDisableInterrupts() { __asm__ __volatile__("cli" : : : "memory"); }

void QtEnableInterrupts() { __asm__ __volatile__("sti" : : : "memory"); }
