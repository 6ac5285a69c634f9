// A fault in the running image ends the run with status 1 and a report on
// stderr: what went wrong, the instruction as capstone shows it, where it is
// (section, offset, and the symbol when the map is beside the image) and
// the registers. Each case is a copy of the built image whose entry point
// starts with other bytes. A fault of the host's own still reaches the
// handler installed before (AddressSanitizer's).
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "Sim/Image/ImageRun.h"
#include "Sim/Machine/Machine.h"
#include "Tests/ErrlogSimCli.h"
#include "Tests/ImageRun/BuiltImage.h"

namespace {

using errlogsimtest::ReadFile;
using errlogsimtest::RunCli;
using errlogsimtest::TempDir;
using imagetest::BuiltImage;

constexpr const char *kAtEntry = R"(\.text\+0x[0-9A-F]+ \(ModuleEntryPoint\+0x0\))";

struct FaultCase {
  const char *name;
  std::vector<uint8_t> entry;  // the entry point's first bytes; empty: see JumpIntoData
  const char *problem;         // regular expressions, in the report's order
  const char *instruction;
  const char *where = kAtEntry;
  const char *scenario = "{}";
  bool withMap = true;
  const char *instructionsRun = "[0-9]+";
};

// lea rax, [rip + to .data]; jmp rax
std::vector<uint8_t> JumpIntoData(const pe::Image &image) {
  for (const pe::Section &section : image.sections) {
    if (section.name != ".data") continue;
    const int32_t distance = static_cast<int32_t>(section.virtualAddress - (image.entryPoint + 7));
    std::vector<uint8_t> bytes = {0x48, 0x8D, 0x05};
    for (int i = 0; i < 4; i++) bytes.push_back(static_cast<uint8_t>(static_cast<uint32_t>(distance) >> (8 * i)));
    bytes.insert(bytes.end(), {0xFF, 0xE0});
    return bytes;
  }
  ADD_FAILURE() << "the image has no .data";
  return {};
}

void ExpectReport(const FaultCase &fault) {
  SCOPED_TRACE(fault.name);
  TempDir dir;
  const std::string built = BuiltImage();
  std::string bytes = ReadFile(built);
  const pe::Image headers = imagetest::Headers(bytes);
  imagetest::Put(bytes, imagetest::FileOffset(headers, headers.entryPoint),
                 fault.entry.empty() ? JumpIntoData(headers) : fault.entry);
  const std::string image = dir.Write("patched.efi", bytes);
  if (fault.withMap) std::filesystem::copy_file(built.substr(0, built.size() - 4) + ".map", dir.Path("patched.map"));
  const std::string scenario = dir.Write("scenario.json", fault.scenario);

  const std::string report = std::string("^errlog-sim: [^\n]*patched.efi: the image stopped: ") + fault.problem +
                             "\n  during:      boot\n  instruction: " + fault.instruction + "  \\[[0-9A-F ]+\\]\n" +
                             "  at:          0x[0-9A-F]{16}, " + fault.where + "\n" +
                             "  registers:   rax 0x[0-9A-F]{16}  rbx .*rip 0x[0-9A-F]{16}  rflags 0x[0-9A-F]{8}\n" +
                             "  image:       loaded at 0x[0-9A-F]{16}, instructions run: " + fault.instructionsRun +
                             (fault.withMap ? "\n$" : "; no map file of this link beside it, so no symbols\n$");
  EXPECT_EXIT(RunCli({"run", scenario, "--image", image}), ::testing::ExitedWithCode(1), report);
}

TEST(ImageFault, EndsTheRunWithAReport) {
  const FaultCase cases[] = {
      FaultCase{"InvalidInstruction", {0x0F, 0x0B}, R"(an invalid instruction \(SIGILL\))", "ud2"},
      FaultCase{"InvalidInstructionWithoutMap",
                {0x0F, 0x0B},
                R"(an invalid instruction \(SIGILL\))",
                "ud2",
                R"(\.text\+0x[0-9A-F]+)",
                "{}",
                false},
      FaultCase{"PrivilegedInstructionNotEmulated",
                {0xF4},
                "a general protection fault: a privileged instruction [^\n]*",
                "hlt"},
      FaultCase{"WildPointer",
                {0x48, 0x8B, 0x04, 0x25, 0x10, 0x00, 0x00, 0x00},
                "a memory access at 0x10, outside the image: not memory the firmware gave the image, nor a region of "
                "the MMIO bus",
                R"(mov rax, qword ptr \[0x10\])"},
      FaultCase{"WideMmioAccess",
                {0x8B, 0x04, 0x25, 0xF8, 0x03, 0x00, 0x00},
                "a 4-byte MMIO access; the MMIO bus takes single bytes at 0x3F8",
                R"(mov eax, dword ptr \[0x3f8\])",
                kAtEntry,
                R"({"machine": {"uart0": {"memoryMapped": true, "mmioBase": "0x3F8"}}})"},
      FaultCase{"SystemCall",
                {0x0F, 0x05},
                "an instruction that would reach this process's host rather than the machine",
                "syscall"},
      FaultCase{"JumpIntoData",
                {},
                R"(execution at 0x[0-9A-F]+, \.data\+0x0 \([^)]+\), which is not code)",
                R"(\(not decodable\))",
                R"(\.data\+0x0 \([^)]+\))"},
      FaultCase{"WildStackPointer",
                {0x48, 0x31, 0xE4, 0xF4},
                "the stack pointer 0x0 is outside this thread's stack",
                "hlt",
                R"(\.text\+0x[0-9A-F]+ \(ModuleEntryPoint\+0x3\))"},
      // sub rsp, 0x40; mov rdi, rsp; mov ecx, 16; xor eax, eax; rep stosb;
      // hlt: five instructions ran, the rep stosb once for its 16 stores.
      FaultCase{"CountsARepeatedStringInstructionOnce",
                {0x48, 0x83, 0xEC, 0x40, 0x48, 0x89, 0xE7, 0xB9, 0x10, 0x00, 0x00, 0x00, 0x31, 0xC0, 0xF3, 0xAA, 0xF4},
                "a general protection fault: a privileged instruction [^\n]*",
                "hlt",
                R"(\.text\+0x[0-9A-F]+ \(ModuleEntryPoint\+0x10\))",
                "{}",
                true,
                "5"}};
  for (const FaultCase &fault : cases) ExpectReport(fault);
}

TEST(ImageSignals, AHostFaultGoesToTheHandlerInstalledBefore) {
  std::string bytes = ReadFile(BuiltImage());
  sim::Machine machine;
  std::string error;
  auto run = sim::image::ImageRun::Load(std::span(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size()),
                                        std::nullopt, "image", machine, &error);
  ASSERT_NE(run, nullptr) << error;
  // Not null, which the undefined behaviour checks would catch first.
  volatile uintptr_t address = 0x10;
  volatile int *nowhere = reinterpret_cast<volatile int *>(address);
#if defined(__SANITIZE_ADDRESS__)
  EXPECT_DEATH(*nowhere = 1, "AddressSanitizer: SEGV on unknown address 0x000000000010");
#else
  EXPECT_EXIT(*nowhere = 1, ::testing::KilledBySignal(SIGSEGV), "");
#endif
}

}  // namespace
