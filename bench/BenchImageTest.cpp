// The built image's own instruction counts (bench/ImageFigures.h), which are
// exact: the bounds they are held to, and the checks that make a figure
// trustworthy, each of which a misbehaving call would fail.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "bench/ImageFigures.h"

namespace {

const std::string kImage = std::string(ERRLOG_UEFI_BUILD_DIR) + "/ErrorLogDxe.efi";

void ExpectDidWhatItShould(const char *name, const bench::ImageCall &call) {
  for (const std::string &problem : call.problems) ADD_FAILURE() << name << ": " << problem;
}

TEST(BenchImage, CallsDoWhatTheyShouldWithinTheirBounds) {
  std::string error;
  const std::optional<bench::ImageFigures> figures = bench::MeasureImage(kImage, &error);
  ASSERT_TRUE(figures) << error << " (build the uefi preset first)";
  ExpectDidWhatItShould("start-up", figures->startup);
  ExpectDidWhatItShould("filtered message", figures->filtered);
  ExpectDidWhatItShould("passing message", figures->passing);
  ExpectDidWhatItShould("append", figures->append);
  ExpectDidWhatItShould("drain", figures->drain);
  ExpectDidWhatItShould("write", figures->write);

  // A filtered message reaches neither the formatter nor a port; the
  // same message let through reaches both, so the arrivals are counted.
  EXPECT_EQ(figures->filtered.portAccesses, 0u);
  EXPECT_EQ(figures->filtered.formatterCalls, 0u);
  EXPECT_EQ(figures->passing.formatterCalls, 1u);
  EXPECT_GT(figures->passing.portAccesses, 0u);
  EXPECT_EQ(figures->append.portAccesses, 0u);
  EXPECT_EQ(figures->drain.portAccesses, 0u);

  EXPECT_LE(figures->filtered.instructions, bench::kFilteredMessageBound);
  EXPECT_LE(figures->append.instructions, bench::kAppendBound);
  EXPECT_LE(figures->drain.instructions, bench::kFullDrainBound);
  // Single-stepping saw the calls at all.
  EXPECT_GT(figures->filtered.instructions, 0u);
  EXPECT_GT(figures->write.instructions, figures->passing.instructions);
}

// Without its map the image's functions cannot be found: no figures, and
// an error that names the map.
TEST(BenchImage, ImageWithoutItsMapGivesNoFigures) {
  const std::filesystem::path dir = std::filesystem::path(::testing::TempDir()) / "bench-image-without-map";
  std::filesystem::create_directories(dir);
  const std::filesystem::path copy = dir / "ErrorLogDxe.efi";
  std::filesystem::copy_file(kImage, copy, std::filesystem::copy_options::overwrite_existing);
  std::string error;
  EXPECT_FALSE(bench::MeasureImage(copy.string(), &error));
  EXPECT_NE(error.find("ErrorLogDxe.map"), std::string::npos) << error;
}

}  // namespace
