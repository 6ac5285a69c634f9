// HOB list walks over fuzzer-made lists: the error log HOB lookup through
// the HOB list global, the debug level HOB search the level constructor
// makes through the system table (the first level HOB with room for its 8
// bytes, HobLength 32 or more, or CMOS), and plain type and GUID lookups.
//
// The list lies in a heap allocation of exactly its size, so a walk that
// reads past the list is an AddressSanitizer report, and one that never ends
// is a libFuzzer timeout. Each HOB is placed where the previous one's
// HobLength leads; the fuzzer picks types, lengths (0, shorter than the
// header, unaligned, longer than the contents, any 16-bit value), names (the
// two looked for, names one byte off them, any) and data. After a HobLength
// of 8 or more the chain goes on, and ends at an end HOB inside the buffer;
// a HobLength below 8 cannot lead anywhere without overlapping its own
// header, so the list ends with that HOB.
//
// Input: options u8 (bit 0: a configuration table entry of another GUID,
// pointing at one byte, comes before the HOB list entry), a HOB type u16 for
// the plain type lookup, the final end HOB's HobLength u16, then HOBs: kind
// u8, for GUID HOBs a name kind u8 (+ index and xor u8 for a near name, or
// 16 name bytes), data length u8 and the data, length kind u8 (+ u8 or u16).
// With ERRLOG_FUZZ_TRACE set, every input prints its HOBs and what was found.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "Diagnostics/DebugPrintLevel.h"
#include "ErrorLog/ErrorLog.h"
#include "Fuzz/FuzzInput.h"
#include "Platform/Include/HobList.h"
#include "Sim/Testbed.h"

namespace {

constexpr size_t kMaxHobs = 64;
constexpr size_t kMaxListBytes = 128 * 1024;
constexpr size_t kGenericHeaderSize = sizeof(EFI_HOB_GENERIC_HEADER);
constexpr size_t kGuidHeaderSize = sizeof(EFI_HOB_GUID_TYPE);
// What the level search falls back to: CMOS 0x7A-0x7D of the default board.
constexpr uint32_t kCmosLevel = 0x80000000u;

const EFI_GUID kLogGuid = ERROR_LOG_HOB_GUID;
const EFI_GUID kLevelGuid = sim::kGenericVariableGuid;
const EFI_GUID kOtherTableGuid = {0x7739F24C, 0x93D7, 0x11D4, {0x9A, 0x3A, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4E}};

struct PlannedHob {
  size_t offset;
  uint16_t type;
  uint16_t length;
  EFI_GUID name;  // GUID HOBs only
};

size_t RoundUp8(size_t value) { return (value + 7) & ~size_t{7}; }

bool SameName(const EFI_GUID &a, const EFI_GUID &b) { return std::memcmp(&a, &b, sizeof(EFI_GUID)) == 0; }

size_t HeaderSize(uint16_t type) { return type == EFI_HOB_TYPE_GUID_EXTENSION ? kGuidHeaderSize : kGenericHeaderSize; }

// Whether a walk may go past this HOB: not the end HOB, a HobLength that
// covers the HOB's header and keeps the 8-byte alignment of the list.
bool Passable(const PlannedHob &hob) {
  return hob.type != EFI_HOB_TYPE_END_OF_HOB_LIST && hob.length >= HeaderSize(hob.type) && hob.length % 8 == 0;
}

EFI_GUID ReadName(fuzz::InputReader &input) {
  EFI_GUID name;
  switch (input.U8() % 4) {
    case 0:
      return kLogGuid;
    case 1:
      return kLevelGuid;
    case 2: {
      name = input.Bit() ? kLogGuid : kLevelGuid;
      const unsigned index = input.U8() % sizeof(EFI_GUID);
      const uint8_t flip = input.U8();
      reinterpret_cast<uint8_t *>(&name)[index] ^= flip == 0 ? 1 : flip;
      return name;
    }
    default:
      input.Fill(&name, sizeof(name));
      return name;
  }
}

uint16_t ReadType(fuzz::InputReader &input) {
  switch (input.U8() % 8) {
    case 0:
    case 1:
    case 2:
      return EFI_HOB_TYPE_GUID_EXTENSION;
    case 3:
      return EFI_HOB_TYPE_HANDOFF;
    case 4:
      return EFI_HOB_TYPE_MEMORY_ALLOCATION;
    case 5:
      return EFI_HOB_TYPE_RESOURCE_DESCRIPTOR;
    case 6:
      return EFI_HOB_TYPE_END_OF_HOB_LIST;
    default:
      return input.U16();
  }
}

uint16_t ReadLength(fuzz::InputReader &input, size_t headerSize, size_t natural) {
  const uint8_t kind = input.U8() % 8;
  switch (kind) {
    case 3:
      return 0;
    case 4:
      return static_cast<uint16_t>(input.U8() % headerSize);  // shorter than the header
    case 5:
      return static_cast<uint16_t>(natural + input.U8() % 8);  // often unaligned
    case 6:
      return input.U16();
    case 7:
      return static_cast<uint16_t>(natural + 8 * (input.U8() % 4));  // room after the data
    default:
      return static_cast<uint16_t>(natural);
  }
}

void Put16(std::vector<uint8_t> &bytes, size_t offset, uint16_t value) { std::memcpy(&bytes[offset], &value, 2); }

struct HobList {
  std::vector<PlannedHob> hobs;  // in chain order, the final end HOB included
  std::unique_ptr<uint8_t[]> buffer;
  size_t size = 0;
};

HobList BuildList(fuzz::InputReader &input, uint16_t endLength) {
  HobList list;
  std::vector<uint8_t> bytes;
  size_t at = 0;
  bool chainGoesOn = true;
  while (!input.Empty() && list.hobs.size() < kMaxHobs) {
    PlannedHob hob{at, ReadType(input), 0, {}};
    const size_t headerSize = HeaderSize(hob.type);
    if (hob.type == EFI_HOB_TYPE_GUID_EXTENSION) hob.name = ReadName(input);
    std::span<const uint8_t> data = input.Bytes(input.U8());
    hob.length = ReadLength(input, headerSize, RoundUp8(headerSize + data.size()));

    const size_t extent = at + headerSize + data.size();
    const size_t next = at + hob.length;
    if (std::max(extent, next + kGenericHeaderSize) > kMaxListBytes) break;
    if (bytes.size() < extent) bytes.resize(extent, 0);
    Put16(bytes, at, hob.type);
    Put16(bytes, at + 2, hob.length);
    if (hob.type == EFI_HOB_TYPE_GUID_EXTENSION)
      std::memcpy(&bytes[at + kGenericHeaderSize], &hob.name, sizeof(EFI_GUID));
    std::copy(data.begin(), data.end(), bytes.begin() + static_cast<ptrdiff_t>(at + headerSize));
    list.hobs.push_back(hob);
    if (hob.length < kGenericHeaderSize) {
      chainGoesOn = false;
      break;
    }
    at = next;
  }
  if (chainGoesOn) {
    if (bytes.size() < at + kGenericHeaderSize) bytes.resize(at + kGenericHeaderSize, 0);
    Put16(bytes, at, EFI_HOB_TYPE_END_OF_HOB_LIST);
    Put16(bytes, at + 2, endLength);
    list.hobs.push_back({at, EFI_HOB_TYPE_END_OF_HOB_LIST, endLength, {}});
  }
  list.size = bytes.size();
  list.buffer.reset(new uint8_t[list.size]);
  std::memcpy(list.buffer.get(), bytes.data(), list.size);
  return list;
}

// The first HOB at or after `first` in chain order that `match` accepts,
// before the walk has to stop.
template <typename Match>
std::optional<size_t> Expected(const HobList &list, size_t first, Match match) {
  for (size_t i = first; i < list.hobs.size(); ++i) {
    const PlannedHob &hob = list.hobs[i];
    if (hob.type == EFI_HOB_TYPE_END_OF_HOB_LIST) return std::nullopt;
    if (!Passable(hob)) return std::nullopt;
    if (match(hob)) return i;
  }
  return std::nullopt;
}

std::optional<size_t> ExpectedGuidHob(const HobList &list, size_t first, const EFI_GUID &name) {
  return Expected(list, first, [&](const PlannedHob &hob) {
    return hob.type == EFI_HOB_TYPE_GUID_EXTENSION && SameName(hob.name, name);
  });
}

void CheckFound(const HobList &list, const void *found, std::optional<size_t> expected, const char *what) {
  const void *want = expected ? list.buffer.get() + list.hobs[*expected].offset : nullptr;
  if (found != want) {
    const auto offset = [&](const void *p) {
      return p == nullptr ? -1LL : static_cast<long long>(static_cast<const uint8_t *>(p) - list.buffer.get());
    };
    fuzz::Fail("hob-found", "%s: walk returned offset %lld, expected %lld (list of %zu HOBs, %zu bytes)", what,
               offset(found), offset(want), list.hobs.size(), list.size);
  }
}

}  // namespace

static int RunOne(const uint8_t *data, size_t size) {
  fuzz::InputReader input(data, size);
  const uint8_t options = input.U8();
  const uint16_t lookupType = input.U16();
  const uint16_t endLength = input.U16();
  HobList list = BuildList(input, endLength);
  uint8_t *const start = list.buffer.get();

  sim::Testbed bed;

  // The level search, as the first constructor makes it: through the
  // system table's configuration table.
  std::vector<EFI_CONFIGURATION_TABLE> entries;
  auto otherTable = std::make_unique<uint8_t>(0);
  if ((options & 1) != 0) entries.push_back({kOtherTableGuid, otherTable.get()});
  entries.push_back({sim::kHobListGuid, start});
  bed.GetFirmware().SetConfigurationEntries(entries);
  (void)DebugPrintLevelConstructor(bed.ImageHandle(), bed.SystemTable());
  // A level HOB whose HobLength leaves no room for the 8 bytes of a level is
  // passed over like a HOB of another name.
  const std::optional<size_t> levelHob = Expected(list, 0, [](const PlannedHob &hob) {
    return hob.type == EFI_HOB_TYPE_GUID_EXTENSION && SameName(hob.name, kLevelGuid) &&
           hob.length >= kGuidHeaderSize + sizeof(UINT64);
  });
  uint32_t expectedLevel = kCmosLevel;
  if (levelHob) std::memcpy(&expectedLevel, start + list.hobs[*levelHob].offset + kGuidHeaderSize, 4);
  const uint32_t level = GetDebugPrintLevel();
  if (level != expectedLevel || DebugPrintLevel != expectedLevel) {
    fuzz::Fail("hob-level", "debug level 0x%08X (global 0x%08X), expected 0x%08X from %s", level, DebugPrintLevel,
               expectedLevel, levelHob ? "the level HOB" : "CMOS");
  }

  // The error log HOB, through the HOB list global.
  mHobList = start;
  const std::optional<size_t> logHob = ExpectedGuidHob(list, 0, kLogGuid);
  CheckFound(list, GetFirstGuidHob(&gErrorLogHobGuid), logHob, "error log HOB");

  // The next one of each name after the first, from the HOB that follows it.
  for (const EFI_GUID *name : {&kLogGuid, &kLevelGuid}) {
    const std::optional<size_t> first = ExpectedGuidHob(list, 0, *name);
    if (!first || *first + 1 >= list.hobs.size()) continue;
    const uint8_t *after = start + list.hobs[*first + 1].offset;
    CheckFound(list, GetNextGuidHob(name, after), ExpectedGuidHob(list, *first + 1, *name), "second GUID HOB");
  }

  CheckFound(list, GetNextHob(lookupType, start),
             Expected(list, 0, [&](const PlannedHob &hob) { return hob.type == lookupType; }), "type lookup");

  if (std::getenv("ERRLOG_FUZZ_TRACE") != nullptr) {
    for (const PlannedHob &hob : list.hobs) {
      std::fprintf(stderr, "HOB at %zu: type 0x%04X HobLength %u\n", hob.offset, hob.type, hob.length);
    }
    const auto at = [&](std::optional<size_t> index) {
      return index ? static_cast<long long>(list.hobs[*index].offset) : -1LL;
    };
    std::fprintf(stderr, "%zu bytes; error log HOB at %lld, level HOB at %lld, level 0x%08X\n", list.size, at(logHob),
                 at(levelHob), level);
  }
  mHobList = nullptr;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  return fuzz::RunInput([&] { return RunOne(data, size); });
}
