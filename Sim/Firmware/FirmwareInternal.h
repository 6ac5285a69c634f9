// What the files of the simulated firmware share: its private state
// (Firmware::Impl), the records it keeps and a few helpers.
#pragma once

#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Sim/Firmware/Firmware.h"
#include "Sim/Firmware/GuestMemory.h"
#include "Sim/Firmware/HobListBuilder.h"

namespace sim {
namespace firmware_internal {

// Never returns, so a caller such as Install needs no path for the case it reports.
[[noreturn]] void Abort(const std::string &message);

// Orders GUIDs by their raw bytes, which is enough for a map key but is not numeric order. On a
// little-endian machine a Data1 of 0x100 (bytes 00 01 00 00) sorts before a Data1 of 1 (bytes 01
// 00 00 00).
struct GuidLess {
  bool operator()(const EFI_GUID &a, const EFI_GUID &b) const { return std::memcmp(&a, &b, sizeof a) < 0; }
};

uint32_t Crc32(const void *data, size_t size);

// Works for a table that begins with an EFI header named Hdr. HeaderSize must already be set and
// must not exceed the table, because it decides how many bytes are summed. A later change within
// those bytes leaves the sum stale until this runs again.
template <typename Table>
void UpdateCrc(Table &table) {
  // The checksum field lies inside the summed range, so it has to be zero while the sum is taken;
  // otherwise the old value would feed into the new one.
  table.Hdr.CRC32 = 0;
  table.Hdr.CRC32 = Crc32(&table, table.Hdr.HeaderSize);
}

// The address of a record is the EFI_HANDLE that callers hold. InstallChecked refuses a GUID the
// handle already carries, so Find's first match is also the only one. The pointer Find returns
// goes stale as soon as an entry is added to or erased from `protocols`.
struct HandleRecord {
  struct Entry {
    EFI_GUID guid;
    void *interface;
    uint64_t sequence;  // global installation order
  };
  // Cleared when the last protocol is removed. No code in the handle database sets it again, so a
  // dead handle is not revived by a later install.
  bool live = true;
  std::vector<Entry> protocols;

  Entry *Find(const EFI_GUID &guid) {
    for (Entry &entry : protocols) {
      if (SameGuid(entry.guid, guid)) {
        return &entry;
      }
    }
    return nullptr;
  }
};

struct EventRecord {
  uint32_t type;
  EFI_TPL notifyTpl;
  EFI_EVENT_NOTIFY notify;
  void *context;
  bool open = true;
  bool signalled = false;
  bool queued = false;
  bool byImage = false;  // created by a running image: its notify is the image's
};

struct Registration {
  EFI_GUID guid;
  EventRecord *event;
  // Interfaces installed after this one are new to the registration.
  uint64_t lastSequence;
  bool live = true;
};

struct VariableKey {
  std::u16string name;
  EFI_GUID guid;
  // Name first, then GUID, so one name under two GUIDs makes two variables. Names compare by code
  // unit, which makes case count: "Boot" and "boot" are different keys.
  bool operator<(const VariableKey &other) const {
    if (name != other.name) {
      return name < other.name;
    }
    return GuidLess{}(guid, other.guid);
  }
};

// Borrowed pointers for short use. `entry` points into the handle's vector and dangles after any
// install or removal on that handle, while `handle` stays valid because records are kept.
struct Match {
  HandleRecord *handle;
  HandleRecord::Entry *entry;
};

}  // namespace firmware_internal

struct Firmware::Impl {
  // The records above, as the members below name them.
  using HandleRecord = firmware_internal::HandleRecord;
  using EventRecord = firmware_internal::EventRecord;
  using Registration = firmware_internal::Registration;
  using VariableKey = firmware_internal::VariableKey;
  using Match = firmware_internal::Match;
  using GuidLess = firmware_internal::GuidLess;

  // First, so that it goes last: everything handed out lies in it. A
  // firmware made on the caller's memory borrows it (ownMemory empty).
  std::unique_ptr<GuestMemory> ownMemory;
  GuestMemory &memory;
  EFI_SYSTEM_TABLE st{};
  EFI_BOOT_SERVICES bs{};
  EFI_RUNTIME_SERVICES rt{};
  CHAR16 *vendor = nullptr;
  // The tables a running image is handed (SetImageServices), in memory.
  EFI_SYSTEM_TABLE *imageSt = nullptr;
  EFI_BOOT_SERVICES *imageBs = nullptr;
  EFI_RUNTIME_SERVICES *imageRt = nullptr;
  // The configuration table as the tables point to it, in memory.
  EFI_CONFIGURATION_TABLE *configCopy = nullptr;
  size_t configCapacity = 0;
  DriverCalls *driverCalls = nullptr;
  // A running image's call is being served (Firmware::ImageCallScope).
  bool imageCalling = false;
  // InstallMultiple raises this by plain assignment but lowers it through RestoreInternal, so that
  // notifies held back in the meantime get their turn.
  EFI_TPL tpl = TPL_APPLICATION;

  // Every handle and event ever created, in creation order; dead ones stay
  // so that their addresses are never handed out again.
  std::vector<std::unique_ptr<HandleRecord>> handles;
  std::vector<std::unique_ptr<EventRecord>> events;
  std::vector<std::unique_ptr<Registration>> registrations;
  uint64_t nextSequence = 1;
  // Pending notify-signal events by TPL, FIFO within one TPL.
  std::map<EFI_TPL, std::deque<EventRecord *>, std::greater<>> pending;
  std::vector<EFI_LOADED_IMAGE_PROTOCOL *> images;  // in memory
  // Stable storage, in memory, for the GUID pointers ProtocolsPerHandle returns.
  std::map<EFI_GUID, EFI_GUID *, GuidLess> guidStore;

  std::vector<EFI_CONFIGURATION_TABLE> config;
  std::vector<std::unique_ptr<HobListBuilder>> hobLists;
  std::map<VariableKey, StoredVariable> variables;

  Machine *machine = nullptr;
  EventTimers timers;
  uint64_t timerInterrupts = 0;

  std::unordered_map<const void *, size_t> pools;
  std::unordered_map<uint64_t, size_t> pages;
  uint64_t stalledMicroseconds = 0;
  std::function<void(uint64_t)> stallHandler;
  std::optional<uint64_t> watchdogTimeout;

  struct ArmedFault {
    FaultId id;
    Fault fault;
    uint64_t seen = 0;
    uint64_t hits = 0;
    bool live = true;
  };
  std::vector<ArmedFault> faults;
  FaultId nextFaultId = 1;
  struct Hook {
    HookId id;
    std::string service;
    std::function<void(const ServiceCall &)> run;
  };
  std::vector<Hook> hooks;
  HookId nextHookId = 1;
  int hookDepth = 0;
  // The transparent comparison lets a string_view be looked up without building a std::string
  // first.
  std::map<std::string, uint64_t, std::less<>> counts;
  std::vector<CallRecord> log;
  std::vector<std::string> misuses;

  explicit Impl(GuestMemory *borrowed);

  // Zeroed memory for one T, or abort: the firmware's own records.
  template <typename T>
  T *NewRecord() {
    void *block = memory.Allocate(sizeof(T), alignof(T) < 16 ? 16 : alignof(T));
    if (block == nullptr) firmware_internal::Abort("the firmware's memory is full");
    std::memset(block, 0, sizeof(T));
    return static_cast<T *>(block);
  }
  // Calls a notify function or an unload handler: through the running
  // image's processor when the image gave it, directly otherwise.
  void CallNotify(EventRecord *event);
  EFI_STATUS CallUnload(EFI_LOADED_IMAGE_PROTOCOL *loaded, EFI_HANDLE image);

  // Records the caller's mistake and carries on. The service that noticed it still has to return
  // its own error status.
  void Misuse(std::string text) { misuses.push_back(std::move(text)); }

  // ---- Service call bookkeeping.

  size_t Enter(std::string_view name, const std::vector<EFI_GUID> &guids, std::optional<EFI_TPL> tplArg);
  // A value is the status to answer with instead of doing the work; nullopt means the call goes
  // ahead.
  std::optional<EFI_STATUS> TakeFault(std::string_view name, const std::vector<EFI_GUID> &guids);

  // Wraps one service call: Enter opens its log record, then either TakeFault answers or `work`
  // does, and the status goes into the record. On a fault `work` is not run at all, so the call
  // has none of its usual effects. Until `work` returns, the record does not yet hold the call's
  // final status.
  template <typename Work>
  EFI_STATUS Service(std::string_view name, const std::vector<EFI_GUID> &guids, Work &&work) {
    // Kept as an index because `work` can reach callbacks, such as an image's Unload, that call
    // services again. Those calls can grow `log` and move its elements, which would break a
    // reference but not an index.
    size_t index = Enter(name, guids, std::nullopt);
    if (auto faulted = TakeFault(name, guids)) {
      log[index].status = *faulted;
      log[index].faulted = true;
      return *faulted;
    }
    EFI_STATUS status = work();
    log[index].status = status;
    return status;
  }

  // ---- Handles.

  HandleRecord *LiveHandle(EFI_HANDLE handle, std::string_view service);
  // The quiet counterpart of LiveHandle: it records no misuse, so it suits questions where a dead
  // handle is an ordinary answer.
  const HandleRecord *FindLive(EFI_HANDLE handle) const;
  std::vector<Match> Carrying(const EFI_GUID &guid);
  EFI_STATUS InstallChecked(EFI_HANDLE *handle, const EFI_GUID &guid, void *interface, std::string_view service);
  EFI_STATUS InstallProtocolInterface(EFI_HANDLE *handle, const EFI_GUID *protocol, EFI_INTERFACE_TYPE type,
                                      void *interface);
  EFI_STATUS UninstallProtocolInterface(EFI_HANDLE handle, const EFI_GUID *protocol, void *interface);
  EFI_STATUS RemoveEntry(HandleRecord *record, const EFI_GUID &guid, void *interface);

  using Pairs = std::vector<std::pair<const EFI_GUID *, void *>>;

  // Both functions dereference every GUID pointer in `pairs` without a check, so none may be null.
  EFI_STATUS InstallMultiple(EFI_HANDLE *handle, const Pairs &pairs);
  EFI_STATUS UninstallMultiple(EFI_HANDLE handle, const Pairs &pairs);
  EFI_STATUS HandleProtocol(EFI_HANDLE handle, const EFI_GUID *protocol, void **interface);
  const EFI_GUID *InternGuid(const EFI_GUID &guid);
  EFI_STATUS ProtocolsPerHandle(EFI_HANDLE handle, EFI_GUID ***protocols, UINTN *count);

  // ---- Images.

  EFI_STATUS UnloadImage(EFI_HANDLE image);

  // ---- Searches and protocol notify registrations.

  void NotifyInstalled(const EFI_GUID &guid);
  Registration *FindRegistration(const void *key, std::string_view service);
  std::optional<Match> NextForRegistration(Registration *registration);
  EFI_STATUS LocateProtocol(const EFI_GUID *protocol, void *key, void **interface);
  EFI_STATUS Search(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *protocol, void *key, std::string_view service,
                    std::vector<EFI_HANDLE> &out);
  EFI_STATUS LocateHandle(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *protocol, void *key, UINTN *bufferSize,
                          EFI_HANDLE *buffer);
  EFI_STATUS LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *protocol, void *key, UINTN *count,
                                EFI_HANDLE **buffer);
  EFI_STATUS RegisterProtocolNotify(const EFI_GUID *protocol, EFI_EVENT event, void **registrationOut);

  // ---- Events and TPL.

  EventRecord *LiveEvent(EFI_EVENT event, std::string_view service);
  EFI_STATUS CreateEvent(uint32_t type, EFI_TPL notifyTpl, EFI_EVENT_NOTIFY notify, void *context, EFI_EVENT *event);
  void Unqueue(EventRecord *event);
  EFI_STATUS CloseEvent(EFI_EVENT event);
  void SignalInternal(EventRecord *event);
  EFI_STATUS SignalEvent(EFI_EVENT event);
  void Dispatch(EFI_TPL level);
  size_t PendingCount() const;
  void SetInterruptFlag(bool on);
  EFI_TPL RaiseTpl(EFI_TPL newTpl);
  void RestoreInternal(EFI_TPL oldTpl);
  void RestoreTpl(EFI_TPL oldTpl);

  // ---- Timers.

  void ProgramTimerDeadline();
  EFI_STATUS SetTimer(EFI_EVENT event, TimerDelay type, uint64_t triggerTime);
  void TimerInterrupt();

  // ---- Memory.

  EFI_STATUS PoolAllocate(size_t size, void **buffer);
  static bool IsPoolType(EFI_MEMORY_TYPE type);
  EFI_STATUS AllocatePool(EFI_MEMORY_TYPE type, UINTN size, void **buffer);
  EFI_STATUS FreePool(void *buffer);
  EFI_STATUS AllocatePages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memoryType, UINTN count,
                           EFI_PHYSICAL_ADDRESS *memory);
  EFI_STATUS FreePages(EFI_PHYSICAL_ADDRESS memory, UINTN count);

  // ---- Configuration table.

  void SyncConfig();
  EFI_CONFIGURATION_TABLE *FindConfig(const EFI_GUID &guid);
  EFI_STATUS SetConfig(const EFI_GUID &guid, void *table);
  EFI_STATUS InstallConfigurationTable(const EFI_GUID *guid, void *table);

  // ---- Variables.

  EFI_STATUS GetVariable(const CHAR16 *name, const EFI_GUID *guid, uint32_t *attributes, UINTN *dataSize, void *data);
  EFI_STATUS SetVariable(const CHAR16 *name, const EFI_GUID *guid, uint32_t attributes, UINTN dataSize,
                         const void *data);
};

// The instance the service tables forward to.
Firmware::Impl &CurrentImpl();

}  // namespace sim
