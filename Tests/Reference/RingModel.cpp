#include "Tests/Reference/RingModel.h"

#include <cstring>

namespace ring_model {

namespace {

constexpr uint32_t kSlots = ERROR_LOG_MAX_ENTRIES;

uint16_t SlotAfter(uint32_t slot, uint32_t steps) { return static_cast<uint16_t>((slot + steps) % kSlots); }

}  // namespace

bool AppendTakesAsFull(const ErrorLogBuffer &log) { return log.ReadIndex == log.WriteIndex && log.EmptyFlag == 0; }

bool DrainTakesAsEmpty(const ErrorLogBuffer &log) { return log.ReadIndex == log.WriteIndex && log.EmptyFlag == 1; }

uint32_t UnreadEntries(const ErrorLogBuffer &log) {
  if (DrainTakesAsEmpty(log)) return 0;
  if (log.ReadIndex == log.WriteIndex) return kSlots;
  return (log.WriteIndex + kSlots - log.ReadIndex) % kSlots;
}

bool Append(ErrorLogBuffer &log, const ErrorLogRecord &record) {
  const uint16_t slot = log.WriteIndex;
  const bool full = AppendTakesAsFull(log);
  // Into a full log the new entry replaces the oldest, which is the one in
  // the write slot; the read position moves past it and the log stays full.
  log.Slots[slot].Values = record;
  log.WriteIndex = SlotAfter(slot, 1);
  if (full) {
    log.ReadIndex = log.WriteIndex;
  } else {
    log.EmptyFlag = 0;
  }
  log.TotalCount = static_cast<uint16_t>(log.TotalCount + 1);
  // SlotNumber is stamped by the first 128 appends after each wrap of the
  // count, 0 (from 65535) included.
  if (log.TotalCount <= kSlots) log.Slots[slot].SlotNumber = slot;
  return log.TotalCount == kSlots;
}

void Drain(ErrorLogBuffer &log, ErrorLogSnapshot &snapshot) {
  std::memset(&snapshot, 0, sizeof(snapshot));
  const uint32_t count = UnreadEntries(log);
  for (uint32_t i = 0; i < count; i++) snapshot.Entries[i] = log.Slots[SlotAfter(log.ReadIndex, i)].Values;
  snapshot.EntryCount = count;
  // Everything was read: the read position catches up with the write
  // position. Nothing else in the log changes.
  if (count > 0) {
    log.ReadIndex = log.WriteIndex;
    log.EmptyFlag = 1;
  }
}

}  // namespace ring_model
