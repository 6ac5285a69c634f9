// Builds a HOB list in simulated memory, as the earlier boot phase leaves it
// for a DXE driver: a handoff HOB first, then GUID HOBs and others, then the
// end HOB. Lengths may be overridden to make malformed lists.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "Hob.h"

namespace sim {

class HobListBuilder {
 public:
  // The list starts with a handoff HOB unless `withHandoff` is false.
  explicit HobListBuilder(bool withHandoff = true, uint32_t bootMode = 0);

  // A GUID HOB: its data at +24, HobLength 24 + the data length rounded up
  // to 8 (padding zero). `hobLength` replaces the HobLength written in the
  // header only; the HOBs are still laid out by their real size.
  HobListBuilder &AddGuidHob(const EFI_GUID &name, std::span<const uint8_t> data,
                             std::optional<uint16_t> hobLength = std::nullopt);
  template <typename T>
  HobListBuilder &AddGuidHobOf(const EFI_GUID &name, const T &value, std::optional<uint16_t> hobLength = std::nullopt) {
    return AddGuidHob(name, std::span(reinterpret_cast<const uint8_t *>(&value), sizeof(T)), hobLength);
  }
  // Any HOB: `body` follows the 8-byte generic header; HobLength is 8 + the
  // body length rounded up to 8.
  HobListBuilder &AddHob(uint16_t type, std::span<const uint8_t> body,
                         std::optional<uint16_t> hobLength = std::nullopt);
  HobListBuilder &AddEndHob();
  // The Reserved field of the last HOB added (0 unless set).
  HobListBuilder &SetReserved(uint32_t reserved);

  // Lays the list out in an 8-byte aligned buffer owned by the builder and
  // returns its address. Zeros follow the list for as far as any HobLength
  // can reach from inside it, so a walk that follows a HobLength past the
  // list reads a HobLength of 0 there and stops, as the driver's walk does,
  // instead of reading outside the buffer. An end HOB is appended unless the last HOB is one
  // or `appendEnd` is false. The handoff HOB describes the buffer and points
  // EfiEndOfHobList at the first end HOB. Building again makes a new buffer.
  // With `place`, the buffer is the memory it returns for the bytes asked
  // (8-byte aligned; the builder then owns nothing), e.g. the firmware's.
  void *Build(bool appendEnd = true, const std::function<void *(size_t bytes)> &place = {});

  void *Address() const;  // nullptr before Build
  size_t Size() const;    // bytes of the built list
  // Offset of the index-th HOB (the handoff HOB being 0) in the built list.
  size_t Offset(size_t index) const;

 private:
  struct Hob {
    uint16_t type;
    std::vector<uint8_t> body;
    std::optional<uint16_t> hobLength;
    uint32_t reserved = 0;
  };

  std::vector<Hob> hobs_;
  bool withHandoff_;
  uint32_t bootMode_;
  std::unique_ptr<uint64_t[]> owned_;
  uint8_t *buffer_ = nullptr;
  size_t size_ = 0;
  std::vector<size_t> offsets_;
};

}  // namespace sim
