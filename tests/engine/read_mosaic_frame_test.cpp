/*
 * Writes a three-frame DNG sequence to a temporary folder and reads it back through the engine's
 * calls, so expected samples and sizes follow from the numbers the clip was built with.
 * Overwriting one file of a good clip separates the two readers: the full read fails on damage
 * before the wanted frame, while the preview read passes over it. The probe and the output format
 * table are checked on their own.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/files.h"
#include "engine/engine.h"
#include "formats/clip.h"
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
    // 32 samples are 8 x 4, the size set in the description; a constant value lets one sample
    // identify the frame, such as 3000 for k = 2.
    const std::vector<uint16_t> samples(32, uint16_t(1000 * (k + 1)));
    const auto bytes = tiff::build_dng_frame(d, samples.data());
    // EXPECT rather than ASSERT: a fatal assertion returns without a value, which a function
    // returning a string does not allow.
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
    // The caller owns the returned buffer; the deleter frees it even when an assertion leaves the
    // test early.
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
  // -1 cannot be a real size, so finding it afterwards shows that a failed read left the width
  // alone.
  int w = -1, h = -1;
  EXPECT_EQ(read_mosaic_frame("/nonexistent/clip", 0, &w, &h), nullptr);
  EXPECT_EQ(w, -1);
  const std::string clip = write_clip();
  ASSERT_TRUE(testsupport::write_bytes(clip + "/f_1.dng", {'I', 'I', 42, 0}));  // broken second frame
  // Frame 2 is itself intact; the read still fails because of the damaged frame 1 before it.
  EXPECT_EQ(read_mosaic_frame(clip.c_str(), 2, &w, &h), nullptr);
  EXPECT_EQ(w, -1);
}

TEST(ReadPreviewFrame, GivesTheFramesReadMosaicFrameGivesAndPassesOverBrokenOnes) {
  const std::string clip = write_clip();
  for (const int index : {0, 1, 2, 9, -1}) {
    int w = 0, h = 0, pw = 0, ph = 0;
    const std::unique_ptr<uint16_t, decltype(&std::free)> full(read_mosaic_frame(clip.c_str(), index, &w, &h),
                                                               &std::free);
    const std::unique_ptr<uint16_t, decltype(&std::free)> quick(read_preview_frame(clip.c_str(), index, &pw, &ph),
                                                                &std::free);
    ASSERT_NE(quick, nullptr) << index;
    ASSERT_NE(full, nullptr) << index;
    EXPECT_EQ(pw, w);
    EXPECT_EQ(ph, h);
    EXPECT_EQ(std::vector<uint16_t>(quick.get(), quick.get() + 32), std::vector<uint16_t>(full.get(), full.get() + 32))
        << index;
  }
  // A broken frame before the wanted one is passed over; the broken frame itself is not read.
  ASSERT_TRUE(testsupport::write_bytes(clip + "/f_1.dng", {'I', 'I', 42, 0}));
  int w = 0, h = 0;
  const std::unique_ptr<uint16_t, decltype(&std::free)> last(read_preview_frame(clip.c_str(), 2, &w, &h), &std::free);
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last.get()[5], 3000);
  uint16_t* broken = read_preview_frame(clip.c_str(), 1, &w, &h);
  EXPECT_EQ(broken, nullptr);
  std::free(broken);
  EXPECT_EQ(read_preview_frame("/nonexistent/clip", 0, &w, &h), nullptr);
}

TEST(ProbeClipInfo, DescribesTheClipOrFails) {
  ClipInfo info{};
  ASSERT_EQ(probe_clip_info(write_clip().c_str(), &info), 0);
  EXPECT_EQ(info.width, 8);
  EXPECT_EQ(info.height, 4);
  EXPECT_EQ(info.frameCount, 3);
  EXPECT_EQ(info.format, dng_sequence);
  EXPECT_EQ(info.isRgb, 0);
  // A stale width for the failing probe to clear: unlike a failed frame read, it resets the output
  // to 0.
  info.width = 99;
  EXPECT_EQ(probe_clip_info("/nonexistent/clip.mov", &info), -1);
  EXPECT_EQ(info.width, 0);
  EXPECT_EQ(probe_clip_info(nullptr, &info), -1);
  EXPECT_EQ(probe_clip_info("x.mov", nullptr), -1);
}

TEST(OutputFormatAvailable, OffersTheWritersThisBuildHas) {
  const struct {
    // The answer depends on the pair: code 2 is offered for dng_sequence but not for
    // prores_raw_mov.
    int output_format, clip_format, available;
  } cases[] = {
      {0, dng_sequence, 1}, {0, prores_raw_mov, 1}, {1, dng_sequence, 1}, {1, prores_raw_mov, 1},
      {2, dng_sequence, 1}, {2, prores_raw_mov, 0}, {3, dng_sequence, 0}, {5, prores_raw_mov, 1},
      {0, braw, 0},         {4, dng_sequence, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(output_format_available(c.output_format, c.clip_format), c.available)
        << c.output_format << " " << c.clip_format;
  }
}

}  // namespace
