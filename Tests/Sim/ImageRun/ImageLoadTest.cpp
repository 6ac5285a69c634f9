// What run --image refuses before it boots, as firmware would refuse to load
// the image, each with one line naming the file: copies of the built image
// with one header field changed. And what loading does: the image lands
// away from its preferred base with its DIR64 relocations applied.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <regex>
#include <string>

#include "Sim/Image/PeLoader.h"
#include "Tests/Tools/ErrlogSimCli.h"
#include "Tests/Sim/ImageRun/BuiltImage.h"

namespace {

using errlogsimtest::CliResult;
using errlogsimtest::ReadFile;
using errlogsimtest::RunCli;
using errlogsimtest::TempDir;
using imagetest::BuiltImage;
using imagetest::Put;

uint32_t Load32(const std::string &bytes, size_t at) {
  uint32_t value;
  std::memcpy(&value, bytes.data() + at, sizeof(value));
  return value;
}

// Offsets of the headers' fields in the file.
struct Layout {
  explicit Layout(const std::string &bytes)
      : coff(Load32(bytes, 0x3C) + 4), optional(coff + 20), sections(optional + (Load32(bytes, coff + 16) & 0xFFFF)) {}
  size_t coff, optional, sections;
  size_t Directory(size_t index) const { return optional + 112 + 8 * index; }
};

struct Refusal {
  const char *name;
  std::function<void(std::string &bytes)> change;
  const char *message;  // a regular expression
};

TEST(ImageRefused, EachWithOneLineAndStatus2) {
  const Refusal refusals[] = {
      Refusal{"NotAnImage", [](std::string &bytes) { bytes = "{}"; }, "no MZ header"},
      Refusal{"NotAmd64",
              [](std::string &b) {
                Put(b, Layout(b).coff, {0x4C, 0x01});
              },
              R"(machine 0x014C, not AMD64 \(0x8664\))"},
      Refusal{"Application",
              [](std::string &b) {
                Put(b, Layout(b).optional + 68, {10, 0});
              },
              R"(subsystem 10 \(EFI application\), not an EFI boot service driver \(11\))"},
      Refusal{"Imports",
              [](std::string &b) {
                Put(b, Layout(b).Directory(1), {0, 0x10, 0, 0, 0x28, 0, 0, 0});
              },
              R"(imports from other images \(import directory at 0x1000\); a driver image has none)"},
      Refusal{"RelocationsStripped", [](std::string &b) { b[Layout(b).coff + 18] |= 1; },
              R"(no base relocations \(stripped\): it cannot be loaded away from its preferred base 0x140000000)"},
      Refusal{"SectionPastTheFile",
              [](std::string &b) {
                Put(b, Layout(b).sections + 20, {0, 0, 0, 0x10});
              },
              "a section lies outside the file"},
      Refusal{"EntryInData",
              [](std::string &b) {
                const pe::Image headers = imagetest::Headers(b);
                const uint32_t data = headers.sections.at(1).virtualAddress;
                Put(b, Layout(b).optional + 16, {uint8_t(data), uint8_t(data >> 8), uint8_t(data >> 16), 0});
              },
              "entry point 0x[0-9A-F]+ is not in a code section"},
      Refusal{"RelocationOfAnotherType",
              [](std::string &b) {
                const pe::Image headers = imagetest::Headers(b);
                const size_t block = imagetest::FileOffset(headers, headers.Directory(5).virtualAddress);
                b[block + 9] = static_cast<char>((b[block + 9] & 0x0F) | 0x30);  // HIGHLOW
              },
              "base relocation of type 3 at 0x[0-9A-F]+; an AMD64 image has only DIR64 \\(10\\)"}};
  TempDir dir;
  const std::string built = ReadFile(BuiltImage());
  for (const Refusal &refusal : refusals) {
    SCOPED_TRACE(refusal.name);
    std::string bytes = built;
    refusal.change(bytes);
    const std::string image = dir.Write("changed.efi", bytes);
    CliResult result = RunCli({"run", "--image", image});
    EXPECT_EQ(result.status, 2);
    EXPECT_TRUE(std::regex_match(
        result.err, std::regex("[^\n]*/changed\\.efi: cannot run it: " + std::string(refusal.message) + "\n")))
        << result.err;
    EXPECT_EQ(result.out, "");
  }
}

TEST(ImageInput, UnreadableFileIsStatus1) {
  CliResult result = RunCli({"run", "--image", "/nonexistent/ErrorLogDxe.efi"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "/nonexistent/ErrorLogDxe.efi: cannot open: No such file or directory\n");
}

TEST(ImageLoad, RelocatesAwayFromThePreferredBase) {
  const std::string bytes = ReadFile(BuiltImage());
  const pe::Image headers = imagetest::Headers(bytes);
  std::string error;
  sim::GuestMemory memory;
  auto image = sim::image::MappedImage::Load(std::span(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size()),
                                             memory, &error);
  ASSERT_NE(image, nullptr) << error;
  EXPECT_NE(image->Base(), headers.imageBase);
  // The first entry of the first block: a DIR64 slot holding an address at
  // the preferred base in the file.
  const size_t block = imagetest::FileOffset(headers, headers.Directory(5).virtualAddress);
  const uint16_t entry = static_cast<uint16_t>(Load32(bytes, block + 8));
  ASSERT_EQ(entry >> 12, 10);
  const uint32_t slot = Load32(bytes, block) + (entry & 0xFFF);
  uint64_t inFile, loaded;
  std::memcpy(&inFile, bytes.data() + imagetest::FileOffset(headers, slot), 8);
  std::memcpy(&loaded, reinterpret_cast<const void *>(image->Base() + slot), 8);
  EXPECT_EQ(loaded - image->Base(), inFile - headers.imageBase);
}

}  // namespace
