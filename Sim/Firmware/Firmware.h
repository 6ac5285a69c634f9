// The simulated UEFI firmware of the host build: a system table whose boot
// and runtime services run over a real handle database, events dispatched by
// TPL, timer events on the machine's clock, pool memory, a configuration
// table and a variable store. The driver reaches it only through the tables;
// tests also use the test face below to examine it, inject failures and run
// code at chosen service calls.
#pragma once

#include <bit>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Sim/Firmware/EventTimers.h"
#include "Sim/Firmware/GuestMemory.h"
#include "Uefi.h"

namespace sim {

class HobListBuilder;
class Machine;

// How the firmware calls a function a running image gave it (a notify
// function, an unload handler): through the image's processor
// (Sim/Image/ImageRun.h), never directly. Arguments as the Microsoft x64
// convention passes them; the result is RAX.
class DriverCalls {
 public:
  virtual ~DriverCalls() = default;
  virtual uint64_t CallDriver(uint64_t function, std::initializer_list<uint64_t> arguments) = 0;
};

bool SameGuid(const EFI_GUID &a, const EFI_GUID &b);
// "5B1B31A1-9562-11D2-8E3F-00A0C969723B".
std::string GuidToString(const EFI_GUID &guid);

inline constexpr EFI_GUID kLoadedImageProtocolGuid = EFI_LOADED_IMAGE_PROTOCOL_GUID;
inline constexpr EFI_GUID kHobListGuid = EFI_HOB_LIST_GUID;

inline constexpr uint32_t kVariableNonVolatile = 0x00000001;
inline constexpr uint32_t kVariableBootServiceAccess = 0x00000002;
inline constexpr uint32_t kVariableRuntimeAccess = 0x00000004;
inline constexpr uint32_t kVariableAppendWrite = 0x00000040;
inline constexpr uint32_t kVariableDefaultAttributes =
    kVariableNonVolatile | kVariableBootServiceAccess | kVariableRuntimeAccess;

inline constexpr uint32_t kDefaultUefiRevision = (2u << 16) | 70u;

// SetTimer with its real type (the driver's tables leave it untyped).
using SetTimerFunction = EFI_STATUS(EFIAPI *)(EFI_EVENT Event, TimerDelay Type, UINT64 TriggerTime);
inline EFI_STATUS CallSetTimer(EFI_BOOT_SERVICES *bs, EFI_EVENT event, TimerDelay type, uint64_t triggerTime) {
  return std::bit_cast<SetTimerFunction>(bs->SetTimer)(event, type, triggerTime);
}

// What a hook sees of the call it runs in. For the multiple-interface
// services `guid` is the first GUID of the list.
struct ServiceCall {
  std::string_view service;
  const EFI_GUID *guid;
};

// One service call, in the order the calls were made (an outer call comes
// before the calls made inside it, e.g. by notify functions).
struct CallRecord {
  std::string service;
  std::optional<EFI_GUID> guid;  // the first GUID the call names
  EFI_STATUS status;             // EFI_SUCCESS for services returning no status
  bool faulted;                  // the status came from an injected fault
  std::optional<EFI_TPL> tpl;    // RaiseTPL: the new TPL; RestoreTPL: the TPL restored
};

// An injected failure: the `nth` matching call (1-based, counting from when
// the fault is armed) of `service` returns `status` and does nothing else:
// no output parameter is written. With `guid`, only calls naming that GUID
// match (for the multiple-interface services: naming it anywhere in the
// list). `times` consecutive matching calls fail, 0 meaning every one from
// the nth on.
struct Fault {
  std::string service;
  uint64_t nth = 1;
  EFI_STATUS status = EFI_DEVICE_ERROR;
  std::optional<EFI_GUID> guid;
  uint64_t times = 1;
};

struct ProtocolEntry {
  EFI_GUID guid;
  void *interface;
};

struct StoredVariable {
  uint32_t attributes;
  std::vector<uint8_t> data;
};

class Firmware {
 public:
  using HookId = uint64_t;
  using FaultId = uint64_t;

  // The newest live Firmware is the current one, unless a Scope selects
  // another for its lifetime. With `memory` (which must outlive it) the
  // firmware hands out that memory instead of a region of its own: a
  // fuzzer's one region, reset between inputs (GuestMemory::Reset).
  explicit Firmware(GuestMemory *memory = nullptr);
  ~Firmware();
  Firmware(const Firmware &) = delete;
  Firmware &operator=(const Firmware &) = delete;

  // The instance the service tables forward to; calling a service with none
  // aborts.
  static Firmware *Current();
  class Scope {
   public:
    explicit Scope(Firmware &firmware);
    ~Scope();
    Scope(const Scope &) = delete;
    Scope &operator=(const Scope &) = delete;

   private:
    Firmware *firmware_;
  };

  EFI_SYSTEM_TABLE *SystemTable();
  EFI_BOOT_SERVICES *BootServices();
  EFI_RUNTIME_SERVICES *RuntimeServices();

  // The memory everything the firmware hands out lies in: the tables a
  // running image sees, pools, pages, HOB lists, loaded-image records.
  GuestMemory &Memory();

  // A running image's view: a system table and service tables of their own
  // in Memory(), the same but for the members, each the address `member`
  // gives for its byte offset in EFI_BOOT_SERVICES (`runtime` false) or
  // EFI_RUNTIME_SERVICES; the configuration table is shared. From then on
  // `calls` makes the firmware's calls of what the image gave it. Once per
  // Firmware; returns the system table.
  EFI_SYSTEM_TABLE *SetImageServices(const std::function<uint64_t(bool runtime, size_t offset)> &member,
                                     DriverCalls &calls);
  EFI_SYSTEM_TABLE *ImageSystemTable();  // nullptr before SetImageServices
  // While one lives, the service calls are the running image's: the events
  // they create have the image's notify functions.
  class ImageCall {
   public:
    explicit ImageCall(Firmware &firmware);
    ~ImageCall();
    ImageCall(const ImageCall &) = delete;
    ImageCall &operator=(const ImageCall &) = delete;

   private:
    Firmware &firmware_;
    bool outer_;
  };
  // Hdr.Revision of the system table and both service tables (CRCs follow).
  void SetRevision(uint32_t revision);

  // The machine the firmware runs on; it must outlive the Firmware. As in
  // UEFI firmware, the processor's interrupt flag follows the TPL: RaiseTPL to
  // TPL_HIGH_LEVEL from below clears it, RestoreTPL to below TPL_HIGH_LEVEL
  // sets it (also where the firmware restores a TPL itself, at the end of
  // InstallMultipleProtocolInterfaces), and notification functions run with
  // it set. The services' internal locks are not modelled: no other service
  // touches the flag. The machine's timer interrupt runs the firmware's
  // handler (below), and SetTimer runs on the machine's virtual clock.
  // Without a machine the TPL touches no flag and SetTimer aborts.
  void AttachMachine(Machine &machine);

  // TPL. SetTpl sets the starting TPL, dispatches nothing and leaves the
  // interrupt flag as it is.
  EFI_TPL CurrentTpl() const;
  void SetTpl(EFI_TPL tpl);

  // Timers. SetTimer arms an EVT_TIMER event (sim::EventTimers: 100 ns units,
  // TimerRelative, TimerPeriodic, TimerCancel; CloseEvent cancels) and sets
  // the processor's timer deadline to the earliest due time. The timer
  // interrupt handler does what UEFI firmware's does: it raises the TPL to
  // TPL_HIGH_LEVEL, signals the timer events due on the clock, and restores
  // the interrupted TPL, which runs the notifications above it with
  // interrupts on. It makes no service call (none is counted or logged).
  uint64_t TimerInterrupts() const;
  bool TimerArmed(EFI_EVENT event) const;

  // Handle database. Handles are never reused, so a stale handle stays
  // invalid. Order: handle creation; protocols in installation order.
  std::vector<EFI_HANDLE> Handles() const;
  // Handles ever created, and the live ones among those created after the
  // first `created`: what appeared since a count was taken, in time linear
  // in what is new.
  size_t HandlesCreated() const;
  std::vector<EFI_HANDLE> HandlesCreatedSince(size_t created) const;
  bool IsHandle(EFI_HANDLE handle) const;
  std::vector<ProtocolEntry> Protocols(EFI_HANDLE handle) const;
  // The interface of `guid` on `handle`, or nullopt when it is not there.
  std::optional<void *> Interface(EFI_HANDLE handle, const EFI_GUID &guid) const;
  std::vector<EFI_HANDLE> HandlesWith(const EFI_GUID &guid) const;
  // Installs without a service call (not counted, logged or faulted);
  // notifies registered on the GUID are signalled as by the service.
  EFI_HANDLE Install(const EFI_GUID &guid, void *interface, EFI_HANDLE handle = nullptr);
  // RegisterProtocolNotify registrations currently on `guid`.
  size_t NotifyRegistrations(const EFI_GUID &guid) const;

  // An image handle: EFI_LOADED_IMAGE_PROTOCOL with SystemTable set, owned
  // by the Firmware. The driver's entry point may set its Unload field.
  EFI_HANDLE CreateImageHandle();
  EFI_LOADED_IMAGE_PROTOCOL *LoadedImage(EFI_HANDLE image) const;

  // Events. Signal acts as SignalEvent without being a service call.
  bool IsEvent(EFI_EVENT event) const;
  size_t OpenEvents() const;
  void Signal(EFI_EVENT event);
  // Signalled notify-signal events waiting for the TPL to drop.
  size_t PendingNotifies() const;

  // Configuration table. SetConfigurationEntry adds or replaces by GUID;
  // SetConfigurationEntries sets the whole table (duplicates allowed).
  void SetConfigurationEntry(const EFI_GUID &guid, void *table);
  void RemoveConfigurationEntry(const EFI_GUID &guid);
  void SetConfigurationEntries(std::vector<EFI_CONFIGURATION_TABLE> entries);
  std::optional<void *> ConfigurationEntry(const EFI_GUID &guid) const;
  // Builds the list, keeps the builder (and so the list) alive as long as
  // the Firmware, and sets it as the EFI_HOB_LIST_GUID entry. Returns the
  // list's address.
  void *PublishHobList(HobListBuilder builder, bool appendEnd = true);

  // Variable store, bypassing the services' checks.
  void SetVariable(std::u16string_view name, const EFI_GUID &guid, std::span<const uint8_t> data,
                   uint32_t attributes = kVariableDefaultAttributes);
  template <typename T>
  void SetVariableOf(std::u16string_view name, const EFI_GUID &guid, const T &value,
                     uint32_t attributes = kVariableDefaultAttributes) {
    SetVariable(name, guid, std::span(reinterpret_cast<const uint8_t *>(&value), sizeof(T)), attributes);
  }
  void RemoveVariable(std::u16string_view name, const EFI_GUID &guid);
  std::optional<StoredVariable> Variable(std::u16string_view name, const EFI_GUID &guid) const;

  // Pool memory from AllocatePool (and ProtocolsPerHandle,
  // LocateHandleBuffer) not yet freed. New pool memory is filled with 0xAF.
  size_t LivePoolAllocations() const;
  bool IsPoolAllocation(const void *buffer) const;
  size_t LivePageAllocations() const;

  // Stall adds to the total and calls the handler (e.g. to advance a
  // simulated clock). SetWatchdogTimer records its timeout.
  uint64_t StalledMicroseconds() const;
  void SetStallHandler(std::function<void(uint64_t microseconds)> handler);
  std::optional<uint64_t> WatchdogTimeout() const;

  // Fault injection. Unknown service names, and services that return no
  // status, abort.
  FaultId InjectFault(Fault fault);
  FaultId InjectFault(std::string service, uint64_t nth, EFI_STATUS status);
  FaultId InjectFault(std::string service, uint64_t nth, EFI_STATUS status, const EFI_GUID &guid);
  void ClearFault(FaultId id);
  void ClearFaults();
  // Calls the fault has failed so far.
  uint64_t FaultHits(FaultId id) const;

  // Hooks run at every call of `service`, before it does its work (and
  // before an injected fault applies). Service calls made inside a hook are
  // counted and logged but run no hooks.
  HookId OnCall(std::string service, std::function<void(const ServiceCall &)> hook);
  HookId OnCall(std::string service, std::function<void()> hook);
  void RemoveHook(HookId id);

  // Calls per service name, since construction or the last reset.
  uint64_t CallCount(std::string_view service) const;
  std::map<std::string, uint64_t> CallCounts() const;
  void ResetCallCounts();
  const std::vector<CallRecord> &CallLog() const;
  void ClearCallLog();

  // Uses real firmware would not survive or that UEFI forbids, which the
  // simulation tolerates: RestoreTPL above the current TPL, RaiseTPL below
  // it, a notify function returning at another TPL than its own, FreePool or
  // FreePages of memory not allocated so, a non-NULL handle, event or notify
  // registration that is not (or no longer) one. One line each.
  const std::vector<std::string> &Misuses() const;
  void ClearMisuses();

  // Every service name the tables implement.
  static const std::vector<std::string> &ServiceNames();
  // Whether a service returns an EFI_STATUS, and so can be made to fail.
  static bool ReturnsStatus(std::string_view service);

  struct Impl;

 private:
  // The service tables reach the current instance's state through it.
  friend Impl &CurrentImpl();
  std::unique_ptr<Impl> impl_;
};

}  // namespace sim
