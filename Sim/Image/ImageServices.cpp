#include "Sim/Image/ImageServices.h"

#include <cstddef>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "HostLib/Numbers.h"
#include "Sim/Firmware/Firmware.h"
#include "Sim/Image/Processor.h"

namespace sim::image {

namespace {

constexpr size_t kRuntimeSlots = 64;  // boot services first, then runtime
// The most GUID/interface pairs an image may pass to the multiple-interface
// services; more gets EFI_INVALID_PARAMETER.
constexpr size_t kMaxPairs = 16;
// The longest variable name read, in characters.
constexpr size_t kMaxNameLength = 1024;

using errlogsim::Hex;

// One call's arguments, checked as they are taken.
class Arguments {
 public:
  Arguments(Processor &processor, const char *service) : processor_(processor), service_(service) {}

  uint64_t operator[](unsigned index) const { return processor_.Argument(index); }
  template <typename T>
  T Value(unsigned index) const {
    return static_cast<T>((*this)[index]);
  }
  // The pointer argument `index` to `count` T the service reads, or writes;
  // NULL stays NULL, for the service to judge.
  template <typename T>
  T *In(unsigned index, uint64_t count = 1) {
    return Checked<T>(index, count, false);
  }
  template <typename T>
  T *Out(unsigned index, uint64_t count = 1) {
    return Checked<T>(index, count, true);
  }
  const CHAR16 *Name(unsigned index) {
    const uint64_t address = (*this)[index];
    if (address == 0) return nullptr;
    for (uint64_t i = 0; i < kMaxNameLength; i++) {
      if (!processor_.Readable(address + 2 * i, 2)) break;
      if (reinterpret_cast<const CHAR16 *>(address)[i] == 0) return reinterpret_cast<const CHAR16 *>(address);
    }
    Refuse(index, address, "a name that does not end within the image's memory");
    return nullptr;
  }

  // For a service that takes no NULL: argument `index` must not be one when
  // `bytes` are to be touched.
  void NotNull(unsigned index, uint64_t bytes) {
    if (bytes != 0 && (*this)[index] == 0) Refuse(index, 0, std::to_string(bytes) + " bytes at NULL");
  }

  bool Refused() const { return !refusal_.empty(); }
  const std::string &Refusal() const { return refusal_; }
  void Return(uint64_t value) { processor_.SetResult(value); }

 private:
  template <typename T>
  T *Checked(unsigned index, uint64_t count, bool write) {
    const uint64_t address = (*this)[index];
    if (address == 0) return nullptr;
    const uint64_t bytes = count * sizeof(T);
    const bool ok = count <= (uint64_t{1} << 32) &&
                    (write ? processor_.Writable(address, bytes) : processor_.Readable(address, bytes));
    if (!ok) {
      Refuse(index, address,
             std::to_string(bytes) + " bytes to " + (write ? "write" : "read") + " outside the image's memory");
      return nullptr;
    }
    return reinterpret_cast<T *>(address);
  }
  void Refuse(unsigned index, uint64_t address, const std::string &why) {
    if (refusal_.empty()) {
      refusal_ = std::string(service_) + " was handed " + Hex(address) + " as argument " + std::to_string(index + 1) +
                 ": " + why;
    }
  }

  Processor &processor_;
  const char *service_;
  std::string refusal_;
};

using Serve = void (*)(Arguments &, EFI_BOOT_SERVICES &, EFI_RUNTIME_SERVICES &);

struct Service {
  bool runtime;
  size_t offset;
  const char *name;
  Serve serve;
  bool returnsStatus = true;
};

#define BOOT(member) false, offsetof(EFI_BOOT_SERVICES, member), #member
#define RUNTIME(member) true, offsetof(EFI_RUNTIME_SERVICES, member), #member

// The pairs after the first argument, up to the NULL GUID, checked; nullopt
// when there are too many.
std::optional<std::vector<uint64_t>> Pairs(Arguments &a) {
  std::vector<uint64_t> list;
  for (unsigned i = 1; list.size() <= 2 * kMaxPairs; i += 2) {
    const auto *guid = a.In<EFI_GUID>(i);
    list.push_back(reinterpret_cast<uint64_t>(guid));
    if (guid == nullptr || a.Refused()) return list;
    list.push_back(a[i + 1]);
  }
  return std::nullopt;
}

template <typename Function, typename First, size_t... I>
EFI_STATUS CallWithPairs(Function function, First first, const std::vector<uint64_t> &pairs,
                         std::index_sequence<I...>) {
  uint64_t padded[sizeof...(I)] = {};
  std::memcpy(padded, pairs.data(), pairs.size() * sizeof(uint64_t));
  return function(first, reinterpret_cast<void *>(padded[I])...);
}

template <typename Function, typename First>
void MultipleInterfaces(Arguments &a, Function function, First first) {
  const std::optional<std::vector<uint64_t>> pairs = Pairs(a);
  if (!pairs) return a.Return(EFI_INVALID_PARAMETER);
  if (a.Refused()) return;
  a.Return(CallWithPairs(function, first, *pairs, std::make_index_sequence<2 * kMaxPairs + 1>()));
}

const Service kServices[] = {
    {BOOT(RaiseTPL),
     [](Arguments &a, EFI_BOOT_SERVICES &bs, EFI_RUNTIME_SERVICES &) { a.Return(bs.RaiseTPL(a.Value<EFI_TPL>(0))); },
     false},
    {BOOT(RestoreTPL),
     [](Arguments &a, EFI_BOOT_SERVICES &bs, EFI_RUNTIME_SERVICES &) { bs.RestoreTPL(a.Value<EFI_TPL>(0)); }, false},
    {BOOT(AllocatePages),
     [](Arguments &a, EFI_BOOT_SERVICES &bs, EFI_RUNTIME_SERVICES &) {
       auto *memory = a.Out<EFI_PHYSICAL_ADDRESS>(3);
       if (!a.Refused()) {
         a.Return(bs.AllocatePages(a.Value<EFI_ALLOCATE_TYPE>(0), a.Value<EFI_MEMORY_TYPE>(1), a[2], memory));
       }
     }},
    {BOOT(FreePages),
     [](Arguments &a, EFI_BOOT_SERVICES &bs, EFI_RUNTIME_SERVICES &) { a.Return(bs.FreePages(a[0], a[1])); }},
    {BOOT(AllocatePool),
     [](Arguments &a, EFI_BOOT_SERVICES &bs, EFI_RUNTIME_SERVICES &) {
       auto *buffer = a.Out<VOID *>(2);
       if (!a.Refused()) a.Return(bs.AllocatePool(a.Value<EFI_MEMORY_TYPE>(0), a[1], buffer));
     }},
    {BOOT(FreePool), [](Arguments &a, EFI_BOOT_SERVICES &bs,
                        EFI_RUNTIME_SERVICES &) { a.Return(bs.FreePool(reinterpret_cast<VOID *>(a[0]))); }},
    {BOOT(CreateEvent),
     [](Arguments &a, EFI_BOOT_SERVICES &bs, EFI_RUNTIME_SERVICES &) {
       auto *event = a.Out<EFI_EVENT>(4);
       if (!a.Refused()) {
         a.Return(bs.CreateEvent(a.Value<UINT32>(0), a[1], reinterpret_cast<EFI_EVENT_NOTIFY>(a[2]),
                                 reinterpret_cast<VOID *>(a[3]), event));
       }
     }},
    {BOOT(SetTimer),
     [](Arguments &a, EFI_BOOT_SERVICES &bs, EFI_RUNTIME_SERVICES &) {
       a.Return(CallSetTimer(&bs, reinterpret_cast<EFI_EVENT>(a[0]), a.Value<TimerDelay>(1), a[2]));
     }},
    {BOOT(SignalEvent), [](Arguments &a, EFI_BOOT_SERVICES &bs,
                           EFI_RUNTIME_SERVICES &) { a.Return(bs.SignalEvent(reinterpret_cast<EFI_EVENT>(a[0]))); }},
    {BOOT(CloseEvent), [](Arguments &a, EFI_BOOT_SERVICES &bs,
                          EFI_RUNTIME_SERVICES &) { a.Return(bs.CloseEvent(reinterpret_cast<EFI_EVENT>(a[0]))); }},
    {BOOT(InstallProtocolInterface),
     [](Arguments &a, EFI_BOOT_SERVICES &bs, EFI_RUNTIME_SERVICES &) {
       auto *handle = a.Out<EFI_HANDLE>(0);
       const auto *guid = a.In<EFI_GUID>(1);
       if (!a.Refused()) {
         a.Return(
             bs.InstallProtocolInterface(handle, guid, a.Value<EFI_INTERFACE_TYPE>(2), reinterpret_cast<VOID *>(a[3])));
       }
     }},
    {BOOT(UninstallProtocolInterface),
     [](Arguments &a, EFI_BOOT_SERVICES &bs, EFI_RUNTIME_SERVICES &) {
       const auto *guid = a.In<EFI_GUID>(1);
       if (!a.Refused()) {
         a.Return(
             bs.UninstallProtocolInterface(reinterpret_cast<EFI_HANDLE>(a[0]), guid, reinterpret_cast<VOID *>(a[2])));
       }
     }},
    {BOOT(HandleProtocol),
     [](Arguments &a, EFI_BOOT_SERVICES &bs, EFI_RUNTIME_SERVICES &) {
       const auto *guid = a.In<EFI_GUID>(1);
       auto *interface = a.Out<VOID *>(2);
       if (!a.Refused()) a.Return(bs.HandleProtocol(reinterpret_cast<EFI_HANDLE>(a[0]), guid, interface));
     }},
    {BOOT(RegisterProtocolNotify),
     [](Arguments &a, EFI_BOOT_SERVICES &bs, EFI_RUNTIME_SERVICES &) {
       const auto *guid = a.In<EFI_GUID>(0);
       auto *registration = a.Out<VOID *>(2);
       if (!a.Refused()) a.Return(bs.RegisterProtocolNotify(guid, reinterpret_cast<EFI_EVENT>(a[1]), registration));
     }},
    {BOOT(LocateHandle),
     [](Arguments &a, EFI_BOOT_SERVICES &bs, EFI_RUNTIME_SERVICES &) {
       const auto *guid = a.In<EFI_GUID>(1);
       auto *size = a.Out<UINTN>(3);
       auto *buffer = size == nullptr ? nullptr : a.Out<uint8_t>(4, *size);
       if (!a.Refused()) {
         a.Return(bs.LocateHandle(a.Value<EFI_LOCATE_SEARCH_TYPE>(0), guid, reinterpret_cast<VOID *>(a[2]), size,
                                  reinterpret_cast<EFI_HANDLE *>(buffer)));
       }
     }},
    {BOOT(InstallConfigurationTable),
     [](Arguments &a, EFI_BOOT_SERVICES &bs, EFI_RUNTIME_SERVICES &) {
       const auto *guid = a.In<EFI_GUID>(0);
       if (!a.Refused()) a.Return(bs.InstallConfigurationTable(guid, reinterpret_cast<VOID *>(a[1])));
     }},
    {BOOT(UnloadImage), [](Arguments &a, EFI_BOOT_SERVICES &bs,
                           EFI_RUNTIME_SERVICES &) { a.Return(bs.UnloadImage(reinterpret_cast<EFI_HANDLE>(a[0]))); }},
    {BOOT(Stall), [](Arguments &a, EFI_BOOT_SERVICES &bs, EFI_RUNTIME_SERVICES &) { a.Return(bs.Stall(a[0])); }},
    {BOOT(SetWatchdogTimer),
     [](Arguments &a, EFI_BOOT_SERVICES &bs, EFI_RUNTIME_SERVICES &) {
       // The firmware keeps the timeout only; the data is not read.
       a.Return(bs.SetWatchdogTimer(a[0], a[1], a[2], nullptr));
     }},
    {BOOT(ProtocolsPerHandle),
     [](Arguments &a, EFI_BOOT_SERVICES &bs, EFI_RUNTIME_SERVICES &) {
       auto *protocols = a.Out<EFI_GUID **>(1);
       auto *count = a.Out<UINTN>(2);
       if (!a.Refused()) a.Return(bs.ProtocolsPerHandle(reinterpret_cast<EFI_HANDLE>(a[0]), protocols, count));
     }},
    {BOOT(LocateHandleBuffer),
     [](Arguments &a, EFI_BOOT_SERVICES &bs, EFI_RUNTIME_SERVICES &) {
       const auto *guid = a.In<EFI_GUID>(1);
       auto *count = a.Out<UINTN>(3);
       auto *buffer = a.Out<EFI_HANDLE *>(4);
       if (!a.Refused()) {
         a.Return(bs.LocateHandleBuffer(a.Value<EFI_LOCATE_SEARCH_TYPE>(0), guid, reinterpret_cast<VOID *>(a[2]), count,
                                        buffer));
       }
     }},
    {BOOT(LocateProtocol),
     [](Arguments &a, EFI_BOOT_SERVICES &bs, EFI_RUNTIME_SERVICES &) {
       const auto *guid = a.In<EFI_GUID>(0);
       auto *interface = a.Out<VOID *>(2);
       if (!a.Refused()) a.Return(bs.LocateProtocol(guid, reinterpret_cast<VOID *>(a[1]), interface));
     }},
    {BOOT(InstallMultipleProtocolInterfaces),
     [](Arguments &a, EFI_BOOT_SERVICES &bs, EFI_RUNTIME_SERVICES &) {
       auto *handle = a.Out<EFI_HANDLE>(0);
       if (!a.Refused()) MultipleInterfaces(a, bs.InstallMultipleProtocolInterfaces, handle);
     }},
    {BOOT(UninstallMultipleProtocolInterfaces),
     [](Arguments &a, EFI_BOOT_SERVICES &bs, EFI_RUNTIME_SERVICES &) {
       MultipleInterfaces(a, bs.UninstallMultipleProtocolInterfaces, reinterpret_cast<EFI_HANDLE>(a[0]));
     }},
    {BOOT(CopyMem),
     [](Arguments &a, EFI_BOOT_SERVICES &bs, EFI_RUNTIME_SERVICES &) {
       auto *destination = a.Out<uint8_t>(0, a[2]);
       const auto *source = a.In<uint8_t>(1, a[2]);
       a.NotNull(0, a[2]);
       a.NotNull(1, a[2]);
       if (!a.Refused()) bs.CopyMem(destination, source, a[2]);
     },
     false},
    {BOOT(SetMem),
     [](Arguments &a, EFI_BOOT_SERVICES &bs, EFI_RUNTIME_SERVICES &) {
       auto *buffer = a.Out<uint8_t>(0, a[1]);
       a.NotNull(0, a[1]);
       if (!a.Refused()) bs.SetMem(buffer, a[1], a.Value<UINT8>(2));
     },
     false},
    {RUNTIME(GetVariable),
     [](Arguments &a, EFI_BOOT_SERVICES &, EFI_RUNTIME_SERVICES &rt) {
       const CHAR16 *name = a.Name(0);
       const auto *guid = a.In<EFI_GUID>(1);
       auto *attributes = a.Out<UINT32>(2);
       auto *size = a.Out<UINTN>(3);
       auto *data = size == nullptr ? nullptr : a.Out<uint8_t>(4, *size);
       if (!a.Refused()) a.Return(rt.GetVariable(name, guid, attributes, size, data));
     }},
    {RUNTIME(SetVariable),
     [](Arguments &a, EFI_BOOT_SERVICES &, EFI_RUNTIME_SERVICES &rt) {
       const CHAR16 *name = a.Name(0);
       const auto *guid = a.In<EFI_GUID>(1);
       auto *data = a.In<uint8_t>(4, a[3]);
       if (!a.Refused()) a.Return(rt.SetVariable(name, guid, a.Value<UINT32>(2), a[3], data));
     }},
};

#undef BOOT
#undef RUNTIME

// The names of the members no service above stands for, by slot.
const char *UnprovidedName(bool runtime, size_t offset) {
  static constexpr struct {
    bool runtime;
    size_t offset;
    const char *name;
  } kNames[] = {
      {false, offsetof(EFI_BOOT_SERVICES, GetMemoryMap), "GetMemoryMap"},
      {false, offsetof(EFI_BOOT_SERVICES, WaitForEvent), "WaitForEvent"},
      {false, offsetof(EFI_BOOT_SERVICES, CheckEvent), "CheckEvent"},
      {false, offsetof(EFI_BOOT_SERVICES, ReinstallProtocolInterface), "ReinstallProtocolInterface"},
      {false, offsetof(EFI_BOOT_SERVICES, Reserved), "Reserved"},
      {false, offsetof(EFI_BOOT_SERVICES, LocateDevicePath), "LocateDevicePath"},
      {false, offsetof(EFI_BOOT_SERVICES, LoadImage), "LoadImage"},
      {false, offsetof(EFI_BOOT_SERVICES, StartImage), "StartImage"},
      {false, offsetof(EFI_BOOT_SERVICES, Exit), "Exit"},
      {false, offsetof(EFI_BOOT_SERVICES, ExitBootServices), "ExitBootServices"},
      {false, offsetof(EFI_BOOT_SERVICES, GetNextMonotonicCount), "GetNextMonotonicCount"},
      {false, offsetof(EFI_BOOT_SERVICES, ConnectController), "ConnectController"},
      {false, offsetof(EFI_BOOT_SERVICES, DisconnectController), "DisconnectController"},
      {false, offsetof(EFI_BOOT_SERVICES, OpenProtocol), "OpenProtocol"},
      {false, offsetof(EFI_BOOT_SERVICES, CloseProtocol), "CloseProtocol"},
      {false, offsetof(EFI_BOOT_SERVICES, OpenProtocolInformation), "OpenProtocolInformation"},
      {false, offsetof(EFI_BOOT_SERVICES, CalculateCrc32), "CalculateCrc32"},
      {false, offsetof(EFI_BOOT_SERVICES, CreateEventEx), "CreateEventEx"},
      {true, offsetof(EFI_RUNTIME_SERVICES, GetTime), "GetTime"},
      {true, offsetof(EFI_RUNTIME_SERVICES, SetTime), "SetTime"},
      {true, offsetof(EFI_RUNTIME_SERVICES, GetWakeupTime), "GetWakeupTime"},
      {true, offsetof(EFI_RUNTIME_SERVICES, SetWakeupTime), "SetWakeupTime"},
      {true, offsetof(EFI_RUNTIME_SERVICES, SetVirtualAddressMap), "SetVirtualAddressMap"},
      {true, offsetof(EFI_RUNTIME_SERVICES, ConvertPointer), "ConvertPointer"},
      {true, offsetof(EFI_RUNTIME_SERVICES, GetNextVariableName), "GetNextVariableName"},
      {true, offsetof(EFI_RUNTIME_SERVICES, GetNextHighMonotonicCount), "GetNextHighMonotonicCount"},
      {true, offsetof(EFI_RUNTIME_SERVICES, ResetSystem), "ResetSystem"},
      {true, offsetof(EFI_RUNTIME_SERVICES, UpdateCapsule), "UpdateCapsule"},
      {true, offsetof(EFI_RUNTIME_SERVICES, QueryCapsuleCapabilities), "QueryCapsuleCapabilities"},
      {true, offsetof(EFI_RUNTIME_SERVICES, QueryVariableInfo), "QueryVariableInfo"},
  };
  for (const auto &entry : kNames) {
    if (entry.runtime == runtime && entry.offset == offset) return entry.name;
  }
  return nullptr;
}

}  // namespace

size_t ImageServices::SlotOf(bool runtime, size_t offset) {
  return (runtime ? kRuntimeSlots : 0) + (offset - sizeof(EFI_TABLE_HEADER)) / sizeof(uint64_t);
}

void ImageServices::Serve(size_t slot) {
  for (const Service &service : kServices) {
    if (SlotOf(service.runtime, service.offset) != slot) continue;
    Arguments arguments(processor_, service.name);
    Firmware::ImageCall call(firmware_);
    service.serve(arguments, *firmware_.BootServices(), *firmware_.RuntimeServices());
    if (arguments.Refused()) {
      if (!service.returnsStatus) stop_(arguments.Refusal());
      arguments.Return(EFI_INVALID_PARAMETER);
    }
    return;
  }
  const bool runtime = slot >= kRuntimeSlots;
  const size_t offset = sizeof(EFI_TABLE_HEADER) + (slot - (runtime ? kRuntimeSlots : 0)) * sizeof(uint64_t);
  const char *name = UnprovidedName(runtime, offset);
  stop_(std::string("the image called ") + (name ? name : "slot " + std::to_string(slot)) + " of the " +
        (runtime ? "runtime" : "boot") + " services, which the simulated firmware does not provide");
}

}  // namespace sim::image
