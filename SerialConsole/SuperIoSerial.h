// Platform hook that makes the UARTs present: the Super I/O.
#pragma once

#include "Base.h"

EFI_STATUS SuperIoSerialEnable(VOID);
