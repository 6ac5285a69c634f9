// The images of the uefi preset's build, for the tests of running them, and
// copies of one with bytes changed.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Tests/Tools/ErrlogSimCli.h"
#include "HostLib/PeImage.h"

namespace imagetest {

// build/uefi/ErrorLogDxe.efi, or a board's; a failure that says how to
// build it when it is not there.
inline std::string BuiltImage(const std::string &board = "") {
  const std::string dir = std::string(ERRLOG_UEFI_BUILD_DIR) + (board.empty() ? "" : "/boards/" + board);
  const std::string path = dir + "/ErrorLogDxe.efi";
  if (!std::filesystem::exists(path)) {
    ADD_FAILURE() << path
                  << " is missing: build the uefi preset first (cmake --preset uefi && cmake --build --preset uefi)";
  }
  return path;
}

inline void Put(std::string &bytes, size_t at, const std::vector<uint8_t> &values) {
  for (size_t i = 0; i < values.size(); i++) bytes[at + i] = static_cast<char>(values[i]);
}

// The file offset of an address relative to the image base.
inline size_t FileOffset(const pe::Image &image, uint32_t rva) {
  for (const pe::Section &section : image.sections) {
    if (rva >= section.virtualAddress && rva < section.virtualAddress + section.rawSize) {
      return section.rawOffset + (rva - section.virtualAddress);
    }
  }
  ADD_FAILURE() << "RVA " << rva << " is in no section's data";
  return 0;
}

inline pe::Image Headers(const std::string &bytes) {
  std::string error;
  std::optional<pe::Image> image =
      pe::ParseImage(std::span(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size()), &error);
  EXPECT_TRUE(image.has_value()) << error;
  return image.value_or(pe::Image{});
}

}  // namespace imagetest
