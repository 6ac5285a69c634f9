// Little-endian values written into a byte string, for tests that build
// binary files (PE images, HOBs) byte by byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace testbytes {

inline void Put16(std::string &bytes, size_t at, uint16_t value) {
  bytes[at] = char(value);
  bytes[at + 1] = char(value >> 8);
}
inline void Put32(std::string &bytes, size_t at, uint32_t value) {
  Put16(bytes, at, uint16_t(value));
  Put16(bytes, at + 2, uint16_t(value >> 16));
}
inline void Put64(std::string &bytes, size_t at, uint64_t value) {
  Put32(bytes, at, uint32_t(value));
  Put32(bytes, at + 4, uint32_t(value >> 32));
}

}  // namespace testbytes
