// Readers of the field values that both a scenario's machine and firmware
// and its steps take: GUIDs, statuses, TPLs, faults and CMOS bytes. Each
// fails naming the field.
#pragma once

#include <cstdint>
#include <map>

#include "Sim/Firmware/Firmware.h"
#include "Tools/Scenario/JsonReader.h"
#include "Uefi.h"

namespace errlogsim {

// A name GuidName gives, or 8-4-4-4-12 hex digits.
EFI_GUID ReadGuid(const JsonNode &node);
// An EFI status by name ("EFI_OUT_OF_RESOURCES").
EFI_STATUS ReadStatus(const JsonNode &node);
// TPL_APPLICATION ... TPL_HIGH_LEVEL, or a number from 1 to 31.
EFI_TPL ReadTpl(const JsonNode &node);
// {"service", "nth", "status", "guid", "times"}.
sim::Fault ReadFault(JsonObject object);
// {"0x6F": 0, ...}: CMOS bytes by index, each index once.
std::map<uint8_t, uint8_t> ReadCmosBytes(const JsonNode &node);

}  // namespace errlogsim
