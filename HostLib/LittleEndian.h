// Little-endian fields of a byte buffer, as PE and firmware file system
// structures lay them out. The caller has checked that the field is there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace errlogsim {

inline uint64_t ReadLittle(std::span<const uint8_t> bytes, size_t at, size_t size) {
  uint64_t value = 0;
  for (size_t i = 0; i < size; i++) value |= uint64_t{bytes[at + i]} << (8 * i);
  return value;
}

inline void WriteLittle(std::span<uint8_t> bytes, size_t at, size_t size, uint64_t value) {
  for (size_t i = 0; i < size; i++) bytes[at + i] = uint8_t(value >> (8 * i));
}

}  // namespace errlogsim
