#include "Sim/Image/Processor.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "HostLib/Numbers.h"
#include "Sim/Firmware/GuestMemory.h"
#include "Sim/Machine/Machine.h"

namespace sim::image {

namespace {

constexpr uint64_t kPage = GuestMemory::kPageSize;
constexpr uint64_t kSlotSize = 16;
constexpr size_t kStackSize = 1 << 20;
// Left alone below the stack pointer of interrupted code, before a nested
// call's frame: the image is built without a red zone, this is margin.
constexpr uint64_t kNestedGap = 256;
constexpr uint8_t kReturn = 0xC3;
constexpr uint8_t kBreakpoint = 0xCC;

constexpr int kArgumentRegisters[] = {UC_X86_REG_RCX, UC_X86_REG_RDX, UC_X86_REG_R8, UC_X86_REG_R9};
struct Saved {
  int reg;
  const char *name;
};
constexpr Saved kCalleeSaved[] = {{UC_X86_REG_RBX, "rbx"}, {UC_X86_REG_RBP, "rbp"}, {UC_X86_REG_RDI, "rdi"},
                                  {UC_X86_REG_RSI, "rsi"}, {UC_X86_REG_R12, "r12"}, {UC_X86_REG_R13, "r13"},
                                  {UC_X86_REG_R14, "r14"}, {UC_X86_REG_R15, "r15"}};
constexpr int kCalleeSavedXmm[] = {UC_X86_REG_XMM6,  UC_X86_REG_XMM7,  UC_X86_REG_XMM8,  UC_X86_REG_XMM9,
                                   UC_X86_REG_XMM10, UC_X86_REG_XMM11, UC_X86_REG_XMM12, UC_X86_REG_XMM13,
                                   UC_X86_REG_XMM14, UC_X86_REG_XMM15};
constexpr int kGprOrder[kGprCount] = {UC_X86_REG_RAX, UC_X86_REG_RCX, UC_X86_REG_RDX, UC_X86_REG_RBX,
                                      UC_X86_REG_RSP, UC_X86_REG_RBP, UC_X86_REG_RSI, UC_X86_REG_RDI,
                                      UC_X86_REG_R8,  UC_X86_REG_R9,  UC_X86_REG_R10, UC_X86_REG_R11,
                                      UC_X86_REG_R12, UC_X86_REG_R13, UC_X86_REG_R14, UC_X86_REG_R15};

using errlogsim::Hex;

uint32_t PermissionsOf(Processor::Access access) {
  switch (access) {
    case Processor::Access::None:
      return UC_PROT_NONE;
    case Processor::Access::Read:
      return UC_PROT_READ;
    case Processor::Access::ReadWrite:
      return UC_PROT_READ | UC_PROT_WRITE;
    case Processor::Access::ReadExecute:
      return UC_PROT_READ | UC_PROT_EXEC;
  }
  return UC_PROT_NONE;
}

const char *ExceptionName(uint32_t vector) {
  switch (vector) {
    case 0:
      return "a divide error (#DE)";
    case 1:
      return "a debug exception (#DB)";
    case 6:
      return "an invalid instruction (#UD)";
    case 13:
      return "a general protection fault (#GP)";
    case 14:
      return "a page fault (#PF)";
    case 17:
      return "an alignment check (#AC)";
    default:
      return nullptr;
  }
}

}  // namespace

struct Processor::Impl {
  static uint64_t Reg(const Processor &p, int reg) {
    uint64_t value = 0;
    uc_reg_read(p.uc_, reg, &value);
    return value;
  }
  static void SetReg(Processor &p, int reg, uint64_t value) { uc_reg_write(p.uc_, reg, &value); }

  // The simulated CPU's flag follows the emulator's wherever the block
  // running may have moved it, before anything else sees the CPU.
  static void FollowInterruptFlag(Processor &p) {
    if (!p.flagMayChange_) return;
    const bool on = (Reg(p, UC_X86_REG_EFLAGS) & rflags::kInterrupt) != 0;
    Cpu &cpu = p.machine_.GetCpu();
    if (on != cpu.InterruptsEnabled()) cpu.SetInterruptsEnabled(on);
  }

  // Where no flag computation is half done: before a call, and in a
  // service slot, whose block is a lone ret.
  static void LeadInterruptFlag(Processor &p) {
    uint64_t flags = Reg(p, UC_X86_REG_EFLAGS) & ~rflags::kInterrupt;
    if (p.machine_.GetCpu().InterruptsEnabled()) flags |= rflags::kInterrupt;
    SetReg(p, UC_X86_REG_EFLAGS, flags | rflags::kReserved1);
  }

  static const BlockFacts &Facts(Processor &p, uint64_t address, uint32_t size) {
    auto found = p.blocks_.find(address);
    if (found != p.blocks_.end()) return found->second;
    if (!p.Readable(address, size)) p.Stop("a block at " + Hex(address) + " the processor cannot read", address);
    const BlockFacts facts =
        p.decoder_.DecodeBlock(std::span(reinterpret_cast<const uint8_t *>(address), size), address);
    if (facts.refusedAt) {
      p.Stop(facts.refused + ", which no DXE driver has any business executing (refused before its block ran)",
             *facts.refusedAt);
    }
    return p.blocks_.emplace(address, facts).first->second;
  }

  static void OnBlock(uc_engine *, uint64_t address, uint32_t size, void *user) {
    Processor &p = *static_cast<Processor *>(user);
    FollowInterruptFlag(p);
    if (address - p.services_ < kPage) {  // the firmware's services: not the image's instructions
      p.flagMayChange_ = false;
      p.serviceCaller_ = p.lastInstruction_;
      p.lastInstruction_ = 0;
      return;
    }
    const BlockFacts &facts = Facts(p, address, size);
    uint64_t counted = facts.instructions;
    if (facts.startsWithRepeat && address == p.lastInstruction_) counted--;  // a repetition of the same instruction
    p.instructions_ += counted;
    p.lastInstruction_ = facts.lastAddress;
    p.flagMayChange_ = facts.changesInterruptFlag;
    p.blockAt_ = address;
    if (p.blockObserver_) p.blockObserver_(address, size);
    for (const Arrival &arrival : p.arrivals_) {
      if (arrival.address == address) arrival.action();
    }
    if (p.instructions_ - p.callStartInstructions_ > p.instructionBudget_) {
      p.Stop(p.callName_ + " has not returned within " + std::to_string(p.instructionBudget_) +
                 " instructions (the budget of a call)",
             address);
    }
    if (p.machine_.GetClock().NowNs() - p.callStartNs_ > p.timeBudgetNs_) {
      p.Stop(p.callName_ + " has not returned within " + std::to_string(p.timeBudgetNs_ / 1000000) +
                 " ms of simulated time (the budget of a call)",
             address);
    }
  }

  static void OnService(uc_engine *, uint64_t address, uint32_t, void *user) {
    Processor &p = *static_cast<Processor *>(user);
    FollowInterruptFlag(p);
    p.flagMayChange_ = false;
    p.hooks_.service((address - p.services_) / kSlotSize);
    LeadInterruptFlag(p);
  }

  static void OnInstruction(uc_engine *, uint64_t address, uint32_t, void *user) {
    Processor &p = *static_cast<Processor *>(user);
    if (p.debugger_ != nullptr) p.debugger_->BeforeInstruction(address);
  }

  static void OnFlagWrite(Processor &p, bool on) {
    FollowInterruptFlag(p);
    p.machine_.GetCpu().SetInterruptsEnabled(on);
  }
  static void OnCli(uc_engine *, uint64_t, uint32_t, void *user) {
    OnFlagWrite(*static_cast<Processor *>(user), false);
  }
  static void OnSti(uc_engine *, uint64_t, uint32_t, void *user) { OnFlagWrite(*static_cast<Processor *>(user), true); }

  static uint32_t OnIn(uc_engine *, uint32_t port, int size, void *user) {
    Processor &p = *static_cast<Processor *>(user);
    FollowInterruptFlag(p);
    const uint32_t value = p.machine_.GetIoBus().Read(static_cast<uint16_t>(port), static_cast<unsigned>(size));
    p.machine_.GetCpu().InterruptWindow();
    return value;
  }

  static void OnOut(uc_engine *, uint32_t port, int size, uint32_t value, void *user) {
    Processor &p = *static_cast<Processor *>(user);
    FollowInterruptFlag(p);
    p.machine_.GetIoBus().Write(static_cast<uint16_t>(port), static_cast<unsigned>(size), value);
    p.machine_.GetCpu().InterruptWindow();
  }

  static int OnCpuid(uc_engine *, void *user) {
    Processor &p = *static_cast<Processor *>(user);
    uint32_t a = 0, b = 0, c = 0, d = 0;
    p.machine_.GetCpu().Cpuid(static_cast<uint32_t>(Reg(p, UC_X86_REG_RAX)), &a, &b, &c, &d);
    SetReg(p, UC_X86_REG_RAX, a);
    SetReg(p, UC_X86_REG_RBX, b);
    SetReg(p, UC_X86_REG_RCX, c);
    SetReg(p, UC_X86_REG_RDX, d);
    return 1;  // performed: the emulator's own cpuid does not run
  }

  static void OnInterrupt(uc_engine *, uint32_t vector, void *user) {
    Processor &p = *static_cast<Processor *>(user);
    if (vector == 3) {
      FollowInterruptFlag(p);
      p.machine_.GetCpu().Breakpoint();
      return;
    }
    const char *name = ExceptionName(vector);
    p.Stop(name ? name : "interrupt " + std::to_string(vector), Reg(p, UC_X86_REG_RIP));
  }

  static bool InMmioRegion(const Processor &p, uint64_t address) {
    for (const MmioRegion &region : p.machine_.GetMmioBus().Regions()) {
      if (address - region.first < region.size) return true;
    }
    return false;
  }

  // An access to an MMIO page: a byte, to a region of the bus or by the
  // seam's functions, as in the host build.
  static void CheckMmio(Processor &p, uint64_t address, unsigned size) {
    const uint64_t rip = Reg(p, UC_X86_REG_RIP);
    if (!InMmioRegion(p, address) && !p.hooks_.mmioSeam(rip)) {
      p.Stop("a memory access at " + Hex(address) +
                 ": not memory the firmware gave the image, nor a region of the MMIO bus",
             rip);
    }
    if (size != 1) {
      p.Stop("a " + std::to_string(size) + "-byte MMIO access; the MMIO bus takes single bytes at " + Hex(address),
             rip);
    }
    FollowInterruptFlag(p);
  }

  static uint64_t OnMmioRead(uc_engine *, uint64_t offset, unsigned size, void *user) {
    auto &[p, page] = *static_cast<std::pair<Processor *, uint64_t> *>(user);
    CheckMmio(*p, page + offset, size);
    const uint8_t value = p->machine_.GetMmioBus().Read8(page + offset);
    p->machine_.GetCpu().InterruptWindow();
    return value;
  }

  static void OnMmioWrite(uc_engine *, uint64_t offset, unsigned size, uint64_t value, void *user) {
    auto &[p, page] = *static_cast<std::pair<Processor *, uint64_t> *>(user);
    CheckMmio(*p, page + offset, size);
    p->machine_.GetMmioBus().Write8(page + offset, static_cast<uint8_t>(value));
    p->machine_.GetCpu().InterruptWindow();
  }

  static bool OnInvalid(uc_engine *uc, uc_mem_type type, uint64_t address, int, int64_t, void *user) {
    Processor &p = *static_cast<Processor *>(user);
    const uint64_t rip = Reg(p, UC_X86_REG_RIP);
    const bool data = type == UC_MEM_READ_UNMAPPED || type == UC_MEM_WRITE_UNMAPPED;
    const uint64_t page = address & ~(kPage - 1);
    const bool unmapped =
        type == UC_MEM_READ_UNMAPPED || type == UC_MEM_WRITE_UNMAPPED || type == UC_MEM_FETCH_UNMAPPED;
    if (unmapped && p.MapOnDemand(address)) return true;
    if (data && (InMmioRegion(p, address) || p.hooks_.mmioSeam(rip)) && !p.memory_.Contains(page, kPage)) {
      // The MMIO bus answers on this page from now on.
      p.mmioContexts_.push_back(std::make_unique<std::pair<Processor *, uint64_t>>(&p, page));
      if (uc_mmio_map(uc, page, kPage, &OnMmioRead, p.mmioContexts_.back().get(), &OnMmioWrite,
                      p.mmioContexts_.back().get()) == UC_ERR_OK) {
        return true;
      }
    }
    const char *what = type == UC_MEM_FETCH_UNMAPPED || type == UC_MEM_FETCH_PROT   ? "execution"
                       : type == UC_MEM_WRITE_UNMAPPED || type == UC_MEM_WRITE_PROT ? "a memory write"
                                                                                    : "a memory read";
    const bool fetch = type == UC_MEM_FETCH_UNMAPPED || type == UC_MEM_FETCH_PROT;
    const bool protectedPage = type == UC_MEM_READ_PROT || type == UC_MEM_WRITE_PROT || type == UC_MEM_FETCH_PROT;
    p.Stop(std::string(what) + " at " + Hex(address) +
               (protectedPage ? ": memory the image may not " + std::string(fetch                       ? "execute"
                                                                            : type == UC_MEM_WRITE_PROT ? "write"
                                                                                                        : "read")
                              : ": not memory the firmware gave the image, nor a region of the MMIO bus"),
           fetch ? address : rip);
    return false;
  }

  // Nothing to do: its presence makes the emulator keep RIP exact at every
  // memory access, so that a fault names its instruction.
  static void OnAnyAccess(uc_engine *, uc_mem_type, uint64_t, int, int64_t, void *) {}
};

std::unique_ptr<Processor> Processor::Create(Machine &machine, GuestMemory &memory, Hooks hooks, std::string *error) {
  std::unique_ptr<Processor> p(new Processor(machine, memory, std::move(hooks)));
  auto fail = [&](const std::string &what, uc_err err) {
    *error = what + ": " + uc_strerror(err);
    return nullptr;
  };
  uc_err err = uc_open(UC_ARCH_X86, UC_MODE_64, &p->uc_);
  if (err != UC_ERR_OK) return fail("cannot start the emulator", err);
  // Mapped at the first call, once the image's parts are known.
  p->pieces_.push_back({memory.Base(), memory.Base() + memory.Size(), Access::ReadWrite});
  for (const MmioRegion &region : machine.GetMmioBus().Regions()) {
    if (region.first < memory.Base() + memory.Size() && memory.Base() < region.first + region.size) {
      *error = "MMIO region " + region.name + " at " + Hex(region.first) + " overlaps the firmware's memory";
      return nullptr;
    }
  }

  if (!p->AllocateOwnMemory(error)) return nullptr;
  p->returnAddress_ = p->services_ + kPage - kSlotSize;
  p->Protect(p->services_, kPage, Access::ReadExecute);
  const uint64_t stackBase = p->stackTop_ - kStackSize - kPage;
  p->Protect(stackBase, kPage, Access::None);
  p->Protect(stackBase + kPage + kStackSize, kPage, Access::None);

  uc_hook hook;
  struct {
    int type;
    void *callback;
    uint64_t begin, end;
  } const plain[] = {
      {UC_HOOK_BLOCK, reinterpret_cast<void *>(&Impl::OnBlock), 1, 0},
      {UC_HOOK_CODE, reinterpret_cast<void *>(&Impl::OnService), p->services_,
       p->services_ + kServiceSlots * kSlotSize - 1},
      {UC_HOOK_INTR, reinterpret_cast<void *>(&Impl::OnInterrupt), 1, 0},
      {UC_HOOK_MEM_INVALID, reinterpret_cast<void *>(&Impl::OnInvalid), 1, 0},
      {UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE, reinterpret_cast<void *>(&Impl::OnAnyAccess), 1, 1},
  };
  for (const auto &entry : plain) {
    err = uc_hook_add(p->uc_, &hook, entry.type, entry.callback, p.get(), entry.begin, entry.end);
    if (err != UC_ERR_OK) return fail("cannot hook the emulator", err);
  }
  const struct {
    int instruction;
    void *callback;
  } instructions[] = {{UC_X86_INS_IN, reinterpret_cast<void *>(&Impl::OnIn)},
                      {UC_X86_INS_OUT, reinterpret_cast<void *>(&Impl::OnOut)},
                      {UC_X86_INS_CPUID, reinterpret_cast<void *>(&Impl::OnCpuid)}};
  for (const auto &entry : instructions) {
    err = uc_hook_add(p->uc_, &hook, UC_HOOK_INSN, entry.callback, p.get(), 1, 0, entry.instruction);
    if (err != UC_ERR_OK) return fail("cannot hook the emulator", err);
  }
  err = uc_context_alloc(p->uc_, &p->initial_);
  if (err == UC_ERR_OK) err = uc_context_save(p->uc_, p->initial_);
  if (err != UC_ERR_OK) return fail("cannot save the emulator's registers", err);
  return p;
}

// The service slots, each a ret the service hook runs before, and the
// return address of the host's calls, where the emulator stops; a stack
// with a page that is no memory on either side.
bool Processor::AllocateOwnMemory(std::string *error) {
  auto *page = static_cast<uint8_t *>(memory_.Allocate(kPage, kPage));
  auto *stack = static_cast<uint8_t *>(memory_.Allocate(kStackSize + 2 * kPage, kPage));
  if (page == nullptr || stack == nullptr) {
    *error = "no room for the image's stack in the firmware's memory";
    return false;
  }
  const uint64_t top = reinterpret_cast<uint64_t>(stack) + kPage + kStackSize;
  if (services_ != 0 && (reinterpret_cast<uint64_t>(page) != services_ || top != stackTop_)) {
    *error = "the firmware's memory was handed out in another order than before the restart";
    return false;
  }
  std::memset(page, kBreakpoint, kPage);
  for (size_t slot = 0; slot < kServiceSlots; slot++) page[slot * kSlotSize] = kReturn;
  services_ = reinterpret_cast<uint64_t>(page);
  stackTop_ = top;
  return true;
}

bool Processor::Restart(std::string *error) {
  if (depth_ > 0) {
    *error = "a restart inside a call";
    return false;
  }
  if (!AllocateOwnMemory(error)) return false;
  const uc_err err = uc_context_restore(uc_, initial_);
  if (err != UC_ERR_OK) {
    *error = std::string("cannot restore the emulator's registers: ") + uc_strerror(err);
    return false;
  }
  instructions_ = 0;
  callSeconds_ = 0;
  lastInstruction_ = 0;
  blockAt_ = 0;
  serviceCaller_ = 0;
  flagMayChange_ = false;
  return true;
}

Processor::~Processor() {
  if (initial_ != nullptr) uc_context_free(initial_);
  if (uc_ != nullptr) uc_close(uc_);
}

void Processor::Protect(uint64_t start, uint64_t size, Access access) {
  const uint64_t first = std::max(start & ~(kPage - 1), memory_.Base());
  const uint64_t end = std::min((start + size + kPage - 1) & ~(kPage - 1), memory_.Base() + memory_.Size());
  std::vector<Protection> pieces;
  for (const Protection &piece : pieces_) {
    if (piece.end <= first || end <= piece.start || piece.access == access) {
      pieces.push_back(piece);
      continue;
    }
    if (piece.mapped) uc_mem_unmap(uc_, piece.start, piece.end - piece.start);
    for (Protection part : {Protection{piece.start, std::max(piece.start, first), piece.access},
                            Protection{std::max(piece.start, first), std::min(piece.end, end), access},
                            Protection{std::min(piece.end, end), piece.end, piece.access}}) {
      if (part.start >= part.end) continue;
      if (piece.mapped) MapPiece(part);
      pieces.push_back(part);
    }
  }
  pieces_ = std::move(pieces);
}

void Processor::MapPiece(Protection &piece) {
  const uc_err err = uc_mem_map_ptr(uc_, piece.start, piece.end - piece.start, PermissionsOf(piece.access),
                                    reinterpret_cast<void *>(piece.start));
  if (err != UC_ERR_OK) Stop(std::string("cannot map the firmware's memory: ") + uc_strerror(err), 0);
  piece.mapped = true;
}

// The emulator drops a mapping page by page, and its cost grows with the
// pieces it holds: the firmware's memory is cut into pieces of at most
// 8 MiB, and only those holding something handed out so far are mapped
// now; the others when the image first reaches them (MapOnDemand).
void Processor::MapAll() {
  constexpr uint64_t kMaxPiece = uint64_t{8} << 20;
  const uint64_t used = memory_.Base() + memory_.HighWater();
  std::vector<Protection> pieces;
  for (const Protection &piece : pieces_) {
    for (uint64_t at = piece.start; at < piece.end; at += kMaxPiece) {
      pieces.push_back({at, std::min(piece.end, at + kMaxPiece), piece.access});
      if (at < used) MapPiece(pieces.back());
    }
  }
  pieces_ = std::move(pieces);
  mapped_ = true;
}

bool Processor::MapOnDemand(uint64_t address) {
  for (Protection &piece : pieces_) {
    if (address >= piece.start && address < piece.end) {
      if (piece.mapped) return false;
      MapPiece(piece);
      return true;
    }
  }
  return false;
}

void Processor::WatchInterruptFlagWrites(uint64_t start, uint64_t size) {
  for (const auto &[address, on] :
       decoder_.InterruptFlagWrites(std::span(reinterpret_cast<const uint8_t *>(start), size), start)) {
    uc_hook hook;
    uc_hook_add(uc_, &hook, UC_HOOK_CODE, reinterpret_cast<void *>(on ? &Impl::OnSti : &Impl::OnCli), this, address,
                address);
  }
}

bool Processor::Allows(uint64_t address, uint64_t size, bool write) const {
  if (!memory_.Contains(address, size)) return false;
  for (const Protection &range : pieces_) {
    if (address < range.end && range.start < address + size) {
      if (range.access == Access::None || (write && range.access != Access::ReadWrite)) return false;
    }
  }
  return true;
}

void Processor::SetDebugger(Debugger *debugger) {
  if (debugger != nullptr && debugger_ == nullptr) {
    uc_hook hook;
    uc_hook_add(uc_, &hook, UC_HOOK_CODE, reinterpret_cast<void *>(&Impl::OnInstruction), this, 1, 0);
    debuggerHook_ = hook;
    // Code translated before would run on without the hook. (Flushing
    // costs seconds: not when nothing has run yet.)
    if (!blocks_.empty()) uc_ctl_flush_tlb(uc_);
  } else if (debugger == nullptr && debugger_ != nullptr) {
    uc_hook_del(uc_, debuggerHook_);
  }
  debugger_ = debugger;
}

bool Processor::ReadRegister(int id, void *value) const { return uc_reg_read(uc_, id, value) == UC_ERR_OK; }
bool Processor::WriteRegister(int id, const void *value) { return uc_reg_write(uc_, id, value) == UC_ERR_OK; }

// The firmware's memory is mapped at its own addresses (MapPiece), so the
// bytes at `address` are those the image sees.
bool Processor::Peek(uint64_t address, void *bytes, size_t size) const {
  if (!Readable(address, size)) return false;
  std::memcpy(bytes, reinterpret_cast<const void *>(address), size);
  return true;
}

bool Processor::Poke(uint64_t address, const void *bytes, size_t size) {
  if (!Writable(address, size)) return false;
  std::memcpy(reinterpret_cast<void *>(address), bytes, size);
  return true;
}

uint64_t Processor::ServiceAddress(size_t slot) const { return services_ + slot * kSlotSize; }

void Processor::OnArrival(uint64_t address, std::function<void()> action) {
  arrivals_.push_back({address, std::move(action)});
}

CpuState Processor::State() const {
  CpuState state{};
  for (unsigned i = 0; i < kGprCount; i++) state.gpr[i] = Impl::Reg(*this, kGprOrder[i]);
  state.rip = Impl::Reg(*this, UC_X86_REG_RIP);
  state.rflags = Impl::Reg(*this, UC_X86_REG_EFLAGS);
  return state;
}

void Processor::Stop(const std::string &problem, uint64_t address) {
  // The block was counted whole when it started: of the one stopped in,
  // only the instructions before `address` ran.
  auto block = blocks_.find(blockAt_);
  if (block != blocks_.end() && address >= blockAt_ && address <= block->second.lastAddress && depth_ > 0) {
    const BlockFacts before =
        decoder_.DecodeBlock(std::span(reinterpret_cast<const uint8_t *>(blockAt_), address - blockAt_), blockAt_);
    instructions_ -= block->second.instructions - before.instructions;
  }
  hooks_.stop(Fault{problem, address, State()});
  std::abort();  // the hook does not return
}

uint64_t Processor::Argument(unsigned index) {
  if (index < 4) return Impl::Reg(*this, kArgumentRegisters[index]);
  // Past the return address and the four registers' home slots.
  const uint64_t at = Impl::Reg(*this, UC_X86_REG_RSP) + 8 * (index + 1);
  if (!Readable(at, 8)) Stop("a service call whose stack arguments are not in the image's memory", blockAt_);
  uint64_t value;
  std::memcpy(&value, reinterpret_cast<const void *>(at), sizeof(value));
  return value;
}

void Processor::SetResult(uint64_t value) { Impl::SetReg(*this, UC_X86_REG_RAX, value); }

uint64_t Processor::Call(uint64_t function, std::span<const uint64_t> arguments, const std::string &name) {
  if (!mapped_) MapAll();
  const bool nested = depth_ > 0;
  uc_context *outer = nullptr;
  if (nested) {
    uc_context_alloc(uc_, &outer);
    uc_context_save(uc_, outer);
  }
  const uint64_t top = nested ? (Impl::Reg(*this, UC_X86_REG_RSP) - kNestedGap) & ~uint64_t{15} : stackTop_;
  const size_t onStack = arguments.size() > 4 ? arguments.size() - 4 : 0;
  // The return address, the home slots of the four register arguments,
  // the rest; RSP + 8 16-byte aligned at the entry.
  const uint64_t frame = ((top - 8 * (4 + onStack)) & ~uint64_t{15}) - 8;
  if (!Writable(frame, 8 * (5 + onStack)))
    Stop("a call of " + name + " whose stack would not be the image's", blockAt_);
  auto *slots = reinterpret_cast<uint64_t *>(frame);
  slots[0] = returnAddress_;
  for (size_t i = 0; i < 4; i++) slots[1 + i] = 0;
  for (size_t i = 0; i < onStack; i++) slots[5 + i] = arguments[4 + i];

  if (!nested) {
    for (int reg : kGprOrder) Impl::SetReg(*this, reg, 0);
  }
  for (size_t i = 0; i < 4; i++) Impl::SetReg(*this, kArgumentRegisters[i], i < arguments.size() ? arguments[i] : 0);
  Impl::SetReg(*this, UC_X86_REG_RSP, frame);
  uint64_t saved[std::size(kCalleeSaved)];
  for (size_t i = 0; i < std::size(kCalleeSaved); i++) {
    if (!nested) Impl::SetReg(*this, kCalleeSaved[i].reg, 0xC5C5C5C500000000ULL | i);
    saved[i] = Impl::Reg(*this, kCalleeSaved[i].reg);
  }
  uint8_t savedXmm[std::size(kCalleeSavedXmm)][16];
  for (size_t i = 0; i < std::size(kCalleeSavedXmm); i++) uc_reg_read(uc_, kCalleeSavedXmm[i], savedXmm[i]);
  Impl::LeadInterruptFlag(*this);

  const std::string outerName = callName_;
  const uint64_t outerLast = lastInstruction_, outerBlock = blockAt_;
  const bool outerFlag = flagMayChange_;
  if (!nested) {
    callName_ = name;
    callStartInstructions_ = instructions_;
    callStartNs_ = machine_.GetClock().NowNs();
  }
  lastInstruction_ = 0;
  flagMayChange_ = false;
  depth_++;
  const auto started = std::chrono::steady_clock::now();
  const uc_err err = uc_emu_start(uc_, function, returnAddress_, 0, 0);
  if (!nested) callSeconds_ += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  depth_--;
  if (err == UC_ERR_INSN_INVALID) Stop(ExceptionName(6), Impl::Reg(*this, UC_X86_REG_RIP));
  if (err != UC_ERR_OK) {
    Stop(std::string("the emulator stopped: ") + uc_strerror(err), Impl::Reg(*this, UC_X86_REG_RIP));
  }
  Impl::FollowInterruptFlag(*this);
  const uint64_t rsp = Impl::Reg(*this, UC_X86_REG_RSP);
  if (rsp != frame + 8) {
    Stop(name + " returned with RSP " + Hex(rsp) + " where its call leaves " + Hex(frame + 8) +
             ": it did not return by its own return address",
         function);
  }
  for (size_t i = 0; i < std::size(kCalleeSaved); i++) {
    const uint64_t now = Impl::Reg(*this, kCalleeSaved[i].reg);
    if (now != saved[i]) {
      Stop(name + " returned with " + kCalleeSaved[i].name + " changed (" + Hex(saved[i]) + " at the call, " +
               Hex(now) + " now), which the convention keeps",
           function);
    }
  }
  for (size_t i = 0; i < std::size(kCalleeSavedXmm); i++) {
    uint8_t now[16];
    uc_reg_read(uc_, kCalleeSavedXmm[i], now);
    if (std::memcmp(now, savedXmm[i], sizeof(now)) != 0) {
      Stop(name + " returned with xmm" + std::to_string(6 + i) + " changed, which the convention keeps", function);
    }
  }
  const uint64_t result = Impl::Reg(*this, UC_X86_REG_RAX);
  callName_ = outerName;
  lastInstruction_ = outerLast;
  blockAt_ = outerBlock;
  flagMayChange_ = outerFlag;
  if (nested) {
    uc_context_restore(uc_, outer);
    uc_context_free(outer);
  }
  return result;
}

}  // namespace sim::image
