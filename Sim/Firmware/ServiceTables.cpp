// The system table and the boot and runtime service tables: their headers,
// CRCs and revision, and the members that forward each call to the current
// instance.
#include "Sim/Firmware/Firmware.h"

#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "Sim/Firmware/FirmwareInternal.h"

namespace sim {

using namespace firmware_internal;

namespace firmware_internal {

// Presents the simulated firmware as UEFI tables of plain function pointers. Such pointers carry
// no object, so each implemented member asks CurrentImpl for the instance, then either hands
// Service its name, the GUIDs involved and a lambda that does the work, or calls Enter itself when
// it has no status to return. Members without an implementation end in Abort. Impl's constructor
// fills the tables, which live inside the instance, and a change to a table must be followed by a
// new checksum.
uint32_t Crc32(const void *data, size_t size) {
  // Starting from all ones makes leading zero bytes affect the result. With the inversion at the
  // end, empty input gives 0.
  uint32_t crc = 0xFFFFFFFFu;
  const auto *bytes = static_cast<const uint8_t *>(data);
  for (size_t i = 0; i < size; ++i) {
    crc ^= bytes[i];
    for (int bit = 0; bit < 8; ++bit) {
      // `0u - (crc & 1u)` is all ones when the low bit is set and 0 otherwise, so the polynomial
      // is mixed in without a branch. A crc of 2 becomes 1, while 3 becomes 1 ^ 0xEDB88320, which
      // is 0xEDB88321.
      crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
  }
  return ~crc;
}

}  // namespace firmware_internal

const std::vector<std::string> &Firmware::ServiceNames() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid. The strings must match those the members below pass to Enter and Service, which the
  // compiler does not check. Unimplemented services are left out.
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

namespace {

// The signatures are little-endian numbers: the lowest byte, 0x49 or 'I', comes first in memory,
// so the bytes read as the text beside them.
constexpr uint64_t kSystemTableSignature = 0x5453595320494249ULL;      // "IBI SYST"
constexpr uint64_t kBootServicesSignature = 0x56524553544F4F42ULL;     // "BOOTSERV"
constexpr uint64_t kRuntimeServicesSignature = 0x56524553544E5552ULL;  // "RUNTSERV"

std::vector<EFI_GUID> GuidsOf(const EFI_GUID *guid) {
  // The list is built before the service has checked its arguments, so a null GUID must not be
  // dereferenced here. It gives an empty list, and the service itself then decides what null
  // means.
  if (guid == nullptr) {
    return {};
  }
  return {*guid};
}

// ---- The service tables' members: each forwards to the current instance.

EFI_TPL EFIAPI RaiseTplService(EFI_TPL newTpl) {
  auto &fw = CurrentImpl();
  // RaiseTPL returns the previous level and not a status, so it does not go through Service. The
  // requested level is passed to Enter, where CopyMem and SetMem pass nullopt.
  fw.Enter("RaiseTPL", {}, newTpl);
  return fw.RaiseTpl(newTpl);
}

VOID EFIAPI RestoreTplService(EFI_TPL oldTpl) {
  auto &fw = CurrentImpl();
  // Enter comes before the level is changed, so it runs while the old state still holds.
  fw.Enter("RestoreTPL", {}, oldTpl);
  fw.RestoreTpl(oldTpl);
}

EFI_STATUS EFIAPI AllocatePagesService(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memoryType, UINTN count,
                                       EFI_PHYSICAL_ADDRESS *memory) {
  auto &fw = CurrentImpl();
  // The lambda captures the parameters by reference, so Service must run it before this function
  // returns. Arguments are not checked here; Impl's method does that, and its status is the
  // lambda's result. The other members built on Service follow the same pattern.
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
  // The list of GUIDs is empty because the call names none; the same goes for the other event,
  // memory and image services.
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
  // GuidsOf copies the GUID out of the caller's memory before the work starts, so the list does
  // not depend on what the service does to that memory.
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
  // `protocol` may be null here, since a search for all handles ignores it; the list is then empty
  // and the search still goes ahead.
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
    // No real time passes: the request is only added to a running total. The total is updated
    // before the handler runs, so a handler that reads it sees this stall included.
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
    // Only the latest timeout is kept and no timer is started. The three unnamed parameters are
    // dropped.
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
  // The handles come back in pool memory, so a successful call adds a live pool allocation that
  // the caller has to free.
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
    // The GUID is tested before the interface is read, because nothing follows the terminating
    // null and another VA_ARG would run past the arguments. The arguments g1, p1, g2, p2, NULL
    // give two pairs; a lone NULL gives none.
    auto *guid = VA_ARG(args, const EFI_GUID *);
    if (guid == nullptr) {
      return pairs;
    }
    void *interface = VA_ARG(args, void *);
    // The pair holds the caller's GUID pointer, not a copy, so the GUIDs must stay in place until
    // the service has finished.
    pairs.push_back({guid, interface});
  }
}

std::vector<EFI_GUID> GuidsOf(const Firmware::Impl::Pairs &pairs) {
  std::vector<EFI_GUID> guids;
  for (const auto &pair : pairs) {
    // The dereference relies on ReadPairs, which stops at a null GUID and so stores none.
    guids.push_back(*pair.first);
  }
  return guids;
}

EFI_STATUS EFIAPI InstallMultipleProtocolInterfacesService(EFI_HANDLE *handle, ...) {
  VA_LIST args;
  VA_START(args, handle);
  // The arguments are read into a vector first because they are needed twice, for the GUID list
  // and for the work, and a VA_LIST can be walked only once. It also lets VA_END come before any
  // service code runs. An empty list is still passed on to InstallMultiple.
  auto pairs = ReadPairs(args);
  VA_END(args);
  auto &fw = CurrentImpl();
  return fw.Service("InstallMultipleProtocolInterfaces", GuidsOf(pairs),
                    [&] { return fw.InstallMultiple(handle, pairs); });
}

EFI_STATUS EFIAPI UninstallMultipleProtocolInterfacesService(EFI_HANDLE handle, ...) {
  VA_LIST args;
  VA_START(args, handle);
  // The pairs keep the order in which the caller passed them, and UninstallMultiple receives them
  // that way.
  auto pairs = ReadPairs(args);
  VA_END(args);
  auto &fw = CurrentImpl();
  return fw.Service("UninstallMultipleProtocolInterfaces", GuidsOf(pairs),
                    [&] { return fw.UninstallMultiple(handle, pairs); });
}

VOID EFIAPI CopyMemService(VOID *destination, const VOID *source, UINTN length) {
  CurrentImpl().Enter("CopyMem", {}, std::nullopt);
  // memmove with a null pointer is undefined even for length 0, so an empty copy is skipped. The
  // call has been passed to Enter by then all the same.
  if (length > 0) {
    // memmove, not memcpy, because source and destination may overlap.
    std::memmove(destination, source, length);
  }
}

VOID EFIAPI SetMemService(VOID *buffer, UINTN size, UINT8 value) {
  CurrentImpl().Enter("SetMem", {}, std::nullopt);
  if (size > 0) {
    // The service takes size before value and memset takes value before size, so the two are
    // swapped here.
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
// Each line defines one function, such as UnimplementedGetMemoryMap, whose abort message carries
// the service's name. They take and return nothing, so they fit only table members declared with
// that signature. To implement one, replace its line with a real member, assign that in Impl's
// constructor and add the name to ServiceNames.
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
  // LoadImage, StartImage and Exit have full signatures in the table, so the macro cannot produce
  // them. No return statement follows, which means Abort must not come back.
  Abort("unimplemented service LoadImage was called");
}

EFI_STATUS EFIAPI UnimplementedStartImage(EFI_HANDLE, UINTN *, CHAR16 **) {
  Abort("unimplemented service StartImage was called");
}

EFI_STATUS EFIAPI UnimplementedExit(EFI_HANDLE, EFI_STATUS, UINTN, CHAR16 *) {
  Abort("unimplemented service Exit was called");
}

}  // namespace

Firmware::Impl::Impl(GuestMemory *borrowed)
    : ownMemory(borrowed ? nullptr : std::make_unique<GuestMemory>()), memory(borrowed ? *borrowed : *ownMemory) {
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
  vendor = static_cast<CHAR16 *>(memory.Allocate(sizeof(u"Sim")));
  std::memcpy(vendor, u"Sim", sizeof(u"Sim"));
  st.FirmwareVendor = vendor;
  st.FirmwareRevision = 0x00010000;
  st.RuntimeServices = &rt;
  st.BootServices = &bs;
  UpdateCrc(bs);
  UpdateCrc(rt);
  SyncConfig();
}

EFI_SYSTEM_TABLE *Firmware::SystemTable() { return &impl_->st; }
EFI_BOOT_SERVICES *Firmware::BootServices() { return &impl_->bs; }
EFI_RUNTIME_SERVICES *Firmware::RuntimeServices() { return &impl_->rt; }
GuestMemory &Firmware::Memory() { return impl_->memory; }
EFI_SYSTEM_TABLE *Firmware::ImageSystemTable() { return impl_->imageSt; }

namespace {

// Every member after the header is a function pointer (or, in the boot
// services, the Reserved slot, which gets one too).
template <typename Table>
void SetMembers(Table &table, const std::function<uint64_t(size_t offset)> &member) {
  for (size_t offset = sizeof(EFI_TABLE_HEADER); offset + sizeof(uint64_t) <= sizeof(Table); offset += 8) {
    const uint64_t address = member(offset);
    std::memcpy(reinterpret_cast<uint8_t *>(&table) + offset, &address, sizeof(address));
  }
  UpdateCrc(table);
}

}  // namespace

EFI_SYSTEM_TABLE *Firmware::SetImageServices(const std::function<uint64_t(bool runtime, size_t offset)> &member,
                                             DriverCalls &calls) {
  Impl &fw = *impl_;
  if (fw.imageSt != nullptr) Abort("SetImageServices called twice");
  fw.imageBs = fw.NewRecord<EFI_BOOT_SERVICES>();
  fw.imageRt = fw.NewRecord<EFI_RUNTIME_SERVICES>();
  fw.imageSt = fw.NewRecord<EFI_SYSTEM_TABLE>();
  *fw.imageBs = fw.bs;
  *fw.imageRt = fw.rt;
  SetMembers(*fw.imageBs, [&](size_t offset) { return member(false, offset); });
  SetMembers(*fw.imageRt, [&](size_t offset) { return member(true, offset); });
  *fw.imageSt = fw.st;
  fw.imageSt->BootServices = fw.imageBs;
  fw.imageSt->RuntimeServices = fw.imageRt;
  fw.driverCalls = &calls;
  fw.SyncConfig();
  return fw.imageSt;
}

Firmware::ImageCall::ImageCall(Firmware &firmware) : firmware_(firmware), outer_(firmware.impl_->imageCalling) {
  firmware_.impl_->imageCalling = true;
}

Firmware::ImageCall::~ImageCall() { firmware_.impl_->imageCalling = outer_; }

void Firmware::SetRevision(uint32_t revision) {
  Impl &fw = *impl_;
  for (EFI_SYSTEM_TABLE *table : {&fw.st, fw.imageSt}) {
    if (table != nullptr) table->Hdr.Revision = revision;
  }
  for (EFI_BOOT_SERVICES *table : {&fw.bs, fw.imageBs}) {
    if (table == nullptr) continue;
    table->Hdr.Revision = revision;
    UpdateCrc(*table);
  }
  for (EFI_RUNTIME_SERVICES *table : {&fw.rt, fw.imageRt}) {
    if (table == nullptr) continue;
    table->Hdr.Revision = revision;
    UpdateCrc(*table);
  }
  fw.SyncConfig();
}

}  // namespace sim
