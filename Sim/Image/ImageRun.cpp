/*
 * Runs a loaded PE image inside this process and answers its traps. Load maps the file, rejects
 * MMIO regions that would not fault, takes the symbol map if it fits, and installs the traps last.
 * Serve then handles a trap by decoding the instruction at RIP, sorting it by cause and either
 * having Emulate perform it on the simulated machine or calling Stop, which reports and ends the
 * process. Serve edits a copy of the processor state and writes it back to the frame only once the
 * instruction is done.
 */
#include "Sim/Image/ImageRun.h"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>

#include "Sim/Image/Emulation.h"
#include "Sim/Image/FaultReport.h"
#include "Sim/Machine/Machine.h"

namespace sim::image {

namespace {

constexpr unsigned kMaxInstructionLength = 15;
// Pages of a region checked for host memory: device registers take a few.
constexpr uint64_t kMaxCheckedPages = 256;

std::string Hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof(text), "0x%llX", static_cast<unsigned long long>(value));
  return text;
}

// Whether this process can read the byte at `address`, without touching it.
bool Readable(uint64_t address) {
  // The kernel does the read and reports an unmapped address through the return value, so no
  // SIGSEGV is raised.
  uint8_t byte;
  iovec local{&byte, 1};
  iovec remote{reinterpret_cast<void *>(address), 1};
  return process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == 1;
}

// The image's access to an MMIO register faults only if no memory of this
// process lies there.
std::optional<std::string> MmioOverlap(MmioBus &bus) {
  const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  for (const MmioRegion &region : bus.Regions()) {
    const uint64_t first = region.first / page * page;
    // Starts at the page holding the region's first byte: with 0x1000-byte pages a region at
    // 0x12345 is probed from 0x12000. Memory is mapped by whole pages, so one byte of each is
    // enough.
    for (uint64_t at = first, n = 0; at < region.first + region.size && n < kMaxCheckedPages; at += page, n++) {
      if (Readable(at)) {
        return "MMIO region " + region.name + " at " + Hex(region.first) +
               " lies on memory of this process, so the image's accesses to it would not fault";
      }
    }
  }
  return std::nullopt;
}

bool Emulated(Op op, std::initializer_list<Op> ops) { return std::find(ops.begin(), ops.end(), op) != ops.end(); }

}  // namespace

std::unique_ptr<ImageRun> ImageRun::Load(std::span<const uint8_t> file, std::optional<std::string_view> map,
                                         std::string name, Machine &machine, std::string *error) {
  std::unique_ptr<ImageRun> run(new ImageRun(machine, std::move(name)));
  run->image_ = MappedImage::Load(file, error);
  if (!run->image_) return nullptr;
  if (std::optional<std::string> overlap = MmioOverlap(machine.GetMmioBus())) {
    *error = *overlap;
    return nullptr;
  }
  if (map) {
    std::optional<SymbolMap> symbols = SymbolMap::Parse(*map);
    // A map with a different timestamp belongs to another link, and its offsets would name the
    // wrong places; it is dropped without an error and the run goes on without symbols.
    if (symbols && symbols->Timestamp() == run->image_->TimeDateStamp()) run->symbols_ = std::move(symbols);
  }
  if (run->symbols_) {
    const std::optional<uint64_t> hook = run->symbols_->Find("ArchDeadLoopEntered");
    if (hook && run->image_->InCode(run->image_->Base() + *hook)) run->deadLoopHook_ = run->image_->Base() + *hook;
  }
  // Last, because Serve uses image_, symbols_ and deadLoopHook_.
  run->traps_ = Traps::Install(*run->image_, *run, error);
  if (!run->traps_) return nullptr;
  return run;
}

ImageRun::~ImageRun() = default;

EFI_IMAGE_ENTRY_POINT ImageRun::EntryPoint() const {
  return reinterpret_cast<EFI_IMAGE_ENTRY_POINT>(image_->EntryPoint());
}

std::optional<uint64_t> ImageRun::SymbolAddress(std::string_view name) const {
  if (!symbols_) return std::nullopt;
  const std::optional<uint64_t> rva = symbols_->Find(name);
  if (!rva) return std::nullopt;
  return image_->Base() + *rva;
}

std::optional<std::string> ImageRun::MmioRegionAt(uint64_t address) const {
  for (const MmioRegion &region : machine_.GetMmioBus().Regions()) {
    // The subtraction is unsigned, so an address below the region wraps to a huge value and one
    // comparison checks both ends. For a region at 0x1000 of size 0x10, 0x100F gives 0xF and
    // matches, while 0xFFF wraps and does not.
    if (address - region.first < region.size) return region.name;
  }
  return std::nullopt;
}

// Lets Serve treat a fault as MMIO by the code that made it, even at an address no region claims.
// Without symbols the answer is always false.
bool ImageRun::InMmioSeam(uint64_t rip) const {
  const uint64_t rva = rip - image_->Base();
  return symbols_ && (symbols_->InSymbol(rva, "ArchMmioRead8") || symbols_->InSymbol(rva, "ArchMmioWrite8"));
}

void ImageRun::Serve(TrapFrame &frame) {
  CpuState state = frame.state;
  if (frame.cause == TrapCause::Breakpoint) state.rip -= 1;  // the trap comes after int3
  const uint64_t at = state.rip;
  if (!image_->InCode(at)) {
    Stop(frame, at, std::nullopt,
         "execution at " + Hex(at) + ", " + PlaceInImage(at, *image_, HasSymbols() ? &*symbols_ : nullptr) +
             ", which is not code");
  }
  const MappedSection *section = image_->SectionAt(at);
  // Near the end of a section fewer than 15 bytes are offered: 4 bytes before the end, available
  // is 4, so the decoder does not read past the section.
  const size_t available = std::min<uint64_t>(section->start + section->size - at, kMaxInstructionLength);
  const std::optional<Instruction> instruction =
      decoder_.Decode(std::span(reinterpret_cast<const uint8_t *>(at), available), at);
  if (frame.cause == TrapCause::StackOutsideThread) {
    Stop(frame, at, instruction, "the stack pointer " + Hex(state[Gpr::Rsp]) + " is outside this thread's stack");
  }
  // Comes before the switch, whose BeforeExecution case would stop the run if the hooked function
  // began with anything but pushfq, popfq or cpuid.
  if (frame.cause == TrapCause::BeforeExecution && at == deadLoopHook_) {
    EmulateDeadLoopEntered(state, machine_);
    emulated_++;
    frame.state = state;
    return;
  }
  if (!instruction) {
    Stop(frame, at, instruction,
         frame.signal == SIGILL ? "an invalid instruction (SIGILL)" : "an instruction capstone cannot decode");
  }

  std::optional<uint64_t> mmio;
  switch (frame.cause) {
    case TrapCause::Fault:
      // Linux gives SI_KERNEL for a general protection fault, which carries no data address; in,
      // out, cli and sti raise one in user mode.
      if (frame.signal == SIGSEGV && frame.code == SI_KERNEL) {
        if (!Emulated(instruction->op, {Op::In, Op::Out, Op::Cli, Op::Sti})) {
          Stop(frame, at, instruction,
               "a general protection fault: a privileged instruction errlog-sim does not emulate, or a non-canonical "
               "address");
        }
      } else if (frame.signal == SIGSEGV) {
        const std::optional<std::string> region = MmioRegionAt(frame.address);
        const bool seam = InMmioSeam(at);
        if (!region && !seam) {
          Stop(frame, at, instruction,
               "a memory access at " + Hex(frame.address) + ", " + PlaceInImage(frame.address, *image_, nullptr) +
                   ": not memory the firmware gave the image, nor a region of the MMIO bus" +
                   (HasSymbols() ? "" : " (without the map file, accesses elsewhere are MMIO only in those regions)"));
        }
        if (!Emulated(instruction->op, {Op::Mov, Op::Movzx, Op::Movsx})) {
          Stop(frame, at, instruction,
               "an MMIO access at " + Hex(frame.address) + " by an instruction errlog-sim does not emulate there");
        }
        // Set on this path alone; for a move without it Emulate returns a problem.
        mmio = frame.address;
      } else {
        const char *what = frame.signal == SIGILL   ? "an invalid instruction (SIGILL)"
                           : frame.signal == SIGFPE ? "a divide error (SIGFPE)"
                           : frame.signal == SIGBUS ? "a bus error (SIGBUS)"
                                                    : "an unexpected signal";
        Stop(frame, at, instruction, what);
      }
      break;
    case TrapCause::Breakpoint:
      break;
    case TrapCause::BeforeExecution:
      if (!Emulated(instruction->op, {Op::Pushfq, Op::Popfq, Op::Cpuid})) {
        Stop(frame, at, instruction, "an instruction that would reach this process's host rather than the machine");
      }
      break;
    case TrapCause::StackOutsideThread:
      break;
  }
  if (std::optional<std::string> problem = Emulate(*instruction, mmio, state, machine_)) {
    Stop(frame, at, instruction, *problem + (mmio ? " at " + Hex(*mmio) : ""));
  }
  emulated_++;
  frame.state = state;
}

// Does not return, and Serve depends on that: after its checks it goes on to dereference
// instruction. The registers come from the frame, so after an int3 the reported RIP is one past
// address.
void ImageRun::Stop(const TrapFrame &frame, uint64_t address, const std::optional<Instruction> &instruction,
                    const std::string &problem) const {
  FaultFacts facts;
  facts.problem = problem;
  facts.activity = activity_;
  facts.imageName = name_;
  facts.address = address;
  facts.instruction = instruction;
  if (image_->Contains(address)) {
    const uint64_t end = std::min(address + kMaxInstructionLength, image_->Base() + image_->Size());
    facts.bytes.assign(reinterpret_cast<const uint8_t *>(address), reinterpret_cast<const uint8_t *>(end));
  }
  facts.state = frame.state;
  facts.instructions = Instructions();
  const std::string report = FaultReport(facts, *image_, HasSymbols() ? &*symbols_ : nullptr);
  // _exit does not flush stdio, so pending output would be lost without this; flushing first also
  // puts it ahead of the report.
  std::fflush(stdout);
  for (size_t written = 0; written < report.size();) {
    const ssize_t n = write(STDERR_FILENO, report.data() + written, report.size() - written);
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  _exit(1);
}

}  // namespace sim::image
