// The service call bookkeeping: call counts and the call log, hooks,
// injected faults and misuse reports.
#include "Sim/Firmware/Firmware.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "Sim/Firmware/FirmwareInternal.h"

namespace sim {

using namespace firmware_internal;

namespace {

// Services that return no status: hooks apply, faults do not.
const std::vector<std::string> &VoidServices() {
  static const std::vector<std::string> names = {"RaiseTPL", "RestoreTPL", "CopyMem", "SetMem"};
  return names;
}

bool IsVoidService(std::string_view name) {
  const auto &names = VoidServices();
  return std::find(names.begin(), names.end(), name) != names.end();
}

// A misspelt name would match no call, and the fault or hook would silently never act.
void CheckServiceName(std::string_view name) {
  const auto &names = Firmware::ServiceNames();
  if (std::find(names.begin(), names.end(), name) == names.end()) {
    Abort("no service named \"" + std::string(name) + "\"");
  }
}

}  // namespace

// Counts and logs a call, then runs its hooks. The record is appended first, so calls made inside
// a hook come after it and the returned index still names this call. It starts as a success that
// was not faulted.
size_t Firmware::Impl::Enter(std::string_view name, const std::vector<EFI_GUID> &guids, std::optional<EFI_TPL> tplArg) {
  auto count = counts.find(name);
  if (count == counts.end()) {
    count = counts.emplace(std::string(name), 0).first;
  }
  ++count->second;
  size_t index = log.size();
  log.push_back(
      {std::string(name), guids.empty() ? std::nullopt : std::optional(guids[0]), EFI_SUCCESS, false, tplArg});
  // Calls made from inside a hook skip this block, so a hook may call the very service it is
  // hooked to without endless recursion.
  if (hookDepth == 0) {
    // The matching hooks are copied because a hook may add or remove hooks while they run. One
    // removed during this call still runs if it was already copied.
    std::vector<Hook> toRun;
    for (const Hook &hook : hooks) {
      if (hook.service == name) {
        toRun.push_back(hook);
      }
    }
    // The GUID pointer leads into the caller's list, so a hook that wants to keep the GUID must
    // copy the value.
    ServiceCall call{name, guids.empty() ? nullptr : &guids[0]};
    ++hookDepth;
    for (const Hook &hook : toRun) {
      hook.run(call);
    }
    --hookDepth;
  }
  return index;
}

// Goes through all faults even after one has given the result, so that each keeps its own count of
// matching calls. When several apply to one call, the first armed decides the status and only it
// records a hit.
std::optional<EFI_STATUS> Firmware::Impl::TakeFault(std::string_view name, const std::vector<EFI_GUID> &guids) {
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
    // With nth 3 and times 2, the third and fourth matching calls fail and the fifth goes through,
    // since 5 is not below 3 + 2.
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

Firmware::FaultId Firmware::InjectFault(Fault fault) {
  CheckServiceName(fault.service);
  if (IsVoidService(fault.service)) {
    Abort(fault.service + " returns no status and cannot be faulted");
  }
  // TakeFault counts a call before it compares, so the first match is number 1.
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

// The fault stays in the list with live cleared, so FaultHits still answers for its id.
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
  // Wraps the plain function in one that drops the call's details, so both kinds share one list.
  return OnCall(std::move(service), [hook = std::move(hook)](const ServiceCall &) { hook(); });
}

// An id that is no longer there removes nothing.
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
// Indexes taken from the log before this no longer name their records.
void Firmware::ClearCallLog() { impl_->log.clear(); }
const std::vector<std::string> &Firmware::Misuses() const { return impl_->misuses; }
void Firmware::ClearMisuses() { impl_->misuses.clear(); }

bool Firmware::ReturnsStatus(std::string_view service) { return !IsVoidService(service); }

}  // namespace sim
