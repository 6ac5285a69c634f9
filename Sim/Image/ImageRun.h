// A built ErrorLogDxe.efi running on a simulated machine in place of the
// host build: loaded into the firmware's memory (Sim/Image/PeLoader.h) and
// run on an emulated processor that sees that memory only
// (Sim/Image/Processor.h), with the firmware's services behind the tables it
// is handed (Sim/Image/ImageServices.h). The firmware, the tests and the
// scenario's steps reach the image through Call: its entry point, the
// protocol members and notification functions it gave out.
//
// Anything the image does that a run cannot carry on from (a fetch, read or
// write outside its memory, an instruction no driver executes, a call that
// does not return as the convention says or within its budget, a pointer a
// service cannot take) writes a report to stderr (Sim/Image/FaultReport.h)
// and ends the process with exit status 1 (or aborts, for a fuzzer to keep
// the input: AbortOnFault): the frames of the firmware and of the image
// that the stop interrupts cannot be unwound.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "Sim/Firmware/Firmware.h"
#include "Sim/Image/PeLoader.h"
#include "Sim/Image/SymbolMap.h"
#include "Uefi.h"

namespace sim {
class Machine;
}

namespace sim::image {

class ImageServices;
class Processor;
struct Fault;

class ImageRun : public DriverCalls {
 public:
  // `map` is the text of the link's map file, if there is one; it is used
  // only if its timestamp is the image's. `name` names the image in
  // reports. nullptr with `error` set (what is wrong, for one line) when the
  // image cannot be loaded or run on this machine. The firmware hands the
  // image its own system table from then on (Firmware::SetImageServices).
  static std::unique_ptr<ImageRun> Load(std::span<const uint8_t> file, std::optional<std::string_view> map,
                                        std::string name, Machine &machine, Firmware &firmware, std::string *error);
  ~ImageRun() override;

  uint64_t EntryPoint() const { return image_->EntryPoint(); }
  const MappedImage &Image() const { return *image_; }
  EFI_SYSTEM_TABLE *SystemTable() const { return systemTable_; }
  bool HasSymbols() const { return symbols_.has_value(); }
  // Instructions of the image executed so far.
  uint64_t Instructions() const;
  double CallSeconds() const;  // Processor::CallSeconds
  // Where the symbol the map file names `name` lies in the loaded image;
  // nullopt without the map or when it names no such symbol.
  std::optional<uint64_t> SymbolAddress(std::string_view name) const;
  // Counts the times the image's execution arrives at `address`, as of
  // now: each call of (or jump to) a function, when `address` is its entry.
  // One address at a time; 0 counts nothing.
  void CountArrivals(uint64_t address);
  uint64_t Arrivals() const { return arrivals_; }
  // What the run is doing, for a fault report: "boot", "steps[2]".
  void SetActivity(std::string activity) { activity_ = std::move(activity); }
  // Of each call from the host (Processor::SetBudget).
  void SetBudget(uint64_t instructions, uint64_t simulatedNs);
  // Each block of the image's code about to run (Processor::ObserveBlocks).
  void ObserveBlocks(std::function<void(uint64_t address, uint32_t size)> observer);
  void AbortOnFault() { abortOnFault_ = true; }
  // Loads `file` (the image Load was given) again for a new run on the same
  // processor, once the machine and the firmware have been made anew in
  // the same objects on the firmware's memory reset (Processor::Restart):
  // the image comes to the same address, and the code translated so far
  // stays valid. false with `error` set when it does not.
  bool Reload(std::span<const uint8_t> file, std::string *error);

  // Calls the image's function at `function` with the Microsoft x64
  // convention and returns RAX.
  uint64_t Call(uint64_t function, std::initializer_list<uint64_t> arguments);
  uint64_t CallDriver(uint64_t function, std::initializer_list<uint64_t> arguments) override {
    return Call(function, arguments);
  }
  // Whether the host may read `size` bytes where the image pointed it.
  bool Readable(const void *address, size_t size) const;
  // Stops the run: the image handed the host something it cannot take.
  [[noreturn]] void Refuse(const std::string &problem) const;
  // The processor the image runs on, for a debugger (Processor::SetDebugger),
  // which sees a fault before its report ends the run.
  Processor &Engine() const { return *processor_; }

 private:
  ImageRun(Machine &machine, Firmware &firmware, std::string name);
  [[noreturn]] void Stop(const Fault &fault) const;
  void HandOverServices();
  std::string NameOf(uint64_t function) const;
  bool InMmioSeam(uint64_t rip) const;
  void WatchDeadLoop();

  Machine &machine_;
  Firmware &firmware_;
  std::string name_;
  std::unique_ptr<MappedImage> image_;
  std::optional<SymbolMap> symbols_;
  std::unique_ptr<Processor> processor_;
  std::unique_ptr<ImageServices> services_;
  EFI_SYSTEM_TABLE *systemTable_ = nullptr;
  uint64_t deadLoopHook_ = 0;  // ArchDeadLoopEntered, when the map names it
  std::string activity_ = "boot";
  uint64_t arrivals_ = 0;
  bool abortOnFault_ = false;
};

}  // namespace sim::image
