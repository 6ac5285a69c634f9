// Port I/O and the interrupt flag for the test application, which has no
// library of its own.
#pragma once

#include "Base.h"

UINT8 QtIn8(UINT16 Port);
void QtOut8(UINT16 Port, UINT8 Value);
UINT16 QtIn16(UINT16 Port);
void QtOut16(UINT16 Port, UINT16 Value);
UINT32 QtIn32(UINT16 Port);
void QtOut32(UINT16 Port, UINT32 Value);

// CMOS bytes below 0x80; the index write leaves NMI enabled.
UINT8 QtCmosRead(UINT8 Index);
void QtCmosWrite(UINT8 Index, UINT8 Value);

// Ends QEMU through the isa-debug-exit device; QEMU exits with
// (Code << 1) | 1. Returns only when that device is absent.
void QtDebugExit(UINT8 Code);

// The interrupt flag: read, cli, sti.
bool QtInterruptsEnabled();
void QtDisableInterrupts();
void QtEnableInterrupts();
