// The ACPI timer library's constructor, whose one job is to set up the
// decode of the ACPI I/O space.
#pragma once

#include "Base.h"

EFI_STATUS AcpiTimerConstructor(VOID);
