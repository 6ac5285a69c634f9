#include "Tools/Decode/DumpSearch.h"

#include <cstring>
#include <vector>

#include "ErrorLogProtocol.h"
#include "Hob.h"

namespace errlogsim {

namespace {

const EFI_GUID kLogGuid = ERROR_LOG_HOB_GUID;
constexpr size_t kAlign = 8;
// Distances to the GUID HOB a walk lands on, in units of kAlign; a HOB list
// spans fewer than kNone units.
constexpr uint16_t kNone = 0xFFFF;
static_assert(kMaxHobList / kAlign < kNone);

uint16_t Load16(std::span<const uint8_t> data, size_t offset) {
  return static_cast<uint16_t>(data[offset] | (data[offset + 1] << 8));
}

bool IsLogGuidHob(std::span<const uint8_t> dump, size_t offset) {
  return offset + sizeof(EFI_HOB_GUID_TYPE) <= dump.size() && Load16(dump, offset) == EFI_HOB_TYPE_GUID_EXTENSION &&
         std::memcmp(dump.data() + offset + offsetof(EFI_HOB_GUID_TYPE, Name), &kLogGuid, sizeof(kLogGuid)) == 0;
}

bool IsHandoffHob(std::span<const uint8_t> dump, size_t offset) {
  return Load16(dump, offset) == EFI_HOB_TYPE_HANDOFF && Load16(dump, offset + 2) == sizeof(EFI_HOB_HANDOFF_INFO_TABLE);
}

// Where the driver's walk goes from the HOB at `offset`, or 0 where it stops.
size_t NextHob(std::span<const uint8_t> dump, size_t offset) {
  const uint16_t type = Load16(dump, offset);
  const uint16_t length = Load16(dump, offset + 2);
  const size_t header =
      type == EFI_HOB_TYPE_GUID_EXTENSION ? sizeof(EFI_HOB_GUID_TYPE) : sizeof(EFI_HOB_GENERIC_HEADER);
  if (type == EFI_HOB_TYPE_END_OF_HOB_LIST || length < header || length % 8 != 0) return 0;
  return offset + length;
}

}  // namespace

DumpFind SearchDump(std::span<const uint8_t> dump) {
  DumpFind find;
  const size_t positions = dump.size() / kAlign;
  // toLog[i]: how far, in kAlign units, the walk from offset i * kAlign goes
  // before it lands on an error log GUID HOB; filled from the end, since
  // every step of a walk goes forward.
  std::vector<uint16_t> toLog(positions, kNone);
  for (size_t i = positions; i-- > 0;) {
    const size_t offset = i * kAlign;
    if (IsLogGuidHob(dump, offset)) {
      toLog[i] = 0;
      find.guidHob = offset;  // the first one, once the loop is done
      continue;
    }
    if (offset + sizeof(EFI_HOB_GENERIC_HEADER) > dump.size()) continue;
    const size_t next = NextHob(dump, offset);
    if (next == 0 || next / kAlign >= positions || toLog[next / kAlign] == kNone) continue;
    const size_t distance = (next - offset) / kAlign + toLog[next / kAlign];
    if (distance * kAlign < kMaxHobList) toLog[i] = uint16_t(distance);
  }
  for (size_t i = 0; i < positions; i++) {
    const size_t offset = i * kAlign;
    if (toLog[i] != kNone && offset + sizeof(EFI_HOB_HANDOFF_INFO_TABLE) <= dump.size() && IsHandoffHob(dump, offset)) {
      find.hobList = offset;
      find.guidHob = offset + size_t{toLog[i]} * kAlign;
      break;
    }
  }
  return find;
}

}  // namespace errlogsim
