// errlog-ffs: packs a built ErrorLogDxe.efi as the firmware file and the
// firmware volume that integrators take (Tools/Firmware/DriverFile.h). CMake builds
// it with the host compiler when it configures the uefi preset and runs it
// after every image link (cmake/Image.cmake).
//
//   errlog-ffs IMAGE VERSION FFS FV
//
// Exit status: 0 written; 1 IMAGE cannot be read or FFS or FV written; 2 bad
// usage or an image too large for a firmware file, with one line on stderr.
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "Tools/Firmware/DriverFile.h"

namespace {

constexpr int kCannotReadOrWrite = 1;
constexpr int kBadInput = 2;

bool Write(const std::string &path, const fw::Bytes &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
  out.close();
  if (!out) std::cerr << path << ": cannot write\n";
  return bool(out);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 5) {
    std::cerr << "usage: errlog-ffs IMAGE VERSION FFS FV\n";
    return kBadInput;
  }
  const std::string image = argv[1];
  std::ifstream in(image, std::ios::binary);
  if (!in) {
    std::cerr << image << ": cannot open\n";
    return kCannotReadOrWrite;
  }
  const std::vector<uint8_t> pe((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  try {
    const fw::Bytes file = errlogsim::DriverFile(pe, argv[2]);
    if (!Write(argv[3], file) || !Write(argv[4], errlogsim::DriverVolume(file))) return kCannotReadOrWrite;
  } catch (const fw::TooLarge &tooLarge) {
    std::cerr << image << ": " << tooLarge.what() << " does not fit a firmware file's 24-bit size\n";
    return kBadInput;
  }
  return 0;
}
