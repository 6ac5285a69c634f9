// Which of a running image's instructions executed, for `run --coverage`.
// The processor shows each block of the image's code as it is about to run
// (Sim/Image/Processor.h); a stuck UART runs the same two or three blocks
// millions of times, so each distinct block is only counted while the image
// runs and taken apart into its instructions once, at the end.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <unordered_map>

namespace sim::image {
class ImageRun;
}

namespace errlogsim {

// Instructions by their address relative to the image's base (an RVA),
// with the times each executed. A rep-prefixed string instruction counts
// each repetition.
using InstructionCounts = std::map<uint32_t, uint64_t>;

class BlockCounts {
 public:
  // Counts the blocks `run` runs from now on, for as long as it lives.
  explicit BlockCounts(sim::image::ImageRun &run);
  ~BlockCounts();
  BlockCounts(const BlockCounts &) = delete;
  BlockCounts &operator=(const BlockCounts &) = delete;

  // While the image is still loaded: each block's instructions, decoded
  // from its memory, with the counts of all blocks that hold them added up.
  InstructionCounts Instructions() const;

 private:
  void Count(uint64_t address, uint32_t size);

  sim::image::ImageRun &run_;
  // By address and size together: a block may start in the middle of
  // another, and one address may begin blocks of different lengths.
  std::unordered_map<uint64_t, uint64_t> counts_;
  // The blocks met lately, each where its key puts it: a loop's few blocks
  // are counted without a look-up.
  struct Recent {
    uint64_t key = ~uint64_t{0};
    uint64_t *count = nullptr;
  };
  std::array<Recent, 64> recent_{};
};

}  // namespace errlogsim
