// The one-frame preview: where its window lies, what it writes, and its refusals.
#include "engine/preview.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/files.h"
#include "codecs/clip.h"
#include "codecs/prores_raw.h"
#include "engine/engine.h"
#include "engine/synthetic_clip.h"
#include "filters/spatial.h"
#include "tests/support/peers.h"

namespace {

TEST(Preview, WindowIsPlacedAroundTheFrameAndInsideTheClip) {
  const struct {
    int frame, window, frames;
    PreviewPlacement expected;
  } cases[] = {
      {0, 5, 10, {0, 5, 0}},   {9, 5, 10, {5, 5, 4}},   {5, 5, 10, {3, 5, 2}}, {1, 5, 3, {0, 3, 1}},
      {40, 5, 10, {5, 5, 4}},  {-3, 5, 10, {0, 5, 0}},  {4, 4, 10, {2, 4, 2}}, {0, 1, 1, {0, 1, 0}},
      {10, 30, 40, {2, 16, 8}}, {3, 0, 10, {0, 0, 0}}, {3, -2, 10, {0, 0, 0}}, {0, 5, 0, {0, 0, 0}},
  };
  for (const auto& c : cases) {
    const PreviewPlacement p = preview_placement(c.frame, c.window, c.frames);
    EXPECT_EQ(p.first, c.expected.first) << c.frame << " " << c.window << " " << c.frames;
    EXPECT_EQ(p.count, c.expected.count) << c.frame << " " << c.window << " " << c.frames;
    EXPECT_EQ(p.centre, c.expected.centre) << c.frame << " " << c.window << " " << c.frames;
  }
}

struct PreviewClip {
  std::string dir;
  SyntheticClipSettings settings;
};

// A small static noisy clip with its clean frames.
PreviewClip make_clip() {
  PreviewClip clip;
  clip.dir = testsupport::make_temp_dir("preview") + "/clip";
  clip.settings.width = 256;
  clip.settings.height = 64;
  clip.settings.frames = 6;
  clip.settings.pan_x = clip.settings.pan_y = 0;
  EXPECT_EQ(write_synthetic_clip(clip.dir.c_str(), clip.settings), 0);
  return clip;
}

std::vector<uint16_t> frame_of(const std::string& path, int index) {
  int width = 0, height = 0;
  uint16_t* mosaic = read_mosaic_frame(path.c_str(), index, &width, &height);
  if (!mosaic) return {};
  std::vector<uint16_t> frame(mosaic, mosaic + size_t(width) * size_t(height));
  std::free(mosaic);
  return frame;
}

double rms(const std::vector<uint16_t>& a, const std::vector<uint16_t>& b) {
  double squared = 0;
  for (size_t i = 0; i < a.size(); ++i) squared += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
  return std::sqrt(squared / double(a.size()));
}

DenoiseParams preview_params(int mode) {
  DenoiseParams p{};
  p.windowSize = 5;
  p.tfMode = mode;
  return p;
}

// Outside tfMode 2 the frame is kept as read and only the light sharpening touches it: the
// movie holds exactly our codec's coding of the sharpened frame.
TEST(Preview, OtherModesOnlyApplyThePostStages) {
  const PreviewClip clip = make_clip();
  const std::string noisy = clip.dir + "/noisy", out = clip.dir + "/../kept.mov";
  DenoiseParams p = preview_params(0);
  p.noiseSigma = 900;
  ASSERT_EQ(preview(noisy.c_str(), 2, &p, out.c_str()), 0);
  const int width = clip.settings.width, height = clip.settings.height;
  auto expected = frame_of(noisy, 2);
  sharpen(expected.data(), width, height, 0.45f, 900);
  std::vector<uint8_t> encoded(size_t(1) << 22);
  const int64_t size = prores_raw_enc(expected.data(), width, height, encoded.data(), encoded.size());
  ASSERT_GT(size, 0);
  ASSERT_EQ(prores_raw_dec(encoded.data(), size_t(size), expected.data(), width, height), 0);
  EXPECT_TRUE(frame_of(out, 0) == expected);
}

// The same post stages after the two temporal passes: far closer to the clean frame.
TEST(Preview, TemporalPreviewIsCleanerThanTheFrameItShows) {
  const PreviewClip clip = make_clip();
  const std::string noisy = clip.dir + "/noisy";
  const std::string temporal = clip.dir + "/../temporal.mov", kept = clip.dir + "/../kept.mov";
  DenoiseParams p = preview_params(2);
  ASSERT_EQ(preview(noisy.c_str(), 3, &p, temporal.c_str()), 0);
  p.tfMode = 0;
  ASSERT_EQ(preview(noisy.c_str(), 3, &p, kept.c_str()), 0);
  ClipReader reader{};
  ASSERT_EQ(clip_open(&reader, temporal.c_str()), 0);
  EXPECT_EQ(reader.format, prores_raw_mov);
  EXPECT_EQ(reader.frame_count, 1);
  clip_close(&reader);
  const auto truth = frame_of(clip.dir + "/clean", 3);
  const double without = rms(frame_of(kept, 0), truth), with = rms(frame_of(temporal, 0), truth);
  EXPECT_LT(with, 0.7 * without) << without << " -> " << with;
}

TEST(Preview, RefusesWhatItCannotDo) {
  const PreviewClip clip = make_clip();
  const std::string noisy = clip.dir + "/noisy", out = clip.dir + "/../refused.mov";
  DenoiseParams p = preview_params(2);
  p.windowSize = 0;
  EXPECT_EQ(preview(noisy.c_str(), 0, &p, out.c_str()), engine_input_error);
  p.windowSize = 5;
  EXPECT_EQ(preview((clip.dir + "/missing").c_str(), 0, &p, out.c_str()), engine_input_error);
  EXPECT_EQ(preview(noisy.c_str(), 0, &p, noisy.c_str()), engine_output_error);
  EXPECT_EQ(preview(noisy.c_str(), 0, &p, clip.dir.c_str()), engine_output_error);  // a directory
  EXPECT_EQ(preview(noisy.c_str(), 0, nullptr, out.c_str()), engine_input_error);
  EXPECT_EQ(base::path_kind(out), base::PathKind::missing);
}

}  // namespace
