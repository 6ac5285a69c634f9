// A built image loaded again on a board made anew on the firmware's memory
// reset (GuestMemory::Reset, ImageRun::Reload, Processor::Restart), as
// fuzz_image runs one input after another: each run is the first run again,
// to the instruction, whatever the run before it left.
#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <string>

#include "Sim/Image/ImageRun.h"
#include "Sim/Testbed.h"
#include "Tests/Sim/ImageRun/BuiltImage.h"
#include "Tests/Tools/ErrlogSimCli.h"

namespace {

using errlogsimtest::ReadFile;
using imagetest::BuiltImage;

struct Outcome {
  uint64_t base = 0;
  EFI_STATUS boot = 0;
  uint32_t drained = 0;
  uint64_t instructions = 0;
  std::string wire;
  bool operator==(const Outcome &) const = default;
};

// Boots the image on a log with three unread entries, appends `appends`
// entries and drains them all.
Outcome RunOnBoard(sim::Testbed &bed, sim::image::ImageRun &image, unsigned appends) {
  bed.UseImage(image);
  bed.PublishLog(sim::LogHeader{.emptyFlag = 0, .totalCount = 3, .readIndex = 0, .writeIndex = 3});
  Outcome outcome;
  outcome.base = image.Image().Base();
  outcome.boot = bed.Boot();
  auto *add = bed.OnImageHandle<ErrorLogAddProtocol>(sim::kErrorLogAddProtocolGuid);
  auto *acquire = bed.OnImageHandle<ErrorLogAcquireProtocol>(sim::kErrorLogAcquireProtocolGuid);
  if (add == nullptr || acquire == nullptr) return outcome;
  for (unsigned i = 0; i < appends; i++) bed.CallDriver(add->AddErrorLog, add, i, 2u, 3u, 4u, 5u, 6u);
  auto *snapshot = static_cast<ErrorLogSnapshot *>(bed.ClientMemory(sizeof(ErrorLogSnapshot)));
  if (bed.CallDriver(acquire->AcquireErrorLog, acquire, snapshot) == EFI_SUCCESS)
    outcome.drained = snapshot->EntryCount;
  outcome.instructions = image.Instructions();
  outcome.wire = bed.Wire(0);
  return outcome;
}

class ImageReload : public ::testing::Test {
 protected:
  void SetUp() override {
    bytes_ = ReadFile(BuiltImage());
    bed_.emplace(sim::DefaultMachineConfig(), &memory_);
    std::string error;
    image_ = sim::image::ImageRun::Load(File(), std::nullopt, "image", bed_->GetMachine(), bed_->GetFirmware(), &error);
    ASSERT_NE(image_, nullptr) << error;
  }
  // A new board on the reset memory, as at the start.
  void NewBoard() {
    bed_.reset();
    memory_.Reset();
    bed_.emplace(sim::DefaultMachineConfig(), &memory_);
  }
  std::span<const uint8_t> File() const {
    return std::span(reinterpret_cast<const uint8_t *>(bytes_.data()), bytes_.size());
  }

  std::string bytes_;
  sim::GuestMemory memory_;
  std::optional<sim::Testbed> bed_;  // after memory_: it goes first
  std::unique_ptr<sim::image::ImageRun> image_;
};

TEST_F(ImageReload, EachRunIsTheFirstAgain) {
  const Outcome first = RunOnBoard(*bed_, *image_, 130);
  ASSERT_EQ(first.boot, EFI_SUCCESS);
  ASSERT_EQ(first.drained, ERROR_LOG_MAX_ENTRIES);
  ASSERT_NE(first.wire.find(sim::kEntryBanner), std::string::npos);
  // A run that leaves other state behind (fewer appends, no full marker)
  // between two like the first.
  for (unsigned appends : {5u, 130u}) {
    SCOPED_TRACE(appends);
    NewBoard();
    std::string error;
    ASSERT_TRUE(image_->Reload(File(), &error)) << error;
    const Outcome again = RunOnBoard(*bed_, *image_, appends);
    if (appends == 130) {
      EXPECT_EQ(again, first);
    } else {
      EXPECT_EQ(again.base, first.base);
      EXPECT_EQ(again.drained, 8u);
    }
  }
}

// Memory handed out in another order puts the image elsewhere: the reload
// says so instead of running code translated for other addresses.
TEST_F(ImageReload, RefusesMemoryHandedOutInAnotherOrder) {
  NewBoard();
  ASSERT_NE(bed_->ClientMemory(2 * sim::GuestMemory::kPageSize), nullptr);
  std::string error;
  EXPECT_FALSE(image_->Reload(File(), &error));
  EXPECT_EQ(error, "the image was loaded again elsewhere than the first time");
}

}  // namespace
