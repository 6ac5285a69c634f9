#include "Sim/Firmware/Firmware.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "Sim/Firmware/HobListBuilder.h"
#include "Sim/Machine/Machine.h"

namespace sim {
namespace {

constexpr uint64_t kSystemTableSignature = 0x5453595320494249ULL;      // "IBI SYST"
constexpr uint64_t kBootServicesSignature = 0x56524553544F4F42ULL;     // "BOOTSERV"
constexpr uint64_t kRuntimeServicesSignature = 0x56524553544E5552ULL;  // "RUNTSERV"
constexpr uint8_t kFreshMemoryFill = 0xAF;
// Larger requests fail as out of resources instead of reaching the host
// allocator, which would end the process under the sanitizers.
constexpr size_t kMaxAllocation = size_t{1} << 30;
constexpr size_t kPageSize = 4096;

[[noreturn]] void Abort(const std::string &message) {
  std::fprintf(stderr, "sim::Firmware: %s\n", message.c_str());
  std::fflush(stderr);
  std::abort();
}

struct GuidLess {
  bool operator()(const EFI_GUID &a, const EFI_GUID &b) const { return std::memcmp(&a, &b, sizeof a) < 0; }
};

uint32_t Crc32(const void *data, size_t size) {
  uint32_t crc = 0xFFFFFFFFu;
  const auto *bytes = static_cast<const uint8_t *>(data);
  for (size_t i = 0; i < size; ++i) {
    crc ^= bytes[i];
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
  }
  return ~crc;
}

template <typename Table>
void UpdateCrc(Table &table) {
  table.Hdr.CRC32 = 0;
  table.Hdr.CRC32 = Crc32(&table, table.Hdr.HeaderSize);
}

std::u16string ToU16(const CHAR16 *name) {
  std::u16string out;
  for (; *name != 0; ++name) {
    out.push_back(static_cast<char16_t>(*name));
  }
  return out;
}

std::vector<EFI_GUID> GuidsOf(const EFI_GUID *guid) {
  if (guid == nullptr) {
    return {};
  }
  return {*guid};
}

// Services that return no status: hooks apply, faults do not.
const std::vector<std::string> &VoidServices() {
  static const std::vector<std::string> names = {"RaiseTPL", "RestoreTPL", "CopyMem", "SetMem"};
  return names;
}

bool IsVoidService(std::string_view name) {
  const auto &names = VoidServices();
  return std::find(names.begin(), names.end(), name) != names.end();
}

void CheckServiceName(std::string_view name) {
  const auto &names = Firmware::ServiceNames();
  if (std::find(names.begin(), names.end(), name) == names.end()) {
    Abort("no service named \"" + std::string(name) + "\"");
  }
}

std::vector<Firmware *> &CurrentStack() {
  static std::vector<Firmware *> stack;
  return stack;
}

void RemoveFromStack(Firmware *firmware, bool all) {
  auto &stack = CurrentStack();
  for (auto it = stack.end(); it != stack.begin();) {
    --it;
    if (*it == firmware) {
      it = stack.erase(it);
      if (!all) {
        return;
      }
    }
  }
}

struct HandleRecord {
  struct Entry {
    EFI_GUID guid;
    void *interface;
    uint64_t sequence;  // global installation order
  };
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
  bool operator<(const VariableKey &other) const {
    if (name != other.name) {
      return name < other.name;
    }
    return GuidLess{}(guid, other.guid);
  }
};

struct Match {
  HandleRecord *handle;
  HandleRecord::Entry *entry;
};

}  // namespace

bool SameGuid(const EFI_GUID &a, const EFI_GUID &b) { return std::memcmp(&a, &b, sizeof a) == 0; }

std::string GuidToString(const EFI_GUID &guid) {
  char text[40];
  std::snprintf(text, sizeof text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", guid.Data1, guid.Data2,
                guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5],
                guid.Data4[6], guid.Data4[7]);
  return text;
}

const std::vector<std::string> &Firmware::ServiceNames() {
  static const std::vector<std::string> names = {"RaiseTPL",
                                                 "RestoreTPL",
                                                 "AllocatePages",
                                                 "FreePages",
                                                 "AllocatePool",
                                                 "FreePool",
                                                 "CreateEvent",
                                                 "SetTimer",
                                                 "SignalEvent",
                                                 "CloseEvent",
                                                 "InstallProtocolInterface",
                                                 "UninstallProtocolInterface",
                                                 "HandleProtocol",
                                                 "RegisterProtocolNotify",
                                                 "LocateHandle",
                                                 "InstallConfigurationTable",
                                                 "UnloadImage",
                                                 "Stall",
                                                 "SetWatchdogTimer",
                                                 "ProtocolsPerHandle",
                                                 "LocateHandleBuffer",
                                                 "LocateProtocol",
                                                 "InstallMultipleProtocolInterfaces",
                                                 "UninstallMultipleProtocolInterfaces",
                                                 "CopyMem",
                                                 "SetMem",
                                                 "GetVariable",
                                                 "SetVariable"};
  return names;
}

struct Firmware::Impl {
  EFI_SYSTEM_TABLE st{};
  EFI_BOOT_SERVICES bs{};
  EFI_RUNTIME_SERVICES rt{};
  CHAR16 vendor[4] = {'S', 'i', 'm', 0};
  EFI_TPL tpl = TPL_APPLICATION;

  // Every handle and event ever created, in creation order; dead ones stay
  // so that their addresses are never handed out again.
  std::vector<std::unique_ptr<HandleRecord>> handles;
  std::vector<std::unique_ptr<EventRecord>> events;
  std::vector<std::unique_ptr<Registration>> registrations;
  uint64_t nextSequence = 1;
  // Pending notify-signal events by TPL, FIFO within one TPL.
  std::map<EFI_TPL, std::deque<EventRecord *>, std::greater<>> pending;
  std::vector<std::unique_ptr<EFI_LOADED_IMAGE_PROTOCOL>> images;
  // Stable storage for the GUID pointers ProtocolsPerHandle returns.
  std::map<EFI_GUID, std::unique_ptr<EFI_GUID>, GuidLess> guidStore;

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
  std::map<std::string, uint64_t, std::less<>> counts;
  std::vector<CallRecord> log;
  std::vector<std::string> misuses;

  Impl();
  ~Impl();

  void Misuse(std::string text) { misuses.push_back(std::move(text)); }

  // ---- Service call bookkeeping.

  size_t Enter(std::string_view name, const std::vector<EFI_GUID> &guids, std::optional<EFI_TPL> tplArg) {
    auto count = counts.find(name);
    if (count == counts.end()) {
      count = counts.emplace(std::string(name), 0).first;
    }
    ++count->second;
    size_t index = log.size();
    log.push_back(
        {std::string(name), guids.empty() ? std::nullopt : std::optional(guids[0]), EFI_SUCCESS, false, tplArg});
    if (hookDepth == 0) {
      std::vector<Hook> toRun;
      for (const Hook &hook : hooks) {
        if (hook.service == name) {
          toRun.push_back(hook);
        }
      }
      ServiceCall call{name, guids.empty() ? nullptr : &guids[0]};
      ++hookDepth;
      for (const Hook &hook : toRun) {
        hook.run(call);
      }
      --hookDepth;
    }
    return index;
  }

  std::optional<EFI_STATUS> TakeFault(std::string_view name, const std::vector<EFI_GUID> &guids) {
    std::optional<EFI_STATUS> result;
    for (ArmedFault &armed : faults) {
      if (!armed.live || armed.fault.service != name) {
        continue;
      }
      if (armed.fault.guid) {
        bool named = std::any_of(guids.begin(), guids.end(),
                                 [&](const EFI_GUID &guid) { return SameGuid(guid, *armed.fault.guid); });
        if (!named) {
          continue;
        }
      }
      ++armed.seen;
      bool inWindow =
          armed.seen >= armed.fault.nth && (armed.fault.times == 0 || armed.seen < armed.fault.nth + armed.fault.times);
      if (inWindow && !result) {
        ++armed.hits;
        result = armed.fault.status;
      }
    }
    return result;
  }

  template <typename Work>
  EFI_STATUS Service(std::string_view name, const std::vector<EFI_GUID> &guids, Work &&work) {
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

  HandleRecord *LiveHandle(EFI_HANDLE handle, std::string_view service) {
    if (handle == nullptr) {
      return nullptr;
    }
    for (auto &record : handles) {
      if (record.get() == handle) {
        if (record->live) {
          return record.get();
        }
        Misuse(std::string(service) + ": handle " + std::to_string(reinterpret_cast<uintptr_t>(handle)) +
               " no longer exists");
        return nullptr;
      }
    }
    Misuse(std::string(service) + ": " + std::to_string(reinterpret_cast<uintptr_t>(handle)) + " is not a handle");
    return nullptr;
  }

  const HandleRecord *FindLive(EFI_HANDLE handle) const {
    for (const auto &record : handles) {
      if (record.get() == handle && record->live) {
        return record.get();
      }
    }
    return nullptr;
  }

  // Live (handle, entry) pairs carrying `guid`, in installation order.
  std::vector<Match> Carrying(const EFI_GUID &guid) {
    std::vector<Match> matches;
    for (auto &record : handles) {
      if (!record->live) {
        continue;
      }
      if (HandleRecord::Entry *entry = record->Find(guid)) {
        matches.push_back({record.get(), entry});
      }
    }
    std::sort(matches.begin(), matches.end(),
              [](const Match &a, const Match &b) { return a.entry->sequence < b.entry->sequence; });
    return matches;
  }

  void NotifyInstalled(const EFI_GUID &guid) {
    std::vector<EventRecord *> toSignal;
    for (auto &registration : registrations) {
      if (registration->live && SameGuid(registration->guid, guid)) {
        toSignal.push_back(registration->event);
      }
    }
    for (EventRecord *event : toSignal) {
      if (event->open) {
        SignalInternal(event);
      }
    }
  }

  EFI_STATUS InstallChecked(EFI_HANDLE *handle, const EFI_GUID &guid, void *interface, std::string_view service) {
    HandleRecord *record = nullptr;
    if (*handle != nullptr) {
      record = LiveHandle(*handle, service);
      if (record == nullptr || record->Find(guid) != nullptr) {
        return EFI_INVALID_PARAMETER;
      }
    } else {
      handles.push_back(std::make_unique<HandleRecord>());
      record = handles.back().get();
      *handle = record;
    }
    record->protocols.push_back({guid, interface, nextSequence++});
    NotifyInstalled(guid);
    return EFI_SUCCESS;
  }

  EFI_STATUS InstallProtocolInterface(EFI_HANDLE *handle, const EFI_GUID *protocol, EFI_INTERFACE_TYPE type,
                                      void *interface) {
    if (handle == nullptr || protocol == nullptr || type != EFI_NATIVE_INTERFACE) {
      return EFI_INVALID_PARAMETER;
    }
    return InstallChecked(handle, *protocol, interface, "InstallProtocolInterface");
  }

  EFI_STATUS UninstallProtocolInterface(EFI_HANDLE handle, const EFI_GUID *protocol, void *interface) {
    if (protocol == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    HandleRecord *record = LiveHandle(handle, "UninstallProtocolInterface");
    if (record == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    return RemoveEntry(record, *protocol, interface);
  }

  EFI_STATUS RemoveEntry(HandleRecord *record, const EFI_GUID &guid, void *interface) {
    HandleRecord::Entry *entry = record->Find(guid);
    if (entry == nullptr || entry->interface != interface) {
      return EFI_NOT_FOUND;
    }
    record->protocols.erase(record->protocols.begin() + (entry - record->protocols.data()));
    if (record->protocols.empty()) {
      record->live = false;
    }
    return EFI_SUCCESS;
  }

  using Pairs = std::vector<std::pair<const EFI_GUID *, void *>>;

  EFI_STATUS InstallMultiple(EFI_HANDLE *handle, const Pairs &pairs) {
    if (handle == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    // As in real firmware the installations run at TPL_NOTIFY, so notifies
    // on any of them run once all are installed.
    EFI_TPL oldTpl = tpl;
    tpl = std::max(tpl, TPL_NOTIFY);
    EFI_HANDLE original = *handle;
    EFI_STATUS status = EFI_SUCCESS;
    size_t installed = 0;
    for (const auto &[guid, interface] : pairs) {
      status = InstallChecked(handle, *guid, interface, "InstallMultipleProtocolInterfaces");
      if (EFI_ERROR(status)) {
        break;
      }
      ++installed;
    }
    if (EFI_ERROR(status)) {
      auto *record = static_cast<HandleRecord *>(*handle);
      for (size_t i = installed; i-- > 0;) {
        RemoveEntry(record, *pairs[i].first, pairs[i].second);
      }
      *handle = original;
    }
    RestoreInternal(oldTpl);
    return status;
  }

  EFI_STATUS UninstallMultiple(EFI_HANDLE handle, const Pairs &pairs) {
    HandleRecord *record = LiveHandle(handle, "UninstallMultipleProtocolInterfaces");
    if (record == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    std::vector<std::pair<size_t, HandleRecord::Entry>> removed;  // position, entry
    for (const auto &[guid, interface] : pairs) {
      HandleRecord::Entry *entry = record->Find(*guid);
      if (entry == nullptr || entry->interface != interface) {
        // Put back what this call removed, where it was, as if it never ran.
        for (auto it = removed.rbegin(); it != removed.rend(); ++it) {
          record->protocols.insert(record->protocols.begin() + it->first, it->second);
        }
        return EFI_INVALID_PARAMETER;
      }
      size_t position = entry - record->protocols.data();
      removed.push_back({position, *entry});
      record->protocols.erase(record->protocols.begin() + position);
    }
    if (record->protocols.empty()) {
      record->live = false;
    }
    return EFI_SUCCESS;
  }

  EFI_STATUS HandleProtocol(EFI_HANDLE handle, const EFI_GUID *protocol, void **interface) {
    if (protocol == nullptr || interface == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    *interface = nullptr;
    HandleRecord *record = LiveHandle(handle, "HandleProtocol");
    if (record == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    HandleRecord::Entry *entry = record->Find(*protocol);
    if (entry == nullptr) {
      return EFI_UNSUPPORTED;
    }
    *interface = entry->interface;
    return EFI_SUCCESS;
  }

  Registration *FindRegistration(const void *key, std::string_view service) {
    for (auto &registration : registrations) {
      if (registration.get() == key && registration->live) {
        return registration.get();
      }
    }
    Misuse(std::string(service) + ": not a live protocol notify registration");
    return nullptr;
  }

  // The next interface installed for the registration since the last one it
  // returned.
  std::optional<Match> NextForRegistration(Registration *registration) {
    for (const Match &match : Carrying(registration->guid)) {
      if (match.entry->sequence > registration->lastSequence) {
        registration->lastSequence = match.entry->sequence;
        return match;
      }
    }
    return std::nullopt;
  }

  EFI_STATUS LocateProtocol(const EFI_GUID *protocol, void *key, void **interface) {
    if (protocol == nullptr || interface == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    *interface = nullptr;
    std::optional<Match> found;
    if (key != nullptr) {
      Registration *registration = FindRegistration(key, "LocateProtocol");
      if (registration == nullptr) {
        return EFI_NOT_FOUND;
      }
      found = NextForRegistration(registration);
    } else {
      auto matches = Carrying(*protocol);
      if (!matches.empty()) {
        found = matches.front();
      }
    }
    if (!found) {
      return EFI_NOT_FOUND;
    }
    *interface = found->entry->interface;
    return EFI_SUCCESS;
  }

  EFI_STATUS Search(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *protocol, void *key, std::string_view service,
                    std::vector<EFI_HANDLE> &out) {
    switch (type) {
      case AllHandles:
        for (auto &record : handles) {
          if (record->live) {
            out.push_back(record.get());
          }
        }
        return EFI_SUCCESS;
      case ByProtocol:
        if (protocol == nullptr) {
          return EFI_INVALID_PARAMETER;
        }
        for (const Match &match : Carrying(*protocol)) {
          out.push_back(match.handle);
        }
        return EFI_SUCCESS;
      case ByRegisterNotify: {
        Registration *registration = key == nullptr ? nullptr : FindRegistration(key, service);
        if (registration == nullptr) {
          return EFI_INVALID_PARAMETER;
        }
        if (auto match = NextForRegistration(registration)) {
          out.push_back(match->handle);
        }
        return EFI_SUCCESS;
      }
    }
    return EFI_INVALID_PARAMETER;
  }

  EFI_STATUS LocateHandle(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *protocol, void *key, UINTN *bufferSize,
                          EFI_HANDLE *buffer) {
    if (bufferSize == nullptr || (*bufferSize > 0 && buffer == nullptr)) {
      return EFI_INVALID_PARAMETER;
    }
    std::vector<EFI_HANDLE> found;
    EFI_STATUS status = Search(type, protocol, key, "LocateHandle", found);
    if (EFI_ERROR(status)) {
      return status;
    }
    UINTN needed = found.size() * sizeof(EFI_HANDLE);
    if (found.empty()) {
      *bufferSize = 0;
      return EFI_NOT_FOUND;
    }
    if (*bufferSize < needed) {
      *bufferSize = needed;
      return EFI_BUFFER_TOO_SMALL;
    }
    std::memcpy(buffer, found.data(), needed);
    *bufferSize = needed;
    return EFI_SUCCESS;
  }

  EFI_STATUS LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *protocol, void *key, UINTN *count,
                                EFI_HANDLE **buffer) {
    if (count == nullptr || buffer == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    std::vector<EFI_HANDLE> found;
    EFI_STATUS status = Search(type, protocol, key, "LocateHandleBuffer", found);
    if (EFI_ERROR(status)) {
      return status;
    }
    *count = 0;
    *buffer = nullptr;
    if (found.empty()) {
      return EFI_NOT_FOUND;
    }
    void *memory = nullptr;
    status = PoolAllocate(found.size() * sizeof(EFI_HANDLE), &memory);
    if (EFI_ERROR(status)) {
      return status;
    }
    std::memcpy(memory, found.data(), found.size() * sizeof(EFI_HANDLE));
    *buffer = static_cast<EFI_HANDLE *>(memory);
    *count = found.size();
    return EFI_SUCCESS;
  }

  const EFI_GUID *InternGuid(const EFI_GUID &guid) {
    auto &slot = guidStore[guid];
    if (!slot) {
      slot = std::make_unique<EFI_GUID>(guid);
    }
    return slot.get();
  }

  EFI_STATUS ProtocolsPerHandle(EFI_HANDLE handle, EFI_GUID ***protocols, UINTN *count) {
    if (protocols == nullptr || count == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    HandleRecord *record = LiveHandle(handle, "ProtocolsPerHandle");
    if (record == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    void *memory = nullptr;
    EFI_STATUS status = PoolAllocate(record->protocols.size() * sizeof(EFI_GUID *), &memory);
    if (EFI_ERROR(status)) {
      return status;
    }
    auto **list = static_cast<EFI_GUID **>(memory);
    for (size_t i = 0; i < record->protocols.size(); ++i) {
      list[i] = const_cast<EFI_GUID *>(InternGuid(record->protocols[i].guid));
    }
    *protocols = list;
    *count = record->protocols.size();
    return EFI_SUCCESS;
  }

  EFI_STATUS RegisterProtocolNotify(const EFI_GUID *protocol, EFI_EVENT event, void **registrationOut) {
    if (protocol == nullptr || registrationOut == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    if (event == nullptr) {
      // A NULL event cancels the registration *registrationOut names.
      for (auto &registration : registrations) {
        if (registration.get() == *registrationOut && registration->live) {
          registration->live = false;
          return EFI_SUCCESS;
        }
      }
      return EFI_NOT_FOUND;
    }
    EventRecord *record = LiveEvent(event, "RegisterProtocolNotify");
    if (record == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    registrations.push_back(std::make_unique<Registration>(Registration{*protocol, record, nextSequence - 1}));
    *registrationOut = registrations.back().get();
    return EFI_SUCCESS;
  }

  // ---- Events and TPL.

  EventRecord *LiveEvent(EFI_EVENT event, std::string_view service) {
    for (auto &record : events) {
      if (record.get() == event) {
        if (record->open) {
          return record.get();
        }
        Misuse(std::string(service) + ": event already closed");
        return nullptr;
      }
    }
    Misuse(std::string(service) + ": not an event");
    return nullptr;
  }

  EFI_STATUS CreateEvent(uint32_t type, EFI_TPL notifyTpl, EFI_EVENT_NOTIFY notify, void *context, EFI_EVENT *event) {
    // With the low bits and bit 29 that the exit-boot-services and
    // address-change event types add.
    constexpr uint32_t kKnownTypes =
        EVT_TIMER | EVT_RUNTIME | EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL | 0x20000000u | 0x00000003u;
    if (event == nullptr || (type & ~kKnownTypes) != 0) {
      return EFI_INVALID_PARAMETER;
    }
    bool signalType = (type & EVT_NOTIFY_SIGNAL) != 0;
    bool waitType = (type & EVT_NOTIFY_WAIT) != 0;
    if (signalType && waitType) {
      return EFI_INVALID_PARAMETER;
    }
    if (signalType || waitType) {
      if (notify == nullptr || (notifyTpl != TPL_APPLICATION && notifyTpl != TPL_CALLBACK && notifyTpl != TPL_NOTIFY)) {
        return EFI_INVALID_PARAMETER;
      }
    }
    events.push_back(std::make_unique<EventRecord>(EventRecord{type, notifyTpl, notify, context}));
    *event = events.back().get();
    return EFI_SUCCESS;
  }

  void Unqueue(EventRecord *event) {
    if (!event->queued) {
      return;
    }
    auto &queue = pending[event->notifyTpl];
    queue.erase(std::remove(queue.begin(), queue.end(), event), queue.end());
    event->queued = false;
  }

  EFI_STATUS CloseEvent(EFI_EVENT event) {
    EventRecord *record = LiveEvent(event, "CloseEvent");
    if (record == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    Unqueue(record);
    if (timers.Armed(record)) {
      timers.Cancel(record);
      ProgramTimerDeadline();
    }
    record->open = false;
    for (auto &registration : registrations) {
      if (registration->event == record) {
        registration->live = false;
      }
    }
    return EFI_SUCCESS;
  }

  void SignalInternal(EventRecord *event) {
    if (event->signalled) {
      return;
    }
    event->signalled = true;
    if ((event->type & EVT_NOTIFY_SIGNAL) != 0 && !event->queued) {
      pending[event->notifyTpl].push_back(event);
      event->queued = true;
      Dispatch(tpl);
    }
  }

  EFI_STATUS SignalEvent(EFI_EVENT event) {
    EventRecord *record = LiveEvent(event, "SignalEvent");
    if (record == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    SignalInternal(record);
    return EFI_SUCCESS;
  }

  // Runs the pending notifies above `level`, highest TPL first, each at its
  // own TPL.
  void Dispatch(EFI_TPL level) {
    for (;;) {
      EventRecord *event = nullptr;
      for (auto &[notifyTpl, queue] : pending) {
        if (notifyTpl <= level) {
          break;
        }
        if (!queue.empty()) {
          event = queue.front();
          queue.pop_front();
          break;
        }
      }
      if (event == nullptr) {
        return;
      }
      event->queued = false;
      event->signalled = false;
      EFI_TPL saved = tpl;
      tpl = event->notifyTpl;
      SetInterruptFlag(true);  // below TPL_HIGH_LEVEL
      event->notify(event, event->context);
      if (tpl != event->notifyTpl) {
        Misuse("a notify function returned at TPL " + std::to_string(tpl) + ", not its TPL " +
               std::to_string(event->notifyTpl));
      }
      tpl = saved;
    }
  }

  size_t PendingCount() const {
    size_t count = 0;
    for (const auto &[notifyTpl, queue] : pending) {
      count += queue.size();
    }
    return count;
  }

  // The processor's interrupt flag, when the firmware runs on a machine.
  // Setting it may take a pending timer interrupt at once.
  void SetInterruptFlag(bool on) {
    if (machine != nullptr) {
      machine->GetCpu().SetInterruptsEnabled(on);
    }
  }

  EFI_TPL RaiseTpl(EFI_TPL newTpl) {
    EFI_TPL old = tpl;
    if (newTpl < tpl) {
      Misuse("RaiseTPL to " + std::to_string(newTpl) + " below the current TPL " + std::to_string(tpl));
      return old;
    }
    if (newTpl > TPL_HIGH_LEVEL) {
      Misuse("RaiseTPL to " + std::to_string(newTpl) + " above TPL_HIGH_LEVEL");
      newTpl = TPL_HIGH_LEVEL;
    }
    if (newTpl == TPL_HIGH_LEVEL && old < TPL_HIGH_LEVEL) {
      SetInterruptFlag(false);
    }
    tpl = newTpl;
    return old;
  }

  // Below TPL_HIGH_LEVEL the flag is set whatever it was, as UEFI firmware
  // does when it restores a level; a timer interrupt taken there dispatches the
  // notifications pending above oldTpl itself.
  void RestoreInternal(EFI_TPL oldTpl) {
    tpl = oldTpl;
    if (oldTpl < TPL_HIGH_LEVEL) {
      SetInterruptFlag(true);
    }
    Dispatch(oldTpl);
  }

  void RestoreTpl(EFI_TPL oldTpl) {
    if (oldTpl > tpl) {
      Misuse("RestoreTPL to " + std::to_string(oldTpl) + " above the current TPL " + std::to_string(tpl));
      return;
    }
    RestoreInternal(oldTpl);
  }

  // ---- Timers.

  void ProgramTimerDeadline() {
    if (machine != nullptr) {
      machine->GetCpu().SetTimerDeadlineNs(timers.NextDueNs());
    }
  }

  EFI_STATUS SetTimer(EFI_EVENT event, TimerDelay type, uint64_t triggerTime) {
    EventRecord *record = LiveEvent(event, "SetTimer");
    if (record == nullptr || (record->type & EVT_TIMER) == 0 || type < TimerCancel || type > TimerRelative) {
      return EFI_INVALID_PARAMETER;
    }
    if (machine == nullptr) {
      Abort("SetTimer needs the machine's clock: call Firmware::AttachMachine first");
    }
    timers.Set(record, type, triggerTime, machine->GetClock().NowNs());
    ProgramTimerDeadline();
    return EFI_SUCCESS;
  }

  // The timer interrupt handler, run by the processor with interrupts off.
  void TimerInterrupt() {
    ++timerInterrupts;
    EFI_TPL interrupted = RaiseTpl(TPL_HIGH_LEVEL);
    for (void *due : timers.TakeDue(machine->GetClock().NowNs())) {
      SignalInternal(static_cast<EventRecord *>(due));
    }
    ProgramTimerDeadline();
    RestoreInternal(interrupted);
  }

  // ---- Memory.

  EFI_STATUS PoolAllocate(size_t size, void **buffer) {
    if (size > kMaxAllocation) {
      return EFI_OUT_OF_RESOURCES;
    }
    void *memory = std::malloc(size == 0 ? 1 : size);
    if (memory == nullptr) {
      return EFI_OUT_OF_RESOURCES;
    }
    std::memset(memory, kFreshMemoryFill, size);
    pools[memory] = size;
    *buffer = memory;
    return EFI_SUCCESS;
  }

  static bool IsPoolType(EFI_MEMORY_TYPE type) {
    auto value = static_cast<uint32_t>(type);
    return value <= EfiRuntimeServicesData || (value >= 8 && value <= 13) || value >= 0x70000000u;
  }

  EFI_STATUS AllocatePool(EFI_MEMORY_TYPE type, UINTN size, void **buffer) {
    if (buffer == nullptr || !IsPoolType(type)) {
      return EFI_INVALID_PARAMETER;
    }
    return PoolAllocate(size, buffer);
  }

  EFI_STATUS FreePool(void *buffer) {
    auto it = pools.find(buffer);
    if (it == pools.end()) {
      Misuse("FreePool: " + std::to_string(reinterpret_cast<uintptr_t>(buffer)) + " is not pool memory");
      return EFI_INVALID_PARAMETER;
    }
    std::free(buffer);
    pools.erase(it);
    return EFI_SUCCESS;
  }

  EFI_STATUS AllocatePages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memoryType, UINTN count,
                           EFI_PHYSICAL_ADDRESS *memory) {
    if (memory == nullptr || type >= MaxAllocateType || !IsPoolType(memoryType) || count == 0) {
      return EFI_INVALID_PARAMETER;
    }
    if (type == AllocateAddress) {
      return EFI_NOT_FOUND;  // host memory cannot be placed at a chosen address
    }
    if (count > kMaxAllocation / kPageSize) {
      return EFI_OUT_OF_RESOURCES;
    }
    void *block = std::aligned_alloc(kPageSize, count * kPageSize);
    if (block == nullptr) {
      return EFI_OUT_OF_RESOURCES;
    }
    auto address = static_cast<EFI_PHYSICAL_ADDRESS>(reinterpret_cast<uintptr_t>(block));
    if (type == AllocateMaxAddress && address + count * kPageSize - 1 > *memory) {
      std::free(block);
      return EFI_OUT_OF_RESOURCES;
    }
    std::memset(block, kFreshMemoryFill, count * kPageSize);
    pages[address] = count;
    *memory = address;
    return EFI_SUCCESS;
  }

  EFI_STATUS FreePages(EFI_PHYSICAL_ADDRESS memory, UINTN count) {
    auto it = pages.find(memory);
    if (it == pages.end() || it->second != count) {
      Misuse("FreePages: no allocation of " + std::to_string(count) + " pages at " + std::to_string(memory));
      return EFI_NOT_FOUND;
    }
    std::free(reinterpret_cast<void *>(static_cast<uintptr_t>(memory)));
    pages.erase(it);
    return EFI_SUCCESS;
  }

  // ---- Configuration table.

  void SyncConfig() {
    st.NumberOfTableEntries = config.size();
    st.ConfigurationTable = config.empty() ? nullptr : config.data();
    UpdateCrc(st);
  }

  EFI_CONFIGURATION_TABLE *FindConfig(const EFI_GUID &guid) {
    for (auto &entry : config) {
      if (SameGuid(entry.VendorGuid, guid)) {
        return &entry;
      }
    }
    return nullptr;
  }

  EFI_STATUS SetConfig(const EFI_GUID &guid, void *table) {
    EFI_CONFIGURATION_TABLE *entry = FindConfig(guid);
    if (table == nullptr) {
      if (entry == nullptr) {
        return EFI_NOT_FOUND;
      }
      config.erase(config.begin() + (entry - config.data()));
    } else if (entry != nullptr) {
      entry->VendorTable = table;
    } else {
      config.push_back({guid, table});
    }
    SyncConfig();
    return EFI_SUCCESS;
  }

  EFI_STATUS InstallConfigurationTable(const EFI_GUID *guid, void *table) {
    if (guid == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    return SetConfig(*guid, table);
  }

  // ---- Variables.

  EFI_STATUS GetVariable(const CHAR16 *name, const EFI_GUID *guid, uint32_t *attributes, UINTN *dataSize, void *data) {
    if (name == nullptr || guid == nullptr || dataSize == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    auto it = variables.find({ToU16(name), *guid});
    if (it == variables.end()) {
      return EFI_NOT_FOUND;
    }
    const StoredVariable &variable = it->second;
    if (*dataSize < variable.data.size()) {
      *dataSize = variable.data.size();
      if (attributes != nullptr) {
        *attributes = variable.attributes;
      }
      return EFI_BUFFER_TOO_SMALL;
    }
    if (data == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    if (!variable.data.empty()) {
      std::memcpy(data, variable.data.data(), variable.data.size());
    }
    *dataSize = variable.data.size();
    if (attributes != nullptr) {
      *attributes = variable.attributes;
    }
    return EFI_SUCCESS;
  }

  EFI_STATUS SetVariable(const CHAR16 *name, const EFI_GUID *guid, uint32_t attributes, UINTN dataSize,
                         const void *data) {
    if (name == nullptr || name[0] == 0 || guid == nullptr || (dataSize > 0 && data == nullptr)) {
      return EFI_INVALID_PARAMETER;
    }
    bool append = (attributes & kVariableAppendWrite) != 0;
    uint32_t kept = attributes & ~kVariableAppendWrite;
    VariableKey key{ToU16(name), *guid};
    auto it = variables.find(key);
    if (kept == 0 || (dataSize == 0 && !append)) {
      if (it == variables.end()) {
        return EFI_NOT_FOUND;
      }
      variables.erase(it);
      return EFI_SUCCESS;
    }
    if ((kept & kVariableRuntimeAccess) != 0 && (kept & kVariableBootServiceAccess) == 0) {
      return EFI_INVALID_PARAMETER;
    }
    const auto *bytes = static_cast<const uint8_t *>(data);
    if (it == variables.end()) {
      variables[key] = {kept, std::vector<uint8_t>(bytes, bytes + dataSize)};
      return EFI_SUCCESS;
    }
    if (it->second.attributes != kept) {
      return EFI_INVALID_PARAMETER;
    }
    if (append) {
      it->second.data.insert(it->second.data.end(), bytes, bytes + dataSize);
    } else {
      it->second.data.assign(bytes, bytes + dataSize);
    }
    return EFI_SUCCESS;
  }

  // ---- Images.

  EFI_STATUS UnloadImage(EFI_HANDLE image) {
    HandleRecord *record = LiveHandle(image, "UnloadImage");
    HandleRecord::Entry *entry = record == nullptr ? nullptr : record->Find(kLoadedImageProtocolGuid);
    if (entry == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    auto *loaded = static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(entry->interface);
    if (loaded == nullptr || loaded->Unload == nullptr) {
      return EFI_UNSUPPORTED;
    }
    EFI_STATUS status = loaded->Unload(image);
    if (!EFI_ERROR(status)) {
      // The unload function may have removed other protocols, and with
      // them the handle.
      if (FindLive(image) != nullptr) {
        RemoveEntry(record, kLoadedImageProtocolGuid, loaded);
      }
    }
    return status;
  }
};

Firmware::Impl &CurrentImpl() {
  Firmware *firmware = Firmware::Current();
  if (firmware == nullptr) {
    Abort("a service was called with no current sim::Firmware");
  }
  return *firmware->impl_;
}

namespace {

// ---- The service tables' members: each forwards to the current instance.

EFI_TPL EFIAPI RaiseTplService(EFI_TPL newTpl) {
  auto &fw = CurrentImpl();
  fw.Enter("RaiseTPL", {}, newTpl);
  return fw.RaiseTpl(newTpl);
}

VOID EFIAPI RestoreTplService(EFI_TPL oldTpl) {
  auto &fw = CurrentImpl();
  fw.Enter("RestoreTPL", {}, oldTpl);
  fw.RestoreTpl(oldTpl);
}

EFI_STATUS EFIAPI AllocatePagesService(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memoryType, UINTN count,
                                       EFI_PHYSICAL_ADDRESS *memory) {
  auto &fw = CurrentImpl();
  return fw.Service("AllocatePages", {}, [&] { return fw.AllocatePages(type, memoryType, count, memory); });
}

EFI_STATUS EFIAPI FreePagesService(EFI_PHYSICAL_ADDRESS memory, UINTN count) {
  auto &fw = CurrentImpl();
  return fw.Service("FreePages", {}, [&] { return fw.FreePages(memory, count); });
}

EFI_STATUS EFIAPI AllocatePoolService(EFI_MEMORY_TYPE type, UINTN size, VOID **buffer) {
  auto &fw = CurrentImpl();
  return fw.Service("AllocatePool", {}, [&] { return fw.AllocatePool(type, size, buffer); });
}

EFI_STATUS EFIAPI FreePoolService(VOID *buffer) {
  auto &fw = CurrentImpl();
  return fw.Service("FreePool", {}, [&] { return fw.FreePool(buffer); });
}

EFI_STATUS EFIAPI CreateEventService(UINT32 type, EFI_TPL notifyTpl, EFI_EVENT_NOTIFY notify, VOID *context,
                                     EFI_EVENT *event) {
  auto &fw = CurrentImpl();
  return fw.Service("CreateEvent", {}, [&] { return fw.CreateEvent(type, notifyTpl, notify, context, event); });
}

EFI_STATUS EFIAPI SetTimerService(EFI_EVENT event, TimerDelay type, UINT64 triggerTime) {
  auto &fw = CurrentImpl();
  return fw.Service("SetTimer", {}, [&] { return fw.SetTimer(event, type, triggerTime); });
}

EFI_STATUS EFIAPI SignalEventService(EFI_EVENT event) {
  auto &fw = CurrentImpl();
  return fw.Service("SignalEvent", {}, [&] { return fw.SignalEvent(event); });
}

EFI_STATUS EFIAPI CloseEventService(EFI_EVENT event) {
  auto &fw = CurrentImpl();
  return fw.Service("CloseEvent", {}, [&] { return fw.CloseEvent(event); });
}

EFI_STATUS EFIAPI InstallProtocolInterfaceService(EFI_HANDLE *handle, const EFI_GUID *protocol, EFI_INTERFACE_TYPE type,
                                                  VOID *interface) {
  auto &fw = CurrentImpl();
  return fw.Service("InstallProtocolInterface", GuidsOf(protocol),
                    [&] { return fw.InstallProtocolInterface(handle, protocol, type, interface); });
}

EFI_STATUS EFIAPI UninstallProtocolInterfaceService(EFI_HANDLE handle, const EFI_GUID *protocol, VOID *interface) {
  auto &fw = CurrentImpl();
  return fw.Service("UninstallProtocolInterface", GuidsOf(protocol),
                    [&] { return fw.UninstallProtocolInterface(handle, protocol, interface); });
}

EFI_STATUS EFIAPI HandleProtocolService(EFI_HANDLE handle, const EFI_GUID *protocol, VOID **interface) {
  auto &fw = CurrentImpl();
  return fw.Service("HandleProtocol", GuidsOf(protocol),
                    [&] { return fw.HandleProtocol(handle, protocol, interface); });
}

EFI_STATUS EFIAPI RegisterProtocolNotifyService(const EFI_GUID *protocol, EFI_EVENT event, VOID **registration) {
  auto &fw = CurrentImpl();
  return fw.Service("RegisterProtocolNotify", GuidsOf(protocol),
                    [&] { return fw.RegisterProtocolNotify(protocol, event, registration); });
}

EFI_STATUS EFIAPI LocateHandleService(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *protocol, VOID *key,
                                      UINTN *bufferSize, EFI_HANDLE *buffer) {
  auto &fw = CurrentImpl();
  return fw.Service("LocateHandle", GuidsOf(protocol),
                    [&] { return fw.LocateHandle(type, protocol, key, bufferSize, buffer); });
}

EFI_STATUS EFIAPI InstallConfigurationTableService(const EFI_GUID *guid, VOID *table) {
  auto &fw = CurrentImpl();
  return fw.Service("InstallConfigurationTable", GuidsOf(guid),
                    [&] { return fw.InstallConfigurationTable(guid, table); });
}

EFI_STATUS EFIAPI UnloadImageService(EFI_HANDLE image) {
  auto &fw = CurrentImpl();
  return fw.Service("UnloadImage", {}, [&] { return fw.UnloadImage(image); });
}

EFI_STATUS EFIAPI StallService(UINTN microseconds) {
  auto &fw = CurrentImpl();
  return fw.Service("Stall", {}, [&] {
    fw.stalledMicroseconds += microseconds;
    if (fw.stallHandler) {
      fw.stallHandler(microseconds);
    }
    return EFI_SUCCESS;
  });
}

EFI_STATUS EFIAPI SetWatchdogTimerService(UINTN timeout, UINT64, UINTN, CHAR16 *) {
  auto &fw = CurrentImpl();
  return fw.Service("SetWatchdogTimer", {}, [&] {
    fw.watchdogTimeout = timeout;
    return EFI_SUCCESS;
  });
}

EFI_STATUS EFIAPI ProtocolsPerHandleService(EFI_HANDLE handle, EFI_GUID ***protocols, UINTN *count) {
  auto &fw = CurrentImpl();
  return fw.Service("ProtocolsPerHandle", {}, [&] { return fw.ProtocolsPerHandle(handle, protocols, count); });
}

EFI_STATUS EFIAPI LocateHandleBufferService(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *protocol, VOID *key,
                                            UINTN *count, EFI_HANDLE **buffer) {
  auto &fw = CurrentImpl();
  return fw.Service("LocateHandleBuffer", GuidsOf(protocol),
                    [&] { return fw.LocateHandleBuffer(type, protocol, key, count, buffer); });
}

EFI_STATUS EFIAPI LocateProtocolService(const EFI_GUID *protocol, VOID *registration, VOID **interface) {
  auto &fw = CurrentImpl();
  return fw.Service("LocateProtocol", GuidsOf(protocol),
                    [&] { return fw.LocateProtocol(protocol, registration, interface); });
}

// The GUID/interface pairs up to the NULL GUID.
Firmware::Impl::Pairs ReadPairs(VA_LIST &args) {
  Firmware::Impl::Pairs pairs;
  for (;;) {
    auto *guid = VA_ARG(args, const EFI_GUID *);
    if (guid == nullptr) {
      return pairs;
    }
    void *interface = VA_ARG(args, void *);
    pairs.push_back({guid, interface});
  }
}

std::vector<EFI_GUID> GuidsOf(const Firmware::Impl::Pairs &pairs) {
  std::vector<EFI_GUID> guids;
  for (const auto &pair : pairs) {
    guids.push_back(*pair.first);
  }
  return guids;
}

EFI_STATUS EFIAPI InstallMultipleProtocolInterfacesService(EFI_HANDLE *handle, ...) {
  VA_LIST args;
  VA_START(args, handle);
  auto pairs = ReadPairs(args);
  VA_END(args);
  auto &fw = CurrentImpl();
  return fw.Service("InstallMultipleProtocolInterfaces", GuidsOf(pairs),
                    [&] { return fw.InstallMultiple(handle, pairs); });
}

EFI_STATUS EFIAPI UninstallMultipleProtocolInterfacesService(EFI_HANDLE handle, ...) {
  VA_LIST args;
  VA_START(args, handle);
  auto pairs = ReadPairs(args);
  VA_END(args);
  auto &fw = CurrentImpl();
  return fw.Service("UninstallMultipleProtocolInterfaces", GuidsOf(pairs),
                    [&] { return fw.UninstallMultiple(handle, pairs); });
}

VOID EFIAPI CopyMemService(VOID *destination, const VOID *source, UINTN length) {
  CurrentImpl().Enter("CopyMem", {}, std::nullopt);
  if (length > 0) {
    std::memmove(destination, source, length);
  }
}

VOID EFIAPI SetMemService(VOID *buffer, UINTN size, UINT8 value) {
  CurrentImpl().Enter("SetMem", {}, std::nullopt);
  if (size > 0) {
    std::memset(buffer, value, size);
  }
}

EFI_STATUS EFIAPI GetVariableService(const CHAR16 *name, const EFI_GUID *guid, UINT32 *attributes, UINTN *dataSize,
                                     VOID *data) {
  auto &fw = CurrentImpl();
  return fw.Service("GetVariable", GuidsOf(guid),
                    [&] { return fw.GetVariable(name, guid, attributes, dataSize, data); });
}

EFI_STATUS EFIAPI SetVariableService(const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes, UINTN dataSize,
                                     VOID *data) {
  auto &fw = CurrentImpl();
  return fw.Service("SetVariable", GuidsOf(guid),
                    [&] { return fw.SetVariable(name, guid, attributes, dataSize, data); });
}

// Members the simulation does not implement: calling one is a test bug.
#define SIM_UNUSED_SERVICE(Name) \
  VOID EFIAPI Unimplemented##Name(VOID) { Abort("unimplemented service " #Name " was called"); }
SIM_UNUSED_SERVICE(GetMemoryMap)
SIM_UNUSED_SERVICE(WaitForEvent)
SIM_UNUSED_SERVICE(CheckEvent)
SIM_UNUSED_SERVICE(ReinstallProtocolInterface)
SIM_UNUSED_SERVICE(LocateDevicePath)
SIM_UNUSED_SERVICE(ExitBootServices)
SIM_UNUSED_SERVICE(GetNextMonotonicCount)
SIM_UNUSED_SERVICE(ConnectController)
SIM_UNUSED_SERVICE(DisconnectController)
SIM_UNUSED_SERVICE(OpenProtocol)
SIM_UNUSED_SERVICE(CloseProtocol)
SIM_UNUSED_SERVICE(OpenProtocolInformation)
SIM_UNUSED_SERVICE(CalculateCrc32)
SIM_UNUSED_SERVICE(CreateEventEx)
SIM_UNUSED_SERVICE(GetTime)
SIM_UNUSED_SERVICE(SetTime)
SIM_UNUSED_SERVICE(GetWakeupTime)
SIM_UNUSED_SERVICE(SetWakeupTime)
SIM_UNUSED_SERVICE(SetVirtualAddressMap)
SIM_UNUSED_SERVICE(ConvertPointer)
SIM_UNUSED_SERVICE(GetNextVariableName)
SIM_UNUSED_SERVICE(GetNextHighMonotonicCount)
SIM_UNUSED_SERVICE(ResetSystem)
SIM_UNUSED_SERVICE(UpdateCapsule)
SIM_UNUSED_SERVICE(QueryCapsuleCapabilities)
SIM_UNUSED_SERVICE(QueryVariableInfo)
#undef SIM_UNUSED_SERVICE

EFI_STATUS EFIAPI UnimplementedLoadImage(BOOLEAN, EFI_HANDLE, EFI_DEVICE_PATH_PROTOCOL_PTR, VOID *, UINTN,
                                         EFI_HANDLE *) {
  Abort("unimplemented service LoadImage was called");
}

EFI_STATUS EFIAPI UnimplementedStartImage(EFI_HANDLE, UINTN *, CHAR16 **) {
  Abort("unimplemented service StartImage was called");
}

EFI_STATUS EFIAPI UnimplementedExit(EFI_HANDLE, EFI_STATUS, UINTN, CHAR16 *) {
  Abort("unimplemented service Exit was called");
}

}  // namespace

Firmware::Impl::Impl() {
  bs.Hdr = {kBootServicesSignature, kDefaultUefiRevision, sizeof(EFI_BOOT_SERVICES), 0, 0};
  bs.RaiseTPL = RaiseTplService;
  bs.RestoreTPL = RestoreTplService;
  bs.AllocatePages = AllocatePagesService;
  bs.FreePages = FreePagesService;
  bs.GetMemoryMap = UnimplementedGetMemoryMap;
  bs.AllocatePool = AllocatePoolService;
  bs.FreePool = FreePoolService;
  bs.CreateEvent = CreateEventService;
  static_assert(std::is_same_v<decltype(&SetTimerService), SetTimerFunction>);
  bs.SetTimer = std::bit_cast<EFI_UNUSED_SERVICE>(&SetTimerService);
  bs.WaitForEvent = UnimplementedWaitForEvent;
  bs.SignalEvent = SignalEventService;
  bs.CloseEvent = CloseEventService;
  bs.CheckEvent = UnimplementedCheckEvent;
  bs.InstallProtocolInterface = InstallProtocolInterfaceService;
  bs.ReinstallProtocolInterface = UnimplementedReinstallProtocolInterface;
  bs.UninstallProtocolInterface = UninstallProtocolInterfaceService;
  bs.HandleProtocol = HandleProtocolService;
  bs.Reserved = nullptr;
  bs.RegisterProtocolNotify = RegisterProtocolNotifyService;
  bs.LocateHandle = LocateHandleService;
  bs.LocateDevicePath = UnimplementedLocateDevicePath;
  bs.InstallConfigurationTable = InstallConfigurationTableService;
  bs.LoadImage = UnimplementedLoadImage;
  bs.StartImage = UnimplementedStartImage;
  bs.Exit = UnimplementedExit;
  bs.UnloadImage = UnloadImageService;
  bs.ExitBootServices = UnimplementedExitBootServices;
  bs.GetNextMonotonicCount = UnimplementedGetNextMonotonicCount;
  bs.Stall = StallService;
  bs.SetWatchdogTimer = SetWatchdogTimerService;
  bs.ConnectController = UnimplementedConnectController;
  bs.DisconnectController = UnimplementedDisconnectController;
  bs.OpenProtocol = UnimplementedOpenProtocol;
  bs.CloseProtocol = UnimplementedCloseProtocol;
  bs.OpenProtocolInformation = UnimplementedOpenProtocolInformation;
  bs.ProtocolsPerHandle = ProtocolsPerHandleService;
  bs.LocateHandleBuffer = LocateHandleBufferService;
  bs.LocateProtocol = LocateProtocolService;
  bs.InstallMultipleProtocolInterfaces = InstallMultipleProtocolInterfacesService;
  bs.UninstallMultipleProtocolInterfaces = UninstallMultipleProtocolInterfacesService;
  bs.CalculateCrc32 = UnimplementedCalculateCrc32;
  bs.CopyMem = CopyMemService;
  bs.SetMem = SetMemService;
  bs.CreateEventEx = UnimplementedCreateEventEx;

  rt.Hdr = {kRuntimeServicesSignature, kDefaultUefiRevision, sizeof(EFI_RUNTIME_SERVICES), 0, 0};
  rt.GetTime = UnimplementedGetTime;
  rt.SetTime = UnimplementedSetTime;
  rt.GetWakeupTime = UnimplementedGetWakeupTime;
  rt.SetWakeupTime = UnimplementedSetWakeupTime;
  rt.SetVirtualAddressMap = UnimplementedSetVirtualAddressMap;
  rt.ConvertPointer = UnimplementedConvertPointer;
  rt.GetVariable = GetVariableService;
  rt.GetNextVariableName = UnimplementedGetNextVariableName;
  rt.SetVariable = SetVariableService;
  rt.GetNextHighMonotonicCount = UnimplementedGetNextHighMonotonicCount;
  rt.ResetSystem = UnimplementedResetSystem;
  rt.UpdateCapsule = UnimplementedUpdateCapsule;
  rt.QueryCapsuleCapabilities = UnimplementedQueryCapsuleCapabilities;
  rt.QueryVariableInfo = UnimplementedQueryVariableInfo;

  st.Hdr = {kSystemTableSignature, kDefaultUefiRevision, sizeof(EFI_SYSTEM_TABLE), 0, 0};
  st.FirmwareVendor = vendor;
  st.FirmwareRevision = 0x00010000;
  st.RuntimeServices = &rt;
  st.BootServices = &bs;
  UpdateCrc(bs);
  UpdateCrc(rt);
  SyncConfig();
}

Firmware::Impl::~Impl() {
  for (auto &[buffer, size] : pools) {
    std::free(const_cast<void *>(buffer));
  }
  for (auto &[address, count] : pages) {
    std::free(reinterpret_cast<void *>(static_cast<uintptr_t>(address)));
  }
}

// ---- Firmware: lifetime and the test face.

Firmware::Firmware() : impl_(std::make_unique<Impl>()) { CurrentStack().push_back(this); }

Firmware::~Firmware() {
  if (Machine *machine = impl_->machine) {
    machine->GetCpu().SetTimerInterruptHandler(nullptr);
    machine->GetCpu().SetTimerDeadlineNs(std::nullopt);
  }
  RemoveFromStack(this, true);
}

Firmware *Firmware::Current() {
  auto &stack = CurrentStack();
  return stack.empty() ? nullptr : stack.back();
}

Firmware::Scope::Scope(Firmware &firmware) : firmware_(&firmware) { CurrentStack().push_back(firmware_); }

Firmware::Scope::~Scope() { RemoveFromStack(firmware_, false); }

EFI_SYSTEM_TABLE *Firmware::SystemTable() { return &impl_->st; }
EFI_BOOT_SERVICES *Firmware::BootServices() { return &impl_->bs; }
EFI_RUNTIME_SERVICES *Firmware::RuntimeServices() { return &impl_->rt; }

void Firmware::SetRevision(uint32_t revision) {
  impl_->st.Hdr.Revision = revision;
  impl_->bs.Hdr.Revision = revision;
  impl_->rt.Hdr.Revision = revision;
  UpdateCrc(impl_->bs);
  UpdateCrc(impl_->rt);
  UpdateCrc(impl_->st);
}

void Firmware::AttachMachine(Machine &machine) {
  Impl *impl = impl_.get();
  impl->machine = &machine;
  machine.GetCpu().SetTimerInterruptHandler([impl] { impl->TimerInterrupt(); });
  impl->ProgramTimerDeadline();
}

uint64_t Firmware::TimerInterrupts() const { return impl_->timerInterrupts; }

bool Firmware::TimerArmed(EFI_EVENT event) const { return impl_->timers.Armed(event); }

EFI_TPL Firmware::CurrentTpl() const { return impl_->tpl; }
void Firmware::SetTpl(EFI_TPL tpl) { impl_->tpl = tpl; }

std::vector<EFI_HANDLE> Firmware::Handles() const {
  std::vector<EFI_HANDLE> out;
  for (const auto &record : impl_->handles) {
    if (record->live) {
      out.push_back(record.get());
    }
  }
  return out;
}

bool Firmware::IsHandle(EFI_HANDLE handle) const { return impl_->FindLive(handle) != nullptr; }

std::vector<ProtocolEntry> Firmware::Protocols(EFI_HANDLE handle) const {
  std::vector<ProtocolEntry> out;
  if (const HandleRecord *record = impl_->FindLive(handle)) {
    for (const auto &entry : record->protocols) {
      out.push_back({entry.guid, entry.interface});
    }
  }
  return out;
}

std::optional<void *> Firmware::Interface(EFI_HANDLE handle, const EFI_GUID &guid) const {
  if (const HandleRecord *record = impl_->FindLive(handle)) {
    for (const auto &entry : record->protocols) {
      if (SameGuid(entry.guid, guid)) {
        return entry.interface;
      }
    }
  }
  return std::nullopt;
}

std::vector<EFI_HANDLE> Firmware::HandlesWith(const EFI_GUID &guid) const {
  std::vector<EFI_HANDLE> out;
  for (const Match &match : impl_->Carrying(guid)) {
    out.push_back(match.handle);
  }
  return out;
}

EFI_HANDLE Firmware::Install(const EFI_GUID &guid, void *interface, EFI_HANDLE handle) {
  EFI_STATUS status = impl_->InstallChecked(&handle, guid, interface, "Install");
  if (EFI_ERROR(status)) {
    Abort("Install of " + GuidToString(guid) + " failed: a duplicate or a dead handle");
  }
  return handle;
}

size_t Firmware::NotifyRegistrations(const EFI_GUID &guid) const {
  return std::count_if(impl_->registrations.begin(), impl_->registrations.end(), [&](const auto &registration) {
    return registration->live && SameGuid(registration->guid, guid);
  });
}

EFI_HANDLE Firmware::CreateImageHandle() {
  auto image = std::make_unique<EFI_LOADED_IMAGE_PROTOCOL>();
  image->Revision = 0x1000;
  image->SystemTable = &impl_->st;
  image->ImageCodeType = EfiBootServicesCode;
  image->ImageDataType = EfiBootServicesData;
  EFI_HANDLE handle = Install(kLoadedImageProtocolGuid, image.get());
  impl_->images.push_back(std::move(image));
  return handle;
}

EFI_LOADED_IMAGE_PROTOCOL *Firmware::LoadedImage(EFI_HANDLE image) const {
  auto found = Interface(image, kLoadedImageProtocolGuid);
  return found ? static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(*found) : nullptr;
}

bool Firmware::IsEvent(EFI_EVENT event) const {
  return std::any_of(impl_->events.begin(), impl_->events.end(),
                     [&](const auto &record) { return record.get() == event && record->open; });
}

size_t Firmware::OpenEvents() const {
  return std::count_if(impl_->events.begin(), impl_->events.end(), [](const auto &record) { return record->open; });
}

void Firmware::Signal(EFI_EVENT event) {
  EventRecord *record = impl_->LiveEvent(event, "Signal");
  if (record == nullptr) {
    Abort("Signal of something that is not an open event");
  }
  impl_->SignalInternal(record);
}

size_t Firmware::PendingNotifies() const { return impl_->PendingCount(); }

void Firmware::SetConfigurationEntry(const EFI_GUID &guid, void *table) {
  if (table == nullptr) {
    Abort("SetConfigurationEntry with no table; use RemoveConfigurationEntry");
  }
  impl_->SetConfig(guid, table);
}

void Firmware::RemoveConfigurationEntry(const EFI_GUID &guid) { (void)impl_->SetConfig(guid, nullptr); }

void Firmware::SetConfigurationEntries(std::vector<EFI_CONFIGURATION_TABLE> entries) {
  impl_->config = std::move(entries);
  impl_->SyncConfig();
}

std::optional<void *> Firmware::ConfigurationEntry(const EFI_GUID &guid) const {
  if (EFI_CONFIGURATION_TABLE *entry = impl_->FindConfig(guid)) {
    return entry->VendorTable;
  }
  return std::nullopt;
}

void *Firmware::PublishHobList(HobListBuilder builder, bool appendEnd) {
  impl_->hobLists.push_back(std::make_unique<HobListBuilder>(std::move(builder)));
  void *list = impl_->hobLists.back()->Build(appendEnd);
  impl_->SetConfig(kHobListGuid, list);
  return list;
}

void Firmware::SetVariable(std::u16string_view name, const EFI_GUID &guid, std::span<const uint8_t> data,
                           uint32_t attributes) {
  impl_->variables[{std::u16string(name), guid}] = {attributes, std::vector<uint8_t>(data.begin(), data.end())};
}

void Firmware::RemoveVariable(std::u16string_view name, const EFI_GUID &guid) {
  impl_->variables.erase({std::u16string(name), guid});
}

std::optional<StoredVariable> Firmware::Variable(std::u16string_view name, const EFI_GUID &guid) const {
  auto it = impl_->variables.find({std::u16string(name), guid});
  if (it == impl_->variables.end()) {
    return std::nullopt;
  }
  return it->second;
}

size_t Firmware::LivePoolAllocations() const { return impl_->pools.size(); }
bool Firmware::IsPoolAllocation(const void *buffer) const { return impl_->pools.count(buffer) != 0; }
size_t Firmware::LivePageAllocations() const { return impl_->pages.size(); }

uint64_t Firmware::StalledMicroseconds() const { return impl_->stalledMicroseconds; }
void Firmware::SetStallHandler(std::function<void(uint64_t)> handler) { impl_->stallHandler = std::move(handler); }
std::optional<uint64_t> Firmware::WatchdogTimeout() const { return impl_->watchdogTimeout; }

Firmware::FaultId Firmware::InjectFault(Fault fault) {
  CheckServiceName(fault.service);
  if (IsVoidService(fault.service)) {
    Abort(fault.service + " returns no status and cannot be faulted");
  }
  if (fault.nth == 0) {
    Abort("fault call numbers start at 1");
  }
  FaultId id = impl_->nextFaultId++;
  impl_->faults.push_back({id, std::move(fault)});
  return id;
}

Firmware::FaultId Firmware::InjectFault(std::string service, uint64_t nth, EFI_STATUS status) {
  Fault fault;
  fault.service = std::move(service);
  fault.nth = nth;
  fault.status = status;
  return InjectFault(std::move(fault));
}

Firmware::FaultId Firmware::InjectFault(std::string service, uint64_t nth, EFI_STATUS status, const EFI_GUID &guid) {
  Fault fault;
  fault.service = std::move(service);
  fault.nth = nth;
  fault.status = status;
  fault.guid = guid;
  return InjectFault(std::move(fault));
}

void Firmware::ClearFault(FaultId id) {
  for (auto &armed : impl_->faults) {
    if (armed.id == id) {
      armed.live = false;
    }
  }
}

void Firmware::ClearFaults() {
  for (auto &armed : impl_->faults) {
    armed.live = false;
  }
}

uint64_t Firmware::FaultHits(FaultId id) const {
  for (const auto &armed : impl_->faults) {
    if (armed.id == id) {
      return armed.hits;
    }
  }
  return 0;
}

Firmware::HookId Firmware::OnCall(std::string service, std::function<void(const ServiceCall &)> hook) {
  CheckServiceName(service);
  HookId id = impl_->nextHookId++;
  impl_->hooks.push_back({id, std::move(service), std::move(hook)});
  return id;
}

Firmware::HookId Firmware::OnCall(std::string service, std::function<void()> hook) {
  return OnCall(std::move(service), [hook = std::move(hook)](const ServiceCall &) { hook(); });
}

void Firmware::RemoveHook(HookId id) {
  auto &hooks = impl_->hooks;
  hooks.erase(std::remove_if(hooks.begin(), hooks.end(), [id](const auto &hook) { return hook.id == id; }),
              hooks.end());
}

uint64_t Firmware::CallCount(std::string_view service) const {
  auto it = impl_->counts.find(service);
  return it == impl_->counts.end() ? 0 : it->second;
}

std::map<std::string, uint64_t> Firmware::CallCounts() const { return {impl_->counts.begin(), impl_->counts.end()}; }

void Firmware::ResetCallCounts() { impl_->counts.clear(); }
const std::vector<CallRecord> &Firmware::CallLog() const { return impl_->log; }
void Firmware::ClearCallLog() { impl_->log.clear(); }
const std::vector<std::string> &Firmware::Misuses() const { return impl_->misuses; }
void Firmware::ClearMisuses() { impl_->misuses.clear(); }

bool Firmware::ReturnsStatus(std::string_view service) { return !IsVoidService(service); }

}  // namespace sim
