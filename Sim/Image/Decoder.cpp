/*
 * Turns the bytes at one address into an Instruction the emulator can act on. Decode asks capstone
 * for a single instruction, finds its kind in kOps and translates each register operand through
 * PartOf, copying what it needs before the capstone record is freed. What the tables do not list
 * still decodes, with its text, but as Op::Other or with an empty register, so the emulator can
 * refuse it. The operands are there only because the constructor turns detail mode on.
 */
#include "Sim/Image/Decoder.h"

#include <capstone/capstone.h>

#include <stdexcept>

namespace sim::image {

namespace {

// The eight registers that have names of their own in every width.
struct NamedRegister {
  Gpr reg;
  unsigned low8, high8, bits16, bits32, bits64;
};
constexpr NamedRegister kNamed[] = {
    {Gpr::Rax, X86_REG_AL, X86_REG_AH, X86_REG_AX, X86_REG_EAX, X86_REG_RAX},
    {Gpr::Rcx, X86_REG_CL, X86_REG_CH, X86_REG_CX, X86_REG_ECX, X86_REG_RCX},
    {Gpr::Rdx, X86_REG_DL, X86_REG_DH, X86_REG_DX, X86_REG_EDX, X86_REG_RDX},
    {Gpr::Rbx, X86_REG_BL, X86_REG_BH, X86_REG_BX, X86_REG_EBX, X86_REG_RBX},
    {Gpr::Rsp, X86_REG_SPL, X86_REG_INVALID, X86_REG_SP, X86_REG_ESP, X86_REG_RSP},
    {Gpr::Rbp, X86_REG_BPL, X86_REG_INVALID, X86_REG_BP, X86_REG_EBP, X86_REG_RBP},
    {Gpr::Rsi, X86_REG_SIL, X86_REG_INVALID, X86_REG_SI, X86_REG_ESI, X86_REG_RSI},
    {Gpr::Rdi, X86_REG_DIL, X86_REG_INVALID, X86_REG_DI, X86_REG_EDI, X86_REG_RDI},
};

// Gives nullopt for registers that are not general ones, such as segment registers. The early
// return matters because four rows of kNamed hold X86_REG_INVALID as high8; without it an invalid
// register would come out as bits 15:8 of RSP.
std::optional<RegisterPart> PartOf(unsigned reg) {
  if (reg == X86_REG_INVALID) return std::nullopt;
  for (const NamedRegister &named : kNamed) {
    if (reg == named.low8) return RegisterPart{named.reg, 0, 1};
    if (reg == named.high8) return RegisterPart{named.reg, 8, 1};
    if (reg == named.bits16) return RegisterPart{named.reg, 0, 2};
    if (reg == named.bits32) return RegisterPart{named.reg, 0, 4};
    if (reg == named.bits64) return RegisterPart{named.reg, 0, 8};
  }
  // R8-R15: capstone numbers each width's eight consecutively.
  struct Group {
    unsigned first;
    uint8_t size;
  };
  // R10D, for example, is 2 past R8D in the third group, so it becomes {R10, 0, 4}.
  for (Group group : {Group{X86_REG_R8B, 1}, Group{X86_REG_R8W, 2}, Group{X86_REG_R8D, 4}, Group{X86_REG_R8, 8}}) {
    if (reg >= group.first && reg < group.first + 8) {
      return RegisterPart{static_cast<Gpr>(static_cast<unsigned>(Gpr::R8) + (reg - group.first)), 0, group.size};
    }
  }
  return std::nullopt;
}

constexpr struct {
  unsigned id;
  Op op;
} kOps[] = {{X86_INS_IN, Op::In},       {X86_INS_OUT, Op::Out},       {X86_INS_CLI, Op::Cli},
            {X86_INS_STI, Op::Sti},     {X86_INS_PUSHFQ, Op::Pushfq}, {X86_INS_POPFQ, Op::Popfq},
            {X86_INS_CPUID, Op::Cpuid}, {X86_INS_INT3, Op::Int3},     {X86_INS_MOV, Op::Mov},
            {X86_INS_MOVZX, Op::Movzx}, {X86_INS_MOVSX, Op::Movsx},   {X86_INS_MOVSXD, Op::Movsx}};

Op OpOf(unsigned id) {
  for (const auto &entry : kOps) {
    if (entry.id == id) return entry.op;
  }
  return Op::Other;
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
  // The count of 1 stops capstone after the first instruction even when more bytes follow; on
  // failure there is no record to free.
  if (cs_disasm(handle_->handle, bytes.data(), bytes.size(), address, 1, &decoded) != 1) return std::nullopt;
  Instruction instruction;
  instruction.op = OpOf(decoded->id);
  instruction.length = decoded->size;
  instruction.text = decoded->mnemonic;
  if (decoded->op_str[0] != '\0') instruction.text += std::string(" ") + decoded->op_str;
  const cs_x86 &x86 = decoded->detail->x86;
  for (uint8_t i = 0; i < x86.op_count; i++) {
    const cs_x86_op &from = x86.operands[i];
    Operand operand;
    // Each operand has its own size: in movzx eax, byte ptr [rcx] they are 4 and 1.
    operand.size = from.size;
    if (from.type == X86_OP_REG) {
      operand.kind = Operand::Kind::Register;
      operand.reg = PartOf(from.reg);
    } else if (from.type == X86_OP_IMM) {
      operand.kind = Operand::Kind::Immediate;
      operand.immediate = from.imm;
    } else if (from.type == X86_OP_MEM) {
      operand.kind = Operand::Kind::Memory;
    }
    instruction.operands.push_back(operand);
  }
  cs_free(decoded, 1);
  return instruction;
}

}  // namespace sim::image
