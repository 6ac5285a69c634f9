// The variable store: GetVariable, SetVariable and the test face's access.
#include "Sim/Firmware/Firmware.h"

#include <cstring>
#include <string>
#include <vector>

#include "Sim/Firmware/FirmwareInternal.h"

namespace sim {
namespace {

// Keeps variables in a map from name and GUID to attributes and bytes. Impl's GetVariable and
// SetVariable apply the service rules on sizes, attributes, appending and deletion, while
// Firmware's own members reach the same map without those checks, so a test can store what the
// service would refuse. Names arrive null-terminated and must be non-null before they are turned
// into keys.
std::u16string ToU16(const CHAR16 *name) {
  std::u16string out;
  for (; *name != 0; ++name) {
    out.push_back(static_cast<char16_t>(*name));
  }
  return out;
}

}  // namespace

EFI_STATUS Firmware::Impl::GetVariable(const CHAR16 *name, const EFI_GUID *guid, uint32_t *attributes, UINTN *dataSize,
                                       void *data) {
  if (name == nullptr || guid == nullptr || dataSize == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  auto it = variables.find({ToU16(name), *guid});
  if (it == variables.end()) {
    return EFI_NOT_FOUND;
  }
  const StoredVariable &variable = it->second;
  // The size is tested before `data`, so a null buffer with *dataSize 0 works as a query: a 5-byte
  // variable sets it to 5.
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

EFI_STATUS Firmware::Impl::SetVariable(const CHAR16 *name, const EFI_GUID *guid, uint32_t attributes, UINTN dataSize,
                                       const void *data) {
  if (name == nullptr || name[0] == 0 || guid == nullptr || (dataSize > 0 && data == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  bool append = (attributes & kVariableAppendWrite) != 0;
  // The append bit describes this one write, so it is neither stored nor compared with the stored
  // attributes.
  uint32_t kept = attributes & ~kVariableAppendWrite;
  VariableKey key{ToU16(name), *guid};
  auto it = variables.find(key);
  // No attributes, or no data without append, means deletion. Appending 0 bytes is not a deletion.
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
  // An existing variable can be rewritten only with the same attributes. Deletion has returned
  // earlier and needs no match.
  if (it->second.attributes != kept) {
    return EFI_INVALID_PARAMETER;
  }
  if (append) {
    // Appending 2 bytes to a stored 3 leaves 5; on a missing variable, append has already created
    // it above.
    it->second.data.insert(it->second.data.end(), bytes, bytes + dataSize);
  } else {
    it->second.data.assign(bytes, bytes + dataSize);
  }
  return EFI_SUCCESS;
}

void Firmware::SetVariable(std::u16string_view name, const EFI_GUID &guid, std::span<const uint8_t> data,
                           uint32_t attributes) {
  // Replaces any earlier value and attributes outright.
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
  // Returns a copy, which later writes do not change.
  return it->second;
}

}  // namespace sim
