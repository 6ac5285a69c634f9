/*
 * Carries out one trapped instruction on the simulated machine and a CpuState, and classifies
 * opcode bytes before they run. Emulate picks the case by Op; port I/O and moves go on to PortIo
 * and MmioMove, which check the operand form before they touch a bus or a register. A problem text
 * therefore comes back with state unchanged, and RIP moves only on success. The image's interrupt
 * flag lives in the simulated CPU, so the IF bit in state.rflags is neither used nor updated here.
 */
#include "Sim/Image/Emulation.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "Sim/Machine/Machine.h"

namespace sim::image {

namespace {

// Legacy prefixes (segments 26 2E 36 3E 64 65, operand and address size
// 66 67, lock F0, repeats F2 F3) and REX (40-4F).
bool IsPrefix(uint8_t byte) {
  constexpr uint8_t kLegacy[] = {0x26, 0x2E, 0x36, 0x3E, 0x64, 0x65, 0x66, 0x67, 0xF0, 0xF2, 0xF3};
  return (byte >= 0x40 && byte <= 0x4F) || std::find(std::begin(kLegacy), std::end(kLegacy), byte) != std::end(kLegacy);
}

// The image's stack, which AddressSanitizer knows nothing of.
__attribute__((no_sanitize_address)) uint64_t LoadStack(uint64_t address) {
  uint64_t value;
  std::memcpy(&value, reinterpret_cast<const void *>(address), sizeof(value));
  return value;
}

__attribute__((no_sanitize_address)) void StoreStack(uint64_t address, uint64_t value) {
  std::memcpy(reinterpret_cast<void *>(address), &value, sizeof(value));
}

// The mask matters for an immediate that arrives sign-extended: -8 becomes port 0xF8. A register
// is cut to 16 bits, the width of DX.
std::optional<uint16_t> PortOf(const Operand &operand, const CpuState &state) {
  if (operand.kind == Operand::Kind::Immediate) return static_cast<uint16_t>(operand.immediate & 0xFF);
  if (operand.kind == Operand::Kind::Register && operand.reg) {
    return static_cast<uint16_t>(ReadPart(state, *operand.reg));
  }
  return std::nullopt;
}

bool IsRegister(const Operand &operand) { return operand.kind == Operand::Kind::Register && operand.reg.has_value(); }

std::optional<std::string> PortIo(const Instruction &instruction, CpuState &state, Machine &machine) {
  if (instruction.operands.size() != 2) return "port I/O without its two operands";
  const bool in = instruction.op == Op::In;
  // The operand order follows the direction: in al, dx has the data first, out dx, al the port.
  // The data register alone sets the width: 1, 2 or 4 bytes for AL, AX and EAX.
  const Operand &data = instruction.operands[in ? 0 : 1];
  const std::optional<uint16_t> port = PortOf(instruction.operands[in ? 1 : 0], state);
  if (!IsRegister(data) || !port) return "port I/O of a form errlog-sim does not know";
  const unsigned width = data.reg->size;
  if (in) {
    const uint32_t value = machine.GetIoBus().Read(*port, width);
    machine.GetCpu().InterruptWindow();
    WritePart(state, *data.reg, value);
  } else {
    machine.GetIoBus().Write(*port, width, static_cast<uint32_t>(ReadPart(state, *data.reg)));
    machine.GetCpu().InterruptWindow();
  }
  return std::nullopt;
}

std::optional<std::string> MmioMove(const Instruction &instruction, std::optional<uint64_t> address, CpuState &state,
                                    Machine &machine) {
  if (!address) return "a move that faulted outside the MMIO bus";
  if (instruction.operands.size() != 2) return "an MMIO access of a form errlog-sim does not know";
  const Operand &to = instruction.operands[0];
  const Operand &from = instruction.operands[1];
  const bool load = from.kind == Operand::Kind::Memory;
  const Operand &memory = load ? from : to;
  if (memory.kind != Operand::Kind::Memory) return "an MMIO access of a form errlog-sim does not know";
  // The size is that of the memory operand, so movzx eax, byte ptr [rcx] passes although it fills
  // a four-byte register.
  if (memory.size != 1) {
    return "a " + std::to_string(memory.size) + "-byte MMIO access; the MMIO bus takes single bytes";
  }
  if (load) {
    if (!IsRegister(to)) return "an MMIO load into something other than a general register";
    const uint8_t value = machine.GetMmioBus().Read8(*address);
    machine.GetCpu().InterruptWindow();
    // A byte 0x80 read by movsx becomes 0xFFFFFFFFFFFFFF80; WritePart then cuts it to the
    // destination, so a move to EAX leaves 0x00000000FFFFFF80 in RAX. Movzx and a plain mov pass
    // 0x80 on as it is.
    const uint64_t extended =
        instruction.op == Op::Movsx ? static_cast<uint64_t>(static_cast<int64_t>(static_cast<int8_t>(value))) : value;
    WritePart(state, *to.reg, extended);
  } else {
    if (instruction.op != Op::Mov) return "an MMIO store of a form errlog-sim does not know";
    uint64_t value = 0;
    if (IsRegister(from)) {
      value = ReadPart(state, *from.reg);
    } else if (from.kind == Operand::Kind::Immediate) {
      value = static_cast<uint64_t>(from.immediate);
    } else {
      return "an MMIO store of a form errlog-sim does not know";
    }
    machine.GetMmioBus().Write8(*address, static_cast<uint8_t>(value));
    machine.GetCpu().InterruptWindow();
  }
  return std::nullopt;
}

}  // namespace

bool MustNotRunNatively(const uint8_t *code, size_t available) {
  // An x86 instruction has at most 15 bytes, so 14 prefixes still leave room for an opcode. For 48
  // 0F A2 the scan stops at index 1, and the two-byte opcode 0F A2 then gives true.
  size_t at = 0;
  while (at < available && at < 14 && IsPrefix(code[at])) at++;
  if (at >= available) return false;  // it faults on its own
  const uint8_t opcode = code[at];
  switch (opcode) {
    case 0x9C:  // pushf
    case 0x9D:  // popf
    case 0xCA:  // far returns
    case 0xCB:
    case 0xCD:  // int n
    case 0xCF:  // iret
    case 0xF1:  // int1
      return true;
    case 0x0F:
      break;
    default:
      return false;
  }
  if (at + 1 >= available) return false;
  switch (code[at + 1]) {
    case 0x05:  // syscall
    case 0x31:  // rdtsc
    case 0x34:  // sysenter
    case 0xA2:  // cpuid
      return true;
    case 0x01:  // rdtscp, xgetbv
      return at + 2 < available && (code[at + 2] == 0xF9 || code[at + 2] == 0xD0);
    default:
      return false;
  }
}

bool RepeatsInPlace(const uint8_t *code, size_t available) {
  bool repeated = false;
  size_t at = 0;
  for (; at < available && at < 14 && IsPrefix(code[at]); at++) {
    if (code[at] == 0xF2 || code[at] == 0xF3) repeated = true;
  }
  if (!repeated || at >= available) return false;
  // F3 48 A5 (rep movsq) reaches A5 with the repeat seen and gives true; F3 0F 10 stops at 0F,
  // outside the range, since F3 there is part of the opcode.
  return code[at] >= 0xA4 && code[at] <= 0xAF && code[at] != 0xA8 && code[at] != 0xA9;  // not test al/eax, imm
}

std::optional<std::string> Emulate(const Instruction &instruction, std::optional<uint64_t> mmioAddress, CpuState &state,
                                   Machine &machine) {
  Cpu &cpu = machine.GetCpu();
  std::optional<std::string> problem;
  switch (instruction.op) {
    case Op::In:
    case Op::Out:
      problem = PortIo(instruction, state, machine);
      break;
    case Op::Cli:
      cpu.SetInterruptsEnabled(false);
      break;
    case Op::Sti:
      cpu.SetInterruptsEnabled(true);
      break;
    case Op::Pushfq: {
      // What ring 0 would push: the simulated IF, and no trap flag.
      uint64_t flags = (state.rflags & ~(rflags::kTrap | rflags::kResume | rflags::kInterrupt)) | rflags::kReserved1;
      if (cpu.InterruptsEnabled()) flags |= rflags::kInterrupt;
      state[Gpr::Rsp] -= 8;
      StoreStack(state[Gpr::Rsp], flags);
      break;
    }
    case Op::Popfq: {
      const uint64_t flags = LoadStack(state[Gpr::Rsp]);
      state[Gpr::Rsp] += 8;
      // Only the status bits and DF are taken into the image's flags; the trap flag and the rest
      // stay as they were. The popped IF goes to the simulated CPU instead.
      state.rflags = (state.rflags & ~rflags::kStatusAndDirection) | (flags & rflags::kStatusAndDirection);
      const bool enabled = (flags & rflags::kInterrupt) != 0;
      // Called only on a change, so a popfq that leaves IF as it was does nothing to the CPU,
      // while one that sets it acts as sti does.
      if (enabled != cpu.InterruptsEnabled()) cpu.SetInterruptsEnabled(enabled);
      break;
    }
    case Op::Cpuid: {
      uint32_t a = 0, b = 0, c = 0, d = 0;
      cpu.Cpuid(static_cast<uint32_t>(state[Gpr::Rax]), &a, &b, &c, &d);
      // Four-byte writes clear the upper halves of the registers, as cpuid does in 64-bit mode.
      WritePart(state, {Gpr::Rax, 0, 4}, a);
      WritePart(state, {Gpr::Rbx, 0, 4}, b);
      WritePart(state, {Gpr::Rcx, 0, 4}, c);
      WritePart(state, {Gpr::Rdx, 0, 4}, d);
      break;
    }
    case Op::Int3:
      cpu.Breakpoint();
      break;
    case Op::Mov:
    case Op::Movzx:
    case Op::Movsx:
      problem = MmioMove(instruction, mmioAddress, state, machine);
      break;
    case Op::Other:
      problem = "an instruction errlog-sim does not emulate";
      break;
  }
  if (!problem) state.rip += instruction.length;
  return problem;
}

// RCX holds the first argument in the Microsoft x64 convention. At the function's first
// instruction RSP still points at the return address, so loading RIP from there and adding 8 does
// the work of ret.
void EmulateDeadLoopEntered(CpuState &state, Machine &machine) {
  machine.GetCpu().DeadLoopEntered(reinterpret_cast<volatile uint64_t *>(state[Gpr::Rcx]));
  state.rip = LoadStack(state[Gpr::Rsp]);
  state[Gpr::Rsp] += 8;
}

}  // namespace sim::image
