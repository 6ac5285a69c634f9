// The error log ring: a handed-over header and slots, then appends and
// drains decoded from the input, each compared with the ring's reference
// model (Tests/Reference/RingModel.h, the tests' own) by the checks of
// Fuzz/RingChecks.h: after every append the header, after every operation
// the whole log, and every snapshot whole.
//
// Input: EmptyFlag u16, TotalCount u16, ReadIndex u8, WriteIndex u8 (both
// taken modulo 128: the driver's entry refuses other indices), slot seed u64
// (0: zero slots, else pseudo-random slot bytes), patch count u8 and that
// many (slot-area offset u16, byte u8) patches, then up to 64 operations, one
// byte each: bits 7:6 both set drain; otherwise (bits 5:0) + 1 appends, with
// values from the next 24 input bytes when bits 7:6 are 01, else from a
// running counter.
//
// Bytes after the 64th operation are left unread: every state a longer run
// reaches is one the input can hand over (indices below 128, any flag, count
// and slots), so a long run tells no more than a short one from that state,
// and each drain clears a 3076-byte snapshot byte by byte under the
// sanitizers. For the same reason one operation byte in four drains, not
// one in two: a drain right after a drain meets the empty ring again.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "ErrorLog/ErrorLog.h"
#include "Fuzz/FuzzInput.h"
#include "Fuzz/RingChecks.h"
#include "Tests/Reference/RingModel.h"

namespace {
constexpr uint16_t kSlotCount = ERROR_LOG_MAX_ENTRIES;
constexpr size_t kSlotAreaSize = sizeof(ErrorLogEntry) * kSlotCount;
constexpr uint64_t kMaxOperations = 64;
}  // namespace

static int RunOne(const uint8_t *data, size_t size) {
  fuzz::InputReader input(data, size);

  // Each in an allocation of its own, exactly the binding size, so that
  // AddressSanitizer sees any access beyond the log or the snapshot.
  auto log = std::make_unique<ErrorLogBuffer>();
  log->EmptyFlag = input.U16();
  log->TotalCount = input.U16();
  log->ReadIndex = input.U8() % kSlotCount;
  log->WriteIndex = input.U8() % kSlotCount;

  // The slot area, as raw bytes in the binding layout.
  uint8_t *slotBytes = reinterpret_cast<uint8_t *>(log->Slots);
  if (const uint64_t seed = input.U64(); seed != 0) fuzz::SplitMix64(seed).Fill(slotBytes, kSlotAreaSize);
  for (unsigned patches = input.U8(); patches > 0; --patches) {
    const uint16_t offset = input.U16() % kSlotAreaSize;
    slotBytes[offset] = input.U8();
  }
  auto model = std::make_unique<ErrorLogBuffer>();
  std::memcpy(model.get(), log.get(), sizeof(*model));
  auto snapshot = std::make_unique<ErrorLogSnapshot>();
  ErrorLogSnapshot expected;

  uint64_t operation = 0;
  uint32_t counter = 0;
  while (!input.Empty() && operation < kMaxOperations) {
    const uint8_t op = input.U8();
    ++operation;
    if ((op & 0xC0) == 0xC0) {
      // Filled first, so that the check sees whether the drain cleared every
      // byte it does not fill.
      std::memset(snapshot.get(), 0xA5, sizeof(*snapshot));
      DrainErrorLog(log.get(), snapshot.get());
      ring_model::Drain(*model, expected);
      fuzz::CheckSnapshot(*snapshot, expected, operation);
    } else {
      ErrorLogRecord record{};
      const bool fromInput = (op & 0xC0) == 0x40;
      if (fromInput) input.Fill(record.Values, sizeof(record.Values));
      for (unsigned repeat = (op & 0x3F) + 1u; repeat > 0; --repeat) {
        if (!fromInput) {
          ++counter;
          record = {{counter, ~counter, counter * 0x9E3779B9u, 0, 0xFFFFFFFFu, static_cast<uint32_t>(operation)}};
        }
        AppendErrorLogEntry(log.get(), &record);
        ring_model::Append(*model, record);
        fuzz::CheckHeader(*log, *model, operation);
        if (fromInput) ++record.Values[0];  // keep repeated appends distinguishable
      }
    }
    fuzz::CheckLog(*log, *model, operation);
  }
  fuzz::CheckLog(*log, *model, operation);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  return fuzz::RunInput([&] { return RunOne(data, size); });
}
