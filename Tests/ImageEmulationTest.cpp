// The instructions of a running image that are performed on the simulated
// machine (Sim/Image/Emulation.h), decoded from their bytes as the trap
// handler finds them: port I/O in every width and both port forms with the
// x86 rules for the register written, pushfq and popfq against the
// simulated interrupt flag, cpuid from the simulated CPU, byte moves to and
// from an MMIO device, and which instructions are taken off the processor
// before they run. The run of the whole image is tested in Tests/ImageRun/.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Sim/Image/Decoder.h"
#include "Sim/Image/Emulation.h"
#include "Sim/Machine/Machine.h"

namespace {

using sim::image::CpuState;
using sim::image::Gpr;

constexpr uint64_t kFill = 0x1122334455667788;

class Register8 : public sim::MmioDevice {
 public:
  uint8_t MmioRead8(uint64_t) override { return value; }
  void MmioWrite8(uint64_t, uint8_t written) override { value = written; }
  uint8_t value = 0x80;
};

class Emulation : public ::testing::Test {
 protected:
  Emulation() : machine_(Config()) {
    machine_.AddMmioDevice(kMmio, 1, device_, "reg");
    machine_.GetIoBus().EnableTrace(true);
    for (uint64_t &reg : state_.gpr) reg = kFill;
    state_.rip = 0x1000;
    state_.rflags = sim::image::rflags::kReserved1;
  }
  static sim::MachineConfig Config() {
    sim::MachineConfig config;
    config.apicId = 3;
    return config;
  }

  // nullopt when emulated; RIP must then be past the instruction.
  std::optional<std::string> Run(const std::vector<uint8_t> &bytes, std::optional<uint64_t> mmio = std::nullopt) {
    std::optional<sim::image::Instruction> instruction = decoder_.Decode(bytes, state_.rip);
    if (!instruction) return "not decoded";
    const uint64_t rip = state_.rip;
    std::optional<std::string> problem = sim::image::Emulate(*instruction, mmio, state_, machine_);
    EXPECT_EQ(state_.rip, problem ? rip : rip + bytes.size());
    return problem;
  }

  static constexpr uint64_t kMmio = 0xFED00000;
  sim::Machine machine_;
  std::shared_ptr<Register8> device_ = std::make_shared<Register8>();
  sim::image::Decoder decoder_;
  CpuState state_{};
};

TEST_F(Emulation, PortIoInEveryWidthAndForm) {
  struct Case {
    std::vector<uint8_t> bytes;
    uint16_t port;
    unsigned width;
    bool write;
    uint32_t value;  // written, or read: an unclaimed port reads all ones
    uint64_t rax;    // afterwards
  } cases[] = {
      {{0xEC}, 0x7788, 1, false, 0xFF, 0x11223344556677FF},              // in al, dx
      {{0x66, 0xE5, 0x60}, 0x60, 2, false, 0xFFFF, 0x112233445566FFFF},  // in ax, 0x60
      {{0xED}, 0x7788, 4, false, 0xFFFFFFFF, 0x00000000FFFFFFFF},        // in eax, dx: bits 63:32 cleared
      {{0xE6, 0x80}, 0x80, 1, true, 0x88, kFill},                        // out 0x80, al
      {{0x66, 0xEF}, 0x7788, 2, true, 0x7788, kFill},                    // out dx, ax
      {{0xE7, 0xF4}, 0xF4, 4, true, 0x55667788, kFill},                  // out 0xf4, eax
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.bytes));
    state_[Gpr::Rax] = kFill;
    machine_.GetIoBus().ClearTrace();
    ASSERT_EQ(Run(c.bytes), std::nullopt);
    ASSERT_EQ(machine_.GetIoBus().Trace().size(), 1u);
    const sim::IoAccess &access = machine_.GetIoBus().Trace()[0];
    EXPECT_EQ(access.port, c.port);
    EXPECT_EQ(access.width, c.width);
    EXPECT_EQ(access.write, c.write);
    EXPECT_EQ(access.value, c.value);
    EXPECT_EQ(state_[Gpr::Rax], c.rax);
  }
}

TEST_F(Emulation, FlagsOnTheStackCarryTheSimulatedInterruptFlag) {
  uint64_t stack[4] = {};
  state_[Gpr::Rsp] = reinterpret_cast<uint64_t>(&stack[2]);
  state_.rflags |= sim::image::rflags::kTrap | sim::image::rflags::kInterrupt | sim::image::rflags::kCarry;
  machine_.GetCpu().SetInterruptsEnabled(false);
  ASSERT_EQ(Run({0x9C}), std::nullopt);  // pushfq
  EXPECT_EQ(state_[Gpr::Rsp], reinterpret_cast<uint64_t>(&stack[1]));
  EXPECT_EQ(stack[1], sim::image::rflags::kReserved1 | sim::image::rflags::kCarry);  // no IF, no TF

  // popfq of a value with IF and ZF: the CPU's flag goes on, ZF comes back.
  stack[1] = sim::image::rflags::kReserved1 | sim::image::rflags::kInterrupt | sim::image::rflags::kZero;
  ASSERT_EQ(Run({0x9D}), std::nullopt);
  EXPECT_TRUE(machine_.GetCpu().InterruptsEnabled());
  EXPECT_EQ(state_.rflags & sim::image::rflags::kStatusAndDirection, sim::image::rflags::kZero);
  EXPECT_EQ(state_[Gpr::Rsp], reinterpret_cast<uint64_t>(&stack[2]));
}

TEST_F(Emulation, InterruptFlagInstructions) {
  ASSERT_EQ(Run({0xFA}), std::nullopt);  // cli
  EXPECT_FALSE(machine_.GetCpu().InterruptsEnabled());
  machine_.GetCpu().RaiseTimerInterrupt();  // pending while the flag is clear
  ASSERT_EQ(Run({0xFB}), std::nullopt);     // sti takes it
  EXPECT_TRUE(machine_.GetCpu().InterruptsEnabled());
  EXPECT_EQ(machine_.GetCpu().TimerInterruptsTaken(), 1u);
}

TEST_F(Emulation, CpuidOfTheSimulatedCpu) {
  state_[Gpr::Rax] = 1;
  ASSERT_EQ(Run({0x0F, 0xA2}), std::nullopt);
  EXPECT_EQ(state_[Gpr::Rbx], 0x03000000u);  // the APIC ID in bits 31:24, bits 63:32 cleared
  EXPECT_EQ(state_[Gpr::Rax], 0u);
}

TEST_F(Emulation, ByteMovesToAndFromMmio) {
  state_[Gpr::Rcx] = kMmio;
  ASSERT_EQ(Run({0x0F, 0xBE, 0x01}, kMmio), std::nullopt);  // movsx eax, byte ptr [rcx]
  EXPECT_EQ(state_[Gpr::Rax], 0xFFFFFF80u);
  ASSERT_EQ(Run({0x8A, 0x21}, kMmio), std::nullopt);  // mov ah, byte ptr [rcx]
  EXPECT_EQ(state_[Gpr::Rax], 0xFFFF8080u);
  ASSERT_EQ(Run({0xC6, 0x01, 0x5A}, kMmio), std::nullopt);  // mov byte ptr [rcx], 0x5a
  EXPECT_EQ(device_->value, 0x5A);
  ASSERT_EQ(Run({0x40, 0x88, 0x39}, kMmio), std::nullopt);  // mov byte ptr [rcx], dil
  EXPECT_EQ(device_->value, 0x88);
  EXPECT_EQ(Run({0x66, 0x8B, 0x01}, kMmio), "a 2-byte MMIO access; the MMIO bus takes single bytes");
  EXPECT_EQ(Run({0x8A, 0x01}), "a move that faulted outside the MMIO bus");
  EXPECT_EQ(Run({0x0F, 0x0B}), "an instruction errlog-sim does not emulate");  // ud2
}

TEST(MustNotRunNatively, ByTheirOpcodes) {
  const struct {
    std::vector<uint8_t> bytes;
    bool taken;
  } cases[] = {
      {{0x9C}, true},
      {{0x48, 0x9C}, true},
      {{0x66, 0x9D}, true},
      {{0x0F, 0xA2}, true},
      {{0x0F, 0x05}, true},
      {{0xCD, 0x80}, true},
      {{0x0F, 0x31}, true},
      {{0x0F, 0x01, 0xF9}, true},
      {{0x0F, 0x01, 0xD0}, true},
      {{0x48, 0xCF}, true},
      {{0x90}, false},
      {{0xEC}, false},
      {{0xFA}, false},
      {{0x0F, 0x0B}, false},
      {{0x0F, 0x01}, false},
      {{0x66}, false},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(sim::image::MustNotRunNatively(c.bytes.data(), c.bytes.size()), c.taken)
        << ::testing::PrintToString(c.bytes);
  }
}

TEST(RepeatsInPlace, RepPrefixedStringInstructionsOnly) {
  const struct {
    std::vector<uint8_t> bytes;
    bool repeats;
  } cases[] = {
      {{0xF3, 0xAA}, true},               // rep stosb
      {{0xF3, 0x48, 0xAB}, true},         // rep stosq
      {{0xF3, 0xA4}, true},               // rep movsb
      {{0x66, 0xF3, 0xA5}, true},         // rep movsw
      {{0xF2, 0xAE}, true},               // repne scasb
      {{0xF3, 0xA6}, true},               // repe cmpsb
      {{0xAA}, false},                    // stosb, once
      {{0xF3, 0xA8, 0x01}, false},        // test al, 1 with a stray prefix
      {{0xF3, 0x90}, false},              // pause
      {{0xF3, 0x0F, 0xB8, 0xC0}, false},  // popcnt
      {{0xF3}, false},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(sim::image::RepeatsInPlace(c.bytes.data(), c.bytes.size()), c.repeats)
        << ::testing::PrintToString(c.bytes);
  }
}

}  // namespace
