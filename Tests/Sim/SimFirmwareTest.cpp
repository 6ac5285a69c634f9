// The simulated firmware, driven through its service tables so the UEFI
// calling convention is the one under test.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Sim/Firmware/Firmware.h"
#include "Sim/Firmware/HobListBuilder.h"
#include "Sim/Machine/Machine.h"

namespace {

constexpr EFI_GUID kGuidA = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x01}};
constexpr EFI_GUID kGuidB = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x02}};
constexpr EFI_GUID kGuidC = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x03}};

std::vector<std::string> GuidNames(const std::vector<sim::ProtocolEntry> &entries) {
  std::vector<std::string> names;
  for (const auto &entry : entries) {
    names.push_back(sim::GuidToString(entry.guid));
  }
  return names;
}

class SimFirmwareTest : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_EQ(fw_.Misuses(), std::vector<std::string>{}); }

  // A notify-signal event that records the TPL it ran at.
  EFI_EVENT CreateRecordingEvent(EFI_TPL tpl, std::vector<EFI_TPL> *runs) {
    EFI_EVENT event = nullptr;
    EXPECT_EQ(bs_->CreateEvent(EVT_NOTIFY_SIGNAL, tpl, RecordTpl, runs, &event), EFI_SUCCESS);
    return event;
  }

  static VOID EFIAPI RecordTpl(EFI_EVENT, VOID *context) {
    static_cast<std::vector<EFI_TPL> *>(context)->push_back(sim::Firmware::Current()->CurrentTpl());
  }

  sim::Firmware fw_;
  EFI_SYSTEM_TABLE *st_ = fw_.SystemTable();
  EFI_BOOT_SERVICES *bs_ = st_->BootServices;
  EFI_RUNTIME_SERVICES *rt_ = st_->RuntimeServices;
  int a_ = 0, b_ = 0, c_ = 0;
};

using SimFirmwareHandles = SimFirmwareTest;
using SimFirmwareEvents = SimFirmwareTest;
using SimFirmwareTables = SimFirmwareTest;
using SimFirmwareFaults = SimFirmwareTest;

TEST_F(SimFirmwareHandles, InstallsOnNewHandleThenOnExistingOne) {
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(bs_->InstallProtocolInterface(&handle, &kGuidA, EFI_NATIVE_INTERFACE, &a_), EFI_SUCCESS);
  ASSERT_NE(handle, nullptr);
  EFI_HANDLE same = handle;
  ASSERT_EQ(bs_->InstallProtocolInterface(&same, &kGuidB, EFI_NATIVE_INTERFACE, nullptr), EFI_SUCCESS);
  EXPECT_EQ(same, handle);

  EXPECT_EQ(fw_.Handles(), std::vector<EFI_HANDLE>{handle});
  EXPECT_EQ(GuidNames(fw_.Protocols(handle)),
            (std::vector<std::string>{sim::GuidToString(kGuidA), sim::GuidToString(kGuidB)}));

  void *found = &c_;
  EXPECT_EQ(bs_->HandleProtocol(handle, &kGuidA, &found), EFI_SUCCESS);
  EXPECT_EQ(found, &a_);
  found = &c_;
  EXPECT_EQ(bs_->HandleProtocol(handle, &kGuidB, &found), EFI_SUCCESS);
  EXPECT_EQ(found, nullptr);  // a NULL interface is a valid one
  found = &c_;
  EXPECT_EQ(bs_->HandleProtocol(handle, &kGuidC, &found), EFI_UNSUPPORTED);
  EXPECT_EQ(found, nullptr);
}

TEST_F(SimFirmwareHandles, InstallRejectsDuplicateAndInvalidArguments) {
  EFI_HANDLE handle = fw_.Install(kGuidA, &a_);
  EFI_HANDLE dead = fw_.Install(kGuidB, &b_);
  ASSERT_EQ(bs_->UninstallProtocolInterface(dead, &kGuidB, &b_), EFI_SUCCESS);

  struct Case {
    const char *what;
    EFI_HANDLE *handle;
    const EFI_GUID *guid;
    EFI_INTERFACE_TYPE type;
  };
  EFI_HANDLE target = handle;
  EFI_HANDLE deadTarget = dead;
  const Case cases[] = {
      {"already on the handle", &target, &kGuidA, EFI_NATIVE_INTERFACE},
      {"NULL handle pointer", nullptr, &kGuidC, EFI_NATIVE_INTERFACE},
      {"NULL protocol", &target, nullptr, EFI_NATIVE_INTERFACE},
      {"not a native interface", &target, &kGuidC, static_cast<EFI_INTERFACE_TYPE>(1)},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(bs_->InstallProtocolInterface(c.handle, c.guid, c.type, &c_), EFI_INVALID_PARAMETER) << c.what;
  }
  EXPECT_EQ(bs_->InstallProtocolInterface(&deadTarget, &kGuidC, EFI_NATIVE_INTERFACE, &c_), EFI_INVALID_PARAMETER);
  ASSERT_EQ(fw_.Misuses().size(), 1u);  // the dead handle
  EXPECT_NE(fw_.Misuses()[0].find("no longer exists"), std::string::npos);
  fw_.ClearMisuses();

  // Nothing changed: one handle, one protocol, the original interface.
  EXPECT_EQ(fw_.Handles(), std::vector<EFI_HANDLE>{handle});
  ASSERT_EQ(fw_.Protocols(handle).size(), 1u);
  EXPECT_EQ(fw_.Interface(handle, kGuidA), std::optional<void *>(&a_));
}

TEST_F(SimFirmwareHandles, UninstallRemovesHandleWithItsLastProtocol) {
  EFI_HANDLE handle = fw_.Install(kGuidA, &a_);
  fw_.Install(kGuidB, &b_, handle);

  EXPECT_EQ(bs_->UninstallProtocolInterface(handle, &kGuidA, &b_), EFI_NOT_FOUND);  // other interface
  EXPECT_EQ(bs_->UninstallProtocolInterface(handle, &kGuidC, &c_), EFI_NOT_FOUND);
  EXPECT_EQ(bs_->UninstallProtocolInterface(handle, &kGuidA, &a_), EFI_SUCCESS);
  EXPECT_TRUE(fw_.IsHandle(handle));
  EXPECT_EQ(bs_->UninstallProtocolInterface(handle, &kGuidB, &b_), EFI_SUCCESS);
  EXPECT_FALSE(fw_.IsHandle(handle));
  EXPECT_TRUE(fw_.Handles().empty());

  // The handle is gone for the services too, and is not handed out again.
  void *found = nullptr;
  EXPECT_EQ(bs_->HandleProtocol(handle, &kGuidB, &found), EFI_INVALID_PARAMETER);
  EXPECT_EQ(fw_.Misuses().size(), 1u);
  fw_.ClearMisuses();
  EXPECT_NE(fw_.Install(kGuidA, &a_), handle);
}

TEST_F(SimFirmwareHandles, MultipleInstallIsAllOrNothing) {
  EFI_HANDLE existing = fw_.Install(kGuidB, &b_);

  // The second pair is already on the handle: the first is undone.
  EFI_HANDLE handle = existing;
  EXPECT_EQ(bs_->InstallMultipleProtocolInterfaces(&handle, &kGuidA, &a_, &kGuidB, &c_, nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(handle, existing);
  EXPECT_EQ(GuidNames(fw_.Protocols(existing)), std::vector<std::string>{sim::GuidToString(kGuidB)});
  EXPECT_EQ(fw_.Interface(existing, kGuidB), std::optional<void *>(&b_));

  // On a new handle: the handle is not created, *Handle stays NULL.
  EFI_HANDLE fresh = nullptr;
  EXPECT_EQ(bs_->InstallMultipleProtocolInterfaces(&fresh, &kGuidA, &a_, &kGuidA, &c_, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(fresh, nullptr);
  EXPECT_EQ(fw_.Handles(), std::vector<EFI_HANDLE>{existing});
  EXPECT_TRUE(fw_.HandlesWith(kGuidA).empty());

  ASSERT_EQ(bs_->InstallMultipleProtocolInterfaces(&fresh, &kGuidA, &a_, &kGuidC, &c_, nullptr), EFI_SUCCESS);
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(GuidNames(fw_.Protocols(fresh)),
            (std::vector<std::string>{sim::GuidToString(kGuidA), sim::GuidToString(kGuidC)}));
  EXPECT_EQ(fw_.Interface(fresh, kGuidC), std::optional<void *>(&c_));
}

TEST_F(SimFirmwareHandles, MultipleUninstallIsAllOrNothing) {
  EFI_HANDLE handle = fw_.Install(kGuidA, &a_);
  fw_.Install(kGuidB, &b_, handle);

  EXPECT_EQ(bs_->UninstallMultipleProtocolInterfaces(handle, &kGuidA, &a_, &kGuidB, &c_, nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(GuidNames(fw_.Protocols(handle)),
            (std::vector<std::string>{sim::GuidToString(kGuidA), sim::GuidToString(kGuidB)}));
  EXPECT_EQ(fw_.Interface(handle, kGuidA), std::optional<void *>(&a_));

  EXPECT_EQ(bs_->UninstallMultipleProtocolInterfaces(handle, &kGuidB, &b_, &kGuidA, &a_, nullptr), EFI_SUCCESS);
  EXPECT_FALSE(fw_.IsHandle(handle));
}

TEST_F(SimFirmwareHandles, LocatesInInstallationOrder) {
  EFI_HANDLE first = fw_.Install(kGuidB, &b_);
  EFI_HANDLE second = fw_.Install(kGuidA, &a_);
  fw_.Install(kGuidA, &c_, first);  // on the older handle, but installed later

  void *found = nullptr;
  ASSERT_EQ(bs_->LocateProtocol(&kGuidA, nullptr, &found), EFI_SUCCESS);
  EXPECT_EQ(found, &a_);

  UINTN count = 0;
  EFI_HANDLE *buffer = nullptr;
  ASSERT_EQ(bs_->LocateHandleBuffer(ByProtocol, &kGuidA, nullptr, &count, &buffer), EFI_SUCCESS);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(buffer[0], second);
  EXPECT_EQ(buffer[1], first);
  EXPECT_TRUE(fw_.IsPoolAllocation(buffer));
  EXPECT_EQ(bs_->FreePool(buffer), EFI_SUCCESS);

  EFI_HANDLE handles[2] = {};
  UINTN size = sizeof(EFI_HANDLE);
  EXPECT_EQ(bs_->LocateHandle(ByProtocol, &kGuidA, nullptr, &size, handles), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 2 * sizeof(EFI_HANDLE));
  EXPECT_EQ(bs_->LocateHandle(ByProtocol, &kGuidA, nullptr, &size, handles), EFI_SUCCESS);
  EXPECT_EQ(handles[0], second);
  size = sizeof handles;
  EXPECT_EQ(bs_->LocateHandle(ByProtocol, &kGuidC, nullptr, &size, handles), EFI_NOT_FOUND);

  EFI_GUID **protocols = nullptr;
  ASSERT_EQ(bs_->ProtocolsPerHandle(first, &protocols, &count), EFI_SUCCESS);
  ASSERT_EQ(count, 2u);
  EXPECT_TRUE(sim::SameGuid(*protocols[0], kGuidB));
  EXPECT_TRUE(sim::SameGuid(*protocols[1], kGuidA));
  EXPECT_EQ(bs_->FreePool(protocols), EFI_SUCCESS);
  EXPECT_EQ(fw_.LivePoolAllocations(), 0u);

  ASSERT_EQ(bs_->UninstallProtocolInterface(second, &kGuidA, &a_), EFI_SUCCESS);
  ASSERT_EQ(bs_->LocateProtocol(&kGuidA, nullptr, &found), EFI_SUCCESS);
  EXPECT_EQ(found, &c_);
  ASSERT_EQ(bs_->UninstallProtocolInterface(first, &kGuidA, &c_), EFI_SUCCESS);
  EXPECT_EQ(bs_->LocateProtocol(&kGuidA, nullptr, &found), EFI_NOT_FOUND);
  EXPECT_EQ(found, nullptr);
}

TEST_F(SimFirmwareHandles, ImageHandleCarriesLoadedImageAndUnloads) {
  EFI_HANDLE image = fw_.CreateImageHandle();
  EFI_LOADED_IMAGE_PROTOCOL *loaded = nullptr;
  ASSERT_EQ(bs_->HandleProtocol(image, &sim::kLoadedImageProtocolGuid, reinterpret_cast<void **>(&loaded)),
            EFI_SUCCESS);
  ASSERT_EQ(loaded, fw_.LoadedImage(image));
  EXPECT_EQ(loaded->SystemTable, st_);
  EXPECT_EQ(loaded->Unload, nullptr);
  EXPECT_EQ(bs_->UnloadImage(image), EFI_UNSUPPORTED);

  static EFI_HANDLE unloaded;
  unloaded = nullptr;
  loaded->Unload = [](EFI_HANDLE handle) EFIAPI -> EFI_STATUS {
    unloaded = handle;
    return EFI_SUCCESS;
  };
  EXPECT_EQ(bs_->UnloadImage(image), EFI_SUCCESS);
  EXPECT_EQ(unloaded, image);
  EXPECT_FALSE(fw_.IsHandle(image));
}

TEST_F(SimFirmwareEvents, ProtocolNotifyRunsInsideInstallationAtItsTpl) {
  struct Seen {
    void *registration = nullptr;
    std::vector<EFI_TPL> tpls;
    std::vector<void *> located;
    std::vector<bool> otherProtocolPresent;
  } seen;
  auto notify = [](EFI_EVENT, VOID *context) EFIAPI {
    auto *s = static_cast<Seen *>(context);
    sim::Firmware *fw = sim::Firmware::Current();
    s->tpls.push_back(fw->CurrentTpl());
    EFI_BOOT_SERVICES *bs = fw->BootServices();
    void *interface = nullptr;
    while (bs->LocateProtocol(&kGuidA, s->registration, &interface) == EFI_SUCCESS) {
      s->located.push_back(interface);
      EFI_HANDLE handle = fw->HandlesWith(kGuidA).back();
      void *other = nullptr;
      s->otherProtocolPresent.push_back(bs->HandleProtocol(handle, &kGuidB, &other) == EFI_SUCCESS);
    }
  };
  EFI_EVENT event = nullptr;
  ASSERT_EQ(bs_->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, notify, &seen, &event), EFI_SUCCESS);
  ASSERT_EQ(bs_->RegisterProtocolNotify(&kGuidA, event, &seen.registration), EFI_SUCCESS);

  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(bs_->InstallProtocolInterface(&handle, &kGuidA, EFI_NATIVE_INTERFACE, &a_), EFI_SUCCESS);
  EXPECT_EQ(seen.tpls, std::vector<EFI_TPL>{TPL_CALLBACK});
  EXPECT_EQ(seen.located, std::vector<void *>{&a_});
  EXPECT_EQ(fw_.CurrentTpl(), TPL_APPLICATION);

  // A multiple installation runs its notifies once all its interfaces are
  // installed.
  handle = nullptr;
  ASSERT_EQ(bs_->InstallMultipleProtocolInterfaces(&handle, &kGuidA, &c_, &kGuidB, &b_, nullptr), EFI_SUCCESS);
  EXPECT_EQ(seen.located, (std::vector<void *>{&a_, &c_}));
  EXPECT_EQ(seen.otherProtocolPresent, (std::vector<bool>{false, true}));
  EXPECT_EQ(seen.tpls.size(), 2u);
}

TEST_F(SimFirmwareEvents, ProtocolNotifyWaitsWhileCallerIsAtOrAboveItsTpl) {
  for (EFI_TPL callerTpl : {TPL_CALLBACK, TPL_NOTIFY}) {
    SCOPED_TRACE(callerTpl);
    std::vector<EFI_TPL> runs;
    EFI_EVENT event = CreateRecordingEvent(TPL_CALLBACK, &runs);
    void *registration = nullptr;
    ASSERT_EQ(bs_->RegisterProtocolNotify(&kGuidA, event, &registration), EFI_SUCCESS);

    EFI_TPL old = bs_->RaiseTPL(callerTpl);
    EXPECT_EQ(old, TPL_APPLICATION);
    EFI_HANDLE handle = fw_.Install(kGuidA, &a_);
    EXPECT_TRUE(runs.empty());
    EXPECT_EQ(fw_.PendingNotifies(), 1u);
    bs_->RestoreTPL(old);
    EXPECT_EQ(runs, std::vector<EFI_TPL>{TPL_CALLBACK});
    EXPECT_EQ(fw_.CurrentTpl(), TPL_APPLICATION);

    ASSERT_EQ(bs_->CloseEvent(event), EFI_SUCCESS);
    EXPECT_EQ(fw_.NotifyRegistrations(kGuidA), 0u);
    ASSERT_EQ(bs_->UninstallProtocolInterface(handle, &kGuidA, &a_), EFI_SUCCESS);
  }
}

TEST_F(SimFirmwareEvents, PendingNotifiesRunHighestTplFirstOncePerSignal) {
  struct Run {
    std::vector<std::string> *order;
    const char *name;
  };
  std::vector<std::string> order;
  std::vector<EFI_TPL> tpls;
  auto notify = [](EFI_EVENT, VOID *context) EFIAPI {
    auto *run = static_cast<Run *>(context);
    run->order->push_back(run->name + std::string("@") + std::to_string(sim::Firmware::Current()->CurrentTpl()));
  };
  Run callback1{&order, "callback1"}, notify1{&order, "notify1"}, callback2{&order, "callback2"};
  EFI_EVENT e1, e2, e3;
  ASSERT_EQ(bs_->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, notify, &callback1, &e1), EFI_SUCCESS);
  ASSERT_EQ(bs_->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, notify, &notify1, &e2), EFI_SUCCESS);
  ASSERT_EQ(bs_->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, notify, &callback2, &e3), EFI_SUCCESS);

  EFI_TPL old = bs_->RaiseTPL(TPL_HIGH_LEVEL);
  for (EFI_EVENT event : {e1, e2, e3, e1}) {
    ASSERT_EQ(bs_->SignalEvent(event), EFI_SUCCESS);
  }
  EXPECT_TRUE(order.empty());
  bs_->RestoreTPL(TPL_CALLBACK);  // only the TPL_NOTIFY one is above
  EXPECT_EQ(order, std::vector<std::string>{"notify1@16"});
  bs_->RestoreTPL(old);
  EXPECT_EQ(order, (std::vector<std::string>{"notify1@16", "callback1@8", "callback2@8"}));

  // Dispatched events can be signalled again; at a lower TPL they run at once.
  ASSERT_EQ(bs_->SignalEvent(e1), EFI_SUCCESS);
  EXPECT_EQ(order.back(), "callback1@8");
  EXPECT_EQ(order.size(), 4u);
  EXPECT_EQ(fw_.PendingNotifies(), 0u);
}

TEST_F(SimFirmwareEvents, RegistrationReturnsOnlyNewInterfacesInOrder) {
  fw_.Install(kGuidA, &a_);
  std::vector<EFI_TPL> runs;
  EFI_EVENT event = CreateRecordingEvent(TPL_CALLBACK, &runs);
  void *registration = nullptr;
  ASSERT_EQ(bs_->RegisterProtocolNotify(&kGuidA, event, &registration), EFI_SUCCESS);

  void *found = nullptr;
  EXPECT_EQ(bs_->LocateProtocol(&kGuidA, registration, &found), EFI_NOT_FOUND);  // installed before
  fw_.Install(kGuidA, &b_);
  fw_.Install(kGuidA, &c_);
  EXPECT_EQ(runs.size(), 2u);
  ASSERT_EQ(bs_->LocateProtocol(&kGuidA, registration, &found), EFI_SUCCESS);
  EXPECT_EQ(found, &b_);
  ASSERT_EQ(bs_->LocateProtocol(&kGuidA, registration, &found), EFI_SUCCESS);
  EXPECT_EQ(found, &c_);
  EXPECT_EQ(bs_->LocateProtocol(&kGuidA, registration, &found), EFI_NOT_FOUND);
  // Without the registration, the first installed.
  ASSERT_EQ(bs_->LocateProtocol(&kGuidA, nullptr, &found), EFI_SUCCESS);
  EXPECT_EQ(found, &a_);
}

TEST_F(SimFirmwareEvents, CreateEventRejectsInvalidNotifySettings) {
  auto notify = [](EFI_EVENT, VOID *) EFIAPI {};
  struct Case {
    UINT32 type;
    EFI_TPL tpl;
    EFI_EVENT_NOTIFY function;
  };
  const Case cases[] = {
      {EVT_NOTIFY_SIGNAL, TPL_CALLBACK, nullptr},
      {EVT_NOTIFY_SIGNAL, TPL_HIGH_LEVEL, notify},
      {EVT_NOTIFY_SIGNAL | EVT_NOTIFY_WAIT, TPL_CALLBACK, notify},
  };
  for (const Case &c : cases) {
    EFI_EVENT event = nullptr;
    EXPECT_EQ(bs_->CreateEvent(c.type, c.tpl, c.function, nullptr, &event), EFI_INVALID_PARAMETER)
        << c.type << " " << c.tpl;
  }
  EXPECT_EQ(bs_->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, notify, nullptr, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(fw_.OpenEvents(), 0u);
}

TEST_F(SimFirmwareEvents, TplMisuseIsRecorded) {
  EFI_TPL old = bs_->RaiseTPL(TPL_NOTIFY);
  bs_->RestoreTPL(TPL_HIGH_LEVEL);
  EXPECT_EQ(fw_.CurrentTpl(), TPL_NOTIFY);
  EXPECT_EQ(bs_->RaiseTPL(TPL_CALLBACK), TPL_NOTIFY);
  EXPECT_EQ(fw_.CurrentTpl(), TPL_NOTIFY);
  bs_->RestoreTPL(old);
  EXPECT_EQ(fw_.Misuses().size(), 2u);
  fw_.ClearMisuses();
}

TEST_F(SimFirmwareTables, HeadersAndRevision) {
  EXPECT_EQ(st_->Hdr.Signature, 0x5453595320494249ULL);
  EXPECT_EQ(bs_->Hdr.Signature, 0x56524553544F4F42ULL);
  EXPECT_EQ(rt_->Hdr.Signature, 0x56524553544E5552ULL);
  EXPECT_EQ(st_->Hdr.HeaderSize, sizeof(EFI_SYSTEM_TABLE));
  EXPECT_EQ(st_->Hdr.Revision, sim::kDefaultUefiRevision);
  fw_.SetRevision((2u << 16) | 10u);
  EXPECT_EQ(st_->Hdr.Revision, (2u << 16) | 10u);
  EXPECT_EQ(st_->NumberOfTableEntries, 0u);
}

TEST_F(SimFirmwareTables, ConfigurationTableAddReplaceRemove) {
  int t1 = 0, t2 = 0, t3 = 0;
  ASSERT_EQ(bs_->InstallConfigurationTable(&kGuidA, &t1), EFI_SUCCESS);
  ASSERT_EQ(bs_->InstallConfigurationTable(&kGuidB, &t2), EFI_SUCCESS);
  ASSERT_EQ(st_->NumberOfTableEntries, 2u);

  ASSERT_EQ(bs_->InstallConfigurationTable(&kGuidA, &t3), EFI_SUCCESS);
  ASSERT_EQ(st_->NumberOfTableEntries, 2u);
  EXPECT_TRUE(sim::SameGuid(st_->ConfigurationTable[0].VendorGuid, kGuidA));
  EXPECT_EQ(st_->ConfigurationTable[0].VendorTable, &t3);

  ASSERT_EQ(bs_->InstallConfigurationTable(&kGuidA, nullptr), EFI_SUCCESS);
  ASSERT_EQ(st_->NumberOfTableEntries, 1u);
  EXPECT_TRUE(sim::SameGuid(st_->ConfigurationTable[0].VendorGuid, kGuidB));
  EXPECT_EQ(st_->ConfigurationTable[0].VendorTable, &t2);

  EXPECT_EQ(bs_->InstallConfigurationTable(&kGuidA, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(bs_->InstallConfigurationTable(nullptr, &t1), EFI_INVALID_PARAMETER);
  EXPECT_EQ(st_->NumberOfTableEntries, 1u);

  // Set directly, duplicates included.
  fw_.SetConfigurationEntries({{kGuidC, &t1}, {kGuidC, &t2}});
  EXPECT_EQ(st_->NumberOfTableEntries, 2u);
  EXPECT_EQ(st_->ConfigurationTable[1].VendorTable, &t2);
}

TEST_F(SimFirmwareTables, GetVariableReportsSizeThenData) {
  const UINT8 value[6] = {1, 2, 3, 4, 5, 6};
  fw_.SetVariable(u"Level", kGuidA, value, sim::kVariableBootServiceAccess);
  const CHAR16 name[] = {'L', 'e', 'v', 'e', 'l', 0};
  const CHAR16 other[] = {'L', 'e', 'v', 0};

  UINT8 buffer[8] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
  UINT32 attributes = 0;
  UINTN size = 0;
  EXPECT_EQ(rt_->GetVariable(name, &kGuidA, &attributes, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 6u);
  size = 5;
  EXPECT_EQ(rt_->GetVariable(name, &kGuidA, nullptr, &size, buffer), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 6u);
  EXPECT_EQ(buffer[0], 0xEE);

  size = sizeof buffer;
  ASSERT_EQ(rt_->GetVariable(name, &kGuidA, &attributes, &size, buffer), EFI_SUCCESS);
  EXPECT_EQ(size, 6u);
  EXPECT_EQ(attributes, sim::kVariableBootServiceAccess);
  EXPECT_EQ(std::memcmp(buffer, value, 6), 0);
  EXPECT_EQ(buffer[6], 0xEE);
  size = sizeof buffer;
  EXPECT_EQ(rt_->GetVariable(name, &kGuidA, nullptr, &size, buffer), EFI_SUCCESS);

  size = sizeof buffer;
  EXPECT_EQ(rt_->GetVariable(other, &kGuidA, nullptr, &size, buffer), EFI_NOT_FOUND);
  EXPECT_EQ(rt_->GetVariable(name, &kGuidB, nullptr, &size, buffer), EFI_NOT_FOUND);
  EXPECT_EQ(rt_->GetVariable(name, &kGuidA, nullptr, nullptr, buffer), EFI_INVALID_PARAMETER);

  UINT8 replacement[2] = {9, 9};
  EXPECT_EQ(rt_->SetVariable(name, &kGuidA, sim::kVariableRuntimeAccess, 2, replacement), EFI_INVALID_PARAMETER);
  ASSERT_EQ(rt_->SetVariable(name, &kGuidA, sim::kVariableBootServiceAccess, 2, replacement), EFI_SUCCESS);
  EXPECT_EQ(fw_.Variable(u"Level", kGuidA)->data, (std::vector<uint8_t>{9, 9}));
  ASSERT_EQ(rt_->SetVariable(name, &kGuidA, sim::kVariableBootServiceAccess, 0, nullptr), EFI_SUCCESS);
  EXPECT_FALSE(fw_.Variable(u"Level", kGuidA).has_value());
}

TEST_F(SimFirmwareTables, HobListLayout) {
  const EFI_GUID name = kGuidB;
  const UINT8 data[5] = {0xA1, 0xA2, 0xA3, 0xA4, 0xA5};
  const UINT8 resource[16] = {7};
  sim::HobListBuilder builder(true, 0x11);
  builder.AddGuidHob(name, data).AddHob(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, resource);
  auto *list = static_cast<UINT8 *>(builder.Build());
  ASSERT_EQ(reinterpret_cast<uintptr_t>(list) % 8, 0u);

  auto *handoff = reinterpret_cast<EFI_HOB_HANDOFF_INFO_TABLE *>(list);
  EXPECT_EQ(handoff->Header.HobType, EFI_HOB_TYPE_HANDOFF);
  EXPECT_EQ(handoff->Header.HobLength, sizeof(EFI_HOB_HANDOFF_INFO_TABLE));
  EXPECT_EQ(handoff->Version, EFI_HOB_HANDOFF_TABLE_VERSION);
  EXPECT_EQ(handoff->BootMode, 0x11u);

  UINT8 *guidHob = list + sizeof(EFI_HOB_HANDOFF_INFO_TABLE);
  auto *guidHeader = reinterpret_cast<EFI_HOB_GUID_TYPE *>(guidHob);
  EXPECT_EQ(guidHeader->Header.HobType, EFI_HOB_TYPE_GUID_EXTENSION);
  EXPECT_EQ(guidHeader->Header.HobLength, 24 + 8);
  EXPECT_TRUE(sim::SameGuid(guidHeader->Name, name));
  EXPECT_EQ(std::memcmp(guidHob + 24, data, sizeof data), 0);
  EXPECT_EQ(guidHob[24 + 5], 0);  // padding

  // Walking by HobLength reaches the end HOB, which closes the list.
  std::vector<UINT16> types;
  UINT8 *hob = list;
  for (;;) {
    auto *header = reinterpret_cast<EFI_HOB_GENERIC_HEADER *>(hob);
    types.push_back(header->HobType);
    if (header->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST) {
      break;
    }
    ASSERT_GT(header->HobLength, 0);
    hob += header->HobLength;
    ASSERT_LT(static_cast<size_t>(hob - list), builder.Size());
  }
  EXPECT_EQ(types, (std::vector<UINT16>{EFI_HOB_TYPE_HANDOFF, EFI_HOB_TYPE_GUID_EXTENSION,
                                        EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, EFI_HOB_TYPE_END_OF_HOB_LIST}));
  EXPECT_EQ(static_cast<size_t>(hob - list) + sizeof(EFI_HOB_GENERIC_HEADER), builder.Size());
  EXPECT_EQ(handoff->EfiEndOfHobList, reinterpret_cast<uintptr_t>(hob));
}

TEST_F(SimFirmwareTables, HobLengthOverrideAndPublish) {
  const UINT8 data[8] = {};
  sim::HobListBuilder builder;
  builder.AddGuidHob(kGuidA, data, 0x1000).AddGuidHob(kGuidC, data);
  void *list = fw_.PublishHobList(std::move(builder));

  auto *bytes = static_cast<UINT8 *>(list);
  auto *bad = reinterpret_cast<EFI_HOB_GENERIC_HEADER *>(bytes + sizeof(EFI_HOB_HANDOFF_INFO_TABLE));
  EXPECT_EQ(bad->HobLength, 0x1000);
  // Laid out by its real size: the next HOB follows 32 bytes on.
  auto *next = reinterpret_cast<EFI_HOB_GUID_TYPE *>(bytes + sizeof(EFI_HOB_HANDOFF_INFO_TABLE) + 32);
  EXPECT_TRUE(sim::SameGuid(next->Name, kGuidC));

  ASSERT_EQ(st_->NumberOfTableEntries, 1u);
  EXPECT_TRUE(sim::SameGuid(st_->ConfigurationTable[0].VendorGuid, sim::kHobListGuid));
  EXPECT_EQ(st_->ConfigurationTable[0].VendorTable, list);
}

// A walk that follows the longest HobLength from the list's last HOB lands
// on zeros inside the builder's buffer (ASan would see a read outside it),
// and a HOB's Reserved field is written as set.
TEST_F(SimFirmwareTables, ZerosFollowTheListAsFarAsAHobLengthReaches) {
  const UINT8 data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  sim::HobListBuilder builder(false);
  builder.AddHob(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, data, 0xFFF8).SetReserved(0xA5A5A5A5);
  const auto *list = static_cast<const UINT8 *>(builder.Build(false));
  ASSERT_EQ(builder.Size(), 16u);
  const auto *header = reinterpret_cast<const EFI_HOB_GENERIC_HEADER *>(list);
  EXPECT_EQ(header->HobLength, 0xFFF8);
  EXPECT_EQ(header->Reserved, 0xA5A5A5A5u);
  const UINT8 *landing = list + header->HobLength;
  for (size_t i = 0; i < sizeof(EFI_HOB_GUID_TYPE); i++) EXPECT_EQ(landing[i], 0) << i;
  for (size_t i = builder.Size(); i < builder.Size() + 8; i++) EXPECT_EQ(list[i], 0) << i;
}

TEST_F(SimFirmwareFaults, NthCallFailsAndDoesNothingElse) {
  fw_.Install(kGuidC, &c_);  // before arming: not counted
  auto fault = fw_.InjectFault("InstallProtocolInterface", 2, EFI_OUT_OF_RESOURCES);

  EFI_HANDLE h1 = nullptr, h2 = nullptr, h3 = nullptr;
  EXPECT_EQ(bs_->InstallProtocolInterface(&h1, &kGuidA, EFI_NATIVE_INTERFACE, &a_), EFI_SUCCESS);
  EXPECT_EQ(bs_->InstallProtocolInterface(&h2, &kGuidA, EFI_NATIVE_INTERFACE, &b_), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(h2, nullptr);
  EXPECT_EQ(bs_->InstallProtocolInterface(&h3, &kGuidA, EFI_NATIVE_INTERFACE, &c_), EFI_SUCCESS);
  EXPECT_EQ(fw_.HandlesWith(kGuidA).size(), 2u);
  EXPECT_EQ(fw_.FaultHits(fault), 1u);

  // Variable services report a chosen status, leaving the size untouched.
  const UINT8 value[4] = {};
  fw_.SetVariable(u"V", kGuidA, value);
  const CHAR16 name[] = {'V', 0};
  fw_.InjectFault("GetVariable", 1, EFI_NOT_AVAILABLE_YET);
  UINT8 buffer[4];
  UINTN size = sizeof buffer;
  EXPECT_EQ(rt_->GetVariable(name, &kGuidA, nullptr, &size, buffer), EFI_NOT_AVAILABLE_YET);
  EXPECT_EQ(size, sizeof buffer);
  EXPECT_EQ(rt_->GetVariable(name, &kGuidA, nullptr, &size, buffer), EFI_SUCCESS);
}

TEST_F(SimFirmwareFaults, GuidFilterCountsOnlyCallsNamingTheGuid) {
  EFI_HANDLE handle = fw_.Install(kGuidA, &a_);
  fw_.Install(kGuidB, &b_, handle);
  auto fault = fw_.InjectFault("HandleProtocol", 2, EFI_DEVICE_ERROR, kGuidB);
  void *found = nullptr;
  EXPECT_EQ(bs_->HandleProtocol(handle, &kGuidB, &found), EFI_SUCCESS);
  EXPECT_EQ(bs_->HandleProtocol(handle, &kGuidA, &found), EFI_SUCCESS);
  EXPECT_EQ(bs_->HandleProtocol(handle, &kGuidB, &found), EFI_DEVICE_ERROR);
  EXPECT_EQ(bs_->HandleProtocol(handle, &kGuidB, &found), EFI_SUCCESS);
  EXPECT_EQ(fw_.FaultHits(fault), 1u);

  // A multiple installation naming the GUID in any pair, every time.
  sim::Fault always;
  always.service = "InstallMultipleProtocolInterfaces";
  always.status = EFI_OUT_OF_RESOURCES;
  always.guid = kGuidC;
  always.times = 0;
  fw_.InjectFault(always);
  for (int i = 0; i < 2; ++i) {
    EFI_HANDLE fresh = nullptr;
    EXPECT_EQ(bs_->InstallMultipleProtocolInterfaces(&fresh, &kGuidA, &a_, &kGuidC, &c_, nullptr),
              EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(fresh, nullptr);
  }
  EFI_HANDLE fresh = nullptr;
  EXPECT_EQ(bs_->InstallMultipleProtocolInterfaces(&fresh, &kGuidA, &a_, nullptr), EFI_SUCCESS);
  EXPECT_TRUE(fw_.HandlesWith(kGuidC).empty());
}

// The counts name every call a sequence makes, so faulting each of them in
// turn reaches every call.
TEST_F(SimFirmwareFaults, CountsEnumerateEveryCallOfASequence) {
  auto sequence = [](EFI_BOOT_SERVICES *bs) {
    EFI_HANDLE handle = nullptr;
    EFI_STATUS status = bs->InstallMultipleProtocolInterfaces(&handle, &kGuidA, nullptr, nullptr);
    void *interface = nullptr;
    if (!EFI_ERROR(status)) {
      status = bs->LocateProtocol(&kGuidA, nullptr, &interface);
    }
    if (!EFI_ERROR(status)) {
      status = bs->InstallProtocolInterface(&handle, &kGuidB, EFI_NATIVE_INTERFACE, nullptr);
    }
    EFI_TPL old = bs->RaiseTPL(TPL_NOTIFY);
    bs->RestoreTPL(old);
    return status;
  };
  std::map<std::string, uint64_t> counts;
  {
    sim::Firmware clean;
    ASSERT_EQ(sequence(clean.BootServices()), EFI_SUCCESS);
    counts = clean.CallCounts();
    ASSERT_EQ(clean.CallLog().size(), 5u);
    EXPECT_EQ(clean.CallLog()[3].service, "RaiseTPL");
    EXPECT_EQ(clean.CallLog()[3].tpl, std::optional<EFI_TPL>(TPL_NOTIFY));
  }
  EXPECT_EQ(counts, (std::map<std::string, uint64_t>{{"InstallMultipleProtocolInterfaces", 1},
                                                     {"LocateProtocol", 1},
                                                     {"InstallProtocolInterface", 1},
                                                     {"RaiseTPL", 1},
                                                     {"RestoreTPL", 1}}));
  for (const auto &[service, count] : counts) {
    if (service == "RaiseTPL" || service == "RestoreTPL") {
      continue;
    }
    for (uint64_t n = 1; n <= count; ++n) {
      sim::Firmware faulted;
      auto fault = faulted.InjectFault(service, n, EFI_ABORTED);
      EXPECT_EQ(sequence(faulted.BootServices()), EFI_ABORTED) << service;
      EXPECT_EQ(faulted.FaultHits(fault), 1u) << service;
      EXPECT_TRUE(faulted.CallLog().back().service == "RestoreTPL");
      EXPECT_EQ(std::count_if(faulted.CallLog().begin(), faulted.CallLog().end(),
                              [](const sim::CallRecord &r) { return r.faulted; }),
                1);
    }
  }
}

TEST_F(SimFirmwareFaults, HooksRunBeforeTheServiceWorks) {
  std::vector<EFI_TPL> runs;
  EFI_EVENT event = CreateRecordingEvent(TPL_CALLBACK, &runs);
  std::vector<EFI_TPL> tplAtRaise;
  fw_.OnCall("RaiseTPL", [&] {
    tplAtRaise.push_back(fw_.CurrentTpl());
    bs_->SignalEvent(event);
  });
  // Signalled before the raise takes effect: the notify runs at once.
  EFI_TPL old = bs_->RaiseTPL(TPL_NOTIFY);
  EXPECT_EQ(tplAtRaise, std::vector<EFI_TPL>{TPL_APPLICATION});
  EXPECT_EQ(runs, std::vector<EFI_TPL>{TPL_CALLBACK});

  // Signalled inside RestoreTPL while still raised: it runs as the TPL drops.
  auto hook = fw_.OnCall("RestoreTPL", [&](const sim::ServiceCall &call) {
    EXPECT_EQ(call.service, "RestoreTPL");
    EXPECT_EQ(bs_->SignalEvent(event), EFI_SUCCESS);
    EXPECT_EQ(runs.size(), 1u);
  });
  bs_->RestoreTPL(old);
  EXPECT_EQ(runs, (std::vector<EFI_TPL>{TPL_CALLBACK, TPL_CALLBACK}));
  fw_.RemoveHook(hook);

  // A hook's own calls run no hooks, so a hook may call its own service.
  int hookRuns = 0;
  fw_.OnCall("SignalEvent", [&] {
    ++hookRuns;
    bs_->SignalEvent(event);
  });
  EXPECT_EQ(bs_->SignalEvent(event), EFI_SUCCESS);
  EXPECT_EQ(hookRuns, 1);
  EXPECT_EQ(fw_.CallCount("SignalEvent"), 4u);
}

TEST_F(SimFirmwareFaults, UnimplementedMembersAbortWithTheirName) {
  EXPECT_DEATH(bs_->CheckEvent(), "CheckEvent");
  EXPECT_DEATH(rt_->GetNextVariableName(), "GetNextVariableName");
  EXPECT_DEATH(fw_.InjectFault("InstalProtocolInterface", 1, EFI_ABORTED), "InstalProtocolInterface");
}

// The firmware on a machine: the interrupt flag follows the TPL, and the
// timer interrupt signals the timer events due on the machine's clock. The
// machine is declared first so that it outlives the firmware.
class SimFirmwareOnAMachine : public ::testing::Test {
 protected:
  SimFirmwareOnAMachine() { fw_.AttachMachine(machine_); }
  void TearDown() override { EXPECT_EQ(fw_.Misuses(), std::vector<std::string>{}); }

  struct Run {
    std::string name;
    EFI_TPL tpl;
    bool interruptsOn;
    uint64_t nowNs;
    bool operator==(const Run &) const = default;
  };
  struct Recorder {
    SimFirmwareOnAMachine *test;
    std::string name;
  };
  static VOID EFIAPI Record(EFI_EVENT, VOID *raw) {
    auto *r = static_cast<Recorder *>(raw);
    SimFirmwareOnAMachine *t = r->test;
    t->runs_.push_back({r->name, t->fw_.CurrentTpl(), t->Cpu().InterruptsEnabled(), t->Clock().NowNs()});
  }

  EFI_EVENT TimerEvent(EFI_TPL tpl, const std::string &name) {
    recorders_.push_back(std::make_unique<Recorder>(Recorder{this, name}));
    EFI_EVENT event = nullptr;
    EXPECT_EQ(bs_->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, tpl, Record, recorders_.back().get(), &event),
              EFI_SUCCESS);
    return event;
  }
  EFI_STATUS SetTimer(EFI_EVENT event, sim::TimerDelay type, uint64_t units) {
    return sim::CallSetTimer(bs_, event, type, units);
  }
  sim::Cpu &Cpu() { return machine_.GetCpu(); }
  sim::Clock &Clock() { return machine_.GetClock(); }
  // Moves the clock and lets the processor take what has fallen due.
  void RunFor(uint64_t ns) {
    Clock().Advance(ns);
    Cpu().InterruptWindow();
  }

  sim::Machine machine_;
  sim::Firmware fw_;
  EFI_BOOT_SERVICES *bs_ = fw_.BootServices();
  std::vector<std::unique_ptr<Recorder>> recorders_;
  std::vector<Run> runs_;
};

TEST_F(SimFirmwareOnAMachine, RaiseToHighLevelClearsTheFlagAndRestoreBelowItSetsIt) {
  for (bool enabled : {true, false}) {
    SCOPED_TRACE(enabled ? "interrupts on" : "interrupts off");
    Cpu().SetInterruptsEnabled(enabled);
    EFI_TPL old = bs_->RaiseTPL(TPL_NOTIFY);
    EXPECT_EQ(Cpu().InterruptsEnabled(), enabled);  // below TPL_HIGH_LEVEL: untouched
    EFI_TPL notify = bs_->RaiseTPL(TPL_HIGH_LEVEL);
    EXPECT_FALSE(Cpu().InterruptsEnabled());
    bs_->RestoreTPL(notify);
    EXPECT_TRUE(Cpu().InterruptsEnabled());
    bs_->RestoreTPL(old);
    EXPECT_TRUE(Cpu().InterruptsEnabled());
  }
  // A caller that had interrupts off gets them on from any RestoreTPL below
  // TPL_HIGH_LEVEL, as from real firmware's.
  Cpu().SetInterruptsEnabled(false);
  bs_->RestoreTPL(bs_->RaiseTPL(TPL_HIGH_LEVEL));
  EXPECT_TRUE(Cpu().InterruptsEnabled());
  Cpu().SetInterruptsEnabled(false);
  bs_->RestoreTPL(bs_->RaiseTPL(TPL_CALLBACK));
  EXPECT_TRUE(Cpu().InterruptsEnabled());

  // Without a machine the TPL touches no flag.
  sim::Firmware alone;
  Cpu().SetInterruptsEnabled(false);
  alone.BootServices()->RestoreTPL(alone.BootServices()->RaiseTPL(TPL_HIGH_LEVEL));
  EXPECT_FALSE(Cpu().InterruptsEnabled());
  Cpu().SetInterruptsEnabled(true);
}

// At TPL_HIGH_LEVEL the flag is clear, so a due timer interrupts nothing;
// RestoreTPL sets the flag, the interrupt is taken, and its handler's
// RestoreTPL runs the notification, with interrupts on.
TEST_F(SimFirmwareOnAMachine, TimerInterruptIsTakenOnlyOnceTheFlagIsSet) {
  EFI_EVENT event = TimerEvent(TPL_NOTIFY, "relative");
  ASSERT_EQ(SetTimer(event, sim::TimerRelative, 50), EFI_SUCCESS);  // 5 µs
  EXPECT_EQ(Cpu().TimerDeadlineNs(), std::optional<uint64_t>(5000));

  EFI_TPL old = bs_->RaiseTPL(TPL_HIGH_LEVEL);
  RunFor(6000);
  EXPECT_TRUE(Cpu().TimerInterruptPending());
  EXPECT_EQ(fw_.TimerInterrupts(), 0u);
  EXPECT_TRUE(runs_.empty());
  fw_.ClearCallLog();
  bs_->RestoreTPL(old);
  EXPECT_EQ(fw_.TimerInterrupts(), 1u);
  EXPECT_EQ(runs_, (std::vector<Run>{{"relative", TPL_NOTIFY, true, 6000}}));
  // The handler makes no service call of its own.
  ASSERT_EQ(fw_.CallLog().size(), 1u);
  EXPECT_EQ(fw_.CallLog()[0].service, "RestoreTPL");
  EXPECT_FALSE(fw_.TimerArmed(event));
  EXPECT_EQ(Cpu().TimerDeadlineNs(), std::nullopt);
  EXPECT_EQ(fw_.CurrentTpl(), TPL_APPLICATION);
  EXPECT_TRUE(Cpu().InterruptsEnabled());

  RunFor(100'000);
  EXPECT_EQ(runs_.size(), 1u);  // one-shot
}

// The handler signals at TPL_HIGH_LEVEL and restores the interrupted TPL:
// notifications above it run inside the interrupt, the others when the
// interrupted code lowers the TPL.
TEST_F(SimFirmwareOnAMachine, TimerInterruptRunsNotificationsAboveTheInterruptedTpl) {
  EFI_EVENT notify = TimerEvent(TPL_NOTIFY, "notify");
  EFI_EVENT callback = TimerEvent(TPL_CALLBACK, "callback");
  ASSERT_EQ(SetTimer(callback, sim::TimerRelative, 10), EFI_SUCCESS);
  ASSERT_EQ(SetTimer(notify, sim::TimerRelative, 20), EFI_SUCCESS);

  EFI_TPL old = bs_->RaiseTPL(TPL_CALLBACK);
  RunFor(5000);  // both due: one interrupt
  EXPECT_EQ(fw_.TimerInterrupts(), 1u);
  EXPECT_EQ(runs_, (std::vector<Run>{{"notify", TPL_NOTIFY, true, 5000}}));
  EXPECT_EQ(fw_.CurrentTpl(), TPL_CALLBACK);
  EXPECT_EQ(fw_.PendingNotifies(), 1u);
  bs_->RestoreTPL(old);
  EXPECT_EQ(runs_, (std::vector<Run>{{"notify", TPL_NOTIFY, true, 5000}, {"callback", TPL_CALLBACK, true, 5000}}));
}

TEST_F(SimFirmwareOnAMachine, SetTimerPeriodicRelativeAndCancel) {
  EFI_EVENT periodic = TimerEvent(TPL_CALLBACK, "periodic");
  EFI_EVENT relative = TimerEvent(TPL_CALLBACK, "relative");
  ASSERT_EQ(SetTimer(periodic, sim::TimerPeriodic, 100), EFI_SUCCESS);  // every 10 µs
  ASSERT_EQ(SetTimer(relative, sim::TimerRelative, 250), EFI_SUCCESS);  // at 25 µs
  EXPECT_EQ(Cpu().TimerDeadlineNs(), std::optional<uint64_t>(10'000));

  RunFor(9'999);
  EXPECT_TRUE(runs_.empty());
  RunFor(1);
  RunFor(10'000);
  RunFor(5'000);   // 25 µs: the relative one
  RunFor(45'000);  // 70 µs: periods at 30..70 missed, counted once
  std::vector<std::string> names;
  std::vector<uint64_t> times;
  for (const Run &run : runs_) {
    names.push_back(run.name);
    times.push_back(run.nowNs);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"periodic", "periodic", "relative", "periodic"}));
  EXPECT_EQ(times, (std::vector<uint64_t>{10'000, 20'000, 25'000, 70'000}));
  EXPECT_EQ(Cpu().TimerDeadlineNs(), std::optional<uint64_t>(80'000));

  // Setting again replaces; cancelling and closing disarm.
  ASSERT_EQ(SetTimer(periodic, sim::TimerRelative, 30), EFI_SUCCESS);
  EXPECT_EQ(Cpu().TimerDeadlineNs(), std::optional<uint64_t>(73'000));
  ASSERT_EQ(SetTimer(periodic, sim::TimerCancel, 0), EFI_SUCCESS);
  EXPECT_FALSE(fw_.TimerArmed(periodic));
  EXPECT_EQ(Cpu().TimerDeadlineNs(), std::nullopt);
  ASSERT_EQ(SetTimer(relative, sim::TimerPeriodic, 0), EFI_SUCCESS);  // every tick
  EXPECT_EQ(Cpu().TimerDeadlineNs(), std::optional<uint64_t>(70'000 + sim::EventTimers::kTickNs));
  ASSERT_EQ(bs_->CloseEvent(relative), EFI_SUCCESS);
  EXPECT_EQ(Cpu().TimerDeadlineNs(), std::nullopt);
  RunFor(sim::EventTimers::kTickNs * 3);
  EXPECT_EQ(runs_.size(), 4u);

  // Relative 0: due at once, taken at the next window.
  ASSERT_EQ(SetTimer(periodic, sim::TimerRelative, 0), EFI_SUCCESS);
  RunFor(0);
  EXPECT_EQ(runs_.size(), 5u);
}

TEST_F(SimFirmwareOnAMachine, SetTimerRefusesWhatIsNotATimerEvent) {
  EFI_EVENT plain = nullptr;
  ASSERT_EQ(bs_->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, Record, nullptr, &plain), EFI_SUCCESS);
  EXPECT_EQ(SetTimer(plain, sim::TimerRelative, 1), EFI_INVALID_PARAMETER);
  EFI_EVENT timer = TimerEvent(TPL_CALLBACK, "timer");
  EXPECT_EQ(SetTimer(timer, static_cast<sim::TimerDelay>(3), 1), EFI_INVALID_PARAMETER);
  EXPECT_FALSE(fw_.TimerArmed(timer));
  EXPECT_EQ(fw_.CallCount("SetTimer"), 2u);
  fw_.InjectFault("SetTimer", 1, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(SetTimer(timer, sim::TimerRelative, 1), EFI_OUT_OF_RESOURCES);
  EXPECT_FALSE(fw_.TimerArmed(timer));
}

TEST_F(SimFirmwareEvents, SetTimerWithoutAMachineAborts) {
  EFI_EVENT event = nullptr;
  ASSERT_EQ(bs_->CreateEvent(EVT_TIMER, TPL_CALLBACK, nullptr, nullptr, &event), EFI_SUCCESS);
  EXPECT_DEATH(sim::CallSetTimer(bs_, event, sim::TimerRelative, 1), "AttachMachine");
}

}  // namespace
