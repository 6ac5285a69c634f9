// The emulated processor a built image runs on (Sim/Image/Processor.h), on
// small pieces of code of its own: what its instructions do past its memory
// is done on the simulated machine (port I/O in every width and form with
// the x86 rules for the register written, the interrupt flag with cli, sti,
// pushfq and popfq, cpuid, int3, byte moves to and from an MMIO device),
// calls nest through a service, and instructions are counted once each.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Sim/Firmware/GuestMemory.h"
#include "Sim/Image/Processor.h"
#include "Sim/Machine/Machine.h"

namespace {

using sim::image::Processor;

constexpr uint64_t kFill = 0x1122334455667788;
constexpr uint64_t kMmio = 0xFED00000;
constexpr uint8_t kRet = 0xC3;

class Register8 : public sim::MmioDevice {
 public:
  uint8_t MmioRead8(uint64_t) override { return value; }
  void MmioWrite8(uint64_t, uint8_t written) override { value = written; }
  uint8_t value = 0x80;
};

std::vector<uint8_t> MovRax(uint64_t value) {
  std::vector<uint8_t> bytes = {0x48, 0xB8};
  for (int i = 0; i < 8; i++) bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
  return bytes;
}

std::vector<uint8_t> Join(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> bytes;
  for (const auto &part : parts) bytes.insert(bytes.end(), part.begin(), part.end());
  return bytes;
}

class ProcessorTest : public ::testing::Test {
 protected:
  ProcessorTest() : machine_(Config()) {
    machine_.AddMmioDevice(kMmio, 1, device_, "reg");
    machine_.GetIoBus().EnableTrace(true);
    Processor::Hooks hooks;
    hooks.service = [this](size_t slot) { service_(slot); };
    hooks.stop = [](const sim::image::Fault &fault) {
      std::fprintf(stderr, "stopped: %s\n", fault.problem.c_str());
      _exit(1);
    };
    hooks.mmioSeam = [](uint64_t) { return false; };
    std::string error;
    processor_ = Processor::Create(machine_, memory_, hooks, &error);
    EXPECT_NE(processor_, nullptr) << error;
    code_ = static_cast<uint8_t *>(memory_.Allocate(sim::GuestMemory::kPageSize, sim::GuestMemory::kPageSize));
  }
  static sim::MachineConfig Config() {
    sim::MachineConfig config;
    config.apicId = 3;
    return config;
  }

  // Places `bytes` (a ret follows) after the last piece placed: code is
  // translated once, so no place is used twice.
  uint64_t Place(const std::vector<uint8_t> &bytes) {
    const size_t offset = next_;
    next_ += (bytes.size() + 16) & ~size_t{15};
    std::memcpy(code_ + offset, bytes.data(), bytes.size());
    code_[offset + bytes.size()] = kRet;
    const uint64_t page = reinterpret_cast<uint64_t>(code_);
    processor_->Protect(page, sim::GuestMemory::kPageSize, Processor::Access::ReadExecute);
    processor_->WatchInterruptFlagWrites(page + offset, bytes.size() + 1);
    return page + offset;
  }
  uint64_t Run(const std::vector<uint8_t> &bytes, std::vector<uint64_t> arguments = {}) {
    return processor_->Call(Place(bytes), arguments, "snippet");
  }

  sim::Machine machine_;
  sim::GuestMemory memory_{64 << 20};
  std::shared_ptr<Register8> device_ = std::make_shared<Register8>();
  std::unique_ptr<Processor> processor_;
  std::function<void(size_t)> service_ = [](size_t) {};
  uint8_t *code_ = nullptr;
  size_t next_ = 0;
};

TEST_F(ProcessorTest, PortIoInEveryWidthAndForm) {
  const std::vector<uint8_t> port7788 = {0xBA, 0x88, 0x77, 0x00, 0x00};  // mov edx, 0x7788
  struct Case {
    std::vector<uint8_t> instruction;
    uint16_t port;
    unsigned width;
    bool write;
    uint32_t value;  // written, or read: an unclaimed port reads all ones
    uint64_t rax;    // afterwards
  } cases[] = {
      {Join({port7788, {0xEC}}), 0x7788, 1, false, 0xFF, 0x11223344556677FF},        // in al, dx
      {{0x66, 0xE5, 0x60}, 0x60, 2, false, 0xFFFF, 0x112233445566FFFF},              // in ax, 0x60
      {Join({port7788, {0xED}}), 0x7788, 4, false, 0xFFFFFFFF, 0x00000000FFFFFFFF},  // in eax, dx
      {{0xE6, 0x80}, 0x80, 1, true, 0x88, kFill},                                    // out 0x80, al
      {Join({port7788, {0x66, 0xEF}}), 0x7788, 2, true, 0x7788, kFill},              // out dx, ax
      {{0xE7, 0xF4}, 0xF4, 4, true, 0x55667788, kFill},                              // out 0xf4, eax
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.instruction));
    machine_.GetIoBus().ClearTrace();
    EXPECT_EQ(Run(Join({MovRax(kFill), c.instruction})), c.rax);
    ASSERT_EQ(machine_.GetIoBus().Trace().size(), 1u);
    const sim::IoAccess &access = machine_.GetIoBus().Trace()[0];
    EXPECT_EQ(access.port, c.port);
    EXPECT_EQ(access.width, c.width);
    EXPECT_EQ(access.write, c.write);
    EXPECT_EQ(access.value, c.value);
  }
}

TEST_F(ProcessorTest, TheInterruptFlagIsTheSimulatedCpus) {
  sim::Cpu &cpu = machine_.GetCpu();
  const std::vector<uint8_t> readFlags = {0x9C, 0x58};  // pushfq; pop rax
  for (bool on : {false, true}) {
    cpu.SetInterruptsEnabled(on);
    EXPECT_EQ((Run(readFlags) & 0x200) != 0, on);
  }
  // popfq of the first argument: the CPU's flag follows.
  for (uint64_t flags : {0x2, 0x202}) {
    Run({0x51, 0x9D}, {flags});  // push rcx; popfq
    EXPECT_EQ(cpu.InterruptsEnabled(), flags == 0x202);
  }
  // Each cli and sti is a write of the CPU's flag, as the host build's
  // seam makes it; the sti takes the interrupt that waited.
  std::vector<bool> writes;
  cpu.SetInterruptFlagObserver([&writes](bool enabled) { writes.push_back(enabled); });
  cpu.SetInterruptsEnabled(false);
  writes.clear();
  cpu.RaiseTimerInterrupt();
  Run({0xFA, 0xFB});  // cli; sti
  EXPECT_EQ(writes, (std::vector<bool>{false, true}));
  EXPECT_EQ(cpu.TimerInterruptsTaken(), 1u);
}

TEST_F(ProcessorTest, CpuidAndBreakpointAreTheSimulatedCpus) {
  // push rbx; mov eax, 1; cpuid; mov rax, rbx; pop rbx: the APIC ID in
  // EBX bits 31:24, bits 63:32 cleared.
  EXPECT_EQ(Run({0x53, 0xB8, 0x01, 0, 0, 0, 0x0F, 0xA2, 0x48, 0x89, 0xD8, 0x5B}), 0x03000000u);
  Run({0xCC, 0x90});  // int3; nop
  EXPECT_EQ(machine_.GetCpu().BreakpointTimesNs().size(), 1u);
}

TEST_F(ProcessorTest, ByteMovesToAndFromMmio) {
  EXPECT_EQ(Run({0x0F, 0xBE, 0x01}, {kMmio}), 0xFFFFFF80u);  // movsx eax, byte ptr [rcx]
  Run({0xC6, 0x01, 0x5A}, {kMmio});                          // mov byte ptr [rcx], 0x5a
  EXPECT_EQ(device_->value, 0x5A);
  EXPECT_EXIT(Run({0x66, 0x8B, 0x01}, {kMmio}), ::testing::ExitedWithCode(1),
              "stopped: a 2-byte MMIO access; the MMIO bus takes single bytes at 0xFED00000");
}

TEST_F(ProcessorTest, CountsEachInstructionOnceRepeatedStringsIncluded) {
  // push rdi; sub rsp, 0x40; mov rdi, rsp; mov ecx, 16; xor eax, eax;
  // rep stosb (16 stores); add rsp, 0x40; pop rdi; ret
  const std::vector<uint8_t> code = {0x57, 0x48, 0x83, 0xEC, 0x40, 0x48, 0x89, 0xE7, 0xB9, 0x10, 0,
                                     0,    0,    0x31, 0xC0, 0xF3, 0xAA, 0x48, 0x83, 0xC4, 0x40, 0x5F};
  std::vector<std::pair<uint64_t, uint32_t>> blocks;
  processor_->ObserveBlocks([&](uint64_t address, uint32_t size) { blocks.emplace_back(address, size); });
  const uint64_t before = processor_->Instructions();
  const uint64_t start = Place(code);
  processor_->Call(start, {}, "snippet");
  EXPECT_EQ(processor_->Instructions() - before, 9u);
  // The blocks seen are the code's bytes, the ret included, each once but
  // the repeated store's.
  ASSERT_FALSE(blocks.empty());
  EXPECT_EQ(blocks.front().first, start);
  std::vector<int> seen(code.size() + 1);
  for (const auto &[address, size] : blocks) {
    ASSERT_GE(address, start);
    ASSERT_LE(address + size, start + seen.size());
    for (uint32_t i = 0; i < size; i++) seen[address - start + i]++;
  }
  for (size_t i = 0; i < seen.size(); i++) EXPECT_EQ(seen[i], i == 15 || i == 16 ? 17 : 1) << "byte " << i;
}

TEST_F(ProcessorTest, AServiceCallsBackIntoTheImage) {
  const uint64_t inner = Place({0xB8, 41, 0, 0, 0});  // mov eax, 41
  service_ = [&](size_t slot) {
    EXPECT_EQ(slot, 5u);
    EXPECT_EQ(processor_->Argument(0), 7u);
    processor_->SetResult(processor_->Call(inner, std::vector<uint64_t>{}, "inner") + 1);
  };
  // sub rsp, 0x28; mov ecx, 7; mov rax, slot 5; call rax; add rsp, 0x28
  EXPECT_EQ(Run(Join({{0x48, 0x83, 0xEC, 0x28, 0xB9, 7, 0, 0, 0},
                      MovRax(processor_->ServiceAddress(5)),
                      {0xFF, 0xD0, 0x48, 0x83, 0xC4, 0x28}})),
            42u);
}

}  // namespace
