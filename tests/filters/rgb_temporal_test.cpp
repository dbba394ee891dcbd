// The RGB temporal filter and its noise estimate on a synthetic clip with known noise: the
// estimate finds the noise added, the filter gains well over the noisy input with flow from
// the frames themselves, needs its neighbours for that, gives the same frame on any number
// of threads, and passes the centre through when there is no noise to remove.
#include "filters/rgb_temporal.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/parallel.h"
#include "engine/denoise_core.h"
#include "filters/flow.h"
#include "tests/support/rgb_clip.h"

namespace {

constexpr int kW = 192, kH = 128;
constexpr double kSigma = 1500.0;

// The vectors run parallel and are indexed by frame number. The centre's fx and fy are allocated
// but never computed, so they stay zero and filter() passes null in their place.
struct Window {
  std::vector<std::vector<uint16_t>> clean, noisy, quads, luma;
  std::vector<std::vector<float>> fx, fy;
};

// frames noisy frames around the centre, with the flow the pipeline computes on their luma.
Window make_window(int frames, double sigma) {
  Window w;
  const size_t plane = size_t(kW) * kH;
  for (int t = 0; t < frames; ++t) {
    w.clean.push_back(testsupport::clean_rgb_frame(kW, kH, t));
    // A seed of its own gives each frame independent noise. With one shared seed the noise would
    // be the same in the neighbours as in the centre, and averaging them could not lower it.
    w.noisy.push_back(testsupport::with_noise(w.clean.back(), sigma, 100u + unsigned(t)));
    w.quads.emplace_back(4 * plane);
    rgb_to_quads(w.noisy.back().data(), kW, kH, w.quads.back().data());
    w.luma.emplace_back(plane);
    engine_internal::rgb_to_luma(w.noisy.back().data(), kW, kH, w.luma.back().data());
    w.fx.emplace_back(plane);
    w.fy.emplace_back(plane);
  }
  const int centre = frames / 2;
  // Flow is computed from the noisy centre luma to one neighbour at a time, which is why the
  // addresses of single local pointers serve as arrays of length 1.
  for (int t = 0; t < frames; ++t) {
    if (t == centre) continue;
    const uint16_t* neighbour = w.luma[size_t(t)].data();
    float* fx = w.fx[size_t(t)].data();
    float* fy = w.fy[size_t(t)].data();
    // EXPECT and not ASSERT, because gtest's ASSERT macros can only be used in functions returning
    // void.
    EXPECT_EQ(compute_flow(w.luma[size_t(centre)].data(), &neighbour, 1, kW, kH, &fx, &fy), 0);
  }
  return w;
}

// Filters the middle `count` frames of the window. `count` must be odd and no larger than the
// window: with 7 frames, count 1 passes index 3 alone and count 7 passes 0 to 6 with the centre at
// position 3.
std::vector<uint16_t> filter(const Window& w, int count, const RgbTemporalSettings& settings) {
  const int centre = int(w.quads.size()) / 2;
  std::vector<const uint16_t*> quads;
  std::vector<const float*> fx, fy;
  for (int t = centre - count / 2; t <= centre + count / 2; ++t) {
    quads.push_back(w.quads[size_t(t)].data());
    fx.push_back(t == centre ? nullptr : w.fx[size_t(t)].data());
    fy.push_back(t == centre ? nullptr : w.fy[size_t(t)].data());
  }
  std::vector<uint16_t> out(size_t(3) * kW * kH);
  rgb_temporal_filter(out.data(), quads.data(), fx.data(), fy.data(), int(quads.size()), count / 2, kW, kH, settings);
  return out;
}

TEST(RgbNoiseEstimate, FindsTheNoiseAdded) {
  const std::vector<uint16_t> clean = testsupport::clean_rgb_frame(kW, kH, 0);
  for (const double sigma : {300.0, 1500.0, 4000.0}) {
    // The tolerance is relative: 30 code values at sigma 300 and 400 at sigma 4000.
    const std::vector<uint16_t> noisy = testsupport::with_noise(clean, sigma, 7);
    EXPECT_NEAR(estimate_rgb_noise(noisy.data(), kW, kH), sigma, 0.1 * sigma);
  }
}

// Both a fully saturated frame and a constant 2 x 5 frame must give exactly 0, the value for which
// the filter passes its centre through.
TEST(RgbNoiseEstimate, NothingToMeasure) {
  const std::vector<uint16_t> clipped(size_t(3) * kW * kH, 65535);
  EXPECT_EQ(estimate_rgb_noise(clipped.data(), kW, kH), 0.0f);
  const std::vector<uint16_t> tiny(3 * 2 * 5, 1000);
  EXPECT_EQ(estimate_rgb_noise(tiny.data(), 2, 5), 0.0f);
}

TEST(RgbTemporalFilter, GainsWellOverTheInputWithItsNeighbours) {
  const Window w = make_window(7, kSigma);
  RgbTemporalSettings settings;
  settings.noise = estimate_rgb_noise(w.noisy[3].data(), kW, kH);
  const size_t n = size_t(3) * kW * kH;
  const double input = testsupport::psnr16(w.noisy[3].data(), w.clean[3].data(), n);
  // Both runs share one noise setting and one centre frame, so the difference between them comes
  // from the neighbours alone.
  const std::vector<uint16_t> alone = filter(w, 1, settings), window = filter(w, 7, settings);
  const double spatial = testsupport::psnr16(alone.data(), w.clean[3].data(), n);
  const double temporal = testsupport::psnr16(window.data(), w.clean[3].data(), n);
  RecordProperty("input_db", std::to_string(input));
  RecordProperty("alone_db", std::to_string(spatial));
  RecordProperty("window_db", std::to_string(temporal));
  // A gain of 6 dB means about a quarter of the squared error; the further 3 dB from the
  // neighbours halves it again.
  EXPECT_GT(spatial, input + 6.0);
  EXPECT_GT(temporal, spatial + 3.0);
  std::printf("input %.2f dB, centre alone %.2f dB, window of 7 %.2f dB\n", input, spatial, temporal);
}

TEST(RgbTemporalFilter, SameFrameOnAnyNumberOfThreads) {
  const Window w = make_window(5, kSigma);
  RgbTemporalSettings settings;
  settings.noise = float(kSigma);
  // This run must come before the limit, which then holds to the end of the test.
  const std::vector<uint16_t> many = filter(w, 5, settings);
  const base::ThreadLimit limit(1);
  EXPECT_EQ(filter(w, 5, settings), many);
}

TEST(RgbTemporalFilter, PassesTheCentreThroughWithoutNoise) {
  const Window w = make_window(3, kSigma);
  RgbTemporalSettings settings;
  // Zero, a negative value and NaN must each return the centre of the three frames bit for bit.
  for (const float noise : {0.0f, -5.0f, std::nanf("")}) {
    settings.noise = noise;
    EXPECT_EQ(filter(w, 3, settings), w.noisy[1]) << noise;
  }
}

}  // namespace
