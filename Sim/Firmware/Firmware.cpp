// The simulated firmware's lifetime, the current instance and the scopes that
// select one, the attachment to a machine, and what Stall and SetWatchdogTimer
// recorded.
#include "Sim/Firmware/Firmware.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Sim/Firmware/FirmwareInternal.h"
#include "Sim/Machine/Machine.h"

namespace sim {

using namespace firmware_internal;

namespace {

std::vector<Firmware *> &CurrentStack() {
  // Made on first use, so a Firmware built during static initialisation finds it ready.
  static std::vector<Firmware *> stack;
  return stack;
}

// Searches from the newest entry back. A Scope removes one entry, its own firmware's newest, while
// the destructor removes every one. After an erase the iterator stands behind the gap, and the
// decrement moves on to the next older entry.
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

}  // namespace

namespace firmware_internal {

[[noreturn]] void Abort(const std::string &message) {
  std::fprintf(stderr, "sim::Firmware: %s\n", message.c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace firmware_internal

// A byte comparison works because the fields of EFI_GUID fill its 16 bytes with no padding.
bool SameGuid(const EFI_GUID &a, const EFI_GUID &b) { return std::memcmp(&a, &b, sizeof a) == 0; }

std::string GuidToString(const EFI_GUID &guid) {
  // The text takes 36 characters and a terminator.
  char text[40];
  std::snprintf(text, sizeof text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", guid.Data1, guid.Data2,
                guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5],
                guid.Data4[6], guid.Data4[7]);
  return text;
}

Firmware::Impl &CurrentImpl() {
  Firmware *firmware = Firmware::Current();
  if (firmware == nullptr) {
    Abort("a service was called with no current sim::Firmware");
  }
  return *firmware->impl_;
}

Firmware::Firmware(GuestMemory *memory) : impl_(std::make_unique<Impl>(memory)) { CurrentStack().push_back(this); }

Firmware::~Firmware() {
  // The processor's handler holds a raw pointer to Impl, so it must be taken out before impl_ is
  // destroyed. This is why the machine has to outlive the firmware.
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

// Scopes need not end in reverse order, as the entry is found by its firmware and not taken from
// the top. If the firmware went first, nothing is left to remove.
Firmware::Scope::~Scope() { RemoveFromStack(firmware_, false); }

void Firmware::AttachMachine(Machine &machine) {
  Impl *impl = impl_.get();
  impl->machine = &machine;
  machine.GetCpu().SetTimerInterruptHandler([impl] { impl->TimerInterrupt(); });
  impl->ProgramTimerDeadline();
}

uint64_t Firmware::StalledMicroseconds() const { return impl_->stalledMicroseconds; }
void Firmware::SetStallHandler(std::function<void(uint64_t)> handler) { impl_->stallHandler = std::move(handler); }
std::optional<uint64_t> Firmware::WatchdogTimeout() const { return impl_->watchdogTimeout; }

}  // namespace sim
