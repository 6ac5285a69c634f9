// The fuzz targets' view of libFuzzer's input: little-endian values taken
// from the front, so that a seed file can be written field by field (see
// Fuzz/make_corpus.py). Once the input runs out every read gives zero, which
// keeps short inputs meaningful instead of rejecting them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace fuzz {

class InputReader {
 public:
  InputReader(const uint8_t *data, size_t size) : data_(data), size_(size) {}

  bool Empty() const { return offset_ >= size_; }
  size_t Remaining() const { return size_ - offset_; }

  uint8_t U8() { return offset_ < size_ ? data_[offset_++] : 0; }
  uint16_t U16() { return static_cast<uint16_t>(Little(2)); }
  uint32_t U32() { return static_cast<uint32_t>(Little(4)); }
  uint64_t U64() { return Little(8); }
  bool Bit() { return (U8() & 1) != 0; }

  // Up to `count` bytes, fewer when the input ends first.
  std::span<const uint8_t> Bytes(size_t count) {
    const size_t taken = count < Remaining() ? count : Remaining();
    std::span<const uint8_t> bytes(data_ + offset_, taken);
    offset_ += taken;
    return bytes;
  }
  // Exactly `count` bytes into `out`, zero where the input ran out.
  void Fill(void *out, size_t count) {
    std::span<const uint8_t> bytes = Bytes(count);
    std::memcpy(out, bytes.data(), bytes.size());
    std::memset(static_cast<uint8_t *>(out) + bytes.size(), 0, count - bytes.size());
  }
  std::span<const uint8_t> Rest() { return Bytes(Remaining()); }

 private:
  uint64_t Little(unsigned width) {
    uint64_t value = 0;
    for (unsigned i = 0; i < width; ++i) value |= uint64_t{U8()} << (8 * i);
    return value;
  }

  const uint8_t *data_;
  size_t size_;
  size_t offset_ = 0;
};

// A small deterministic generator for bulk contents (log slots) that would
// otherwise make every input kilobytes long.
class SplitMix64 {
 public:
  explicit SplitMix64(uint64_t seed) : state_(seed) {}
  // `size` bytes of the sequence, eight from each value, little-endian.
  void Fill(void *out, size_t size);
  uint64_t Next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }

 private:
  uint64_t state_;
};

// A failed check, named by `check`: says what failed on stderr, then stops
// the way libFuzzer records as a crash and keeps the input.
//
// ERRLOG_FUZZ_TOLERATE (check names, comma-separated) lets a long run go on
// past a finding already reported and not fixed yet: a failure of a listed
// check throws SkippedInput instead, which ends that input as if it had
// passed. Nothing is tolerated unless listed.
[[noreturn]] void Fail(const char *check, const char *format, ...) __attribute__((format(printf, 2, 3)));

struct SkippedInput {};
bool IsTolerated(const char *check);

// One input through `body`; an input a tolerated check stepped over counts
// as done.
template <typename Body>
int RunInput(Body body) {
  try {
    return body();
  } catch (const SkippedInput &) {
    return 0;
  }
}

}  // namespace fuzz
