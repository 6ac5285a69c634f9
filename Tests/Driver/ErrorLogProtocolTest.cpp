// The error log's protocols as other drivers use them, on a driver booted on
// the simulated board: the full marker that follows TotalCount, the signal
// marker, the drain, and calls that overlap through a timer notification.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Sim/Testbed.h"

namespace {

struct FullMarkerSeen {
  ErrorLogAcquireProtocol *acquire;
  std::vector<uint32_t> counts;
};

VOID EFIAPI DrainOnFullMarker(EFI_EVENT, VOID *context) {
  auto *seen = static_cast<FullMarkerSeen *>(context);
  ErrorLogSnapshot snapshot;
  seen->acquire->AcquireErrorLog(seen->acquire, &snapshot);
  seen->counts.push_back(snapshot.EntryCount);
}

using sim::LogHeader;
using sim::Testbed;

class ErrorLogProtocol : public ::testing::Test {
 protected:
  // Boots the driver on a log handed over with `header`.
  void Start(const LogHeader &header) {
    log_ = bed_.PublishLog(header);
    ASSERT_NE(log_, nullptr);
    ASSERT_EQ(bed_.Boot(), EFI_SUCCESS);
    add_ = bed_.OnImageHandle<ErrorLogAddProtocol>(sim::kErrorLogAddProtocolGuid);
    acquire_ = bed_.OnImageHandle<ErrorLogAcquireProtocol>(sim::kErrorLogAcquireProtocolGuid);
    ASSERT_NE(add_, nullptr);
    ASSERT_NE(acquire_, nullptr);
  }

  EFI_STATUS Add(uint32_t tag) { return add_->AddErrorLog(add_, tag, tag + 1, tag + 2, tag + 3, tag + 4, tag + 5); }

  ErrorLogSnapshot Acquire() {
    ErrorLogSnapshot snapshot;
    std::memset(&snapshot, 0xCC, sizeof(snapshot));
    EXPECT_EQ(acquire_->AcquireErrorLog(acquire_, &snapshot), EFI_SUCCESS);
    return snapshot;
  }

  size_t FullMarkers() { return bed_.GetFirmware().HandlesWith(sim::kErrorLogFullMarkerGuid).size(); }

  Testbed bed_;
  ErrorLogBuffer *log_ = nullptr;
  ErrorLogAddProtocol *add_ = nullptr;
  ErrorLogAcquireProtocol *acquire_ = nullptr;
};

TEST_F(ErrorLogProtocol, FullMarkerComesWithThe128thAppendWhateverTheDrains) {
  Start({});
  for (uint32_t i = 1; i <= 127; i++) {
    ASSERT_EQ(Add(i), EFI_SUCCESS);
    if (i % 10 == 0) Acquire();  // drains neither delay nor advance the marker
  }
  EXPECT_EQ(FullMarkers(), 0u);
  EXPECT_EQ(Add(128), EFI_SUCCESS);
  auto markers = bed_.GetFirmware().HandlesWith(sim::kErrorLogFullMarkerGuid);
  ASSERT_EQ(markers.size(), 1u);
  EXPECT_NE(markers[0], bed_.ImageHandle());  // a new handle
  EXPECT_EQ(Add(129), EFI_SUCCESS);
  EXPECT_EQ(FullMarkers(), 1u);
}

TEST_F(ErrorLogProtocol, FullMarkerAfterTheCountWrapsOnALogHandedOverPast128) {
  Start({.emptyFlag = 1, .totalCount = 65500});
  // 36 appends take TotalCount to 0; the 128th after that makes it 128.
  for (uint32_t i = 1; i <= 36 + 127; i++) ASSERT_EQ(Add(i), EFI_SUCCESS);
  EXPECT_EQ(FullMarkers(), 0u);
  Add(0);
  EXPECT_EQ(log_->TotalCount, 128);
  EXPECT_EQ(FullMarkers(), 1u);
}

TEST_F(ErrorLogProtocol, FailedFullMarkerIsReturnedAndTheEntryKept) {
  Start({.emptyFlag = 1, .totalCount = 127});
  bed_.GetFirmware().InjectFault("InstallProtocolInterface", 1, EFI_OUT_OF_RESOURCES, sim::kErrorLogFullMarkerGuid);
  EXPECT_EQ(Add(70), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(FullMarkers(), 0u);
  ErrorLogSnapshot s = Acquire();
  ASSERT_EQ(s.EntryCount, 1u);
  EXPECT_EQ(s.Entries[0].Values[0], 70u);
}

// A notification on the full marker already sees the append that caused it.
TEST_F(ErrorLogProtocol, FullMarkerNotificationRunsInsideTheAppendAfterIt) {
  Start({.emptyFlag = 1, .totalCount = 120});
  FullMarkerSeen seen{acquire_, {}};
  EFI_BOOT_SERVICES *bs = bed_.SystemTable()->BootServices;
  EFI_EVENT event = nullptr;
  ASSERT_EQ(bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, DrainOnFullMarker, &seen, &event), EFI_SUCCESS);
  void *registration = nullptr;
  ASSERT_EQ(bs->RegisterProtocolNotify(&sim::kErrorLogFullMarkerGuid, event, &registration), EFI_SUCCESS);
  for (uint32_t i = 0; i < 7; i++) Add(i);
  EXPECT_TRUE(seen.counts.empty());
  Add(7);  // TotalCount 128
  EXPECT_EQ(seen.counts, std::vector<uint32_t>{8});
  for (uint32_t i = 0; i < 200; i++) Add(i);
  EXPECT_EQ(seen.counts.size(), 1u);  // fires once
}

TEST_F(ErrorLogProtocol, EachSignalInstallsItsMarkerOnANewHandle) {
  Start({.emptyFlag = 1, .totalCount = 3, .readIndex = 0, .writeIndex = 3});
  ErrorLogBuffer before = *log_;
  EXPECT_EQ(add_->SignalErrorLog(add_, nullptr), EFI_SUCCESS);
  EXPECT_EQ(add_->SignalErrorLog(add_, reinterpret_cast<void *>(0x1234)), EFI_SUCCESS);
  auto handles = bed_.GetFirmware().HandlesWith(sim::kErrorLogSignalMarkerGuid);
  ASSERT_EQ(handles.size(), 2u);
  EXPECT_NE(handles[0], handles[1]);
  for (EFI_HANDLE h : handles) EXPECT_NE(h, bed_.ImageHandle());
  EXPECT_EQ(0, std::memcmp(&before, log_, sizeof(before)));  // the log is not touched

  bed_.GetFirmware().InjectFault("InstallProtocolInterface", 1, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(add_->SignalErrorLog(add_, nullptr), EFI_OUT_OF_RESOURCES);
}

TEST_F(ErrorLogProtocol, AppendThenAcquireRoundTrip) {
  Start({});
  ErrorLogSnapshot empty = Acquire();
  EXPECT_EQ(empty.EntryCount, 0u);
  const auto *bytes = reinterpret_cast<const uint8_t *>(&empty);
  for (size_t i = 0; i < sizeof(empty); i++) ASSERT_EQ(bytes[i], 0) << i;

  ASSERT_EQ(add_->AddErrorLog(add_, 1, 2, 3, 4, 5, 6), EFI_SUCCESS);
  ErrorLogSnapshot one = Acquire();
  ASSERT_EQ(one.EntryCount, 1u);
  for (uint32_t v = 0; v < 6; v++) EXPECT_EQ(one.Entries[0].Values[v], v + 1);
}

TEST_F(ErrorLogProtocol, AcquireWithoutASnapshotIsRefusedAndLeavesTheLog) {
  Start({.emptyFlag = 0, .totalCount = 5, .readIndex = 2, .writeIndex = 7});
  ErrorLogBuffer before = *log_;
  EXPECT_EQ(acquire_->AcquireErrorLog(acquire_, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(0, std::memcmp(&before, log_, sizeof(before)));
}

// Each ring operation runs with interrupts off. A timer event with a
// TPL_NOTIFY notification that appends falls due while a member is inside
// that section: the timer interrupt waits for the member to put the flag
// back, and the notification runs from the firmware's interrupt handler once
// the ring operation is complete. No entry is lost, duplicated or torn.
class ErrorLogTimer : public ErrorLogProtocol {
 protected:
  ~ErrorLogTimer() override { Cpu().SetInterruptFlagObserver(nullptr); }

  struct Notified {
    ErrorLogTimer *test;
    unsigned runs = 0;
    bool sawOpenBracket = true;
    bool interruptsOn = false;
    EFI_TPL tpl = 0;
    ErrorLogBuffer log{};  // the ring as the notification found it
  };

  static VOID EFIAPI AppendFromTimer(EFI_EVENT, VOID *raw) {
    auto *n = static_cast<Notified *>(raw);
    ErrorLogTimer *t = n->test;
    ++n->runs;
    n->sawOpenBracket = t->inBracket_;
    n->interruptsOn = t->Cpu().InterruptsEnabled();
    n->tpl = t->bed_.GetFirmware().CurrentTpl();
    n->log = *t->log_;
    t->add_->AddErrorLog(t->add_, 99, 98, 97, 96, 95, 94);
  }

  sim::Cpu &Cpu() { return bed_.GetMachine().GetCpu(); }

  // A one-shot timer event, due 1 µs from now, whose TPL_NOTIFY
  // notification appends {99, ...}. The next time a member clears the
  // interrupt flag, the clock moves past the due time: the timer falls due
  // inside the member's critical section.
  void ArmTimerForTheNextBracket() {
    EFI_BOOT_SERVICES *bs = bed_.SystemTable()->BootServices;
    ASSERT_EQ(bs->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_NOTIFY, AppendFromTimer, &notified_, &event_),
              EFI_SUCCESS);
    ASSERT_EQ(sim::CallSetTimer(bs, event_, sim::TimerRelative, 10), EFI_SUCCESS);
    Cpu().SetInterruptFlagObserver([this](bool on) {
      if (!on && armed_) {
        armed_ = false;
        inBracket_ = true;
        bed_.GetMachine().GetClock().Advance(2000);
      } else if (on && inBracket_) {
        // The member's own SetInterruptState: nothing was taken before it.
        inBracket_ = false;
        runsBeforeBracketEnd_ = notified_.runs;
        interruptsBeforeBracketEnd_ = Cpu().TimerInterruptsTaken();
      }
    });
  }

  void ExpectTheTimerRanOnceAfterTheBracket() {
    EXPECT_FALSE(armed_);
    EXPECT_EQ(runsBeforeBracketEnd_, 0u);
    EXPECT_EQ(interruptsBeforeBracketEnd_, 0u);
    EXPECT_EQ(notified_.runs, 1u);
    EXPECT_FALSE(notified_.sawOpenBracket);
    EXPECT_TRUE(notified_.interruptsOn);
    EXPECT_EQ(notified_.tpl, TPL_NOTIFY);
    EXPECT_EQ(bed_.GetFirmware().TimerInterrupts(), 1u);
    EXPECT_EQ(Cpu().TimerInterruptsTaken(), 1u);
    EXPECT_FALSE(bed_.GetFirmware().TimerArmed(event_));
    EXPECT_TRUE(Cpu().InterruptsEnabled());
    EXPECT_EQ(bed_.GetFirmware().CurrentTpl(), TPL_APPLICATION);
  }

  static void ExpectEntries(const ErrorLogSnapshot &snapshot, const std::vector<uint32_t> &tags) {
    ASSERT_EQ(snapshot.EntryCount, tags.size());
    for (size_t i = 0; i < tags.size(); i++) {
      uint32_t expected[6];
      for (uint32_t v = 0; v < 6; v++) expected[v] = tags[i] == 99 ? 99 - v : tags[i] + v;
      EXPECT_EQ(0, std::memcmp(snapshot.Entries[i].Values, expected, sizeof(expected))) << "entry " << i;
    }
  }

  Notified notified_{this};
  EFI_EVENT event_ = nullptr;
  bool armed_ = true;
  bool inBracket_ = false;
  unsigned runsBeforeBracketEnd_ = ~0u;
  uint64_t interruptsBeforeBracketEnd_ = ~0ull;
};

TEST_F(ErrorLogTimer, NotificationDueDuringAnAppendRunsAfterIt) {
  Start({});
  for (uint32_t tag : {10, 20, 30}) Add(tag);
  ArmTimerForTheNextBracket();

  EXPECT_EQ(Add(40), EFI_SUCCESS);
  ExpectTheTimerRanOnceAfterTheBracket();
  // The notification found the append complete.
  EXPECT_EQ(notified_.log.TotalCount, 4);
  EXPECT_EQ(notified_.log.WriteIndex, 4);
  EXPECT_EQ(notified_.log.Slots[3].Values.Values[0], 40u);

  ExpectEntries(Acquire(), {10, 20, 30, 40, 99});
  EXPECT_EQ(log_->TotalCount, 5);
  EXPECT_EQ(Acquire().EntryCount, 0u);
}

TEST_F(ErrorLogTimer, NotificationDueDuringADrainRunsAfterIt) {
  Start({});
  for (uint32_t tag : {10, 20, 30}) Add(tag);
  ArmTimerForTheNextBracket();

  ErrorLogSnapshot first = Acquire();
  ExpectTheTimerRanOnceAfterTheBracket();
  // The notification found the drain complete, and its entry is not in it.
  EXPECT_EQ(notified_.log.ReadIndex, 3);
  EXPECT_EQ(notified_.log.EmptyFlag, 1);
  ExpectEntries(first, {10, 20, 30});

  ExpectEntries(Acquire(), {99});
  EXPECT_EQ(log_->TotalCount, 4);
}

// Each member clears the flag once and puts it back as found: a caller with
// interrupts off (an exception handler) gets them back off, and a timer
// interrupt pending meanwhile waits for the caller to enable them.
TEST_F(ErrorLogProtocol, MembersPutTheInterruptFlagBackAsFound) {
  Start({});
  sim::Cpu &cpu = bed_.GetMachine().GetCpu();
  std::vector<bool> writes;
  cpu.SetInterruptFlagObserver([&](bool on) { writes.push_back(on); });
  for (bool enabled : {true, false}) {
    SCOPED_TRACE(enabled ? "interrupts on" : "interrupts off");
    cpu.SetInterruptsEnabled(enabled);
    if (!enabled) cpu.RaiseTimerInterrupt();
    const uint64_t taken = cpu.TimerInterruptsTaken();

    writes.clear();
    EXPECT_EQ(Add(1), EFI_SUCCESS);
    EXPECT_EQ(writes, (std::vector<bool>{false, enabled}));
    EXPECT_EQ(cpu.InterruptsEnabled(), enabled);

    writes.clear();
    EXPECT_EQ(Acquire().EntryCount, 1u);
    EXPECT_EQ(writes, (std::vector<bool>{false, enabled}));
    EXPECT_EQ(cpu.InterruptsEnabled(), enabled);

    writes.clear();
    EXPECT_EQ(acquire_->AcquireErrorLog(acquire_, nullptr), EFI_INVALID_PARAMETER);
    EXPECT_TRUE(writes.empty());

    EXPECT_EQ(cpu.TimerInterruptsTaken(), taken);
    EXPECT_EQ(cpu.TimerInterruptPending(), !enabled);
    EXPECT_EQ(bed_.GetFirmware().CurrentTpl(), TPL_APPLICATION);
  }
  cpu.SetInterruptsEnabled(true);  // the caller's sti takes what was pending
  EXPECT_FALSE(cpu.TimerInterruptPending());
  EXPECT_EQ(bed_.GetFirmware().TimerInterrupts(), 1u);
}

// The ring operations make no boot-service call: the only ones the members
// make are the marker installations.
TEST_F(ErrorLogProtocol, OnlyMarkerInstallationsAreServiceCalls) {
  Start({});
  sim::Firmware &firmware = bed_.GetFirmware();
  firmware.ClearCallLog();
  for (uint32_t i = 1; i <= 130; i++) {
    ASSERT_EQ(Add(i), EFI_SUCCESS);
    if (i % 50 == 0) Acquire();
  }
  Acquire();
  EXPECT_EQ(acquire_->AcquireErrorLog(acquire_, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(add_->SignalErrorLog(add_, nullptr), EFI_SUCCESS);

  std::vector<std::string> calls;
  for (const sim::CallRecord &call : firmware.CallLog()) {
    calls.push_back(call.service + " " + (call.guid ? sim::GuidToString(*call.guid) : "-"));
  }
  const std::string install = "InstallProtocolInterface ";
  EXPECT_EQ(calls, (std::vector<std::string>{install + sim::GuidToString(sim::kErrorLogFullMarkerGuid),
                                             install + sim::GuidToString(sim::kErrorLogSignalMarkerGuid)}));
}

}  // namespace
