// The clip calls of the engine's face, as a front end makes them: a sequence written through
// write_dng_sequence is probed and read back; what is no clip, or cannot be opened, says so.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "tests/support/peers.h"

namespace {

// Two frames of 8x4 give 64 samples, so the largest value written below is 1000 + 31 * 63 = 2953
// and the cast to 16 bits loses nothing.
constexpr int kWidth = 8, kHeight = 4, kFrames = 2;

TEST(EngineClips, WrittenSequenceIsProbedAndReadBackFrameByFrame) {
  const std::string dir = testsupport::make_temp_dir("engine_clips") + "/seq";
  std::vector<uint16_t> mosaics(size_t(kWidth) * kHeight * kFrames);
  // Every sample differs from the others, so a frame read out of order or from a shifted offset
  // cannot pass: frame 0 starts at 1000, frame 1 at 1000 + 31 * 32 = 1992.
  for (size_t i = 0; i < mosaics.size(); ++i) mosaics[i] = uint16_t(1000 + 31 * i);
  DngSequenceSettings settings;
  dng_sequence_defaults(&settings);
  // Set by hand so that the black level found by the probe can be checked against a known number.
  settings.blackLevel = 256;
  ASSERT_EQ(write_dng_sequence(dir.c_str(), mosaics.data(), kFrames, kWidth, kHeight, &settings), engine_ok);

  int width = 0, height = 0;
  EXPECT_EQ(probe_dimensions(dir.c_str(), &width, &height), 0);
  EXPECT_EQ(width, kWidth);
  EXPECT_EQ(height, kHeight);
  EXPECT_EQ(probe_frame_count(dir.c_str()), kFrames);
  ClipInfo info;
  ASSERT_EQ(probe_clip_info(dir.c_str(), &info), 0);
  EXPECT_EQ(info.format, 1);
  EXPECT_STREQ(info.formatName, "DNG sequence");
  EXPECT_EQ(info.frameCount, kFrames);
  EXPECT_EQ(info.bits, 16);
  EXPECT_EQ(info.cfa, 0);
  EXPECT_EQ(std::string(info.firstFile), dir + "/frame_000000.dng");
  EXPECT_EQ(info.hasLevels, 1);
  EXPECT_EQ(info.black[3], 256.0f);
  EXPECT_EQ(info.isRgb, 0);
  EXPECT_EQ(info.hasWhiteBalance, 1);
  // The probe gives the ratio as the reciprocal of the first neutral value, so the expectation is
  // derived from the settings that were written.
  EXPECT_FLOAT_EQ(info.rOverG, 1.0f / settings.asShotNeutral[0]);

  // A caller that does not want the clip's description may pass null for it.
  EngineClip* clip = engine_clip_open(dir.c_str(), nullptr);
  ASSERT_NE(clip, nullptr);
  std::vector<uint16_t> frame(size_t(kWidth) * kHeight);
  for (int f = 0; f < kFrames; ++f) {
    ASSERT_EQ(engine_clip_read(clip, frame.data()), 0) << f;
    // The read call takes no frame index, so the clip keeps its own position; frame f is expected
    // at sample f * 32 of the source.
    EXPECT_TRUE(std::equal(frame.begin(), frame.end(), mosaics.begin() + std::ptrdiff_t(size_t(f) * frame.size())))
        << f;
  }
  EXPECT_EQ(engine_clip_read(clip, frame.data()), -1);  // past the end
  engine_clip_close(clip);
  // Closing null has to be harmless.
  engine_clip_close(nullptr);
}

TEST(EngineClips, WhatIsNoClipOrCannotBeOpenedIsToldApart) {
  const std::string dir = testsupport::make_temp_dir("engine_clips_bad");
  ASSERT_TRUE(testsupport::write_bytes(dir + "/notes.txt", {1, 2}));
  // One empty QuickTime atom, of size 8 and type "free": the file has the shape of a movie but
  // nothing to play.
  ASSERT_TRUE(testsupport::write_bytes(dir + "/broken.mov", {0, 0, 0, 8, 'f', 'r', 'e', 'e'}));
  ClipInfo info;
  // A failed probe still fills in the description, which is how a caller tells an unknown file
  // (-1) from a movie that does not open (0).
  EXPECT_EQ(probe_clip_info((dir + "/notes.txt").c_str(), &info), -1);
  EXPECT_EQ(info.format, -1);
  EXPECT_STREQ(info.formatName, "unrecognised");
  EXPECT_EQ(probe_clip_info((dir + "/broken.mov").c_str(), &info), -1);
  EXPECT_EQ(info.format, 0);  // recognised as a movie, not openable
  EXPECT_EQ(engine_clip_open((dir + "/notes.txt").c_str(), &info), nullptr);
  EXPECT_EQ(probe_clip_info(nullptr, &info), -1);
  EXPECT_EQ(probe_frame_count(nullptr), -1);
  EXPECT_EQ(probe_dimensions(nullptr, nullptr, nullptr), -1);

  // Sixteen samples are exactly one 4x4 frame, so each call below fails for the one argument that
  // is wrong.
  const std::vector<uint16_t> mosaic(16);
  DngSequenceSettings settings;
  dng_sequence_defaults(&settings);
  EXPECT_EQ(write_dng_sequence((dir + "/a").c_str(), mosaic.data(), 0, 4, 4, &settings), engine_input_error);
  EXPECT_EQ(write_dng_sequence((dir + "/a").c_str(), nullptr, 1, 4, 4, &settings), engine_input_error);
  // The parent directory "no" was never made, so valid input meets an output that cannot be
  // created, and the error code differs from the two above.
  EXPECT_EQ(write_dng_sequence((dir + "/no/b").c_str(), mosaic.data(), 1, 4, 4, &settings), engine_output_error);
}

}  // namespace
