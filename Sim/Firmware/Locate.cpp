// The handle database's searches (LocateHandle, LocateHandleBuffer,
// LocateProtocol) and the protocol notify registrations they follow.
#include "Sim/Firmware/Firmware.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "Sim/Firmware/FirmwareInternal.h"

namespace sim {

using namespace firmware_internal;

// Answers searches over handles, protocols and registrations, and keeps the registrations that
// searches by key depend on. Search does the work shared by LocateHandle and LocateHandleBuffer,
// which differ in who supplies the memory; LocateProtocol yields one interface instead of handles.
// A registration remembers the sequence number of the last interface it returned, so a search by
// key changes state and moves on to a newer match. NotifyInstalled works in the other direction
// and signals the events registered for a GUID.
void Firmware::Impl::NotifyInstalled(const EFI_GUID &guid) {
  std::vector<EventRecord *> toSignal;
  for (auto &registration : registrations) {
    if (registration->live && SameGuid(registration->guid, guid)) {
      toSignal.push_back(registration->event);
    }
  }
  // Signalling waits until the walk is over: a notify function that registered again would grow
  // `registrations` and invalidate the loop above. `open` is tested just before each signal,
  // because an earlier one may have closed a later event.
  for (EventRecord *event : toSignal) {
    if (event->open) {
      SignalInternal(event);
    }
  }
}

Registration *Firmware::Impl::FindRegistration(const void *key, std::string_view service) {
  for (auto &registration : registrations) {
    // The key is compared as an address and not dereferenced, so a stale or made-up pointer ends
    // in Misuse instead of a bad read.
    if (registration.get() == key && registration->live) {
      return registration.get();
    }
  }
  Misuse(std::string(service) + ": not a live protocol notify registration");
  return nullptr;
}

// The next interface installed for the registration since the last one it
// returned.
std::optional<Match> Firmware::Impl::NextForRegistration(Registration *registration) {
  for (const Match &match : Carrying(registration->guid)) {
    // Takes the first newer match, so Carrying must yield ascending sequence numbers or some would
    // be passed over. With lastSequence 4 and matches 3, 5 and 7, successive calls return 5, then
    // 7, then nothing.
    if (match.entry->sequence > registration->lastSequence) {
      registration->lastSequence = match.entry->sequence;
      return match;
    }
  }
  return std::nullopt;
}

EFI_STATUS Firmware::Impl::LocateProtocol(const EFI_GUID *protocol, void *key, void **interface) {
  if (protocol == nullptr || interface == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  *interface = nullptr;
  std::optional<Match> found;
  // With a key, the registration's own GUID decides what is searched; `*protocol` is not compared
  // with it, though the pointer must still be non-null.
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

EFI_STATUS Firmware::Impl::Search(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *protocol, void *key,
                                  std::string_view service, std::vector<EFI_HANDLE> &out) {
  switch (type) {
    case AllHandles:
      for (auto &record : handles) {
        if (record->live) {
          out.push_back(record.get());
        }
      }
      // Finding nothing still counts as success here; both callers turn an empty `out` into
      // EFI_NOT_FOUND.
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
      // A null key skips FindRegistration, so it fails without a Misuse report.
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

EFI_STATUS Firmware::Impl::LocateHandle(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *protocol, void *key,
                                        UINTN *bufferSize, EFI_HANDLE *buffer) {
  // A null buffer is accepted when *bufferSize is 0, which lets a caller ask for the size first.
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
  // With 8-byte handles, three matches need 24 bytes: a *bufferSize of 16 becomes 24 and nothing
  // is copied.
  if (*bufferSize < needed) {
    *bufferSize = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(buffer, found.data(), needed);
  *bufferSize = needed;
  return EFI_SUCCESS;
}

EFI_STATUS Firmware::Impl::LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *protocol, void *key,
                                              UINTN *count, EFI_HANDLE **buffer) {
  if (count == nullptr || buffer == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  std::vector<EFI_HANDLE> found;
  EFI_STATUS status = Search(type, protocol, key, "LocateHandleBuffer", found);
  // The outputs are cleared only after this check, so a failed search leaves them as they were,
  // while an empty result or a failed allocation leaves 0 and null.
  if (EFI_ERROR(status)) {
    return status;
  }
  *count = 0;
  *buffer = nullptr;
  if (found.empty()) {
    return EFI_NOT_FOUND;
  }
  void *memory = nullptr;
  // The array is recorded as pool memory, so the caller releases it with FreePool.
  status = PoolAllocate(found.size() * sizeof(EFI_HANDLE), &memory);
  if (EFI_ERROR(status)) {
    return status;
  }
  std::memcpy(memory, found.data(), found.size() * sizeof(EFI_HANDLE));
  *buffer = static_cast<EFI_HANDLE *>(memory);
  *count = found.size();
  return EFI_SUCCESS;
}

EFI_STATUS Firmware::Impl::RegisterProtocolNotify(const EFI_GUID *protocol, EFI_EVENT event, void **registrationOut) {
  if (protocol == nullptr || registrationOut == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (event == nullptr) {
    // A NULL event cancels the registration *registrationOut names.
    for (auto &registration : registrations) {
      if (registration.get() == *registrationOut && registration->live) {
        // The record is only marked dead and stays in the vector, so its address cannot be reused
        // for a new registration that an old key would then match.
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
  // If nextSequence is 12, the registration starts at 11, so entries numbered up to 11 count as
  // seen and number 12 is the first it can return. The unique_ptr keeps the key's address stable
  // when the vector grows.
  registrations.push_back(std::make_unique<Registration>(Registration{*protocol, record, nextSequence - 1}));
  *registrationOut = registrations.back().get();
  return EFI_SUCCESS;
}

size_t Firmware::NotifyRegistrations(const EFI_GUID &guid) const {
  return std::count_if(impl_->registrations.begin(), impl_->registrations.end(), [&](const auto &registration) {
    return registration->live && SameGuid(registration->guid, guid);
  });
}

}  // namespace sim
