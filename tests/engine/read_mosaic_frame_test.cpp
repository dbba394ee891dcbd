#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/files.h"
#include "engine/engine.h"
#include "formats/tiff_writer.h"
#include "tests/support/peers.h"

namespace {

// A three-frame 16-bit clip whose frame k holds the value 1000 * (k + 1) everywhere.
std::string write_clip() {
  const std::string dir = testsupport::make_temp_dir("mosaic");
  tiff::DngFrameDescription d;
  d.width = 8;
  d.height = 4;
  for (int k = 0; k < 3; ++k) {
    const std::vector<uint16_t> samples(32, uint16_t(1000 * (k + 1)));
    const auto bytes = tiff::build_dng_frame(d, samples.data());
    EXPECT_TRUE(base::write_file_atomic(dir + "/f_" + std::to_string(k) + ".dng", bytes));
  }
  return dir;
}

TEST(ReadMosaicFrame, ClampsTheIndexToTheClip) {
  const std::string clip = write_clip();
  const struct {
    int index;
    uint16_t value;
  } cases[] = {{0, 1000}, {1, 2000}, {2, 3000}, {7, 3000}, {-4, 1000}};
  for (const auto& c : cases) {
    int w = 0, h = 0;
    const std::unique_ptr<uint16_t, decltype(&std::free)> frame(read_mosaic_frame(clip.c_str(), c.index, &w, &h),
                                                              &std::free);
    ASSERT_NE(frame, nullptr) << c.index;
    EXPECT_EQ(w, 8);
    EXPECT_EQ(h, 4);
    EXPECT_EQ(frame.get()[0], c.value) << c.index;
    EXPECT_EQ(frame.get()[31], c.value) << c.index;
  }
}

TEST(ReadMosaicFrame, FailsForMissingAndUnreadableClips) {
  int w = -1, h = -1;
  EXPECT_EQ(read_mosaic_frame("/nonexistent/clip", 0, &w, &h), nullptr);
  EXPECT_EQ(w, -1);
  const std::string clip = write_clip();
  ASSERT_TRUE(testsupport::write_bytes(clip + "/f_1.dng", {'I', 'I', 42, 0}));  // broken second frame
  EXPECT_EQ(read_mosaic_frame(clip.c_str(), 2, &w, &h), nullptr);
  EXPECT_EQ(w, -1);
}

}  // namespace
