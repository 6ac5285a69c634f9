#include "Sim/Image/Decoder.h"

#include <capstone/capstone.h>

#include <stdexcept>

namespace sim::image {

namespace {

std::optional<RegisterPart> PartOf(unsigned reg) {
  using enum Gpr;
  switch (reg) {
    case X86_REG_AL: return RegisterPart{Rax, 0, 1};
    case X86_REG_CL: return RegisterPart{Rcx, 0, 1};
    case X86_REG_DL: return RegisterPart{Rdx, 0, 1};
    case X86_REG_BL: return RegisterPart{Rbx, 0, 1};
    case X86_REG_AH: return RegisterPart{Rax, 8, 1};
    case X86_REG_CH: return RegisterPart{Rcx, 8, 1};
    case X86_REG_DH: return RegisterPart{Rdx, 8, 1};
    case X86_REG_BH: return RegisterPart{Rbx, 8, 1};
    case X86_REG_SPL: return RegisterPart{Rsp, 0, 1};
    case X86_REG_BPL: return RegisterPart{Rbp, 0, 1};
    case X86_REG_SIL: return RegisterPart{Rsi, 0, 1};
    case X86_REG_DIL: return RegisterPart{Rdi, 0, 1};
    case X86_REG_AX: return RegisterPart{Rax, 0, 2};
    case X86_REG_CX: return RegisterPart{Rcx, 0, 2};
    case X86_REG_DX: return RegisterPart{Rdx, 0, 2};
    case X86_REG_BX: return RegisterPart{Rbx, 0, 2};
    case X86_REG_SP: return RegisterPart{Rsp, 0, 2};
    case X86_REG_BP: return RegisterPart{Rbp, 0, 2};
    case X86_REG_SI: return RegisterPart{Rsi, 0, 2};
    case X86_REG_DI: return RegisterPart{Rdi, 0, 2};
    case X86_REG_EAX: return RegisterPart{Rax, 0, 4};
    case X86_REG_ECX: return RegisterPart{Rcx, 0, 4};
    case X86_REG_EDX: return RegisterPart{Rdx, 0, 4};
    case X86_REG_EBX: return RegisterPart{Rbx, 0, 4};
    case X86_REG_ESP: return RegisterPart{Rsp, 0, 4};
    case X86_REG_EBP: return RegisterPart{Rbp, 0, 4};
    case X86_REG_ESI: return RegisterPart{Rsi, 0, 4};
    case X86_REG_EDI: return RegisterPart{Rdi, 0, 4};
    case X86_REG_RAX: return RegisterPart{Rax, 0, 8};
    case X86_REG_RCX: return RegisterPart{Rcx, 0, 8};
    case X86_REG_RDX: return RegisterPart{Rdx, 0, 8};
    case X86_REG_RBX: return RegisterPart{Rbx, 0, 8};
    case X86_REG_RSP: return RegisterPart{Rsp, 0, 8};
    case X86_REG_RBP: return RegisterPart{Rbp, 0, 8};
    case X86_REG_RSI: return RegisterPart{Rsi, 0, 8};
    case X86_REG_RDI: return RegisterPart{Rdi, 0, 8};
    default: break;
  }
  // R8-R15 in each width: capstone numbers each group consecutively.
  struct Group {
    unsigned first;
    uint8_t size;
  };
  for (Group group : {Group{X86_REG_R8B, 1}, Group{X86_REG_R8W, 2}, Group{X86_REG_R8D, 4}, Group{X86_REG_R8, 8}}) {
    if (reg >= group.first && reg < group.first + 8) {
      return RegisterPart{static_cast<Gpr>(static_cast<unsigned>(R8) + (reg - group.first)), 0, group.size};
    }
  }
  return std::nullopt;
}

Op OpOf(unsigned id) {
  switch (id) {
    case X86_INS_IN: return Op::In;
    case X86_INS_OUT: return Op::Out;
    case X86_INS_CLI: return Op::Cli;
    case X86_INS_STI: return Op::Sti;
    case X86_INS_PUSHFQ: return Op::Pushfq;
    case X86_INS_POPFQ: return Op::Popfq;
    case X86_INS_CPUID: return Op::Cpuid;
    case X86_INS_INT3: return Op::Int3;
    case X86_INS_MOV: return Op::Mov;
    case X86_INS_MOVZX: return Op::Movzx;
    case X86_INS_MOVSX:
    case X86_INS_MOVSXD: return Op::Movsx;
    default: return Op::Other;
  }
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
  Instruction instruction;
  instruction.op = OpOf(decoded->id);
  instruction.length = decoded->size;
  instruction.text = decoded->mnemonic;
  if (decoded->op_str[0] != '\0') instruction.text += std::string(" ") + decoded->op_str;
  const cs_x86 &x86 = decoded->detail->x86;
  for (uint8_t i = 0; i < x86.op_count; i++) {
    const cs_x86_op &from = x86.operands[i];
    Operand operand;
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
