// The built image itself (build/uefi/ErrorLogDxe.efi) on the image engine:
// a board, what the earlier boot phase hands over (CMOS bytes, the EFIDebug
// variable, a HOB list with log and level HOBs), services that fail, the
// boot, then calls of what the image installed. Coverage is the image's own
// blocks (Fuzz/ImageBoard.h); every fault report of the engine is a crash.
// Checked besides: a drain's snapshot holds at most 128 entries and zeros
// after them.
//
// Input, in order:
//   options u8: bit 0 the ready board (no Super I/O, UARTs set up by earlier
//     firmware) instead of the default one, bit 1 CMOS reads all ones,
//     bit 2 no second UART
//   CMOS: count u8 (at most 16), then (index u8, value u8) pairs over the
//     board's bytes
//   EFIDebug: length u8 (0xFF: no variable; else at most 16) and its bytes
//   faults: count u8 (modulo 4), each service u8 (of kServices), nth u8
//     (1-8), status u8 (of kStatuses)
//   HOBs after the handoff HOB: count u8 (modulo 9), each kind u8 (modulo 5):
//     0 the log: EmptyFlag u16, TotalCount u16, ReadIndex u8, WriteIndex u8
//       (128 and up refused by the entry), slot seed u64 (0: zero slots),
//       HobLength u16 (0: its own)
//     1 the level: value u64, data length u8 (modulo 17; 8 is its own)
//     2 a name one byte off the log's or the level's: which u8 (bit 0 the
//       level's, bits 4:1 the byte), XOR u8 (0 taken as 1), data length u8
//       (modulo 64) and the data
//     3 any type: type u16, body length u8 (modulo 64), the body, HobLength
//       u16 (0: its own)
//     4 an end HOB
//   then up to 48 calls, each op u8: op % 9 the call, op / 9 its variant:
//     0 AddErrorLog, six u32 values
//     1 AddErrorLog 2^(variant % 8) times, counting values
//     (160 appends in all at most, kMaxAppends)
//     2 SignalErrorLog, context u8
//     3 AcquireErrorLog (variant odd: a NULL snapshot; 8 in all at most,
//       kMaxDrains)
//     4 GetDebugMask (variant odd: NULL)
//     5 SetDebugMask, mask u64
//     6 the image's DebugPrint: level u32, format length u8 and the format,
//       then for each slot the format reads (Fuzz/FormatSlots.h) a string
//       (length u8, 0xFF: NULL, and its bytes) or a value u64
//     7 the TPL the calls are made at: variant % 4 of APPLICATION, CALLBACK,
//       NOTIFY, HIGH_LEVEL (set without dispatching)
//     8 UnloadImage of the image handle; no call follows
//
// A port access of the board takes kAccessNs of simulated time, not the
// default board's 1 us (ERRLOG_FUZZ_ACCESS_NS sets another): a wait for a
// transmitter is the same code making the same decisions with fewer polls,
// as no wait that ends comes near the bound of polls the driver gives up
// at.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Fuzz/FormatSlots.h"
#include "Fuzz/FuzzInput.h"
#include "Fuzz/ImageBoard.h"
#include "Sim/Image/ImageRun.h"
#include "Sim/Testbed.h"

namespace {

constexpr uint64_t kAccessNs = 50'000;
constexpr unsigned kMaxCmosBytes = 16;
constexpr unsigned kMaxVariableBytes = 16;
constexpr unsigned kMaxCalls = 48;
// Appends an input makes at most: round the ring once from any state the
// handover gives, and past the 128th append. Every state a longer run
// reaches is one an input can hand over, while each call into the image
// costs the engine many times the image's own instructions.
constexpr unsigned kMaxAppends = 160;
// Drains an input makes at most: a drain writes all 3,076 bytes of its
// snapshot, and a drain after a drain meets the ring the first one left.
constexpr unsigned kMaxDrains = 8;
constexpr uint64_t kCallInstructions = 20'000'000;
constexpr uint64_t kCallSimulatedNs = 60'000'000'000;
constexpr uint8_t kNullString = 0xFF;

constexpr const char *kServices[] = {
    "InstallProtocolInterface",          "UninstallProtocolInterface",          "HandleProtocol",
    "InstallMultipleProtocolInterfaces", "UninstallMultipleProtocolInterfaces", "GetVariable"};
constexpr EFI_STATUS kStatuses[] = {EFI_OUT_OF_RESOURCES, EFI_DEVICE_ERROR, EFI_INVALID_PARAMETER, EFI_NOT_FOUND,
                                    EFI_BUFFER_TOO_SMALL};
constexpr EFI_TPL kTpls[] = {TPL_APPLICATION, TPL_CALLBACK, TPL_NOTIFY, TPL_HIGH_LEVEL};

uint64_t AccessNs() {
  static const uint64_t ns = [] {
    const char *value = std::getenv("ERRLOG_FUZZ_ACCESS_NS");
    return value != nullptr && *value != '\0' ? std::strtoull(value, nullptr, 0) : kAccessNs;
  }();
  return ns;
}

sim::MachineConfig ReadBoard(fuzz::InputReader &input) {
  const uint8_t options = input.U8();
  sim::MachineConfig config = (options & 1) != 0 ? sim::ReadyMachineConfig() : sim::DefaultMachineConfig();
  config.cmosReadsAllOnes = (options & 2) != 0;
  config.uart1.present = (options & 4) == 0;
  config.accessCostNs = AccessNs();
  for (unsigned count = input.U8() % (kMaxCmosBytes + 1); count > 0; --count) {
    const uint8_t index = input.U8() & 0x7F;
    config.cmosBytes[index] = input.U8();
  }
  return config;
}

void ReadFirmware(fuzz::InputReader &input, sim::Firmware &firmware) {
  if (const uint8_t length = input.U8(); length != kNullString) {
    uint8_t data[kMaxVariableBytes] = {};
    const size_t size = length % (kMaxVariableBytes + 1);
    input.Fill(data, size);
    firmware.SetVariable(u"EFIDebug", sim::kGenericVariableGuid, std::span(data, size));
  }
  for (unsigned count = input.U8() % 4; count > 0; --count) {
    sim::Fault fault;
    fault.service = kServices[input.U8() % std::size(kServices)];
    fault.nth = 1 + input.U8() % 8;
    fault.status = kStatuses[input.U8() % std::size(kStatuses)];
    firmware.InjectFault(fault);
  }
}

std::optional<uint16_t> HobLength(fuzz::InputReader &input) {
  const uint16_t length = input.U16();
  return length == 0 ? std::nullopt : std::optional<uint16_t>(length);
}

void AddHob(fuzz::InputReader &input, sim::HobListBuilder &hobs) {
  switch (input.U8() % 5) {
    case 0: {
      sim::LogHeader header;
      header.emptyFlag = input.U16();
      header.totalCount = input.U16();
      header.readIndex = input.U8();
      header.writeIndex = input.U8();
      ErrorLogBuffer log = sim::MakeLog(header);
      if (const uint64_t seed = input.U64(); seed != 0) fuzz::SplitMix64(seed).Fill(log.Slots, sizeof(log.Slots));
      hobs.AddGuidHobOf(sim::kErrorLogHobGuid, log, HobLength(input));
      break;
    }
    case 1: {
      const uint64_t value = input.U64();
      uint8_t data[16] = {};
      std::memcpy(data, &value, sizeof(value));
      hobs.AddGuidHob(sim::kGenericVariableGuid, std::span(data, input.U8() % 17));
      break;
    }
    case 2: {
      const uint8_t which = input.U8();
      EFI_GUID name = (which & 1) != 0 ? sim::kGenericVariableGuid : sim::kErrorLogHobGuid;
      const uint8_t flip = input.U8();
      reinterpret_cast<uint8_t *>(&name)[(which >> 1) % 16] ^= flip == 0 ? 1 : flip;
      hobs.AddGuidHob(name, input.Bytes(input.U8() % 64));
      break;
    }
    case 3: {
      const uint16_t type = input.U16();
      const std::span<const uint8_t> body = input.Bytes(input.U8() % 64);
      hobs.AddHob(type, body, HobLength(input));
      break;
    }
    default:
      hobs.AddEndHob();
      break;
  }
}

// `bytes` and a NUL where the image can read them.
uint64_t InBoardMemory(sim::Testbed &bed, std::span<const uint8_t> bytes) {
  auto *copy = static_cast<uint8_t *>(bed.ClientMemory(bytes.size() + 1));
  std::memcpy(copy, bytes.data(), bytes.size());
  return reinterpret_cast<uint64_t>(copy);
}

void CallDebugPrint(fuzz::InputReader &input, sim::Testbed &bed, sim::image::ImageRun &image, uint64_t debugPrint) {
  const uint32_t level = input.U32();
  const std::span<const uint8_t> bytes = input.Bytes(input.U8());
  std::string text(bytes.begin(), bytes.end());
  text = text.substr(0, text.find('\0'));
  const fuzz::SlotPlan plan = fuzz::PlanSlots(text);
  text.resize(plan.formatLength);
  const uint64_t format = InBoardMemory(bed, std::span(reinterpret_cast<const uint8_t *>(text.data()), text.size()));
  uint64_t slots[fuzz::kFormatSlots] = {};
  for (size_t i = 0; i < fuzz::kFormatSlots; ++i) {
    if (!plan.isString[i]) {
      slots[i] = input.U64();
      continue;
    }
    const uint8_t length = input.U8();
    slots[i] = length == kNullString ? 0 : InBoardMemory(bed, input.Bytes(length));
  }
  image.Call(debugPrint,
             {level, format, slots[0], slots[1], slots[2], slots[3], slots[4], slots[5], slots[6], slots[7]});
}

void CheckSnapshot(const ErrorLogSnapshot &snapshot) {
  if (snapshot.EntryCount > ERROR_LOG_MAX_ENTRIES) {
    fuzz::Fail("image-snapshot-count", "AcquireErrorLog returned %u entries", snapshot.EntryCount);
  }
  const auto *bytes = reinterpret_cast<const uint8_t *>(&snapshot.Entries[snapshot.EntryCount]);
  const auto *end = reinterpret_cast<const uint8_t *>(&snapshot + 1);
  for (const uint8_t *at = bytes; at < end; ++at) {
    if (*at != 0) {
      fuzz::Fail("image-snapshot-zeros", "AcquireErrorLog left byte %zu non-zero after %u entries",
                 static_cast<size_t>(at - reinterpret_cast<const uint8_t *>(&snapshot)), snapshot.EntryCount);
    }
  }
}

struct Session {
  sim::Testbed &bed;
  sim::image::ImageRun &image;
  uint64_t debugPrint;
  uint32_t counter = 0;
  unsigned appendsLeft = kMaxAppends;
  unsigned drainsLeft = kMaxDrains;

  // Whether the input may append (drain) once more; counts it.
  bool MayAppend() { return Take(appendsLeft); }
  bool MayDrain() { return Take(drainsLeft); }
  static bool Take(unsigned &left) {
    if (left == 0) return false;
    --left;
    return true;
  }
};

// One call; false when no call may follow.
bool Call(fuzz::InputReader &input, Session &session) {
  sim::Testbed &bed = session.bed;
  const uint8_t op = input.U8();
  const unsigned variant = op / 9;
  auto *add = bed.OnImageHandle<ErrorLogAddProtocol>(sim::kErrorLogAddProtocolGuid);
  auto *acquire = bed.OnImageHandle<ErrorLogAcquireProtocol>(sim::kErrorLogAcquireProtocolGuid);
  auto *mask = bed.OnImageHandle<EFI_DEBUG_MASK_PROTOCOL>(sim::kDebugMaskProtocolGuid);
  switch (op % 9) {
    case 0: {
      uint32_t v[6];
      for (uint32_t &value : v) value = input.U32();
      if (add && session.MayAppend()) bed.CallDriver(add->AddErrorLog, add, v[0], v[1], v[2], v[3], v[4], v[5]);
      break;
    }
    case 1:
      for (unsigned repeat = 1u << (variant % 8); add && repeat > 0 && session.MayAppend(); --repeat) {
        const uint32_t counter = ++session.counter;
        bed.CallDriver(add->AddErrorLog, add, counter, ~counter, 0u, 0u, 0xFFFFFFFFu, counter * 0x9E3779B9u);
      }
      break;
    case 2: {
      const uint64_t context = input.U8();
      if (add) bed.CallDriver(add->SignalErrorLog, add, reinterpret_cast<void *>(context));
      break;
    }
    case 3: {
      if (!acquire || !session.MayDrain()) break;
      auto *snapshot = static_cast<ErrorLogSnapshot *>(bed.ClientMemory(sizeof(ErrorLogSnapshot)));
      std::memset(snapshot, 0xCC, sizeof(*snapshot));
      const EFI_STATUS status =
          bed.CallDriver(acquire->AcquireErrorLog, acquire, (variant & 1) != 0 ? nullptr : snapshot);
      if ((variant & 1) == 0 && status == EFI_SUCCESS) CheckSnapshot(*snapshot);
      break;
    }
    case 4:
      if (mask) {
        auto *current = static_cast<UINTN *>(bed.ClientMemory(sizeof(UINTN)));
        bed.CallDriver(mask->GetDebugMask, mask, (variant & 1) != 0 ? nullptr : current);
      }
      break;
    case 5: {
      const UINTN value = input.U64();
      if (mask) bed.CallDriver(mask->SetDebugMask, mask, value);
      break;
    }
    case 6:
      CallDebugPrint(input, bed, session.image, session.debugPrint);
      break;
    case 7:
      bed.GetFirmware().SetTpl(kTpls[variant % 4]);
      break;
    default:
      bed.GetFirmware().BootServices()->UnloadImage(bed.ImageHandle());
      return false;
  }
  return true;
}

}  // namespace

static int RunOne(const uint8_t *data, size_t size) {
  fuzz::InputReader input(data, size);
  fuzz::ImageBoard &board = fuzz::ImageBoard::Get();
  static const uint64_t debugPrint = board.Symbol("DebugPrint");
  sim::Testbed &bed = board.Start(ReadBoard(input));
  struct Finish {
    fuzz::ImageBoard &board;
    ~Finish() { board.Finish(); }
  } finish{board};
  sim::image::ImageRun &image = board.Image();
  image.SetBudget(kCallInstructions, kCallSimulatedNs);
  ReadFirmware(input, bed.GetFirmware());
  for (unsigned count = input.U8() % 9; count > 0; --count) AddHob(input, bed.Hobs());
  bed.PublishHobs();
  bed.Boot();
  Session session{bed, image, debugPrint};
  for (unsigned calls = 0; calls < kMaxCalls && !input.Empty(); ++calls) {
    if (!Call(input, session)) break;
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  return fuzz::RunInput([&] { return RunOne(data, size); });
}
