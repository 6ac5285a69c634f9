// The handle database: installing and removing protocol interfaces,
// HandleProtocol, ProtocolsPerHandle and image handles.
#include "Sim/Firmware/Firmware.h"

#include <algorithm>
#include <string>
#include <vector>

#include "Sim/Firmware/FirmwareInternal.h"

namespace sim {

using namespace firmware_internal;

// Compares the handle with the known addresses and never dereferences it, so a stray value is
// reported rather than followed. A null handle yields null without a misuse entry; a dead or
// unknown one yields null with one.
HandleRecord *Firmware::Impl::LiveHandle(EFI_HANDLE handle, std::string_view service) {
  if (handle == nullptr) {
    return nullptr;
  }
  for (auto &record : handles) {
    if (record.get() == handle) {
      if (record->live) {
        return record.get();
      }
      // Telling a dead handle from a value that never was one works only because dead records stay
      // in `handles`.
      Misuse(std::string(service) + ": handle " + std::to_string(reinterpret_cast<uintptr_t>(handle)) +
             " no longer exists");
      return nullptr;
    }
  }
  Misuse(std::string(service) + ": " + std::to_string(reinterpret_cast<uintptr_t>(handle)) + " is not a handle");
  return nullptr;
}

// Null needs no test of its own, since no record has a null address.
const HandleRecord *Firmware::Impl::FindLive(EFI_HANDLE handle) const {
  for (const auto &record : handles) {
    if (record.get() == handle && record->live) {
      return record.get();
    }
  }
  return nullptr;
}

// Live (handle, entry) pairs carrying `guid`, in installation order.
std::vector<Match> Firmware::Impl::Carrying(const EFI_GUID &guid) {
  std::vector<Match> matches;
  for (auto &record : handles) {
    if (!record->live) {
      continue;
    }
    if (HandleRecord::Entry *entry = record->Find(guid)) {
      matches.push_back({record.get(), entry});
    }
  }
  // The walk above follows handle creation, which can differ from installation order. If A is
  // created first, B then gets the GUID as number 2 and A gets it as number 3, the walk collects
  // A, B and the sort gives B, A.
  std::sort(matches.begin(), matches.end(),
            [](const Match &a, const Match &b) { return a.entry->sequence < b.entry->sequence; });
  return matches;
}

// The common path of the installs. `handle` itself must not be null; a null `*handle` asks for a
// new handle and receives its address. A refused call creates no handle and uses up no sequence
// number.
EFI_STATUS Firmware::Impl::InstallChecked(EFI_HANDLE *handle, const EFI_GUID &guid, void *interface,
                                          std::string_view service) {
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
  // Comes after the entry is stored, so a search made in response can already find the interface.
  NotifyInstalled(guid);
  return EFI_SUCCESS;
}

// A null `interface` is accepted, since a protocol may be installed as a mere marker.
EFI_STATUS Firmware::Impl::InstallProtocolInterface(EFI_HANDLE *handle, const EFI_GUID *protocol,
                                                    EFI_INTERFACE_TYPE type, void *interface) {
  if (handle == nullptr || protocol == nullptr || type != EFI_NATIVE_INTERFACE) {
    return EFI_INVALID_PARAMETER;
  }
  return InstallChecked(handle, *protocol, interface, "InstallProtocolInterface");
}

EFI_STATUS Firmware::Impl::UninstallProtocolInterface(EFI_HANDLE handle, const EFI_GUID *protocol, void *interface) {
  if (protocol == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  HandleRecord *record = LiveHandle(handle, "UninstallProtocolInterface");
  if (record == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  return RemoveEntry(record, *protocol, interface);
}

// GUID and interface pointer must both match. If the handle carries the GUID with another pointer,
// the answer is EFI_NOT_FOUND and nothing changes.
EFI_STATUS Firmware::Impl::RemoveEntry(HandleRecord *record, const EFI_GUID &guid, void *interface) {
  HandleRecord::Entry *entry = record->Find(guid);
  if (entry == nullptr || entry->interface != interface) {
    return EFI_NOT_FOUND;
  }
  // Pointer subtraction turns the entry into an index for erase. After the erase `entry` no longer
  // refers to the removed protocol.
  record->protocols.erase(record->protocols.begin() + (entry - record->protocols.data()));
  if (record->protocols.empty()) {
    record->live = false;
  }
  return EFI_SUCCESS;
}

// All or nothing. With pairs A, B, A on a null handle, the third is a duplicate: `installed` is 2,
// B and then A are removed, the new record dies and `*handle` is null again. The dead record still
// counts in HandlesCreated, and the sequence numbers are not given back.
EFI_STATUS Firmware::Impl::InstallMultiple(EFI_HANDLE *handle, const Pairs &pairs) {
  if (handle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // As in real firmware the installations run at TPL_NOTIFY, so notifies
  // on any of them run once all are installed.
  EFI_TPL oldTpl = tpl;
  // The maximum keeps a caller that is already above TPL_NOTIFY at its own level.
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
    // Read from `*handle` rather than `original`, because the first pair may have just created the
    // handle. If that first install failed, `installed` is 0 and the pointer is never used.
    auto *record = static_cast<HandleRecord *>(*handle);
    for (size_t i = installed; i-- > 0;) {
      RemoveEntry(record, *pairs[i].first, pairs[i].second);
    }
    *handle = original;
  }
  // Runs after any rollback, so notifies that were held back see the final state and not a
  // half-installed set.
  RestoreInternal(oldTpl);
  return status;
}

// Also all or nothing. Entries leave one by one, but the handle is declared dead only after every
// pair has matched, so a failure midway leaves it live.
EFI_STATUS Firmware::Impl::UninstallMultiple(EFI_HANDLE handle, const Pairs &pairs) {
  HandleRecord *record = LiveHandle(handle, "UninstallMultipleProtocolInterfaces");
  if (record == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Holds copies, because each erase shifts or destroys the original. The copies keep their
  // sequence numbers, so a rollback does not make old interfaces look new.
  std::vector<std::pair<size_t, HandleRecord::Entry>> removed;  // position, entry
  for (const auto &[guid, interface] : pairs) {
    HandleRecord::Entry *entry = record->Find(*guid);
    if (entry == nullptr || entry->interface != interface) {
      // Put back what this call removed, where it was, as if it never ran.
      for (auto it = removed.rbegin(); it != removed.rend(); ++it) {
        // Positions were taken from an already shortened list, so only reverse order restores it.
        // Removing A and B from A, B, C records position 0 twice; putting back B and then A gives
        // A, B, C, while the other way round would give B, A, C.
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

// The output is cleared before the handle is checked, so from there on a failure leaves null in
// it. A bad handle gives EFI_INVALID_PARAMETER, a live one without the protocol EFI_UNSUPPORTED.
// Success can still deliver null if that is what was installed.
EFI_STATUS Firmware::Impl::HandleProtocol(EFI_HANDLE handle, const EFI_GUID *protocol, void **interface) {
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

const EFI_GUID *Firmware::Impl::InternGuid(const EFI_GUID &guid) {
  auto &slot = guidStore[guid];
  if (slot == nullptr) {
    slot = NewRecord<EFI_GUID>();
    *slot = guid;
  }
  return slot;
}

// The array is pool memory for the caller to free, but the GUIDs it points to belong to
// `guidStore` and must not be freed. The outputs are written only on success.
EFI_STATUS Firmware::Impl::ProtocolsPerHandle(EFI_HANDLE handle, EFI_GUID ***protocols, UINTN *count) {
  if (protocols == nullptr || count == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  HandleRecord *record = LiveHandle(handle, "ProtocolsPerHandle");
  if (record == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  void *memory = nullptr;
  // Never asks for zero bytes, since a handle dies with its last protocol.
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

EFI_STATUS Firmware::Impl::CallUnload(EFI_LOADED_IMAGE_PROTOCOL *loaded, EFI_HANDLE image) {
  if (driverCalls != nullptr) {
    return driverCalls->CallDriver(reinterpret_cast<uint64_t>(loaded->Unload), {reinterpret_cast<uint64_t>(image)});
  }
  return loaded->Unload(image);
}

EFI_STATUS Firmware::Impl::UnloadImage(EFI_HANDLE image) {
  HandleRecord *record = LiveHandle(image, "UnloadImage");
  HandleRecord::Entry *entry = record == nullptr ? nullptr : record->Find(kLoadedImageProtocolGuid);
  if (entry == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  auto *loaded = static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(entry->interface);
  if (loaded == nullptr || loaded->Unload == nullptr) {
    return EFI_UNSUPPORTED;
  }
  EFI_STATUS status = CallUnload(loaded, image);
  if (!EFI_ERROR(status)) {
    // The unload function may have removed other protocols, and with
    // them the handle.
    if (FindLive(image) != nullptr) {
      RemoveEntry(record, kLoadedImageProtocolGuid, loaded);
    }
  }
  return status;
}

std::vector<EFI_HANDLE> Firmware::Handles() const {
  std::vector<EFI_HANDLE> out;
  for (const auto &record : impl_->handles) {
    if (record->live) {
      out.push_back(record.get());
    }
  }
  return out;
}

// Counts dead handles too, which makes the result a stable mark to pass to HandlesCreatedSince
// later.
size_t Firmware::HandlesCreated() const { return impl_->handles.size(); }

std::vector<EFI_HANDLE> Firmware::HandlesCreatedSince(size_t created) const {
  std::vector<EFI_HANDLE> out;
  // `created` is an index into creation order. With a mark of 5 and two handles made since, slots
  // 5 and 6 are examined and only the live ones returned; a mark beyond the end gives an empty
  // list.
  for (size_t i = created; i < impl_->handles.size(); i++) {
    if (impl_->handles[i]->live) {
      out.push_back(impl_->handles[i].get());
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

// The optional separates a protocol installed with a null interface, which holds null, from one
// that is absent, which is nullopt.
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

// Calls InstallChecked directly, so the install is neither logged as a service call nor subject to
// faults, though NotifyInstalled still runs. `handle` is a local copy: pass null for a new handle
// and use the returned value.
EFI_HANDLE Firmware::Install(const EFI_GUID &guid, void *interface, EFI_HANDLE handle) {
  EFI_STATUS status = impl_->InstallChecked(&handle, guid, interface, "Install");
  if (EFI_ERROR(status)) {
    Abort("Install of " + GuidToString(guid) + " failed: a duplicate or a dead handle");
  }
  return handle;
}

EFI_HANDLE Firmware::CreateImageHandle() {
  auto *image = impl_->NewRecord<EFI_LOADED_IMAGE_PROTOCOL>();
  image->Revision = 0x1000;
  image->SystemTable = &impl_->st;
  image->ImageCodeType = EfiBootServicesCode;
  image->ImageDataType = EfiBootServicesData;
  EFI_HANDLE handle = Install(kLoadedImageProtocolGuid, image);
  impl_->images.push_back(image);
  return handle;
}

// Null means either no such protocol on a live handle or one installed with a null interface.
EFI_LOADED_IMAGE_PROTOCOL *Firmware::LoadedImage(EFI_HANDLE image) const {
  auto found = Interface(image, kLoadedImageProtocolGuid);
  return found ? static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(*found) : nullptr;
}

}  // namespace sim
