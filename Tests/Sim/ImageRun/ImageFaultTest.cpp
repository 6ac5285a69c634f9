// A broken or hostile image cannot take the tool down or fool it: each run
// ends with status 1 and one report on stderr, what went wrong, the
// instruction as capstone shows it, where it is (section, offset, and the
// symbol when the map is beside the image) and the registers. Each case is a
// copy of the built image whose entry point starts with other bytes (or
// whose headers or map say something else); a budget in the scenario keeps
// the endless ones short.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Tests/Tools/ErrlogSimCli.h"
#include "Tests/Sim/ImageRun/BuiltImage.h"
#include "Uefi.h"

namespace {

using errlogsimtest::ReadFile;
using errlogsimtest::RunCli;
using errlogsimtest::TempDir;
using imagetest::BuiltImage;

constexpr const char *kAtEntry = R"(\.text\+0x[0-9A-F]+ \(ModuleEntryPoint\+0x0\))";
constexpr const char *kNoMemory = "not memory the firmware gave the image, nor a region of the MMIO bus";

enum class Patch { Entry, JumpIntoData, NoRelocations, HookAtEntry };

struct FaultCase {
  const char *name;
  std::vector<uint8_t> entry;  // the entry point's first bytes
  const char *problem;         // regular expressions, in the report's order
  const char *instruction;
  const char *where = kAtEntry;
  const char *scenario = "{}";
  bool withMap = true;
  const char *instructionsRun = "[0-9]+";
  const char *during = "boot";
  Patch patch = Patch::Entry;
};

std::vector<uint8_t> Le32(uint32_t value) {
  return {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value >> 16),
          static_cast<uint8_t>(value >> 24)};
}

// lea rax, [rip + to .data]; jmp rax
std::vector<uint8_t> JumpIntoData(const pe::Image &image) {
  for (const pe::Section &section : image.sections) {
    if (section.name != ".data") continue;
    std::vector<uint8_t> bytes = {0x48, 0x8D, 0x05};
    for (uint8_t byte : Le32(section.virtualAddress - (image.entryPoint + 7))) bytes.push_back(byte);
    bytes.insert(bytes.end(), {0xFF, 0xE0});
    return bytes;
  }
  ADD_FAILURE() << "the image has no .data";
  return {};
}

// The entry calls the boot service at `member` of the table its second
// argument points to: rcx, rdx and r8 as given, r9 zero.
std::vector<uint8_t> CallBootService(size_t member, uint32_t rcx, uint32_t rdx, uint32_t r8) {
  std::vector<uint8_t> bytes = {0x48, 0x83, 0xEC, 0x28,  // sub rsp, 0x28
                                0x48, 0x8B, 0x42, static_cast<uint8_t>(offsetof(EFI_SYSTEM_TABLE, BootServices)),
                                0xB9};  // mov ecx, imm32
  for (uint8_t byte : Le32(rcx)) bytes.push_back(byte);
  bytes.push_back(0xBA);  // mov edx, imm32
  for (uint8_t byte : Le32(rdx)) bytes.push_back(byte);
  bytes.insert(bytes.end(), {0x41, 0xB8});  // mov r8d, imm32
  for (uint8_t byte : Le32(r8)) bytes.push_back(byte);
  bytes.insert(bytes.end(), {0x4D, 0x31, 0xC9, 0xFF, 0x90});  // xor r9, r9; call [rax + imm32]
  for (uint8_t byte : Le32(static_cast<uint32_t>(member))) bytes.push_back(byte);
  bytes.insert(bytes.end(), {0x48, 0x83, 0xC4, 0x28, 0xC3});  // add rsp, 0x28; ret
  return bytes;
}

void WriteMap(const std::string &built, const std::string &to, bool hookAtEntry, uint32_t entry) {
  std::string map = ReadFile(built.substr(0, built.size() - 4) + ".map");
  if (hookAtEntry) {
    // A map that names the dead loop's hook where the entry point is: the
    // run must not take the entry's first argument for the loop's variable.
    char line[128];
    std::snprintf(line, sizeof line, " 0001:%08X       ArchDeadLoopEntered        00000001%08X     x.obj\n",
                  entry - 0x1000, 0x40000000 + entry);
    const size_t at = map.find(" 0001:");
    map.insert(at, line);
  }
  std::ofstream(to, std::ios::binary) << map;
}

void ExpectReport(const FaultCase &fault) {
  SCOPED_TRACE(fault.name);
  TempDir dir;
  const std::string built = BuiltImage();
  std::string bytes = ReadFile(built);
  const pe::Image headers = imagetest::Headers(bytes);
  const size_t entry = imagetest::FileOffset(headers, headers.entryPoint);
  switch (fault.patch) {
    case Patch::Entry:
      imagetest::Put(bytes, entry, fault.entry);
      break;
    case Patch::JumpIntoData:
      imagetest::Put(bytes, entry, JumpIntoData(headers));
      break;
    case Patch::NoRelocations: {
      // The size of the base relocation directory (PE32+: the fifth data
      // directory, 112 bytes into the optional header).
      uint32_t peHeader;
      std::memcpy(&peHeader, bytes.data() + 0x3C, 4);
      imagetest::Put(bytes, peHeader + 24 + 112 + 5 * 8 + 4, Le32(0));
      break;
    }
    case Patch::HookAtEntry:
      break;
  }
  const std::string image = dir.Write("patched.efi", bytes);
  if (fault.withMap) WriteMap(built, dir.Path("patched.map"), fault.patch == Patch::HookAtEntry, headers.entryPoint);
  const std::string scenario = dir.Write("scenario.json", fault.scenario);

  const std::string report = std::string("^errlog-sim: [^\n]*patched.efi: the image stopped: ") + fault.problem +
                             "\n  during:      " + fault.during + "\n  instruction: " + fault.instruction +
                             "  \\[[0-9A-F ]*\\]\n" + "  at:          0x[0-9A-F]{16}, " + fault.where + "\n" +
                             "  registers:   rax 0x[0-9A-F]{16}  rbx .*rip 0x[0-9A-F]{16}  rflags 0x[0-9A-F]{8}\n" +
                             "  image:       loaded at 0x[0-9A-F]{16}, instructions run: " + fault.instructionsRun +
                             (fault.withMap ? "\n$" : "; no map file of this link beside it, so no symbols\n$");
  EXPECT_EXIT(RunCli({"run", scenario, "--image", image}), ::testing::ExitedWithCode(1), report);
}

TEST(ImageFault, EndsTheRunWithAReport) {
  const std::string noMemory = kNoMemory;
  const std::string wildRead = "a memory read at 0x10: " + noMemory;
  const std::string farJump = "execution at 0x1000000000: " + noMemory;
  const std::string wildPush = "a memory write at 0xFFFFFFFFFFFFFFF8: " + noMemory;
  const std::string unrelocated = "execution at 0x1[0-9A-F]+: " + noMemory;
  const FaultCase cases[] = {
      {"InvalidInstruction", {0x0F, 0x0B}, R"(an invalid instruction \(#UD\))", "ud2"},
      {"InvalidInstructionWithoutMap",
       {0x0F, 0x0B},
       R"(an invalid instruction \(#UD\))",
       "ud2",
       R"(\.text\+0x[0-9A-F]+)",
       "{}",
       false},
      {"PrivilegedInstruction",
       {0xF4},
       R"(hlt, which no DXE driver has any business executing \(refused before its block ran\))",
       "hlt"},
      {"ControlRegister", {0x0F, 0x20, 0xC0}, "mov rax, cr0, which no DXE driver [^\n]*", "mov rax, cr0"},
      {"SystemCall", {0x0F, 0x05}, "syscall, which no DXE driver [^\n]*", "syscall"},
      {"WildPointer",
       {0x48, 0x8B, 0x04, 0x25, 0x10, 0x00, 0x00, 0x00},
       wildRead.c_str(),
       R"(mov rax, qword ptr \[0x10\])"},
      {"WideMmioAccess",
       {0x8B, 0x04, 0x25, 0xF8, 0x03, 0x00, 0x00},
       "a 4-byte MMIO access; the MMIO bus takes single bytes at 0x3F8",
       R"(mov eax, dword ptr \[0x3f8\])",
       kAtEntry,
       R"({"machine": {"uart0": {"memoryMapped": true, "mmioBase": "0x3F8"}}})"},
      {"JumpIntoData",
       {},
       "execution at 0x[0-9A-F]+: memory the image may not execute",
       R"(\(not decodable\))",
       R"(\.data\+0x0 \([^)]+\))",
       "{}",
       true,
       "[0-9]+",
       "boot",
       Patch::JumpIntoData},
      // mov rax, rsp; jmp rax
      {"JumpToTheStack",
       {0x48, 0x89, 0xE0, 0xFF, 0xE0},
       "execution at 0x[0-9A-F]+: memory the image may not execute",
       R"(\(not decodable\))",
       "outside the image"},
      // mov rax, 0x1000000000; jmp rax
      {"JumpOutsideItsMemory",
       {0x48, 0xB8, 0, 0, 0, 0, 0x10, 0, 0, 0, 0xFF, 0xE0},
       farJump.c_str(),
       R"(\(not decodable\))",
       "outside the image"},
      // xor rsp, rsp; push rax
      {"WildStackPointer",
       {0x48, 0x31, 0xE4, 0x50},
       wildPush.c_str(),
       "push rax",
       R"(\.text\+0x[0-9A-F]+ \(ModuleEntryPoint\+0x3\))"},
      // mov qword ptr [rsp + 0x40], 0: above its frame
      {"WriteOverTheCallersFrame",
       {0x48, 0xC7, 0x44, 0x24, 0x40, 0, 0, 0, 0},
       "a memory write at 0x[0-9A-F]+: memory the image may not write",
       R"(mov qword ptr \[rsp \+ 0x40\], 0)"},
      // mov rax, [rsp]; jmp rax: returns without taking the return address off
      {"ReturnWithoutPopping",
       {0x48, 0x8B, 0x04, 0x24, 0xFF, 0xE0},
       "ModuleEntryPoint returned with RSP 0x[0-9A-F]+ where its call leaves 0x[0-9A-F]+: it did not return by its "
       "own return address",
       R"(mov rax, qword ptr \[rsp\])"},
      // xor ebx, ebx; ret
      {"CalleeSavedRegisterChanged",
       {0x31, 0xDB, 0xC3},
       R"(ModuleEntryPoint returned with rbx changed \(0xC5C5C5C500000000 at the call, 0x0 now\), which the )"
       "convention keeps",
       "xor ebx, ebx"},
      // jmp $
      {"EndlessLoop",
       {0xEB, 0xFE},
       R"(ModuleEntryPoint has not returned within 100000 instructions \(the budget of a call\))",
       "jmp 0x[0-9a-f]+",
       kAtEntry,
       R"({"imageBudget": {"instructions": 100000}})"},
      // mov edx, 0x3FD; in al, dx; jmp back to the in: polls the LSR forever
      {"EndlessPoll",
       {0xBA, 0xFD, 0x03, 0, 0, 0xEC, 0xEB, 0xFD},
       R"(ModuleEntryPoint has not returned within 5 ms of simulated time \(the budget of a call\))",
       "in al, dx",
       R"(\.text\+0x[0-9A-F]+ \(ModuleEntryPoint\+0x5\))",
       R"({"imageBudget": {"simulatedMs": 5}})"},
      {"CopyMemWithAWildPointer", CallBootService(offsetof(EFI_BOOT_SERVICES, CopyMem), 0x10, 0x10, 16),
       "CopyMem was handed 0x10 as argument 1: 16 bytes to write outside the image's memory",
       R"(call qword ptr \[rax \+ 0x[0-9a-f]+\])", R"(\.text\+0x[0-9A-F]+ \(ModuleEntryPoint\+0x[0-9A-F]+\))"},
      {"UnprovidedService", CallBootService(offsetof(EFI_BOOT_SERVICES, ExitBootServices), 0, 0, 0),
       "the image called ExitBootServices of the boot services, which the simulated firmware does not provide",
       R"(call qword ptr \[rax \+ 0x[0-9a-f]+\])", R"(\.text\+0x[0-9A-F]+ \(ModuleEntryPoint\+0x[0-9A-F]+\))"},
      // An image that needs relocations but lists none: its protocol
      // records point at its preferred base, where nothing is.
      {"NoRelocations",
       {},
       unrelocated.c_str(),
       R"(\(not decodable\))",
       "outside the image",
       R"({"steps": [{"call": "AddErrorLog", "values": [1, 2, 3, 4, 5, 6]}]})",
       true,
       "[0-9]+",
       R"(steps\[0\] \(AddErrorLog\))",
       Patch::NoRelocations},
      {"HookNamedAtTheWrongAddress",
       {},
       "ArchDeadLoopEntered was handed 0x[0-9A-F]+, which is not the image's writable data",
       "[^\n]+",
       R"(\.text\+0x[0-9A-F]+ \((ArchDeadLoopEntered|ModuleEntryPoint)\+0x0\))",
       "{}",
       true,
       "[0-9]+",
       "boot",
       Patch::HookAtEntry},
      // sub rsp, 0x40; mov rdi, rsp; mov ecx, 16; xor eax, eax; rep stosb;
      // hlt: five instructions ran, the rep stosb once for its 16 stores.
      {"CountsARepeatedStringInstructionOnce",
       {0x48, 0x83, 0xEC, 0x40, 0x48, 0x89, 0xE7, 0xB9, 0x10, 0x00, 0x00, 0x00, 0x31, 0xC0, 0xF3, 0xAA, 0xF4},
       "hlt, which no DXE driver [^\n]*",
       "hlt",
       R"(\.text\+0x[0-9A-F]+ \(ModuleEntryPoint\+0x10\))",
       "{}",
       true,
       "5"}};
  for (const FaultCase &fault : cases) ExpectReport(fault);
}

// A pointer the image hands a service that returns a status gets the
// status the UEFI specification names for it, and the run goes on.
TEST(ImageFault, AWildPointerToAServiceIsAnInvalidParameter) {
  TempDir dir;
  std::string bytes = ReadFile(BuiltImage());
  const pe::Image headers = imagetest::Headers(bytes);
  // LocateProtocol((EFI_GUID *)0x10, NULL, (VOID **)0x20), the entry's status.
  imagetest::Put(bytes, imagetest::FileOffset(headers, headers.entryPoint),
                 CallBootService(offsetof(EFI_BOOT_SERVICES, LocateProtocol), 0x10, 0, 0x20));
  const std::string image = dir.Write("patched.efi", bytes);
  const errlogsimtest::CliResult result = RunCli({"run", "--image", image, "--json"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.out.find(R"("status": "EFI_INVALID_PARAMETER")"), std::string::npos) << result.out;
}

}  // namespace
