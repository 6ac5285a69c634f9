#include "Sim/Firmware/HobListBuilder.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace sim {
namespace {

constexpr size_t kHeaderSize = sizeof(EFI_HOB_GENERIC_HEADER);

// Adding 7 and clearing the low three bits gives the next multiple of 8: 17 becomes 24, 16 stays
// 16.
size_t RoundUp8(size_t n) { return (n + 7) & ~size_t{7}; }

// The space a HOB takes in the buffer, padding included. A 20-byte body takes 8 + 24 = 32 bytes.
size_t NaturalLength(size_t bodySize) { return kHeaderSize + RoundUp8(bodySize); }

// A walk from a header inside the list reads at most a GUID HOB's header
// there and moves on by at most 0xFFFF bytes; where it lands past the list
// it finds zeros, a HobLength it cannot follow.
constexpr size_t kZerosAfterList = 0x10000 + sizeof(EFI_HOB_GUID_TYPE);

}  // namespace

// The handoff HOB goes in first, at index 0, and Build relies on that when it writes the table at
// the start of the buffer.
HobListBuilder::HobListBuilder(bool withHandoff, uint32_t bootMode) : withHandoff_(withHandoff), bootMode_(bootMode) {
  if (withHandoff_) {
    // Filled in by Build, which knows the addresses.
    hobs_.push_back(
        {EFI_HOB_TYPE_HANDOFF, std::vector<uint8_t>(sizeof(EFI_HOB_HANDOFF_INFO_TABLE) - kHeaderSize), std::nullopt});
  }
}

HobListBuilder &HobListBuilder::AddGuidHob(const EFI_GUID &name, std::span<const uint8_t> data,
                                           std::optional<uint16_t> hobLength) {
  std::vector<uint8_t> body(sizeof(EFI_GUID) + data.size());
  std::memcpy(body.data(), &name, sizeof(EFI_GUID));
  if (!data.empty()) {
    std::memcpy(body.data() + sizeof(EFI_GUID), data.data(), data.size());
  }
  return AddHob(EFI_HOB_TYPE_GUID_EXTENSION, body, hobLength);
}

HobListBuilder &HobListBuilder::AddHob(uint16_t type, std::span<const uint8_t> body,
                                       std::optional<uint16_t> hobLength) {
  // HobLength has 16 bits. Natural lengths are multiples of 8, so the largest that passes is
  // 0xFFF8. A caller who states a length may add a larger body.
  if (!hobLength && NaturalLength(body.size()) > 0xFFFF) {
    std::fprintf(stderr, "sim::HobListBuilder: a HOB of %zu bytes cannot state its length\n",
                 NaturalLength(body.size()));
    std::abort();
  }
  hobs_.push_back({type, std::vector<uint8_t>(body.begin(), body.end()), hobLength});
  return *this;
}

HobListBuilder &HobListBuilder::AddEndHob() { return AddHob(EFI_HOB_TYPE_END_OF_HOB_LIST, {}); }

// Applies to the HOB added last, so call it right after the Add it belongs to. With a handoff and
// nothing else added, it changes the handoff HOB.
HobListBuilder &HobListBuilder::SetReserved(uint32_t reserved) {
  if (hobs_.empty()) {
    std::fprintf(stderr, "sim::HobListBuilder: SetReserved with no HOB added\n");
    std::abort();
  }
  hobs_.back().reserved = reserved;
  return *this;
}

void *HobListBuilder::Build(bool appendEnd, const std::function<void *(size_t bytes)> &place) {
  if (appendEnd && (hobs_.empty() || hobs_.back().type != EFI_HOB_TYPE_END_OF_HOB_LIST)) {
    AddEndHob();
  }
  offsets_.clear();
  size_t total = 0;
  for (const Hob &hob : hobs_) {
    offsets_.push_back(total);
    total += NaturalLength(hob.body.size());
  }
  size_ = total;
  // Zero-filled, the list and the zeros after it.
  const size_t words = (total + kZerosAfterList) / 8 + 1;
  owned_.reset();
  if (place) {
    buffer_ = static_cast<uint8_t *>(place(words * 8));
    if (buffer_ == nullptr) return nullptr;
    std::memset(buffer_, 0, words * 8);
  } else {
    owned_ = std::make_unique<uint64_t[]>(words);
    buffer_ = reinterpret_cast<uint8_t *>(owned_.get());
  }
  uint8_t *base = buffer_;

  for (size_t i = 0; i < hobs_.size(); ++i) {
    const Hob &hob = hobs_[i];
    EFI_HOB_GENERIC_HEADER header{};
    header.HobType = hob.type;
    header.HobLength = hob.hobLength ? *hob.hobLength : static_cast<uint16_t>(NaturalLength(hob.body.size()));
    header.Reserved = hob.reserved;
    std::memcpy(base + offsets_[i], &header, sizeof header);
    if (!hob.body.empty()) {
      std::memcpy(base + offsets_[i] + kHeaderSize, hob.body.data(), hob.body.size());
    }
  }

  if (withHandoff_) {
    auto address = [base](size_t offset) {
      return static_cast<EFI_PHYSICAL_ADDRESS>(reinterpret_cast<uintptr_t>(base + offset));
    };
    size_t endOffset = total;
    for (size_t i = 0; i < hobs_.size(); ++i) {
      if (hobs_[i].type == EFI_HOB_TYPE_END_OF_HOB_LIST) {
        endOffset = offsets_[i];
        break;
      }
    }
    auto *handoff = reinterpret_cast<EFI_HOB_HANDOFF_INFO_TABLE *>(base);
    handoff->Version = EFI_HOB_HANDOFF_TABLE_VERSION;
    handoff->BootMode = bootMode_;
    handoff->EfiMemoryBottom = address(0);
    handoff->EfiMemoryTop = address(total);
    handoff->EfiFreeMemoryBottom = address(total);
    handoff->EfiFreeMemoryTop = address(total);
    handoff->EfiEndOfHobList = address(endOffset);
  }
  return base;
}

void *HobListBuilder::Address() const { return buffer_; }

size_t HobListBuilder::Size() const { return size_; }

// The index counts a handoff HOB as 0. An index past the last built HOB, or any index before
// Build, makes at() throw std::out_of_range.
size_t HobListBuilder::Offset(size_t index) const { return offsets_.at(index); }

}  // namespace sim
