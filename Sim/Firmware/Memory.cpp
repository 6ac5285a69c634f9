// Pool and page memory, from the firmware's memory (Sim/Firmware/GuestMemory.h).
#include "Sim/Firmware/Firmware.h"

#include <cstring>
#include <string>

#include "Sim/Firmware/FirmwareInternal.h"

namespace sim {
namespace {

// Hands out host memory as pool and page allocations and records each block in `pools` or `pages`
// with its size. Frees are checked against those maps, so an address that does not start a live
// block is reported through Misuse and not freed. Blocks still recorded when Impl is destroyed are
// released there.
constexpr uint8_t kFreshMemoryFill = 0xAF;
// Larger requests fail as out of resources instead of reaching the host
// allocator, which would end the process under the sanitizers.
constexpr size_t kMaxAllocation = size_t{1} << 30;
constexpr size_t kPageSize = 4096;

}  // namespace

EFI_STATUS Firmware::Impl::PoolAllocate(size_t size, void **buffer) {
  if (size > kMaxAllocation) {
    return EFI_OUT_OF_RESOURCES;
  }
  void *memory = this->memory.Allocate(size);
  if (memory == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  std::memset(memory, kFreshMemoryFill, size);
  pools[memory] = size;
  *buffer = memory;
  return EFI_SUCCESS;
}

bool Firmware::Impl::IsPoolType(EFI_MEMORY_TYPE type) {
  auto value = static_cast<uint32_t>(type);
  // EfiRuntimeServicesData is 6, so 7 is refused, as is everything from 14 to 0x6FFFFFFF.
  return value <= EfiRuntimeServicesData || (value >= 8 && value <= 13) || value >= 0x70000000u;
}

EFI_STATUS Firmware::Impl::AllocatePool(EFI_MEMORY_TYPE type, UINTN size, void **buffer) {
  if (buffer == nullptr || !IsPoolType(type)) {
    return EFI_INVALID_PARAMETER;
  }
  return PoolAllocate(size, buffer);
}

EFI_STATUS Firmware::Impl::FreePool(void *buffer) {
  auto it = pools.find(buffer);
  if (it == pools.end()) {
    Misuse("FreePool: " + std::to_string(reinterpret_cast<uintptr_t>(buffer)) + " is not pool memory");
    return EFI_INVALID_PARAMETER;
  }
  memory.Free(buffer);
  pools.erase(it);
  return EFI_SUCCESS;
}

EFI_STATUS Firmware::Impl::AllocatePages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memoryType, UINTN count,
                                         EFI_PHYSICAL_ADDRESS *memory) {
  if (memory == nullptr || type >= MaxAllocateType || !IsPoolType(memoryType) || count == 0) {
    return EFI_INVALID_PARAMETER;
  }
  if (type == AllocateAddress) {
    return EFI_NOT_FOUND;  // the firmware's memory is not placed page by page
  }
  if (count > kMaxAllocation / kPageSize) {
    return EFI_OUT_OF_RESOURCES;
  }
  void *block = this->memory.Allocate(count * kPageSize, kPageSize);
  if (block == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  auto address = static_cast<EFI_PHYSICAL_ADDRESS>(reinterpret_cast<uintptr_t>(block));
  if (type == AllocateMaxAddress && address + count * kPageSize - 1 > *memory) {
    this->memory.Free(block);
    return EFI_OUT_OF_RESOURCES;
  }
  std::memset(block, kFreshMemoryFill, count * kPageSize);
  pages[address] = count;
  *memory = address;
  return EFI_SUCCESS;
}

EFI_STATUS Firmware::Impl::FreePages(EFI_PHYSICAL_ADDRESS memory, UINTN count) {
  auto it = pages.find(memory);
  if (it == pages.end() || it->second != count) {
    Misuse("FreePages: no allocation of " + std::to_string(count) + " pages at " + std::to_string(memory));
    return EFI_NOT_FOUND;
  }
  this->memory.Free(reinterpret_cast<void *>(static_cast<uintptr_t>(memory)));
  pages.erase(it);
  return EFI_SUCCESS;
}

size_t Firmware::LivePoolAllocations() const { return impl_->pools.size(); }
bool Firmware::IsPoolAllocation(const void *buffer) const { return impl_->pools.count(buffer) != 0; }
size_t Firmware::LivePageAllocations() const { return impl_->pages.size(); }

}  // namespace sim
