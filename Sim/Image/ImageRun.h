// A built ErrorLogDxe.efi running on a simulated machine in place of the
// host build: loaded (Sim/Image/PeLoader.h), its privileged instructions
// trapped (Sim/Image/Traps.h) and performed on the machine
// (Sim/Image/Emulation.h). The firmware, the tests and the scenario's steps
// call the image's entry point, protocol members and handlers directly.
//
// A data access that faults is an MMIO access when its address lies in a
// region of the machine's MMIO bus, or, as in the host build, when it is made
// by the seam's MMIO functions (ArchMmioRead8, ArchMmioWrite8, known from
// the map file): those go to the bus whatever the address, and an address
// no device claims reads all ones. Any other is a bad pointer.
//
// A fault the image cannot carry on from (a bad pointer, an instruction
// that is not emulated, an MMIO access of a form not emulated, a wild jump)
// writes a report to stderr (Sim/Image/FaultReport.h) and ends the process
// with exit status 1: nothing of the run can be trusted after it, and its
// frames cannot be unwound (Traps.h).
//
// Under AddressSanitizer: its SIGSEGV handler stays installed and gets every
// fault that is not the image's; nothing needs `handle_segv=0`.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "Sim/Image/Decoder.h"
#include "Sim/Image/PeLoader.h"
#include "Sim/Image/SymbolMap.h"
#include "Sim/Image/Traps.h"
#include "Uefi.h"

namespace sim {
class Machine;
}

namespace sim::image {

class ImageRun : public TrapServer {
 public:
  // `map` is the text of the link's map file, if there is one; it is used
  // only if its timestamp is the image's. `name` names the image in
  // reports. nullptr with `error` set (what is wrong, for one line) when the
  // image cannot be loaded or run on this machine.
  static std::unique_ptr<ImageRun> Load(std::span<const uint8_t> file, std::optional<std::string_view> map,
                                        std::string name, Machine &machine, std::string *error);
  ~ImageRun() override;

  EFI_IMAGE_ENTRY_POINT EntryPoint() const;
  const MappedImage &Image() const { return *image_; }
  bool HasSymbols() const { return symbols_.has_value(); }
  // Instructions of the image executed so far, emulated ones included.
  uint64_t Instructions() const { return traps_->Steps() + emulated_; }
  // Where the symbol the map file names `name` lies in the loaded image;
  // nullopt without the map or when it names no such symbol.
  std::optional<uint64_t> SymbolAddress(std::string_view name) const;
  // Counts the times the image's execution arrives at `address`, as of
  // now: each call of (or jump to) a function, when `address` is its entry.
  // One address at a time; 0 counts nothing, and so does the address of an
  // instruction the simulator performs in the image's place (in, out, cli,
  // pushfq, ...), which StopBefore is not asked about.
  void CountArrivals(uint64_t address) {
    arrivalAddress_ = address;
    arrivals_ = 0;
  }
  uint64_t Arrivals() const { return arrivals_; }
  // What the run is doing, for a fault report: "boot", "steps[2]".
  void SetActivity(std::string activity) { activity_ = std::move(activity); }

  void Serve(TrapFrame &frame) override;
  // Asked once before each instruction of the image that may run natively,
  // in the signal handler: the arrivals are counted here.
  bool StopBefore(uint64_t rip) const override {
    if (rip == arrivalAddress_) arrivals_++;
    return rip == deadLoopHook_;
  }

 private:
  ImageRun(Machine &machine, std::string name) : machine_(machine), name_(std::move(name)) {}
  [[noreturn]] void Stop(const TrapFrame &frame, uint64_t address, const std::optional<Instruction> &instruction,
                         const std::string &problem) const;
  std::optional<std::string> MmioRegionAt(uint64_t address) const;
  bool InMmioSeam(uint64_t rip) const;

  Machine &machine_;
  std::string name_;
  std::unique_ptr<MappedImage> image_;
  std::optional<SymbolMap> symbols_;
  Decoder decoder_;
  std::unique_ptr<Traps> traps_;
  uint64_t emulated_ = 0;
  uint64_t deadLoopHook_ = 0;  // ArchDeadLoopEntered, when the map names it
  std::string activity_ = "boot";
  uint64_t arrivalAddress_ = 0;
  mutable uint64_t arrivals_ = 0;
};

}  // namespace sim::image
