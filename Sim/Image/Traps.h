// Running a loaded image's own code in this process, with control taken
// back at every instruction that would reach past the simulated machine.
//
// Signals. While a Traps exists, its handler takes SIGSEGV, SIGTRAP, SIGILL,
// SIGBUS and SIGFPE on an alternate signal stack (the one already installed
// if there is one, such as AddressSanitizer's, else one of its own). A
// signal that is not the image's goes on to the handler installed before,
// so AddressSanitizer still reports the host's own faults; its handler is
// installed at start-up, before this one, and `allow_user_segv_handler`
// (on by default in the sanitizer runtime of GCC 12) lets this one in front.
//
// Entering and leaving. The image's code pages are executable only while
// the image runs. A call from host code into the image (its entry, a
// protocol member, a notification function, the unload handler) faults on
// the instruction fetch; the handler makes the code executable and sets the
// trap flag. From then on every instruction of the image ends in a SIGTRAP:
// one at an image address is the next instruction, one at a host address is
// a call or return out of the image, where the handler clears the trap flag
// and takes execution away again. So host code never runs single-stepped
// and the image never runs unobserved: `pushfq` (which does not fault and
// always shows IF = 1 in a user process) and the other instructions that
// would show or change host state are seen before they execute.
//
// Serving. The handler does no emulation itself, because emulating can run
// anything: a port write moves the clock, the interrupt window after it runs
// the firmware's timer handler, which may signal events whose notification
// functions are in the image. Instead it stores the image's registers (and
// FPU and vector state) in a TrapFrame below the image's stack pointer (the
// image is built without a red zone) and returns into ImageServiceEntry on
// that same stack, as if the image had called it. That runs the server
// (Serve) in ordinary, non-signal context, where it may call anything,
// including the image again, which nests as any call does. When the server
// returns, ImageServiceEntry ends in a trap that the handler recognises: it
// puts the frame's registers, as the server left them, back into the
// interrupted context and the image carries on, stepped. If the stack
// pointer is not inside this thread's stack, the frame goes on a stack of
// the Traps' own, from which the server may only stop.
//
// Stopping. A server that finds the image at fault reports and ends the
// process (Sim/Image/ImageRun.h): the state it interrupted cannot be
// unwound, as the image's frames have no unwind information and host frames
// between them may hold locks of the simulated firmware.
//
// One image runs at a time, on the thread that created the Traps.
#pragma once

#include <signal.h>

#include <cstdint>
#include <memory>
#include <string>

#include "Sim/Image/CpuState.h"

namespace sim::image {

class MappedImage;

// Why the image was taken off the processor.
enum class TrapCause : uint8_t {
  Fault,               // a signal at an instruction of the image (or at a jump into it)
  Breakpoint,          // int3 executed; RIP is after it
  BeforeExecution,     // the instruction at RIP must not run natively
  StackOutsideThread,  // any of the above, but the stack pointer was wild
};

struct TrapFrame {
  TrapCause cause;
  int signal;
  int code;            // si_code
  uint64_t address;    // si_addr
  uint64_t errorCode;  // the page fault's error code
  CpuState state;
  uint32_t fpSize;  // bytes of FPU and vector state kept after the frame
  uint8_t *fp;
};

class TrapServer {
 public:
  virtual ~TrapServer() = default;
  // Emulates what stopped the image, leaving the registers as the image
  // continues with them, or does not return. `frame.state.rip` is where
  // the image carries on.
  virtual void Serve(TrapFrame &frame) = 0;
  // Addresses at which the image stops with BeforeExecution besides the
  // instructions that need it. Called in the signal handler.
  virtual bool StopBefore(uint64_t rip) const = 0;
};

class Traps {
 public:
  // nullptr with `error` set when another Traps is active or the handlers
  // cannot be installed.
  static std::unique_ptr<Traps> Install(MappedImage &image, TrapServer &server, std::string *error);
  // Restores the handlers and the alternate stack there were before.
  ~Traps();
  Traps(const Traps &) = delete;
  Traps &operator=(const Traps &) = delete;

  // Instructions the image executed natively, each once: a rep-prefixed
  // string instruction traps after every repetition but counts as one.
  uint64_t Steps() const { return steps_; }

  struct Impl;

 private:
  Traps(MappedImage &image, TrapServer &server) : image_(image), server_(server) {}

  friend struct Impl;
  MappedImage &image_;
  TrapServer &server_;
  uintptr_t stackLow_ = 0;
  uintptr_t stackHigh_ = 0;
  void *ownStack_ = nullptr;  // the alternate signal stack, when it is ours
  void *faultStack_ = nullptr;
  stack_t previousStack_{};
  struct sigaction previous_[NSIG] {};
  int installed_ = 0;      // handlers, in the order of kSignals
  bool stepping_ = false;  // the image's code is executable and the trap flag set
  uint64_t steps_ = 0;
  uint64_t steppedAt_ = 0;       // the instruction last let run natively
  TrapFrame *resume_ = nullptr;  // set by ImageServiceEntry just before its trap
};

}  // namespace sim::image
