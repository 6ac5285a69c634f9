#include "Fuzz/RingChecks.h"

#include <cstddef>
#include <cstring>

#include "Fuzz/FuzzInput.h"

namespace fuzz {

namespace {
constexpr uint16_t kSlotCount = ERROR_LOG_MAX_ENTRIES;
}

void CheckHeader(const ErrorLogBuffer &log, const ErrorLogBuffer &expected, uint64_t operation) {
  // The four fields as one 64-bit value: this runs after every append.
  uint64_t header, expectedHeader;
  static_assert(offsetof(ErrorLogBuffer, Slots) == sizeof(header));
  std::memcpy(&header, &log, sizeof(header));
  std::memcpy(&expectedHeader, &expected, sizeof(expectedHeader));
  if (header != expectedHeader) {
    Fail("ring-header", "operation %llu: header E=%u T=%u R=%u W=%u, reference E=%u T=%u R=%u W=%u",
         static_cast<unsigned long long>(operation), log.EmptyFlag, log.TotalCount, log.ReadIndex, log.WriteIndex,
         expected.EmptyFlag, expected.TotalCount, expected.ReadIndex, expected.WriteIndex);
  }
}

void CheckSlot(const ErrorLogBuffer &log, const ErrorLogBuffer &expected, uint16_t slot, uint64_t operation) {
  const ErrorLogEntry &entry = log.Slots[slot];
  const ErrorLogEntry &reference = expected.Slots[slot];
  bool same = entry.SlotNumber == reference.SlotNumber && entry.Reserved == reference.Reserved;
  for (unsigned i = 0; i < 6; ++i) same = same && entry.Values.Values[i] == reference.Values.Values[i];
  if (!same) {
    Fail("ring-slots",
         "operation %llu: slot %u holds number %u reserved 0x%04X value0 0x%08X, reference %u 0x%04X 0x%08X",
         static_cast<unsigned long long>(operation), slot, entry.SlotNumber, entry.Reserved, entry.Values.Values[0],
         reference.SlotNumber, reference.Reserved, reference.Values.Values[0]);
  }
}

void CheckLog(const ErrorLogBuffer &log, const ErrorLogBuffer &expected, uint64_t operation) {
  if (std::memcmp(&log, &expected, sizeof(log)) == 0) return;
  CheckHeader(log, expected, operation);
  for (uint16_t slot = 0; slot < kSlotCount; ++slot) CheckSlot(log, expected, slot, operation);
}

void CheckSnapshot(const ErrorLogSnapshot &snapshot, const ErrorLogSnapshot &expected, uint64_t operation) {
  if (snapshot.EntryCount != expected.EntryCount) {
    Fail("ring-snapshot", "operation %llu: drain returned %u entries, reference %u",
         static_cast<unsigned long long>(operation), snapshot.EntryCount, expected.EntryCount);
  }
  if (std::memcmp(&snapshot, &expected, sizeof(snapshot)) == 0) return;
  for (unsigned i = 0; i < kSlotCount; ++i) {
    if (std::memcmp(&snapshot.Entries[i], &expected.Entries[i], sizeof(ErrorLogRecord)) != 0) {
      Fail("ring-snapshot", "operation %llu: snapshot entry %u differs (0x%08X, reference 0x%08X; %u entries)",
           static_cast<unsigned long long>(operation), i, snapshot.Entries[i].Values[0], expected.Entries[i].Values[0],
           expected.EntryCount);
    }
  }
}

}  // namespace fuzz
