// The Super I/O hook: both UARTs enabled at their legacy bases through the
// configuration ports. The Super I/O must already accept configuration
// accesses; no enter or exit key is written.
#include "SuperIoSerial.h"

#include "HardwareIo.h"

#define SIO_INDEX_PORT 0x4E
#define SIO_DATA_PORT 0x4F

#define SIO_LOGICAL_DEVICE_SELECT 0x07
#define SIO_ACTIVATE 0x30
#define SIO_BASE_HIGH 0x60
#define SIO_BASE_LOW 0x61
#define SIO_INTERRUPT 0x70

#define SIO_UART_A_DEVICE 0x03  // 0x3F8, interrupt 4
#define SIO_UART_B_DEVICE 0x02  // 0x2F8, interrupt 3

struct SuperIoRegisterWrite {
  UINT8 Index;
  UINT8 Value;
};

static const SuperIoRegisterWrite SuperIoSerialTable[] = {
    {SIO_LOGICAL_DEVICE_SELECT, SIO_UART_A_DEVICE},
    {SIO_BASE_HIGH, 0x03},
    {SIO_BASE_LOW, 0xF8},
    {SIO_INTERRUPT, 0x04},
    {SIO_ACTIVATE, 0x01},
    {SIO_LOGICAL_DEVICE_SELECT, SIO_UART_B_DEVICE},
    {SIO_BASE_HIGH, 0x02},
    {SIO_BASE_LOW, 0xF8},
    {SIO_INTERRUPT, 0x03},
    {SIO_ACTIVATE, 0x01},
};

static UINT8 ReadActivate(UINT8 LogicalDevice) {
  IoWrite8(SIO_INDEX_PORT, SIO_LOGICAL_DEVICE_SELECT);
  IoWrite8(SIO_DATA_PORT, LogicalDevice);
  IoWrite8(SIO_INDEX_PORT, SIO_ACTIVATE);
  return IoRead8(SIO_DATA_PORT);
}

EFI_STATUS SuperIoSerialEnable(VOID) {
  UINT8 ActivateA = ReadActivate(SIO_UART_A_DEVICE);
  UINT8 ActivateB = ReadActivate(SIO_UART_B_DEVICE);
  if (ActivateA == 0x01 || ActivateB == 0x01) {
    return EFI_SUCCESS;
  }
  for (const SuperIoRegisterWrite &Entry : SuperIoSerialTable) {
    IoWrite8(SIO_INDEX_PORT, Entry.Index);
    IoWrite8(SIO_DATA_PORT, Entry.Value);
  }
  return EFI_SUCCESS;
}
