// The firmware's services as a running image calls them: each member of the
// system table's boot and runtime service tables that the image is handed
// is a slot of its processor (Sim/Image/Processor.h), served here by the
// simulated firmware's own service (the host build's table), after every
// pointer argument has been checked against the image's memory for the
// bytes the service will touch. A pointer that fails gets
// EFI_INVALID_PARAMETER from a service that returns a status, and stops the
// run at one that returns none (CopyMem, SetMem); a member the simulated
// firmware does not provide stops it too. No pointer the image passes
// reaches the host before it has been checked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace sim {
class Firmware;
}

namespace sim::image {

class Processor;

class ImageServices {
 public:
  ImageServices(Firmware &firmware, Processor &processor, std::function<void(const std::string &problem)> stop)
      : firmware_(firmware), processor_(processor), stop_(std::move(stop)) {}

  // The slot of a table member, by its byte offset in EFI_BOOT_SERVICES
  // (`runtime` false) or EFI_RUNTIME_SERVICES.
  static size_t SlotOf(bool runtime, size_t offset);
  void Serve(size_t slot);

 private:
  Firmware &firmware_;
  Processor &processor_;
  std::function<void(const std::string &problem)> stop_;
};

}  // namespace sim::image
