#include "Sim/Image/Decoder.h"

#include <capstone/capstone.h>

#include <algorithm>
#include <iterator>
#include <stdexcept>

namespace sim::image {

namespace {

// Privileged or host-reaching instructions the processor refuses (capstone
// puts most in its privilege, interrupt and iret groups; the rest by name).
// The ones it performs on the machine are allowed: in, out, cli, sti,
// pushf, popf, cpuid and int3.
constexpr unsigned kAllowed[] = {X86_INS_IN, X86_INS_OUT, X86_INS_CLI, X86_INS_STI, X86_INS_INT3};
constexpr unsigned kRefused[] = {
    X86_INS_SYSCALL, X86_INS_SYSENTER, X86_INS_SYSEXIT,  X86_INS_SYSRET, X86_INS_RETF,   X86_INS_RETFQ,
    X86_INS_LJMP,    X86_INS_LCALL,    X86_INS_RDTSC,    X86_INS_RDTSCP, X86_INS_RDPMC,  X86_INS_SWAPGS,
    X86_INS_XSETBV,  X86_INS_MONITOR,  X86_INS_MWAIT,    X86_INS_INSB,   X86_INS_INSW,   X86_INS_INSD,
    X86_INS_OUTSB,   X86_INS_OUTSW,    X86_INS_OUTSD,    X86_INS_LSS,    X86_INS_LFS,    X86_INS_LGS,
    X86_INS_RSM,     X86_INS_WRFSBASE, X86_INS_WRGSBASE, X86_INS_GETSEC, X86_INS_INT1,   X86_INS_INTO,
    X86_INS_VMCALL,  X86_INS_VMMCALL,  X86_INS_HLT,      X86_INS_INVD,   X86_INS_WBINVD, X86_INS_CLTS};
constexpr unsigned kChangesInterruptFlag[] = {X86_INS_CLI,   X86_INS_STI,   X86_INS_POPF,
                                              X86_INS_POPFQ, X86_INS_IRETQ, X86_INS_IRET};
constexpr unsigned kStringInstructions[] = {X86_INS_MOVSB, X86_INS_MOVSW, X86_INS_MOVSD, X86_INS_MOVSQ, X86_INS_STOSB,
                                            X86_INS_STOSW, X86_INS_STOSD, X86_INS_STOSQ, X86_INS_LODSB, X86_INS_LODSW,
                                            X86_INS_LODSD, X86_INS_LODSQ, X86_INS_CMPSB, X86_INS_CMPSW, X86_INS_CMPSD,
                                            X86_INS_CMPSQ, X86_INS_SCASB, X86_INS_SCASW, X86_INS_SCASD, X86_INS_SCASQ};

template <size_t N>
bool In(const unsigned (&list)[N], unsigned id) {
  return std::find(std::begin(list), std::end(list), id) != std::end(list);
}

bool InGroup(const cs_detail &detail, uint8_t group) {
  return std::find(detail.groups, detail.groups + detail.groups_count, group) != detail.groups + detail.groups_count;
}

bool IsSystemRegister(unsigned reg) {
  return (reg >= X86_REG_CR0 && reg <= X86_REG_CR15) || (reg >= X86_REG_DR0 && reg <= X86_REG_DR15);
}

bool IsSegmentRegister(unsigned reg) {
  return reg == X86_REG_CS || reg == X86_REG_DS || reg == X86_REG_ES || reg == X86_REG_SS || reg == X86_REG_FS ||
         reg == X86_REG_GS;
}

bool Refused(const cs_insn &instruction) {
  if (In(kAllowed, instruction.id)) return false;
  if (In(kRefused, instruction.id)) return true;
  const cs_detail &detail = *instruction.detail;
  if (InGroup(detail, X86_GRP_PRIVILEGE) || InGroup(detail, X86_GRP_INT) || InGroup(detail, X86_GRP_IRET)) return true;
  // Moves to and from control and debug registers; loads of a segment
  // register (mov, pop).
  for (uint8_t i = 0; i < detail.x86.op_count; i++) {
    const cs_x86_op &operand = detail.x86.operands[i];
    if (operand.type != X86_OP_REG) continue;
    if (IsSystemRegister(operand.reg)) return true;
    if (i == 0 && IsSegmentRegister(operand.reg) && (instruction.id == X86_INS_MOV || instruction.id == X86_INS_POP)) {
      return true;
    }
  }
  return false;
}

std::string TextOf(const cs_insn &instruction) {
  std::string text = instruction.mnemonic;
  if (instruction.op_str[0] != '\0') text += std::string(" ") + instruction.op_str;
  return text;
}

}  // namespace

struct Decoder::Handle {
  csh handle = 0;
};

Decoder::Decoder() : handle_(std::make_unique<Handle>()) {
  if (cs_open(CS_ARCH_X86, CS_MODE_64, &handle_->handle) != CS_ERR_OK ||
      cs_option(handle_->handle, CS_OPT_DETAIL, CS_OPT_ON) != CS_ERR_OK) {
    throw std::runtime_error("capstone: cannot open an x86-64 decoder");
  }
}

Decoder::~Decoder() { cs_close(&handle_->handle); }

std::optional<Instruction> Decoder::Decode(std::span<const uint8_t> bytes, uint64_t address) const {
  cs_insn *decoded = nullptr;
  if (cs_disasm(handle_->handle, bytes.data(), bytes.size(), address, 1, &decoded) != 1) return std::nullopt;
  Instruction instruction{decoded->size, TextOf(*decoded)};
  cs_free(decoded, 1);
  return instruction;
}

namespace {

// Calls `each` with every instruction of `bytes` in turn. Where a byte does
// not decode, `undecodable` says whether to go on past it (true) or stop.
template <typename Each, typename Undecodable>
void Walk(csh handle, std::span<const uint8_t> bytes, uint64_t address, Each each, Undecodable undecodable) {
  const uint8_t *code = bytes.data();
  size_t left = bytes.size();
  uint64_t at = address;
  cs_insn *instruction = cs_malloc(handle);
  while (left > 0) {
    if (cs_disasm_iter(handle, &code, &left, &at, instruction)) {
      each(*instruction);
    } else if (undecodable()) {
      code++;
      left--;
      at++;
    } else {
      break;
    }
  }
  cs_free(instruction, 1);
}

}  // namespace

BlockFacts Decoder::DecodeBlock(std::span<const uint8_t> bytes, uint64_t address) const {
  BlockFacts facts;
  auto each = [&](const cs_insn &instruction) {
    const uint8_t *prefix = instruction.detail->x86.prefix;
    if (facts.instructions == 0) {
      facts.startsWithRepeat =
          (prefix[0] == X86_PREFIX_REP || prefix[0] == X86_PREFIX_REPNE) && In(kStringInstructions, instruction.id);
    }
    facts.instructions++;
    facts.lastAddress = instruction.address;
    facts.changesInterruptFlag = facts.changesInterruptFlag || In(kChangesInterruptFlag, instruction.id);
    if (!facts.refusedAt && Refused(instruction)) {
      facts.refusedAt = instruction.address;
      facts.refused = TextOf(instruction);
    }
  };
  Walk(handle_->handle, bytes, address, each, [&] { return facts.decodable = false; });
  return facts;
}

std::vector<std::pair<uint64_t, bool>> Decoder::InterruptFlagWrites(std::span<const uint8_t> bytes,
                                                                    uint64_t address) const {
  std::vector<std::pair<uint64_t, bool>> writes;
  auto each = [&](const cs_insn &instruction) {
    if (instruction.id == X86_INS_CLI || instruction.id == X86_INS_STI) {
      writes.emplace_back(instruction.address, instruction.id == X86_INS_STI);
    }
  };
  Walk(handle_->handle, bytes, address, each, [] { return true; });  // a linear sweep goes on past data
  return writes;
}

}  // namespace sim::image
