// The error log ring: a handed-over header and slots, then appends and
// drains decoded from the input, each compared with a reference ring kept
// here. The reference follows the ring's rules as written down for the team,
// not the driver's code, and never calls into the driver.
//
// Input: EmptyFlag u16, TotalCount u16, ReadIndex u8, WriteIndex u8 (both
// taken modulo 128: the driver's entry refuses other indices), slot seed u64
// (0: zero slots, else pseudo-random slot bytes), patch count u8 and that
// many (slot-area offset u16, byte u8) patches, then operations, one byte
// each: bit 7 set drains; otherwise (bits 5:0) + 1 appends, with values from
// the next 24 input bytes when bit 6 is set, else from a running counter.
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "ErrorLog/ErrorLog.h"
#include "Fuzz/FuzzInput.h"

namespace {

constexpr uint16_t kSlotCount = 128;
constexpr size_t kSlotAreaSize = sizeof(ErrorLogEntry) * kSlotCount;

using Values = std::array<uint32_t, 6>;

struct ModelSlot {
  uint16_t slotNumber = 0;
  uint16_t reserved = 0;
  Values values{};
};

struct ModelRing {
  uint16_t emptyFlag = 0;
  uint16_t totalCount = 0;
  uint16_t readIndex = 0;
  uint16_t writeIndex = 0;
  std::array<ModelSlot, kSlotCount> slots{};

  void Append(const Values &values) {
    const uint16_t written = writeIndex;
    slots[written].values = values;
    const bool full = writeIndex == readIndex && emptyFlag == 0;
    if (full) {
      writeIndex = static_cast<uint16_t>(writeIndex + 1);
      readIndex = static_cast<uint16_t>(readIndex + 1);
      if (writeIndex == kSlotCount) {
        writeIndex = 0;
        readIndex = 0;
      }
    } else {
      writeIndex = writeIndex + 1 == kSlotCount ? 0 : static_cast<uint16_t>(writeIndex + 1);
      emptyFlag = 0;
    }
    totalCount = static_cast<uint16_t>(totalCount + 1);
    if (totalCount <= kSlotCount) slots[written].slotNumber = written;
  }

  // The entries a drain returns, oldest first.
  std::vector<Values> Drain() {
    std::vector<Values> entries;
    while (!(readIndex == writeIndex && emptyFlag == 1)) {
      // Every round moves ReadIndex one slot on and the loop stops the first
      // time it meets WriteIndex, so no drain can return more than the ring.
      if (entries.size() == kSlotCount) fuzz::Fail("ring-drain-bound", "reference drain passed %u entries", kSlotCount);
      entries.push_back(slots[readIndex].values);
      readIndex = readIndex == kSlotCount - 1 ? 0 : static_cast<uint16_t>(readIndex + 1);
      if (readIndex == writeIndex) emptyFlag = 1;
    }
    return entries;
  }
};

// The bytes the driver's log must hold when it agrees with the reference.
ErrorLogBuffer Image(const ModelRing &ring) {
  ErrorLogBuffer image;
  std::memset(&image, 0, sizeof(image));
  image.EmptyFlag = ring.emptyFlag;
  image.TotalCount = ring.totalCount;
  image.ReadIndex = ring.readIndex;
  image.WriteIndex = ring.writeIndex;
  for (uint16_t slot = 0; slot < kSlotCount; ++slot) {
    image.Slots[slot].SlotNumber = ring.slots[slot].slotNumber;
    image.Slots[slot].Reserved = ring.slots[slot].reserved;
    for (unsigned i = 0; i < 6; ++i) image.Slots[slot].Values.Values[i] = ring.slots[slot].values[i];
  }
  return image;
}

void CheckHeader(const ErrorLogBuffer &log, const ModelRing &ring, uint64_t operation) {
  if (log.EmptyFlag != ring.emptyFlag || log.TotalCount != ring.totalCount || log.ReadIndex != ring.readIndex ||
      log.WriteIndex != ring.writeIndex) {
    fuzz::Fail("ring-header", "operation %llu: header E=%u T=%u R=%u W=%u, reference E=%u T=%u R=%u W=%u",
               static_cast<unsigned long long>(operation), log.EmptyFlag, log.TotalCount, log.ReadIndex, log.WriteIndex,
               ring.emptyFlag, ring.totalCount, ring.readIndex, ring.writeIndex);
  }
}

void CheckLog(const ErrorLogBuffer &log, const ModelRing &ring, uint64_t operation) {
  CheckHeader(log, ring, operation);
  const ErrorLogBuffer expected = Image(ring);
  if (std::memcmp(&log, &expected, sizeof(log)) == 0) return;
  for (uint16_t slot = 0; slot < kSlotCount; ++slot) {
    if (std::memcmp(&log.Slots[slot], &expected.Slots[slot], sizeof(ErrorLogEntry)) != 0) {
      fuzz::Fail("ring-slots",
                 "operation %llu: slot %u holds number %u reserved 0x%04X value0 0x%08X, reference %u 0x%04X 0x%08X",
                 static_cast<unsigned long long>(operation), slot, log.Slots[slot].SlotNumber, log.Slots[slot].Reserved,
                 log.Slots[slot].Values.Values[0], expected.Slots[slot].SlotNumber, expected.Slots[slot].Reserved,
                 expected.Slots[slot].Values.Values[0]);
    }
  }
}

void CheckSnapshot(const ErrorLogSnapshot &snapshot, const std::vector<Values> &entries, uint64_t operation) {
  ErrorLogSnapshot expected;
  std::memset(&expected, 0, sizeof(expected));
  expected.EntryCount = static_cast<uint32_t>(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    for (unsigned v = 0; v < 6; ++v) expected.Entries[i].Values[v] = entries[i][v];
  }
  if (snapshot.EntryCount != expected.EntryCount) {
    fuzz::Fail("ring-snapshot", "operation %llu: drain returned %u entries, reference %u",
               static_cast<unsigned long long>(operation), snapshot.EntryCount, expected.EntryCount);
  }
  if (std::memcmp(&snapshot, &expected, sizeof(snapshot)) != 0) {
    for (unsigned i = 0; i < kSlotCount; ++i) {
      if (std::memcmp(&snapshot.Entries[i], &expected.Entries[i], sizeof(ErrorLogRecord)) != 0) {
        fuzz::Fail("ring-snapshot", "operation %llu: snapshot entry %u differs (0x%08X, reference 0x%08X; %u entries)",
                   static_cast<unsigned long long>(operation), i, snapshot.Entries[i].Values[0],
                   expected.Entries[i].Values[0], expected.EntryCount);
      }
    }
  }
}

}  // namespace

static int RunOne(const uint8_t *data, size_t size) {
  fuzz::InputReader input(data, size);

  ModelRing ring;
  ring.emptyFlag = input.U16();
  ring.totalCount = input.U16();
  ring.readIndex = input.U8() % kSlotCount;
  ring.writeIndex = input.U8() % kSlotCount;

  // The slot area, as raw bytes in the binding layout.
  std::array<uint8_t, kSlotAreaSize> slotBytes{};
  if (const uint64_t seed = input.U64(); seed != 0) {
    fuzz::SplitMix64 random(seed);
    for (size_t i = 0; i < slotBytes.size(); i += 8) {
      const uint64_t word = random.Next();
      std::memcpy(&slotBytes[i], &word, 8);
    }
  }
  for (unsigned patches = input.U8(); patches > 0; --patches) {
    const uint16_t offset = input.U16() % kSlotAreaSize;
    slotBytes[offset] = input.U8();
  }

  // Each in an allocation of its own, exactly the binding size, so that
  // AddressSanitizer sees any access beyond the log or the snapshot.
  auto log = std::make_unique<ErrorLogBuffer>();
  log->EmptyFlag = ring.emptyFlag;
  log->TotalCount = ring.totalCount;
  log->ReadIndex = ring.readIndex;
  log->WriteIndex = ring.writeIndex;
  std::memcpy(log->Slots, slotBytes.data(), slotBytes.size());
  for (uint16_t slot = 0; slot < kSlotCount; ++slot) {
    const ErrorLogEntry &entry = log->Slots[slot];
    ring.slots[slot].slotNumber = entry.SlotNumber;
    ring.slots[slot].reserved = entry.Reserved;
    for (unsigned v = 0; v < 6; ++v) ring.slots[slot].values[v] = entry.Values.Values[v];
  }
  auto snapshot = std::make_unique<ErrorLogSnapshot>();

  uint64_t operation = 0;
  uint32_t counter = 0;
  while (!input.Empty()) {
    const uint8_t op = input.U8();
    ++operation;
    if ((op & 0x80) != 0) {
      // Filled first, so that the check sees whether the drain cleared every
      // byte it does not fill.
      std::memset(snapshot.get(), 0xA5, sizeof(*snapshot));
      DrainErrorLog(log.get(), snapshot.get());
      CheckSnapshot(*snapshot, ring.Drain(), operation);
    } else {
      Values values{};
      const bool fromInput = (op & 0x40) != 0;
      if (fromInput) input.Fill(values.data(), sizeof(values));
      for (unsigned repeat = (op & 0x3F) + 1u; repeat > 0; --repeat) {
        if (!fromInput) {
          ++counter;
          values = {counter, ~counter, counter * 0x9E3779B9u, 0, 0xFFFFFFFFu, static_cast<uint32_t>(operation)};
        }
        ErrorLogRecord record;
        for (unsigned v = 0; v < 6; ++v) record.Values[v] = values[v];
        AppendErrorLogEntry(log.get(), &record);
        ring.Append(values);
        CheckHeader(*log, ring, operation);
        if (fromInput) ++values[0];  // keep repeated appends distinguishable
      }
    }
    CheckLog(*log, ring, operation);
  }
  CheckLog(*log, ring, operation);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  return fuzz::RunInput([&] { return RunOne(data, size); });
}
