// The board fuzz_image runs the built image on, made once a process and
// made anew for each input in the same objects: the firmware's one memory
// region is reset (GuestMemory::Reset), the machine and the firmware are
// constructed again in place, and the image is loaded again at the same
// address on the same emulated processor (ImageRun::Reload), so that the
// code it translated for earlier inputs is not translated again (a new
// processor every 1,024 inputs, kInputsPerProcessor). Every input starts
// from the state a first input meets.
//
// The image is ERRLOG_FUZZ_IMAGE from the environment, else the uefi
// preset's build/uefi/ErrorLogDxe.efi (the compile definition), with the
// link's map beside it (ErrorLogDxe.map), which must be of the same link.
//
// Each block of the image's code about to run counts in libFuzzer's extra
// counters: once at its offset in the image, once for the edge from the
// block before it. They are the target's only coverage: the engine, the
// simulator and this plumbing are built without instrumentation
// (Fuzz/CMakeLists.txt). A fault report of the engine aborts the process
// after printing the report, which libFuzzer records as a crash.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "Sim/Firmware/GuestMemory.h"
#include "Sim/Image/ImageRun.h"
#include "Sim/Testbed.h"

namespace fuzz {

class ImageBoard {
 public:
  // The one board of this process; the first call loads the image, or
  // ends the process with exit status 2 saying why it cannot.
  static ImageBoard &Get();

  // A fresh board of `config` with the image on it (Testbed::UseImage),
  // not booted. The previous input's board is gone.
  sim::Testbed &Start(const sim::MachineConfig &config);
  // Takes the board down again, so that nothing of an input outlives it.
  void Finish();
  sim::image::ImageRun &Image() { return *image_; }
  // The image's function the map names `name`; exit status 2 without it.
  uint64_t Symbol(const char *name) const;

 private:
  ImageBoard();
  [[noreturn]] static void Refuse(const std::string &what);
  // The image loaded anew on a new processor, on a board of `config`.
  void Load(const sim::MachineConfig &config);

  std::string file_;
  std::string map_;
  std::string path_;
  std::string mapPath_;
  uint64_t inputs_ = 0;
  sim::GuestMemory memory_;
  std::optional<sim::Testbed> bed_;
  std::unique_ptr<sim::image::ImageRun> image_;
  uint64_t previousBlock_ = 0;
};

}  // namespace fuzz
