#include "Tools/Firmware/FirmwareFormat.h"

#include <cstdio>

namespace fw {

std::string GuidText(const Guid &g) {
  char text[40];
  std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", g[3], g[2],
                g[1], g[0], g[5], g[4], g[7], g[6], g[8], g[9], g[10], g[11], g[12], g[13], g[14], g[15]);
  return text;
}

uint8_t Checksum8(std::span<const uint8_t> bytes) {
  uint8_t sum = 0;
  for (uint8_t byte : bytes) sum = uint8_t(sum + byte);
  return uint8_t(-sum);
}

uint16_t Checksum16(std::span<const uint8_t> bytes) {
  uint16_t sum = 0;
  for (size_t at = 0; at + 1 < bytes.size(); at += 2) sum = uint16_t(sum + (bytes[at] | bytes[at + 1] << 8));
  return uint16_t(-sum);
}

uint8_t FileHeaderChecksum(std::span<const uint8_t> header) {
  constexpr size_t kChecksums = 16, kState = 23;
  uint8_t sum = 0;
  for (size_t at = 0; at < header.size(); at++) {
    if (at != kChecksums && at != kChecksums + 1 && at != kState) sum = uint8_t(sum + header[at]);
  }
  return uint8_t(-sum);
}

}  // namespace fw
