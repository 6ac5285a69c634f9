// The FIFO test that every write makes and that discovery of a PCI UART
// answers.
#pragma once

#include "Base.h"

// Whether this build enables the FIFOs and the UART at Base shows them off
// (IIR bits 7:6 clear). Every write asks this of the base UART before each
// chunk and stops when it holds. A build without FIFOs writes byte by byte, and
// its UART's IIR reads FIFOs off by design: then this is always FALSE.
BOOLEAN SerialFifosWantedButOff(UINTN Base);
