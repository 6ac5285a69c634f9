// Set-up of and output to the two UARTs. Nothing is kept between calls: the
// UART registers are the state.
#include "SerialPort.h"

#include "HardwareIo.h"
#include "PciSerial.h"
#include "Platform/Include/Cmos.h"
#include "SerialConsole/Uart16550.h"
#include "SerialFifoStatus.h"
#include "SerialRegisterAccess.h"
#include "Settings.h"
#include "SettingsRules.h"
#include "SuperIoSerial.h"

#define CMOS_BAUD_RATE_INDEX 0x6F
#define CMOS_BAUD_RATE_SELECT 0x06  // bits 2:1

// Indexed by bits 2:1 of CMOS 0x6F.
static const UINT32 mCmosBaudRates[] = {115200, 57600, 19200, 9600};

static UINT16 SelectedDivisor(VOID) {
  IoWrite8(CMOS_INDEX_PORT, CMOS_BAUD_RATE_INDEX);
  UINT8 Select = IoRead8(CMOS_DATA_PORT) & CMOS_BAUD_RATE_SELECT;
  return (UINT16)(SerialDivisorDividend / mCmosBaudRates[Select >> 1]);
}

// Which UARTs a call has stopped waiting for. A UART whose wait ran out is
// not waited on again in the same call, so a broken UART costs each call one
// bound at most and cannot hold back the healthy one.
struct SerialWaitState {
  BOOLEAN GaveUp[SerialUartCount];
  BOOLEAN AnyGaveUp;
};

static VOID GiveUp(SerialWaitState *State, UINTN Uart) {
  State->GaveUp[Uart] = TRUE;
  State->AnyGaveUp = TRUE;
}

static BOOLEAN LineStatusHas(UINTN Base, UINT8 Bits) {
  return (BOOLEAN)((SerialRegisterRead(Base, UartRegister::LineStatus) & Bits) == Bits);
}

static BOOLEAN MayTransmit(UINTN Base, UINT8 Unused) {
  (VOID) Unused;
  return SerialCanTransmit(Base);
}

// Polls one UART until Holds(Base, Bits), within the bound.
static VOID WaitFor(SerialWaitState *State, UINTN Uart, BOOLEAN (*Holds)(UINTN Base, UINT8 Bits), UINT8 Bits) {
  if (State->GaveUp[Uart]) {
    return;
  }
  for (UINT32 Poll = 0; Poll < SERIAL_WAIT_POLLS; Poll++) {
    if (Holds(SerialUartBases[Uart], Bits)) {
      return;
    }
  }
  GiveUp(State, Uart);
}

// Waits until one UART may take a byte, asking the first UART first. A UART
// the call gave up on is not asked; when the bound runs out the call gives up
// on both.
static VOID WaitForEitherCanTransmit(SerialWaitState *State) {
  for (UINT32 Poll = 0; Poll < SERIAL_WAIT_POLLS; Poll++) {
    BOOLEAN Asked = FALSE;
    for (UINTN Uart = 0; Uart < SerialUartCount; Uart++) {
      if (State->GaveUp[Uart]) {
        continue;
      }
      Asked = TRUE;
      if (SerialCanTransmit(SerialUartBases[Uart])) {
        return;
      }
    }
    if (!Asked) {
      return;
    }
  }
  for (UINTN Uart = 0; Uart < SerialUartCount; Uart++) {
    GiveUp(State, Uart);
  }
}

static UINT16 ProbeDivisor(UINTN Base) {
  UINT8 LineControl = SerialRegisterRead(Base, UartRegister::LineControl);
  SerialRegisterWrite(Base, UartRegister::LineControl, (UINT8)(LineControl | Lcr::DivisorLatchAccess));
  UINT16 Divisor = (UINT16)(SerialRegisterRead(Base, UartRegister::DivisorLatchHigh) << 8);
  Divisor |= SerialRegisterRead(Base, UartRegister::DivisorLatchLow);
  LineControl = SerialRegisterRead(Base, UartRegister::LineControl);
  SerialRegisterWrite(Base, UartRegister::LineControl, (UINT8)(LineControl & ~Lcr::DivisorLatchAccess));
  return Divisor;
}

EFI_STATUS SerialPortInitialize(VOID) {
  EFI_STATUS Status = SuperIoSerialEnable();
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (GetSerialRegisterBase() == 0) {
    return EFI_DEVICE_ERROR;
  }

  SerialWaitState WaitState = {};
  for (UINTN Uart = 0; Uart < SerialUartCount; Uart++) {
    UINTN Base = SerialUartBases[Uart];
    // A UART is left alone when earlier firmware already gave it this build's
    // format and the CMOS-selected divisor, and its FIFOs are on when this
    // build enables them: a UART left with its FIFOs off would fail every
    // write's FIFO test and silence the console.
    BOOLEAN AlreadySetUp = (BOOLEAN)((SerialRegisterRead(Base, UartRegister::LineControl) & Lcr::FormatBits) ==
                                     (SettingOf(SerialLineControl) & Lcr::FormatBits));
    UINT16 CurrentDivisor = ProbeDivisor(Base);
    UINT16 Divisor = SelectedDivisor();
    if (CurrentDivisor != Divisor) {
      AlreadySetUp = FALSE;
    }
    if (AlreadySetUp && SerialFifosWantedButOff(Base)) {
      AlreadySetUp = FALSE;
    }
    if (AlreadySetUp) {
      continue;
    }

    // A UART whose transmitter never drains is programmed all the same.
    WaitFor(&WaitState, Uart, LineStatusHas, Lsr::TransmitHoldingEmpty | Lsr::TransmitterEmpty);
    SerialRegisterWrite(Base, UartRegister::LineControl, Lcr::DivisorLatchAccess);
    SerialRegisterWrite(Base, UartRegister::DivisorLatchHigh, (UINT8)(Divisor >> 8));
    SerialRegisterWrite(Base, UartRegister::DivisorLatchLow, (UINT8)Divisor);
    SerialRegisterWrite(Base, UartRegister::LineControl, (UINT8)(SettingOf(SerialLineControl) & Lcr::FormatBits));
    SerialRegisterWrite(Base, UartRegister::FifoControl, 0x00);
    SerialRegisterWrite(Base, UartRegister::FifoControl, (UINT8)(SettingOf(SerialFifoControl) & Fcr::WrittenBits));
    SerialRegisterWrite(Base, UartRegister::ModemControl, 0x00);
  }
  return EFI_SUCCESS;
}

BOOLEAN SerialCanTransmit(UINTN Base) {
  if (!SettingOf(SerialHardwareFlowControl)) {
    return TRUE;
  }
  UINT8 Lines = SerialRegisterRead(Base, UartRegister::ModemStatus) & (Msr::DataSetReady | Msr::ClearToSend);
  if (SettingOf(SerialDetectCable)) {
    return (BOOLEAN)(Lines == (Msr::DataSetReady | Msr::ClearToSend));
  }
  return (BOOLEAN)(Lines != Msr::DataSetReady);
}

static UINTN ChunkSize(VOID) {
  return SerialChunkSize(SettingOf(SerialFifoControl), SettingOf(SerialExtendedTxFifoSize));
}

UINTN SerialPortWrite(const UINT8 *Buffer, UINTN NumberOfBytes) {
  if (Buffer == nullptr) {
    return 0;
  }
  if (GetSerialRegisterBase() == 0) {
    return 0;
  }

  SerialWaitState WaitState = {};
  if (NumberOfBytes == 0) {
    for (UINTN Uart = 0; Uart < SerialUartCount; Uart++) {
      WaitFor(&WaitState, Uart, LineStatusHas, Lsr::TransmitHoldingEmpty | Lsr::TransmitterEmpty);
    }
    for (UINTN Uart = 0; Uart < SerialUartCount; Uart++) {
      WaitFor(&WaitState, Uart, MayTransmit, 0);
    }
    return 0;
  }

  UINTN Chunk = ChunkSize();
  UINTN Result = NumberOfBytes;
  while (NumberOfBytes > 0) {
    UINTN Base = GetSerialRegisterBase();
    if (Base == 0) {
      return 0;
    }
    if (SerialFifosWantedButOff(Base)) {
      return 0;
    }
    for (UINTN Uart = 0; Uart < SerialUartCount; Uart++) {
      WaitFor(&WaitState, Uart, LineStatusHas, Lsr::TransmitterEmpty);
    }
    for (UINTN Index = 0; Index < Chunk && NumberOfBytes > 0; Index++, NumberOfBytes--, Buffer++) {
      // The byte goes to both UARTs as soon as one of them may take it.
      WaitForEitherCanTransmit(&WaitState);
      for (UINTN Uart = 0; Uart < SerialUartCount; Uart++) {
        SerialRegisterWrite(SerialUartBases[Uart], UartRegister::TransmitHolding, *Buffer);
      }
    }
  }
  return WaitState.AnyGaveUp ? 0 : Result;
}
