// The error log's protocols as other drivers use them, on a driver booted on
// the simulated board: the full marker that follows TotalCount, the signal
// marker, the drain, and calls that overlap through a notification.
#include <gtest/gtest.h>

#include <cstring>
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

struct OverlapContext {
  ErrorLogAddProtocol *add;
  ErrorLogBuffer *log;
  sim::Firmware *firmware;
  uint16_t readIndexSeen = 0xFFFF;
  EFI_TPL tplSeen = 0;
};

VOID EFIAPI AppendFromNotification(EFI_EVENT, VOID *raw) {
  auto *c = static_cast<OverlapContext *>(raw);
  c->readIndexSeen = c->log->ReadIndex;
  c->tplSeen = c->firmware->CurrentTpl();
  c->add->AddErrorLog(c->add, 99, 98, 97, 96, 95, 94);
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

// Each ring operation runs at TPL_HIGH_LEVEL: an append from a TPL_NOTIFY
// notification signalled while a drain is in progress waits until the drain
// is complete, and no entry is lost, duplicated or torn.
TEST_F(ErrorLogProtocol, AppendFromANotificationDuringADrainWaitsForIt) {
  Start({});
  for (uint32_t i = 0; i < 3; i++) Add(10 * i);

  OverlapContext context{add_, log_, &bed_.GetFirmware()};
  EFI_BOOT_SERVICES *bs = bed_.SystemTable()->BootServices;
  EFI_EVENT event = nullptr;
  ASSERT_EQ(bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, AppendFromNotification, &context, &event), EFI_SUCCESS);

  // Signalled from inside the drain's raised section, where a timer or
  // another driver's event would strike.
  bool armed = true;
  bed_.GetFirmware().OnCall("RestoreTPL", [&] {
    if (armed && bed_.GetFirmware().CurrentTpl() == TPL_HIGH_LEVEL) {
      armed = false;
      bed_.GetFirmware().Signal(event);
    }
  });
  ErrorLogSnapshot first = Acquire();
  EXPECT_FALSE(armed);
  EXPECT_EQ(context.tplSeen, TPL_NOTIFY);
  EXPECT_EQ(context.readIndexSeen, 3);  // the drain had finished
  ASSERT_EQ(first.EntryCount, 3u);
  for (uint32_t i = 0; i < 3; i++) EXPECT_EQ(first.Entries[i].Values[0], 10 * i);

  ErrorLogSnapshot second = Acquire();
  ASSERT_EQ(second.EntryCount, 1u);
  const uint32_t expected[6] = {99, 98, 97, 96, 95, 94};
  EXPECT_EQ(0, std::memcmp(second.Entries[0].Values, expected, sizeof(expected)));
  EXPECT_EQ(log_->TotalCount, 4);
}

}  // namespace
