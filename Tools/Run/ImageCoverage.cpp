#include "Tools/Run/ImageCoverage.h"

#include <algorithm>
#include <span>

#include "Sim/Image/Decoder.h"
#include "Sim/Image/ImageRun.h"

namespace errlogsim {

BlockCounts::BlockCounts(sim::image::ImageRun &run) : run_(run) {
  run_.ObserveBlocks([this](uint64_t address, uint32_t size) { Count(address, size); });
}

BlockCounts::~BlockCounts() { run_.ObserveBlocks(nullptr); }

void BlockCounts::Count(uint64_t address, uint32_t size) {
  const uint64_t rva = address - run_.Image().Base();
  if (rva >= run_.Image().Size()) return;
  const uint64_t key = rva << 32 | size;
  Recent &recent = recent_[(rva ^ rva >> 6) % recent_.size()];
  if (recent.key != key) recent = {key, &counts_[key]};
  ++*recent.count;
}

InstructionCounts BlockCounts::Instructions() const {
  const sim::image::MappedImage &image = run_.Image();
  const sim::image::Decoder decoder;
  InstructionCounts counts;
  for (const auto &[key, times] : counts_) {
    const uint64_t start = image.Base() + (key >> 32);
    const uint64_t end = std::min(start + (key & 0xFFFFFFFF), image.Base() + image.Size());
    for (uint64_t at = start; at < end;) {
      const std::optional<sim::image::Instruction> instruction =
          decoder.Decode(std::span(reinterpret_cast<const uint8_t *>(at), end - at), at);
      if (!instruction || instruction->length == 0) break;  // the processor refused the block before it ran
      counts[static_cast<uint32_t>(at - image.Base())] += times;
      at += instruction->length;
    }
  }
  return counts;
}

}  // namespace errlogsim
