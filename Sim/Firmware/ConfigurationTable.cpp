// The system table's configuration table and the HOB lists published in it.
#include "Sim/Firmware/Firmware.h"

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "Sim/Firmware/FirmwareInternal.h"

namespace sim {

using namespace firmware_internal;

// Both system tables point at one copy of the table in memory, where a
// running image can read it.
void Firmware::Impl::SyncConfig() {
  if (config.size() > configCapacity) {
    if (configCopy != nullptr) memory.Free(configCopy);
    configCapacity = std::max<size_t>(config.size() * 2, 8);
    configCopy = static_cast<EFI_CONFIGURATION_TABLE *>(memory.Allocate(configCapacity * sizeof(*configCopy)));
    if (configCopy == nullptr) Abort("the firmware's memory is full");
  }
  if (!config.empty()) std::memcpy(configCopy, config.data(), config.size() * sizeof(*configCopy));
  for (EFI_SYSTEM_TABLE *table : {&st, imageSt}) {
    if (table == nullptr) continue;
    table->NumberOfTableEntries = config.size();
    table->ConfigurationTable = config.empty() ? nullptr : configCopy;
    UpdateCrc(*table);
  }
}

// The result points into config and is good until the vector next changes. Among duplicates the
// first entry wins.
EFI_CONFIGURATION_TABLE *Firmware::Impl::FindConfig(const EFI_GUID &guid) {
  for (auto &entry : config) {
    if (SameGuid(entry.VendorGuid, guid)) {
      return &entry;
    }
  }
  return nullptr;
}

EFI_STATUS Firmware::Impl::SetConfig(const EFI_GUID &guid, void *table) {
  EFI_CONFIGURATION_TABLE *entry = FindConfig(guid);
  if (table == nullptr) {
    if (entry == nullptr) {
      return EFI_NOT_FOUND;
    }
    // The pointer difference is the entry's index, which gives erase its iterator.
    config.erase(config.begin() + (entry - config.data()));
  } else if (entry != nullptr) {
    entry->VendorTable = table;
  } else {
    config.push_back({guid, table});
  }
  SyncConfig();
  return EFI_SUCCESS;
}

EFI_STATUS Firmware::Impl::InstallConfigurationTable(const EFI_GUID *guid, void *table) {
  if (guid == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  return SetConfig(*guid, table);
}

void Firmware::SetConfigurationEntry(const EFI_GUID &guid, void *table) {
  // SetConfig would take a null table as a request to remove the entry.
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
  // An entry whose table is null, possible through SetConfigurationEntries, yields a null pointer,
  // not nullopt.
  if (EFI_CONFIGURATION_TABLE *entry = impl_->FindConfig(guid)) {
    return entry->VendorTable;
  }
  return std::nullopt;
}

void *Firmware::PublishHobList(HobListBuilder builder, bool appendEnd) {
  impl_->hobLists.push_back(std::make_unique<HobListBuilder>(std::move(builder)));
  void *list =
      impl_->hobLists.back()->Build(appendEnd, [this](size_t bytes) { return impl_->memory.Allocate(bytes, 8); });
  if (list == nullptr) Abort("the firmware's memory is full");
  impl_->SetConfig(kHobListGuid, list);
  return list;
}

}  // namespace sim
