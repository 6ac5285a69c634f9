// Every header state of the log against the reference model of RingModel.h:
// AddErrorLog and AcquireErrorLog from each EmptyFlag class, each ReadIndex
// and each WriteIndex, on TotalCounts either side of the SlotNumber and
// full-marker boundaries. After every call the whole log, the status, the
// snapshot and the installations are compared; after each boot's appends,
// the full markers in the handle database.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>

#include "Sim/Testbed.h"
#include "Tests/Reference/RingModel.h"

namespace {

// 0 is full to an append (with equal indices), 1 empty to a drain, and the
// other two are neither; two of them, since a test of one bit takes 2 and
// 0xFFFF differently.
constexpr uint16_t kEmptyFlags[] = {0, 1, 2, 0xFFFF};
// The count after the append decides the SlotNumber stamp (at most 128) and
// the full marker (exactly 128): 0 becomes 1, stamped; 127 becomes 128,
// stamped and marked; 128 becomes 129, neither; 65535 wraps to 0, stamped.
constexpr uint16_t kTotalCounts[] = {0, 127, 128, 0xFFFF};
// A drain neither reads nor changes TotalCount, so it runs from every state
// in one batch only; a count that is not 0 shows a drain that clears it.
constexpr uint16_t kDrainTotalCount = 128;

constexpr ErrorLogRecord kAppended = {{0xC0DE0000, 0xC0DE0001, 0xC0DE0002, 0xC0DE0003, 0xC0DE0004, 0xC0DE0005}};

// How the log is handed over before each call. Every slot is recognisable,
// so a copy from or a write to the wrong slot or field shows: slot n holds
// values 0x5A00nn0v, reserved bytes 0xA5nn, and SlotNumber 0xEEEE, no slot's
// index, so a stamp shows too.
ErrorLogBuffer PatternedLog() {
  ErrorLogBuffer log;
  std::memset(&log, 0, sizeof(log));
  for (uint32_t n = 0; n < ERROR_LOG_MAX_ENTRIES; n++) {
    log.Slots[n].SlotNumber = 0xEEEE;
    log.Slots[n].Reserved = static_cast<uint16_t>(0xA500 + n);
    for (uint32_t v = 0; v < 6; v++) log.Slots[n].Values.Values[v] = 0x5A000000 | n << 8 | v;
  }
  return log;
}

std::string HeaderText(const ErrorLogBuffer &log) {
  return "EmptyFlag " + std::to_string(log.EmptyFlag) + ", TotalCount " + std::to_string(log.TotalCount) +
         ", ReadIndex " + std::to_string(log.ReadIndex) + ", WriteIndex " + std::to_string(log.WriteIndex);
}

std::string Hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof(text), "0x%llX", static_cast<unsigned long long>(value));
  return text;
}

// One field, when it differs: "; what got (model want)".
std::string FieldDifference(const std::string &what, uint32_t got, uint32_t want) {
  return got == want ? std::string() : "; " + what + " " + Hex(got) + " (model " + Hex(want) + ")";
}

// Where the driver's log differs from the model's; empty when it does not.
std::string LogDifference(const ErrorLogBuffer &got, const ErrorLogBuffer &want) {
  if (std::memcmp(&got, &want, sizeof(got)) == 0) return {};
  std::string text;
  if (std::memcmp(&got, &want, offsetof(ErrorLogBuffer, Slots)) != 0) {
    text = "; header " + HeaderText(got) + " (model " + HeaderText(want) + ")";
  }
  for (uint32_t n = 0; n < ERROR_LOG_MAX_ENTRIES; n++) {
    const ErrorLogEntry &g = got.Slots[n];
    const ErrorLogEntry &w = want.Slots[n];
    const std::string slot = "slot " + std::to_string(n);
    text += FieldDifference(slot + " SlotNumber", g.SlotNumber, w.SlotNumber);
    text += FieldDifference(slot + " reserved", g.Reserved, w.Reserved);
    for (uint32_t v = 0; v < 6; v++) {
      text += FieldDifference(slot + " Values[" + std::to_string(v) + "]", g.Values.Values[v], w.Values.Values[v]);
    }
  }
  return text;
}

std::string SnapshotDifference(const ErrorLogSnapshot &got, const ErrorLogSnapshot &want) {
  if (std::memcmp(&got, &want, sizeof(got)) == 0) return {};
  std::string text = FieldDifference("snapshot EntryCount", got.EntryCount, want.EntryCount);
  for (uint32_t i = 0; i < ERROR_LOG_MAX_ENTRIES; i++) {
    if (std::memcmp(&got.Entries[i], &want.Entries[i], sizeof(ErrorLogRecord)) == 0) continue;
    // The first differing entry tells where the order or the zero tail goes wrong.
    for (uint32_t v = 0; v < 6; v++) {
      text += FieldDifference("snapshot entry " + std::to_string(i) + " Values[" + std::to_string(v) + "]",
                              got.Entries[i].Values[v], want.Entries[i].Values[v]);
    }
    break;
  }
  return text;
}

// The log needs no UART, and without one a boot's banner costs no waits for
// a transmitter: the sweep boots many times.
sim::MachineConfig WithoutUarts() {
  sim::MachineConfig config = sim::ReadyMachineConfig();
  config.uart0.present = false;
  config.uart1.present = false;
  return config;
}

// A driver booted on a log, whose log each case rewrites in place: the
// driver works on the HOB memory it took over, so a new header state needs
// no new boot.
class BootedLog {
 public:
  BootedLog() : bed_(WithoutUarts()) {
    log_ = bed_.PublishLog(sim::LogHeader{});
    EFI_STATUS status = bed_.Boot();
    add_ = bed_.OnImageHandle<ErrorLogAddProtocol>(sim::kErrorLogAddProtocolGuid);
    acquire_ = bed_.OnImageHandle<ErrorLogAcquireProtocol>(sim::kErrorLogAcquireProtocolGuid);
    ready_ = log_ != nullptr && status == EFI_SUCCESS && add_ != nullptr && acquire_ != nullptr;
    handlesAtBoot_ = bed_.GetFirmware().Handles().size();
  }

  bool Ready() const { return ready_; }
  ErrorLogBuffer &Log() { return *log_; }
  sim::Firmware &GetFirmware() { return bed_.GetFirmware(); }
  EFI_HANDLE ImageHandle() { return bed_.ImageHandle(); }
  size_t HandlesAtBoot() const { return handlesAtBoot_; }

  EFI_STATUS Add(const ErrorLogRecord &r) {
    const uint32_t *v = r.Values;
    return add_->AddErrorLog(add_, v[0], v[1], v[2], v[3], v[4], v[5]);
  }
  EFI_STATUS Acquire(ErrorLogSnapshot &snapshot) { return acquire_->AcquireErrorLog(acquire_, &snapshot); }

  // Protocol installations asked of the firmware so far; cheaper to take
  // per call than a walk of the handle database.
  uint64_t Installations() {
    const sim::Firmware &firmware = bed_.GetFirmware();
    return firmware.CallCount("InstallProtocolInterface") + firmware.CallCount("InstallMultipleProtocolInterfaces");
  }

 private:
  sim::Testbed bed_;
  ErrorLogBuffer *log_ = nullptr;
  ErrorLogAddProtocol *add_ = nullptr;
  ErrorLogAcquireProtocol *acquire_ = nullptr;
  bool ready_ = false;
  size_t handlesAtBoot_ = 0;
};

// Whether the handle database holds `expected` full markers, each alone on a
// handle of its own (not the image handle) with a NULL interface, and no
// other new handle.
std::string FullMarkerDifference(BootedLog &booted, size_t expected) {
  const sim::Firmware &firmware = booted.GetFirmware();
  auto handles = firmware.HandlesWith(sim::kErrorLogFullMarkerGuid);
  std::string text;
  if (handles.size() != expected) {
    text = "; " + std::to_string(handles.size()) + " full markers (model " + std::to_string(expected) + ")";
  }
  for (EFI_HANDLE handle : handles) {
    if (handle == booted.ImageHandle() || firmware.Protocols(handle).size() != 1 ||
        firmware.Interface(handle, sim::kErrorLogFullMarkerGuid) != nullptr) {
      text += "; a full marker not alone on a new handle with a NULL interface";
      break;
    }
  }
  if (firmware.Handles().size() != booted.HandlesAtBoot() + expected) text += "; handles added beside the markers";
  return text;
}

class RingStates : public ::testing::Test {
 protected:
  // Every mismatch fails the test, but only the first few are printed: a
  // fault in the index arithmetic shows in thousands of states.
  void Mismatch(const std::string &call, const std::string &what) {
    if (++mismatches_ <= 10) ADD_FAILURE() << call << what;
  }

  void CheckAppend(BootedLog &booted, const ErrorLogBuffer &from) {
    ErrorLogBuffer &log = booted.Log();
    log = from;
    ErrorLogBuffer model = from;
    const bool marker = ring_model::Append(model, kAppended);
    markers_ += marker;
    const uint64_t installations = booted.Installations();

    EFI_STATUS status = booted.Add(kAppended);

    std::string what = LogDifference(log, model);
    if (status != EFI_SUCCESS) what += "; status " + Hex(status);
    // Which append installs; where the markers went is looked at once all
    // the appends of a boot are done.
    if (booted.Installations() != installations + marker) {
      what += "; " + std::to_string(booted.Installations() - installations) + " installations (model " +
              std::to_string(marker) + ")";
    }
    if (!what.empty()) Mismatch("AddErrorLog from " + HeaderText(from), what);
  }

  void CheckDrain(BootedLog &booted, const ErrorLogBuffer &from) {
    ErrorLogBuffer &log = booted.Log();
    log = from;
    ErrorLogBuffer model = from;
    ErrorLogSnapshot modelSnapshot;
    ring_model::Drain(model, modelSnapshot);
    const uint64_t installations = booted.Installations();
    ErrorLogSnapshot snapshot;
    std::memset(&snapshot, 0xCC, sizeof(snapshot));

    EFI_STATUS status = booted.Acquire(snapshot);

    std::string what = LogDifference(log, model) + SnapshotDifference(snapshot, modelSnapshot);
    if (status != EFI_SUCCESS) what += "; status " + Hex(status);
    if (booted.Installations() != installations) what += "; a protocol was installed";
    if (!what.empty()) Mismatch("AcquireErrorLog from " + HeaderText(from), what);
  }

  uint64_t mismatches_ = 0;
  size_t markers_ = 0;  // full markers the model expects since the last boot
};

TEST_F(RingStates, EveryHeaderStateAgainstTheModel) {
  const ErrorLogBuffer pattern = PatternedLog();
  for (uint16_t emptyFlag : kEmptyFlags) {
    for (uint16_t totalCount : kTotalCounts) {
      // One boot per ReadIndex keeps the handle database small: the 127
      // batch adds a full marker per append.
      for (uint16_t readIndex = 0; readIndex < ERROR_LOG_MAX_ENTRIES; readIndex++) {
        BootedLog booted;
        ASSERT_TRUE(booted.Ready());
        markers_ = 0;
        for (uint16_t writeIndex = 0; writeIndex < ERROR_LOG_MAX_ENTRIES; writeIndex++) {
          ErrorLogBuffer from = pattern;
          from.EmptyFlag = emptyFlag;
          from.TotalCount = totalCount;
          from.ReadIndex = readIndex;
          from.WriteIndex = writeIndex;
          CheckAppend(booted, from);
          if (totalCount == kDrainTotalCount) CheckDrain(booted, from);
        }
        std::string what = FullMarkerDifference(booted, markers_);
        if (!what.empty()) {
          Mismatch("the appends with EmptyFlag " + std::to_string(emptyFlag) + ", TotalCount " +
                       std::to_string(totalCount) + ", ReadIndex " + std::to_string(readIndex),
                   what);
        }
      }
    }
  }
  EXPECT_EQ(mismatches_, 0u) << "mismatches in all";
}

}  // namespace
