#include "Sim/Image/Traps.h"

#include <pthread.h>
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <new>

#include "Sim/Image/Emulation.h"
#include "Sim/Image/PeLoader.h"

namespace sim::image {

namespace {

constexpr int kSignals[] = {SIGSEGV, SIGTRAP, SIGILL, SIGBUS, SIGFPE};
// An alternate stack already installed is kept if it has at least this
// much; the handler needs little besides the kernel's signal frame.
constexpr size_t kMinAltStack = 32 * 1024;
constexpr size_t kAltStackSize = 256 * 1024;
constexpr size_t kFaultStackSize = 1024 * 1024;
// Left alone below the image's stack pointer, and of the thread's stack
// below a frame.
constexpr uint64_t kGap = 256;
constexpr uint64_t kStackMargin = 64 * 1024;
// The kernel's marker of an extended (XSAVE) state area after the 512-byte
// FXSAVE area in a signal frame; the area's size follows it.
constexpr uint32_t kXstateMagic = 0x46505853;
constexpr size_t kFxsaveSize = 512;
constexpr size_t kSwReservedOffset = 464;

Traps *active = nullptr;
// Whether this thread is the one the image runs on: a thread-local of the
// executable's static block, which a signal handler may read.
thread_local bool onImageThread = false;

constexpr int kGregOf[kGprCount] = {REG_RAX, REG_RCX, REG_RDX, REG_RBX, REG_RSP, REG_RBP, REG_RSI, REG_RDI,
                                    REG_R8,  REG_R9,  REG_R10, REG_R11, REG_R12, REG_R13, REG_R14, REG_R15};

size_t FpSize(const ucontext_t *context) {
  const auto *fp = reinterpret_cast<const uint8_t *>(context->uc_mcontext.fpregs);
  if (fp == nullptr) return 0;
  uint32_t magic, size;
  std::memcpy(&magic, fp + kSwReservedOffset, sizeof(magic));
  std::memcpy(&size, fp + kSwReservedOffset + 4, sizeof(size));
  return magic == kXstateMagic ? size : kFxsaveSize;
}

CpuState StateOf(const ucontext_t *context) {
  CpuState state;
  const greg_t *regs = context->uc_mcontext.gregs;
  for (unsigned i = 0; i < kGprCount; i++) state.gpr[i] = static_cast<uint64_t>(regs[kGregOf[i]]);
  state.rip = static_cast<uint64_t>(regs[REG_RIP]);
  state.rflags = static_cast<uint64_t>(regs[REG_EFL]);
  return state;
}

void SetState(ucontext_t *context, const CpuState &state) {
  greg_t *regs = context->uc_mcontext.gregs;
  for (unsigned i = 0; i < kGprCount; i++) regs[kGregOf[i]] = static_cast<greg_t>(state.gpr[i]);
  regs[REG_RIP] = static_cast<greg_t>(state.rip);
  regs[REG_EFL] = static_cast<greg_t>(state.rflags);
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
constexpr bool kAddressSanitizer = __has_feature(address_sanitizer);
#else
constexpr bool kAddressSanitizer = false;
#endif

// AddressSanitizer is told when code goes to run on the fault stack, or it
// takes that code's frames for a stack overflow.
void SwitchingToFaultStack(void *stack) {
  if constexpr (kAddressSanitizer) __sanitizer_start_switch_fiber(nullptr, stack, kFaultStackSize);
}

void OnFaultStack() {
  if constexpr (kAddressSanitizer) __sanitizer_finish_switch_fiber(nullptr, nullptr, nullptr);
}

}  // namespace

}  // namespace sim::image

extern "C" [[noreturn]] __attribute__((noinline, used)) void ImageServiceEntry(sim::image::TrapFrame *frame);

namespace sim::image {

struct Traps::Impl {
  static void OnSignal(int signal, siginfo_t *info, void *raw);
  static void Chain(Traps &traps, int signal, siginfo_t *info, void *raw);
  static void Enter(Traps &traps, ucontext_t *context);
  static void Leave(Traps &traps, ucontext_t *context);
  static void Continue(Traps &traps, ucontext_t *context);
  static size_t CodeAvailable(const Traps &traps, uint64_t rip);
  static void Defer(Traps &traps, ucontext_t *context, TrapCause cause, int signal, const siginfo_t *info);
  static void Resume(Traps &traps, ucontext_t *context);
  static void Serve(TrapFrame &frame) { active->server_.Serve(frame); }
  static void Resuming(TrapFrame *frame) { active->resume_ = frame; }
};

void Traps::Impl::Chain(Traps &traps, int signal, siginfo_t *info, void *raw) {
  const struct sigaction &previous = traps.previous_[signal];
  if ((previous.sa_flags & SA_SIGINFO) != 0) {
    if (previous.sa_sigaction != nullptr) previous.sa_sigaction(signal, info, raw);
  } else if (previous.sa_handler == SIG_DFL) {
    // The faulting instruction runs again and takes the default action.
    sigaction(signal, &previous, nullptr);
  } else if (previous.sa_handler != SIG_IGN) {
    previous.sa_handler(signal);
  }
}

void Traps::Impl::Enter(Traps &traps, ucontext_t *context) {
  traps.image_.SetExecutable(true);
  traps.stepping_ = true;
  Continue(traps, context);
}

void Traps::Impl::Leave(Traps &traps, ucontext_t *context) {
  context->uc_mcontext.gregs[REG_EFL] &= ~static_cast<greg_t>(rflags::kTrap);
  traps.stepping_ = false;
  traps.image_.SetExecutable(false);
}

// The image is about to execute the instruction at RIP.
void Traps::Impl::Continue(Traps &traps, ucontext_t *context) {
  const uint64_t rip = static_cast<uint64_t>(context->uc_mcontext.gregs[REG_RIP]);
  if (MustNotRunNatively(reinterpret_cast<const uint8_t *>(rip), CodeAvailable(traps, rip)) ||
      traps.server_.StopBefore(rip)) {
    Defer(traps, context, TrapCause::BeforeExecution, 0, nullptr);
    return;
  }
  traps.steppedAt_ = rip;
  context->uc_mcontext.gregs[REG_EFL] |= static_cast<greg_t>(rflags::kTrap);
}

// The bytes of the image's section readable from `rip` on.
size_t Traps::Impl::CodeAvailable(const Traps &traps, uint64_t rip) {
  const MappedSection *section = traps.image_.SectionAt(rip);
  return section == nullptr ? 0 : section->start + section->size - rip;
}

// Hands the image's state to ImageServiceEntry, which the context returns
// into, on the image's stack below a gap (or on the fault stack).
void Traps::Impl::Defer(Traps &traps, ucontext_t *context, TrapCause cause, int signal, const siginfo_t *info) {
  Leave(traps, context);
  greg_t *regs = context->uc_mcontext.gregs;
  const uint64_t rsp = static_cast<uint64_t>(regs[REG_RSP]);
  const size_t fpSize = FpSize(context);
  const uint64_t need = kGap + fpSize + sizeof(TrapFrame) + 3 * 64;
  const bool onThreadStack = rsp <= traps.stackHigh_ && rsp >= traps.stackLow_ + kStackMargin + need;
  if (!onThreadStack) {
    cause = TrapCause::StackOutsideThread;
    SwitchingToFaultStack(traps.faultStack_);
  }
  const uint64_t top = onThreadStack ? rsp - kGap : reinterpret_cast<uint64_t>(traps.faultStack_) + kFaultStackSize;
  const uint64_t fpAt = (top - fpSize) & ~uint64_t{63};
  const uint64_t frameAt = (fpAt - sizeof(TrapFrame)) & ~uint64_t{63};
  const uint64_t entryRsp = frameAt - 8;  // as after a call: RSP + 8 is 16-byte aligned
  ASAN_UNPOISON_MEMORY_REGION(reinterpret_cast<void *>(entryRsp), (onThreadStack ? rsp : top) - entryRsp);

  auto *frame = new (reinterpret_cast<void *>(frameAt)) TrapFrame{};
  frame->cause = cause;
  frame->signal = signal;
  frame->code = info == nullptr ? 0 : info->si_code;
  frame->address = info == nullptr ? 0 : reinterpret_cast<uint64_t>(info->si_addr);
  frame->errorCode = static_cast<uint64_t>(regs[REG_ERR]);
  frame->state = StateOf(context);
  frame->fpSize = static_cast<uint32_t>(fpSize);
  frame->fp = reinterpret_cast<uint8_t *>(fpAt);
  if (fpSize != 0) std::memcpy(frame->fp, context->uc_mcontext.fpregs, fpSize);
  *reinterpret_cast<uint64_t *>(entryRsp) = 0;  // no return address: the frame chain ends here

  regs[REG_RIP] = reinterpret_cast<greg_t>(&ImageServiceEntry);
  regs[REG_RDI] = static_cast<greg_t>(frameAt);
  regs[REG_RSP] = static_cast<greg_t>(entryRsp);
  regs[REG_RBP] = 0;
  // The ABI's entry state: direction flag clear; no alignment checks.
  regs[REG_EFL] &= ~static_cast<greg_t>(rflags::kTrap | rflags::kDirection | rflags::kAlignmentCheck);
}

void Traps::Impl::Resume(Traps &traps, ucontext_t *context) {
  TrapFrame *frame = traps.resume_;
  traps.resume_ = nullptr;
  SetState(context, frame->state);
  if (frame->fpSize != 0 && frame->fpSize == FpSize(context)) {
    std::memcpy(context->uc_mcontext.fpregs, frame->fp, frame->fpSize);
  }
  Enter(traps, context);
}

void Traps::Impl::OnSignal(int signal, siginfo_t *info, void *raw) {
  Traps *traps = active;
  if (traps == nullptr) return;  // cannot happen: the handler is removed first
  if (!onImageThread) {
    Chain(*traps, signal, info, raw);
    return;
  }
  auto *context = static_cast<ucontext_t *>(raw);
  const uint64_t rip = static_cast<uint64_t>(context->uc_mcontext.gregs[REG_RIP]);
  const MappedImage &image = traps->image_;
  switch (signal) {
    case SIGTRAP:
      if (traps->stepping_ && info->si_code == TRAP_TRACE) {
        // Another repetition of the same rep-prefixed instruction: one
        // instruction, counted and checked once, when RIP moves past it.
        if (rip == traps->steppedAt_ &&
            RepeatsInPlace(reinterpret_cast<const uint8_t *>(rip), CodeAvailable(*traps, rip))) {
          return;
        }
        traps->steps_++;
        if (image.InCode(rip)) {
          Continue(*traps, context);
        } else if (image.Contains(rip)) {
          Defer(*traps, context, TrapCause::Fault, signal, info);
        } else {
          Leave(*traps, context);
        }
        return;
      }
      if (traps->stepping_ && info->si_code == SI_KERNEL && image.InCode(rip - 1)) {
        Defer(*traps, context, TrapCause::Breakpoint, signal, info);
        return;
      }
      break;
    case SIGSEGV:
      if (!traps->stepping_ && image.Contains(rip) && reinterpret_cast<uint64_t>(info->si_addr) == rip) {
        if (image.InCode(rip)) {
          Enter(*traps, context);
        } else {
          Defer(*traps, context, TrapCause::Fault, signal, info);
        }
        return;
      }
      if (traps->stepping_ && image.Contains(rip)) {
        Defer(*traps, context, TrapCause::Fault, signal, info);
        return;
      }
      break;
    case SIGILL:
      if (traps->resume_ != nullptr && !image.Contains(rip)) {
        Resume(*traps, context);
        return;
      }
      [[fallthrough]];
    case SIGBUS:
    case SIGFPE:
      if (traps->stepping_ && image.Contains(rip)) {
        Defer(*traps, context, TrapCause::Fault, signal, info);
        return;
      }
      break;
    default:
      break;
  }
  Chain(*traps, signal, info, raw);
}

std::unique_ptr<Traps> Traps::Install(MappedImage &image, TrapServer &server, std::string *error) {
  if (active != nullptr) {
    *error = "another image is running";
    return nullptr;
  }
  std::unique_ptr<Traps> traps(new Traps(image, server));
  onImageThread = true;
  pthread_attr_t attributes;
  void *stack = nullptr;
  size_t stackSize = 0;
  if (pthread_getattr_np(pthread_self(), &attributes) != 0 ||
      pthread_attr_getstack(&attributes, &stack, &stackSize) != 0) {
    *error = "cannot find this thread's stack";
    return nullptr;
  }
  pthread_attr_destroy(&attributes);
  traps->stackLow_ = reinterpret_cast<uintptr_t>(stack);
  traps->stackHigh_ = traps->stackLow_ + stackSize;
  traps->faultStack_ = mmap(nullptr, kFaultStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (traps->faultStack_ == MAP_FAILED) {
    traps->faultStack_ = nullptr;
    *error = "cannot map a stack for fault reports";
    return nullptr;
  }
  sigaltstack(nullptr, &traps->previousStack_);
  if ((traps->previousStack_.ss_flags & SS_DISABLE) != 0 || traps->previousStack_.ss_size < kMinAltStack) {
    traps->ownStack_ = mmap(nullptr, kAltStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    stack_t own{};
    own.ss_sp = traps->ownStack_;
    own.ss_size = kAltStackSize;
    if (traps->ownStack_ == MAP_FAILED || sigaltstack(&own, nullptr) != 0) {
      if (traps->ownStack_ != MAP_FAILED) munmap(traps->ownStack_, kAltStackSize);
      traps->ownStack_ = nullptr;
      *error = "cannot install an alternate signal stack";
      return nullptr;
    }
  }
  struct sigaction action {};
  action.sa_sigaction = &Impl::OnSignal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (int signal : kSignals) sigaddset(&action.sa_mask, signal);
  active = traps.get();
  for (int signal : kSignals) {
    if (sigaction(signal, &action, &traps->previous_[signal]) != 0) {
      *error = std::string("cannot install a handler of ") + strsignal(signal);
      return nullptr;
    }
    traps->installed_++;
  }
  return traps;
}

Traps::~Traps() {
  for (int i = 0; i < installed_; i++) sigaction(kSignals[i], &previous_[kSignals[i]], nullptr);
  if (active == this) active = nullptr;
  onImageThread = false;
  if (ownStack_ != nullptr) {
    sigaltstack(&previousStack_, nullptr);
    munmap(ownStack_, kAltStackSize);
  }
  if (faultStack_ != nullptr) munmap(faultStack_, kFaultStackSize);
  image_.SetExecutable(false);
}

}  // namespace sim::image

// Runs on the image's stack, called by no one: the handler made the
// interrupted context return here. It never returns; its trap takes the
// image back to where the frame says.
extern "C" void ImageServiceEntry(sim::image::TrapFrame *frame) {
  if (frame->cause == sim::image::TrapCause::StackOutsideThread) sim::image::OnFaultStack();
  sim::image::Traps::Impl::Serve(*frame);
  sim::image::Traps::Impl::Resuming(frame);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  __builtin_trap();
}
