// The one-frame preview: where its window lies, that it shows what a job writes, what its movie
// holds, and its refusals.
#include "engine/preview.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/files.h"
#include "codecs/prores_raw.h"
#include "engine/engine.h"
#include "engine/job_settings.h"
#include "engine/temporal_filters.h"
#include "filters/spatial.h"
#include "formats/clip.h"
#include "synthetic/synthetic_clip.h"
#include "tests/support/peers.h"

namespace {

TEST(Preview, WindowIsPlacedAroundTheFrameAndInsideTheClip) {
  const struct {
    int frame, window, frames;
    PreviewPlacement expected;
  } cases[] = {
      {0, 5, 10, {0, 5, 0}},    {9, 5, 10, {5, 5, 4}},  {5, 5, 10, {3, 5, 2}},  {1, 5, 3, {0, 3, 1}},
      {40, 5, 10, {5, 5, 4}},   {-3, 5, 10, {0, 5, 0}}, {4, 4, 10, {2, 4, 2}},  {0, 1, 1, {0, 1, 0}},
      {10, 30, 40, {2, 16, 8}}, {3, 0, 10, {0, 0, 0}},  {3, -2, 10, {0, 0, 0}}, {0, 5, 0, {0, 0, 0}},
  };
  for (const auto& c : cases) {
    const PreviewPlacement p = preview_placement(c.frame, c.window, c.frames);
    EXPECT_EQ(p.first, c.expected.first) << c.frame << " " << c.window << " " << c.frames;
    EXPECT_EQ(p.count, c.expected.count) << c.frame << " " << c.window << " " << c.frames;
    EXPECT_EQ(p.centre, c.expected.centre) << c.frame << " " << c.window << " " << c.frames;
  }
}

struct PreviewClip {
  std::string dir, noisy;
  SyntheticClipSettings settings;
};

// A small noisy clip with its clean frames, panning across the sensor unless `still`.
PreviewClip make_clip(const char* tag, bool still = false) {
  PreviewClip clip;
  clip.dir = testsupport::make_temp_dir(tag) + "/clip";
  clip.noisy = clip.dir + "/noisy";
  clip.settings.width = 256;
  clip.settings.height = 64;
  clip.settings.frames = 10;
  if (still) clip.settings.pan_x = clip.settings.pan_y = 0;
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

struct Mode {
  const char* name;
  int tf_mode;
};
constexpr Mode kModes[] = {{"hq", 3}, {"bl", 2}, {"nlm", 0}};

// What a user leaves at the defaults: the noise model measured from the clip, the sigma
// estimated, hot pixels found in the clip itself.
DenoiseParams job_params(int tf_mode) {
  DenoiseParams p{};
  p.windowSize = 5;
  p.tfMode = tf_mode;
  p.autoHotPixels = 1;
  return p;
}

// The unsharpened preview frame and the job's noise sigma.
struct Rendered {
  std::vector<uint16_t> frame;
  float sigma = 0;
};
Rendered render(const std::string& clip_path, int frame_index, const DenoiseParams& p) {
  Rendered r;
  ClipReader clip{};
  EXPECT_EQ(clip_open(&clip, clip_path.c_str()), 0);
  EXPECT_EQ(render_preview_frame(clip, clip_path.c_str(), frame_index, p, r.frame, &r.sigma), 0);
  clip_close(&clip);
  return r;
}

// Frame k of every mode's preview is frame k of a job with the same settings that starts where
// the preview's window starts (for a frame in the first half window, the job over the whole
// clip), compared before the preview's own sharpening: DNG output keeps all 16 bits, so they
// must match exactly. Frame 2 has two frames filtered before it (their results feed its
// neighbours), frame 5 a window that starts at frame 3, frame 9 the clip's last window; an even
// window has one neighbour more before the frame than after it. The HQ mode measures its noise
// model over the job's whole range: the shorter job is given the model the preview measured.
TEST(Preview, ShowsTheFrameTheJobWrites) {
  const PreviewClip clip = make_clip("preview_parity");
  const struct { int window, frame; } kFrames[] = {{5, 2}, {5, 5}, {5, 9}, {4, 4}};
  for (const Mode& mode : kModes) {
    for (const auto& f : kFrames) {
      DenoiseParams p = job_params(mode.tf_mode);
      p.windowSize = f.window;
      const PreviewPlacement placement = preview_placement(f.frame, p.windowSize, clip.settings.frames);
      const Rendered preview_frame = render(clip.noisy, f.frame, p);
      DenoiseParams job = p;
      job.startFrame = placement.first;
      if (engine_internal::temporal_filter_for(mode.tf_mode).fits_noise_model) {
        const NoiseFit fit = gather_clip_facts(clip.noisy.c_str(), p).hq_fit.fit;
        ASSERT_TRUE(fit.valid);
        job.noiseBlackLevel = fit.model.black_level;
        job.noiseShotGain = fit.model.shot_gain;
        job.noiseReadNoise = fit.model.read_noise;
      }
      const std::string what =
          std::string(mode.name) + " window " + std::to_string(f.window) + " frame " + std::to_string(f.frame);
      const std::string out = clip.dir + "/../job " + what;
      ASSERT_EQ(denoise_file(clip.noisy.c_str(), out.c_str(), &job, nullptr, nullptr), 0) << what;
      const auto written = frame_of(out, f.frame - placement.first);
      ASSERT_FALSE(written.empty()) << what;
      EXPECT_TRUE(preview_frame.frame == written) << what << ": rms " << rms(preview_frame.frame, written);
      EXPECT_NE(preview_frame.frame, frame_of(clip.noisy, f.frame)) << what;
    }
  }
}

// The movie holds exactly our codec's coding of the rendered frame after the light sharpening
// at the job's sigma.
TEST(Preview, MovieIsTheSharpenedFrame) {
  const PreviewClip clip = make_clip("preview_movie");
  const std::string out = clip.dir + "/../preview.mov";
  const DenoiseParams p = job_params(0);
  ASSERT_EQ(preview(clip.noisy.c_str(), 3, &p, out.c_str()), 0);
  Rendered expected = render(clip.noisy, 3, p);
  const int width = clip.settings.width, height = clip.settings.height;
  sharpen(expected.frame.data(), width, height, 0.45f, expected.sigma);
  std::vector<uint8_t> encoded(size_t(1) << 22);
  const int64_t size = prores_raw_enc(expected.frame.data(), width, height, encoded.data(), encoded.size());
  ASSERT_GT(size, 0);
  ASSERT_EQ(prores_raw_dec(encoded.data(), size_t(size), expected.frame.data(), width, height), 0);
  ClipReader reader{};
  ASSERT_EQ(clip_open(&reader, out.c_str()), 0);
  EXPECT_EQ(reader.format, prores_raw_mov);
  EXPECT_EQ(reader.frame_count, 1);
  clip_close(&reader);
  EXPECT_TRUE(frame_of(out, 0) == expected.frame);
}

// Whatever the mode, the preview frame of a still scene is far closer to the clean frame than
// the frame it shows (compared before the sharpening, which moves a textured scene away from
// its truth whatever the noise).
TEST(Preview, EveryModeIsCleanerThanTheFrameItShows) {
  const PreviewClip clip = make_clip("preview_clean", true);
  const auto truth = frame_of(clip.dir + "/clean", 3);
  const double noisy = rms(frame_of(clip.noisy, 3), truth);
  for (const Mode& mode : kModes) {
    const double denoised = rms(render(clip.noisy, 3, job_params(mode.tf_mode)).frame, truth);
    EXPECT_LT(denoised, 0.65 * noisy) << mode.name << ": " << noisy << " -> " << denoised;
  }
}

// A movie made from a DNG source, by the preview or by a ProRes RAW export, keeps the source's
// white balance (AsShotNeutral N gives R/G = N1/N0 and B/G = N1/N2).
TEST(Preview, MoviesFromADngSourceKeepItsWhiteBalance) {
  const PreviewClip clip = make_clip("preview_wb");
  const std::string previewed = clip.dir + "/../preview.mov", exported = clip.dir + "/../export.mov";
  DenoiseParams p = job_params(2);
  ASSERT_EQ(preview(clip.noisy.c_str(), 1, &p, previewed.c_str()), 0);
  p.outputFormat = 1;
  ASSERT_EQ(denoise_file(clip.noisy.c_str(), exported.c_str(), &p, nullptr, nullptr), 0);
  const float* n = synthetic_as_shot_neutral;
  for (const std::string& movie : {previewed, exported}) {
    float r = 0, b = 0;
    ASSERT_EQ(clip_probe_wb(movie.c_str(), &r, &b), 0) << movie;
    EXPECT_NEAR(r, n[1] / n[0], 1e-4) << movie;
    EXPECT_NEAR(b, n[1] / n[2], 1e-4) << movie;
  }
}

TEST(Preview, RefusesWhatItCannotDo) {
  const PreviewClip clip = make_clip("preview_refused");
  const std::string noisy = clip.noisy, out = clip.dir + "/../refused.mov";
  DenoiseParams p = job_params(2);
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
