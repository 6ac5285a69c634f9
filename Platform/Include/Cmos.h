// The CMOS index/data pair. Bit 7 of the index is the NMI mask; the driver
// always writes it clear.
#pragma once

#define CMOS_INDEX_PORT 0x70
#define CMOS_DATA_PORT 0x71
