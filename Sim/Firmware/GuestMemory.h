// The memory the firmware hands out: the system table's copies an image
// sees, pools, pages, HOB lists, loaded-image records, the buffers of a
// scenario's client calls, and a loaded image itself with its stack. One
// region of this process, placed at a fixed address where it can be (so
// that an image's run is the same from one run to the next), and the only
// host memory the emulator of an image run maps (Sim/Image/Processor.h):
// an address the firmware gives a driver is the same number for the host
// and for the image.
//
// Under AddressSanitizer the bytes after each block (a red zone) and freed
// blocks are poisoned, as the host allocator's are, so the host build's
// overruns of what the firmware handed out are still caught.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>

namespace sim {

class GuestMemory {
 public:
  static constexpr size_t kPageSize = 4096;
  // Reserved, not committed: pages cost only once they are written.
  static constexpr size_t kDefaultSize = size_t{512} << 20;
  // Tried in turn for the region; the kernel's choice when all are taken.
  static constexpr uint64_t kPlaces[] = {0x10000000, 0x50000000, 0x90000000};

  explicit GuestMemory(size_t size = kDefaultSize);
  ~GuestMemory();
  GuestMemory(const GuestMemory &) = delete;
  GuestMemory &operator=(const GuestMemory &) = delete;

  uint64_t Base() const { return base_; }
  size_t Size() const { return size_; }
  // Whether [address, address + size) lies inside the region (allocated or
  // not); false for an empty range at its end, or one that wraps.
  bool Contains(uint64_t address, uint64_t size) const {
    return address >= base_ && size <= size_ && address - base_ <= size_ - size;
  }

  // `alignment` is a power of two up to kPageSize. nullptr when there is no
  // room. The bytes are as the last user left them.
  void *Allocate(size_t size, size_t alignment = 16);
  // false when `block` is not the start of a live block.
  bool Free(void *block);
  size_t LiveBlocks() const { return blocks_.size(); }
  // Forgets every block and zeroes every byte handed out so far, as if the
  // region were new: the next allocations come in the same places as the
  // first did.
  void Reset();
  // The end of the highest block ever allocated, from Base().
  uint64_t HighWater() const { return highWater_; }
  // The size a live block was allocated with, or 0.
  size_t BlockSize(const void *block) const;

 private:
  uint64_t base_ = 0;
  size_t size_ = 0;
  std::map<uint64_t, uint64_t> free_;    // offset -> length
  std::map<uint64_t, uint64_t> blocks_;  // offset -> length asked for
  std::map<uint64_t, uint64_t> spans_;   // offset -> length taken, red zone and padding included
  uint64_t highWater_ = 0;
};

}  // namespace sim
