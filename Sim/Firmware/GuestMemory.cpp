#include "Sim/Firmware/GuestMemory.h"

#include <sanitizer/asan_interface.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace sim {

namespace {

// Past the end of every block, so that an overrun lands in poison.
constexpr uint64_t kRedZone = 32;

uint64_t AlignUp(uint64_t value, uint64_t alignment) { return (value + alignment - 1) & ~(alignment - 1); }

void *Reserve(uint64_t at, size_t size, int extra) {
  void *region = mmap(reinterpret_cast<void *>(at), size, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | extra, -1, 0);
  return region == MAP_FAILED ? nullptr : region;
}

}  // namespace

GuestMemory::GuestMemory(size_t size) : size_(AlignUp(size, kPageSize)) {
  void *region = nullptr;
  for (uint64_t place : kPlaces) {
    if ((region = Reserve(place, size_, MAP_FIXED_NOREPLACE)) != nullptr) break;
  }
  if (region == nullptr) region = Reserve(0, size_, 0);
  if (region == nullptr) {
    std::fprintf(stderr, "errlog-sim: cannot reserve %zu bytes for the firmware's memory\n", size_);
    std::abort();
  }
  base_ = reinterpret_cast<uint64_t>(region);
  free_[0] = size_;
}

GuestMemory::~GuestMemory() {
  // Nothing past the high water was ever poisoned; the whole region's
  // shadow would be 64 MiB to clear.
  ASAN_UNPOISON_MEMORY_REGION(reinterpret_cast<void *>(base_), highWater_);
  munmap(reinterpret_cast<void *>(base_), size_);
}

void *GuestMemory::Allocate(size_t size, size_t alignment) {
  if (alignment == 0 || (alignment & (alignment - 1)) != 0 || alignment > kPageSize || size > size_) return nullptr;
  const uint64_t needed = AlignUp(size == 0 ? 1 : size, 16) + kRedZone;
  for (auto it = free_.begin(); it != free_.end(); ++it) {
    const uint64_t start = AlignUp(it->first, alignment);
    const uint64_t end = it->first + it->second;
    if (start > end || end - start < needed) continue;
    const uint64_t freeStart = it->first;
    free_.erase(it);
    if (start > freeStart) free_[freeStart] = start - freeStart;
    if (end > start + needed) free_[start + needed] = end - (start + needed);
    blocks_[start] = size;
    spans_[start] = needed;
    highWater_ = std::max(highWater_, start + needed);
    auto *block = reinterpret_cast<uint8_t *>(base_ + start);
    ASAN_UNPOISON_MEMORY_REGION(block, size);
    ASAN_POISON_MEMORY_REGION(block + size, needed - size);
    return block;
  }
  return nullptr;
}

bool GuestMemory::Free(void *block) {
  const uint64_t address = reinterpret_cast<uint64_t>(block);
  if (!Contains(address, 1)) return false;
  const uint64_t offset = address - base_;
  auto found = spans_.find(offset);
  if (found == spans_.end()) return false;
  uint64_t start = offset;
  uint64_t length = found->second;
  spans_.erase(found);
  blocks_.erase(offset);
  ASAN_POISON_MEMORY_REGION(block, length);
  // Merge with the free neighbours on both sides.
  auto after = free_.find(start + length);
  if (after != free_.end()) {
    length += after->second;
    free_.erase(after);
  }
  auto before = free_.lower_bound(start);
  if (before != free_.begin()) {
    --before;
    if (before->first + before->second == start) {
      start = before->first;
      length += before->second;
      free_.erase(before);
    }
  }
  free_[start] = length;
  return true;
}

void GuestMemory::Reset() {
  ASAN_UNPOISON_MEMORY_REGION(reinterpret_cast<void *>(base_), highWater_);
  std::memset(reinterpret_cast<void *>(base_), 0, highWater_);
  free_.clear();
  blocks_.clear();
  spans_.clear();
  free_[0] = size_;
  highWater_ = 0;
}

size_t GuestMemory::BlockSize(const void *block) const {
  const uint64_t address = reinterpret_cast<uint64_t>(block);
  if (!Contains(address, 1)) return 0;
  auto found = blocks_.find(address - base_);
  return found == blocks_.end() ? 0 : found->second;
}

}  // namespace sim
