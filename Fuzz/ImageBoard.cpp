#include "Fuzz/ImageBoard.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <span>

namespace {

// Offsets in the image (it is 20 KiB; the modulo is a safety net), and
// edges between blocks, hashed: libFuzzer reads every counter after each
// input, so there are no more than the image needs.
constexpr size_t kBlockCounters = size_t{1} << 15;
constexpr size_t kEdgeCounters = size_t{1} << 14;
// Inputs run on one processor before a new one: the emulator translates a
// call's exit block again at every call and keeps every copy, in a code
// buffer and in lists that its later calls walk, which grow by some 300
// bytes a call and slowed calls down to seconds after some 20 million.
constexpr uint64_t kInputsPerProcessor = 1024;

}  // namespace

__attribute__((section("__libfuzzer_extra_counters"))) uint8_t gImageBlockCounters[kBlockCounters];
__attribute__((section("__libfuzzer_extra_counters"))) uint8_t gImageEdgeCounters[kEdgeCounters];

namespace fuzz {

namespace {

std::optional<std::string> ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::span<const uint8_t> Bytes(const std::string &text) {
  return std::span(reinterpret_cast<const uint8_t *>(text.data()), text.size());
}

}  // namespace

ImageBoard &ImageBoard::Get() {
  static ImageBoard board;
  return board;
}

void ImageBoard::Refuse(const std::string &what) {
  std::fprintf(stderr, "fuzz_image: %s\n", what.c_str());
  std::exit(2);
}

ImageBoard::ImageBoard() {
  const char *chosen = std::getenv("ERRLOG_FUZZ_IMAGE");
  const std::string path = chosen != nullptr && *chosen != '\0' ? chosen : ERRLOG_FUZZ_IMAGE;
  const std::string mapPath = (path.ends_with(".efi") ? path.substr(0, path.size() - 4) : path) + ".map";
  std::optional<std::string> file = ReadFile(path);
  if (!file) {
    Refuse(path + ": cannot read it (build the uefi preset: cmake --preset uefi && cmake --build --preset uefi)");
  }
  std::optional<std::string> map = ReadFile(mapPath);
  if (!map) Refuse(mapPath + ": cannot read the map of the image");
  file_ = std::move(*file);
  map_ = std::move(*map);
  path_ = path;
  mapPath_ = mapPath;
  Load(sim::DefaultMachineConfig());
}

void ImageBoard::Load(const sim::MachineConfig &config) {
  bed_.reset();
  image_.reset();
  memory_.Reset();
  bed_.emplace(config, &memory_);
  std::string error;
  image_ = sim::image::ImageRun::Load(Bytes(file_), map_, path_, bed_->GetMachine(), bed_->GetFirmware(), &error);
  if (!image_) Refuse(path_ + ": cannot run it: " + error);
  if (!image_->HasSymbols()) Refuse(mapPath_ + ": not the map of this link of " + path_);
  image_->AbortOnFault();
  const uint64_t base = image_->Image().Base();
  image_->ObserveBlocks([this, base](uint64_t address, uint32_t) {
    const uint64_t offset = address - base;
    gImageBlockCounters[offset % kBlockCounters]++;
    gImageEdgeCounters[(offset ^ (previousBlock_ >> 1)) % kEdgeCounters]++;
    previousBlock_ = offset;
  });
}

void ImageBoard::Finish() {
  bed_.reset();
  memory_.Reset();
}

sim::Testbed &ImageBoard::Start(const sim::MachineConfig &config) {
  Finish();
  if (++inputs_ % kInputsPerProcessor == 0) {
    Load(config);
  } else {
    bed_.emplace(config, &memory_);
    std::string error;
    if (!image_->Reload(Bytes(file_), &error)) {
      std::fprintf(stderr, "fuzz_image: %s\n", error.c_str());
      std::abort();
    }
  }
  previousBlock_ = 0;
  bed_->UseImage(*image_);
  return *bed_;
}

uint64_t ImageBoard::Symbol(const char *name) const {
  const std::optional<uint64_t> address = image_->SymbolAddress(name);
  if (!address) Refuse(std::string("the map names no ") + name);
  return *address;
}

}  // namespace fuzz
