#include "engine/noise_model.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/job_settings.h"
#include "synthetic/synthetic_clip.h"
#include "tests/support/noisy_frame.h"
#include "tests/support/peers.h"

namespace {

using Frame = std::vector<uint16_t>;

SyntheticClipSettings noise_settings(int width, int height, uint32_t seed = 7) {
  SyntheticClipSettings s;
  s.width = width;
  s.height = height;
  s.seed = seed;
  return s;
}

// Noise standard deviation of the synthetic model at `above_black` code values of signal.
double model_sigma(const SyntheticClipSettings& s, double above_black) {
  return std::sqrt(double(s.read_noise) * s.read_noise + double(s.shot_gain) * above_black);
}

// --- green-pair sigma -------------------------------------------------------------------

TEST(EstimateNoiseSigma, ExactOnKnownDifferencesAndZeroBelowTwoPairs) {
  // 4 x 2: pairs (row 0 col 1, row 1 col 0) and (row 0 col 3, row 1 col 2) differ by 10 and
  // 20: variance of d = 250 - 225 = 25, sigma = sqrt(12.5).
  const Frame two_pairs = {0, 110, 0, 520, 100, 0, 500, 0};
  EXPECT_FLOAT_EQ(estimate_noise_sigma(two_pairs.data(), 4, 2), std::sqrt(12.5f));
  // A trailing odd row and column hold no pair: 3 x 3 has one, so no estimate.
  const Frame one_pair = {0, 110, 0, 100, 0, 0, 0, 0, 0};
  EXPECT_EQ(estimate_noise_sigma(one_pair.data(), 3, 3), 0.0f);
  EXPECT_EQ(estimate_noise_sigma(nullptr, 64, 64), 0.0f);
}

// 512 x 512 gives 65536 pairs: the variance of d is known to sqrt(2 / n) = 0.55 %, sigma to
// 0.28 %, so 1.5 % is five standard errors.
TEST(EstimateNoiseSigma, RecoversModelSigmaOnFlatFrames) {
  const SyntheticClipSettings s = noise_settings(512, 512);
  for (const double above_black : {0.0, 2000.0, 20000.0}) {
    const Frame clean(size_t(s.width) * size_t(s.height), uint16_t(s.black_level + above_black));
    const Frame frame = testsupport::noisy_frame(s, clean);
    const double expected = model_sigma(s, above_black);
    EXPECT_NEAR(estimate_noise_sigma(frame.data(), s.width, s.height), expected, 0.015 * expected) << above_black;
  }
}

TEST(EstimateNoiseSigma, GreenChannelOffsetDoesNotCount) {
  const SyntheticClipSettings s = noise_settings(256, 256);
  const Frame clean(size_t(s.width) * size_t(s.height), uint16_t(s.black_level + 3000));
  Frame frame = testsupport::noisy_frame(s, clean);
  const float before = estimate_noise_sigma(frame.data(), s.width, s.height);
  // A constant imbalance between the two greens of a quad is not noise.
  for (int r = 1; r < s.height; r += 2)
    for (int c = 0; c < s.width; c += 2) frame[size_t(r) * size_t(s.width) + size_t(c)] += 400;
  EXPECT_NEAR(estimate_noise_sigma(frame.data(), s.width, s.height), before, 1e-3f * before);
}

// --- patch profile ----------------------------------------------------------------------

// 1024 x 1024 = 64 x 64 flat 16 x 16 blocks: every 10th block at black, the others spread over
// 1000..11000 code values above it.
Frame block_scene(const SyntheticClipSettings& s) {
  Frame clean(size_t(s.width) * size_t(s.height));
  for (int y = 0; y < s.height; ++y)
    for (int x = 0; x < s.width; ++x) {
      const int block = (y / 16) * (s.width / 16) + x / 16;
      const double above = block % 10 == 0 ? 0.0 : 1000.0 + 10000.0 * double((block * 7919) % 4096) / 4096.0;
      clean[size_t(y) * size_t(s.width) + size_t(x)] = uint16_t(s.black_level + above);
    }
  return clean;
}

// Tolerances from the estimator's statistics for this scene (409.6 black blocks of 4096):
// - black: sorted[204] is the median of the black blocks' means; one mean has the spread
//   616 / 8 = 77, their median 1.25 * 77 / sqrt(410) = 4.8; 25 is five of those.
// - the block variance is a population variance of 64 samples, so the line fits 63/64 of the
//   model: gain 177.2, read noise 611.2. A block variance scatters by sqrt(2/63) = 18 % of
//   itself; over 4096 blocks with levels spread 0..11000 that leaves about 1.2 in the gain
//   and 5.5 in the read noise; the bounds allow four of those. (Twenty seeds gave spreads of
//   1.0 and 2.8 around 177.5 and 608.8.)
TEST(ProfileNoisePatch, RecoversBlackLevelGainAndReadNoise) {
  for (const uint32_t seed : {1u, 2u, 3u}) {
    const SyntheticClipSettings s = noise_settings(1024, 1024, seed);
    const Frame clean = block_scene(s);
    const Frame frame = testsupport::noisy_frame(s, clean);
    NoisePatchResult result;
    profile_noise_patch(frame.data(), s.width, s.height, 0, 0, s.width, s.height, &result);
    ASSERT_EQ(result.valid, 1);
    constexpr double population = 63.0 / 64.0;
    EXPECT_NEAR(result.blackLevel, s.black_level, 25.0) << seed;
    EXPECT_NEAR(result.shotGain, population * s.shot_gain, 5.0) << seed;
    EXPECT_NEAR(result.readNoise, std::sqrt(population) * s.read_noise, 22.0) << seed;

    double clean_level = 0;
    for (const uint16_t v : clean) clean_level += v;
    clean_level /= double(clean.size());
    EXPECT_NEAR(result.meanLevel, clean_level, 10.0) << seed;
    // sigma is the model's at the patch's mean level.
    const double expected_sigma = model_sigma(s, clean_level - s.black_level);
    EXPECT_NEAR(result.sigma, expected_sigma, 0.03 * expected_sigma) << seed;
  }
}

// A known black is the zero the line is measured from, reported as given; the verdict tells a
// patch of flat blocks (noise explains its variances) from texture the blocks see but adjacent
// green pairs do not, and from blocks whose levels do not spread enough to give a gain.
TEST(ProfileNoisePatch, KnownBlackAndPlausibility) {
  const SyntheticClipSettings s = noise_settings(512, 512, 4);
  // Clean frames black + above(x, y).
  const auto drawn = [&](const auto& above) {
    Frame clean(size_t(s.width) * size_t(s.height));
    for (int y = 0; y < s.height; ++y)
      for (int x = 0; x < s.width; ++x)
        clean[size_t(y) * size_t(s.width) + size_t(x)] = uint16_t(s.black_level + above(x, y));
    return testsupport::noisy_frame(s, clean);
  };
  const auto texture = [](int x, int y) {
    return 8000 + 6000 * std::sin(2 * M_PI * x / 32) * std::sin(2 * M_PI * y / 32);
  };
  // A flat bright half beside a dark half of 4-column stripes, which green pairs never cross:
  // the dark blocks vary more than the bright ones, the line falls.
  const auto dark_stripes = [&](int x, int) {
    return x < s.width / 2 ? 20500.0 : 500.0 + ((x / 4) % 2 ? 6000.0 : 0.0);
  };
  struct Case {
    const char* what;
    Frame frame;
    float black;
    int verdict;
    int size = 512;  // of the square patch at the origin
  };
  const std::vector<Case> cases = {
      {"flat blocks, known black", testsupport::noisy_frame(s, block_scene(s)), s.black_level, 0},
      {"flat blocks, black from the darkest blocks", testsupport::noisy_frame(s, block_scene(s)), 0, 0},
      {"texture of 32-pixel period", drawn(texture), s.black_level, noise_patch_textured},
      {"stripes in the dark half", drawn(dark_stripes), s.black_level, noise_patch_textured},
      // Sixteen blocks of one grey: their means scatter too little for a slope.
      {"one flat grey", drawn([](int, int) { return 9000.0; }), s.black_level, noise_patch_narrow_levels, 64},
      {"all below black", drawn([](int, int) { return -300.0; }), s.black_level, noise_patch_narrow_levels},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NoisePatchResult r;
    EXPECT_EQ(profile_noise_patch_with_black(c.frame.data(), s.width, s.height, 0, 0, c.size, c.size, c.black, &r),
              c.verdict)
        << "gain " << r.shotGain << ", read " << r.readNoise << ", sigma " << r.sigma;
    EXPECT_EQ(r.valid, 1);
    if (c.black > 0) {
      EXPECT_EQ(r.blackLevel, c.black);
    }
    if (c.verdict == 0) {
      EXPECT_NEAR(r.shotGain, s.shot_gain, 0.05 * s.shot_gain);
      EXPECT_NEAR(r.readNoise, s.read_noise, 0.1 * s.read_noise);
    }
  }
  NoisePatchResult r;
  EXPECT_EQ(profile_noise_patch_with_black(nullptr, 64, 64, 0, 0, 64, 64, 1000, &r), -1);
  EXPECT_EQ(r.valid, 0);
}

struct PatchCase {
  const char* what;
  int x, y, w, h;
  int valid;
};

class ProfilePatchRectangle : public ::testing::TestWithParam<PatchCase> {};

// The rectangle is clipped to the frame and moved to an even origin; 32 x 32 must remain.
TEST_P(ProfilePatchRectangle, ClipsAlignsAndRejectsSmallPatches) {
  const PatchCase& c = GetParam();
  const SyntheticClipSettings s = noise_settings(256, 192);
  const Frame clean(size_t(s.width) * size_t(s.height), uint16_t(s.black_level + 5000));
  const Frame frame = testsupport::noisy_frame(s, clean);  // exactly sized: AddressSanitizer sees any overrun
  NoisePatchResult result;
  std::memset(&result, 0xA5, sizeof result);
  profile_noise_patch(frame.data(), s.width, s.height, c.x, c.y, c.w, c.h, &result);
  EXPECT_EQ(result.valid, c.valid) << c.what;
  if (c.valid) {
    // The smallest patch has 240 pairs: their mean level scatters by 1120 / sqrt(480) = 51.
    EXPECT_NEAR(result.meanLevel, s.black_level + 5000, 300) << c.what;
  } else {
    const NoisePatchResult zero{};
    EXPECT_EQ(std::memcmp(&result, &zero, sizeof zero), 0) << c.what << ": not zero-filled";
  }
}

INSTANTIATE_TEST_SUITE_P(Rectangles, ProfilePatchRectangle,
                         ::testing::Values(PatchCase{"32 x 32 at the origin", 0, 0, 32, 32, 1},
                                           PatchCase{"31 wide", 0, 0, 31, 64, 0}, PatchCase{"31 high", 0, 0, 64, 31, 0},
                                           PatchCase{"odd x, 33 wide: 32 after alignment", 1, 0, 33, 32, 1},
                                           PatchCase{"odd x, 32 wide: 31 after alignment", 1, 0, 32, 32, 0},
                                           PatchCase{"odd y, 32 high", 0, 3, 32, 32, 0},
                                           PatchCase{"left overhang keeps 32", -10, 0, 42, 32, 1},
                                           PatchCase{"left overhang keeps 31", -10, 0, 41, 32, 0},
                                           PatchCase{"right overhang keeps 16", 240, 0, 100, 40, 0},
                                           PatchCase{"bottom-right overhang keeps 32 x 32", 224, 160, 100, 100, 1},
                                           PatchCase{"outside the frame", 300, 0, 50, 50, 0},
                                           PatchCase{"overflowing width", 0, 0, INT_MAX, INT_MAX, 1},
                                           PatchCase{"negative size", 0, 0, -64, 64, 0},
                                           PatchCase{"far negative origin", INT_MIN, INT_MIN, INT_MAX, INT_MAX, 0}));

TEST(ProfileNoisePatch, NoFrameLeavesAZeroResult) {
  NoisePatchResult result;
  std::memset(&result, 0xA5, sizeof result);
  profile_noise_patch(nullptr, 256, 256, 0, 0, 256, 256, &result);
  EXPECT_EQ(result.valid, 0);
  EXPECT_EQ(result.sigma, 0.0f);
  profile_noise_patch(nullptr, 256, 256, 0, 0, 256, 256, nullptr);  // nowhere to write: nothing happens
}

// --- motion statistics ------------------------------------------------------------------

TEST(MotionStatistics, MeansNeighboursSampledEvery16thVectorBelow20) {
  constexpr int pw = 8, ph = 8, n = pw * ph;
  std::vector<float> three(n, 3.0f), four(n, 4.0f), one(n, 1.0f), zero(n, 0.0f), wild(n, 25.0f);
  // Only indices 0, 16, 32, 48 are sampled: the rest of `one` must not matter.
  for (int i = 0; i < n; ++i)
    if (i % 16 != 0) one[size_t(i)] = 15.0f;
  // Neighbour 0 moves 5 px, neighbour 2 1 px, neighbour 3 only by failed matches (excluded),
  // neighbour 4 has no flow, index 1 is the centre (its flow is ignored).
  const float* fx[] = {three.data(), wild.data(), one.data(), wild.data(), nullptr};
  const float* fy[] = {four.data(), wild.data(), zero.data(), zero.data(), nullptr};
  float mean = -1;
  EXPECT_FLOAT_EQ(motion_statistics(fx, fy, 5, 1, pw, ph, &mean), 0.3f + 0.3f * 1.0f);
  EXPECT_FLOAT_EQ(mean, 3.0f);

  const float* slow_x[] = {nullptr, one.data()};
  const float* slow_y[] = {nullptr, zero.data()};
  EXPECT_FLOAT_EQ(motion_statistics(slow_x, slow_y, 2, 0, pw, ph, &mean), 0.3f + 0.3f / 3.0f);
  EXPECT_FLOAT_EQ(mean, 1.0f);

  const float* none[] = {nullptr, nullptr};
  EXPECT_FLOAT_EQ(motion_statistics(none, none, 2, 0, pw, ph, &mean), 0.3f);
  EXPECT_EQ(mean, 0.0f);
  EXPECT_FLOAT_EQ(motion_statistics(fx, fy, 5, 1, pw, ph, nullptr), 0.6f);
}

// --- job settings -----------------------------------------------------------------------

DenoiseParams zero_params() {
  DenoiseParams p;
  std::memset(&p, 0, sizeof p);
  return p;
}

std::string derive_output(const DenoiseParams& params, const ClipFacts& facts, JobSettings* settings) {
  ::testing::internal::CaptureStderr();
  *settings = derive_job_settings(params, facts);
  return ::testing::internal::GetCapturedStderr();
}

TEST(JobSettings, ZeroFilledParamsSelectDefaultsAndAMeasuredModel) {
  const DenoiseParams params = zero_params();
  EXPECT_TRUE(noise_model_requested(params));
  JobSettings s{};
  EXPECT_EQ(derive_output(params, ClipFacts{}, &s), "");
  EXPECT_EQ(s.window, 15);
  EXPECT_FLOAT_EQ(s.strength, 1.5f);
  EXPECT_EQ(s.noise_sigma, 0.0f);
  EXPECT_EQ(s.spatial_strength, 0.0f);
  EXPECT_EQ(s.chroma_boost, 1.0f);
  EXPECT_EQ(s.noise.black_level, 6032.0f);
  EXPECT_EQ(s.noise.shot_gain, 180.0f);
  EXPECT_EQ(s.noise.read_noise, 616.0f);

  DenoiseParams negative = params;
  negative.windowSize = -3;
  negative.strength = -1;
  negative.noiseSigma = -1;  // an override, not a request for the estimate
  negative.noiseBlackLevel = -5;
  EXPECT_TRUE(noise_model_requested(negative));
  s = derive_job_settings(negative, ClipFacts{});
  EXPECT_EQ(s.window, 15);
  EXPECT_FLOAT_EQ(s.strength, 1.5f);
  EXPECT_EQ(s.noise_sigma, -1.0f);
  EXPECT_EQ(s.noise.black_level, 6032.0f);
}

TEST(JobSettings, ProfiledModelReplacesDefaultsOnlyWhenAllFieldsAreUnset) {
  ClipFacts facts;
  facts.profile = {850.25f, 600.5f, 175.125f, 6010.0f, 9000.0f, 1};
  facts.profile_patch = centre_third(1920, 1080);
  JobSettings s{};
  EXPECT_EQ(derive_output(zero_params(), facts, &s),
            "NOISE_PROFILE: bl=6010.0 sg=175.125 rn=600.5 sigma=850.2 (patch 640x360 at 640,360)\n"
            "NOISE_PROFILE: using profiled values instead of defaults\n");
  EXPECT_EQ(s.noise.black_level, 6010.0f);
  EXPECT_EQ(s.noise.shot_gain, 175.125f);
  EXPECT_EQ(s.noise.read_noise, 600.5f);

  // A caller that gives one field keeps the defaults for the others and the profile is unused.
  DenoiseParams params = zero_params();
  params.noiseShotGain = 90;
  EXPECT_FALSE(noise_model_requested(params));
  EXPECT_EQ(derive_output(params, facts, &s), "");
  EXPECT_EQ(s.noise.black_level, 6032.0f);
  EXPECT_EQ(s.noise.shot_gain, 90.0f);
  EXPECT_EQ(s.noise.read_noise, 616.0f);

  facts.profile.valid = 0;
  EXPECT_EQ(derive_output(zero_params(), facts, &s), "");
  EXPECT_EQ(s.noise.black_level, 6032.0f);
}

TEST(JobSettings, CentreThirdUsesIntegerDivisions) {
  const PatchRect r = centre_third(1001, 500);
  EXPECT_EQ(r.width, 333);
  EXPECT_EQ(r.height, 166);
  EXPECT_EQ(r.x, 334);
  EXPECT_EQ(r.y, 167);
}

struct WindowCase {
  float motion;
  int window_size;
  int window;
  const char* line;  // "" = none
};

class WindowClamp : public ::testing::TestWithParam<WindowCase> {};

TEST_P(WindowClamp, LimitsTheWindowByMeasuredMotion) {
  const WindowCase& c = GetParam();
  DenoiseParams params = zero_params();
  params.motionAvg = c.motion;
  params.windowSize = c.window_size;
  JobSettings s{};
  EXPECT_EQ(derive_output(params, ClipFacts{}, &s), c.line);
  EXPECT_EQ(s.window, c.window);
}

INSTANTIATE_TEST_SUITE_P(
    Motion, WindowClamp,
    ::testing::Values(WindowCase{1.9f, 0, 15, ""},
                      WindowCase{2.0f, 0, 9, "denoise_core: motion=2.0 px \u2192 auto-clamped window 15 \u2192 9\n"},
                      WindowCase{4.99f, 12, 9, "denoise_core: motion=5.0 px \u2192 auto-clamped window 12 \u2192 9\n"},
                      WindowCase{5.0f, 0, 5, "denoise_core: motion=5.0 px \u2192 auto-clamped window 15 \u2192 5\n"},
                      WindowCase{3.0f, 7, 7, ""},    // already below the limit
                      WindowCase{8.0f, 5, 5, ""},    // at the limit
                      WindowCase{0.0f, 31, 31, ""},  // not measured
                      WindowCase{-2.0f, 0, 15, ""}));

struct ChromaCase {
  int wb_status;
  float r_over_g, b_over_g;
  float boost;
  const char* line;
};

class ChromaBoost : public ::testing::TestWithParam<ChromaCase> {};

TEST_P(ChromaBoost, FollowsTheClipWhiteBalance) {
  const ChromaCase& c = GetParam();
  ClipFacts facts;
  facts.wb_status = c.wb_status;
  facts.r_over_g = c.r_over_g;
  facts.b_over_g = c.b_over_g;
  JobSettings s{};
  EXPECT_EQ(derive_output(zero_params(), facts, &s), c.line);
  EXPECT_EQ(s.chroma_boost, c.boost);
  const NlmShape shape = job_nlm_shape(s);
  EXPECT_EQ(shape.parity_gain, c.boost);
  EXPECT_EQ(shape.flow_sigma, 2.0f);
  EXPECT_EQ(shape.motion_k, 1.5f);
}

INSTANTIATE_TEST_SUITE_P(
    WhiteBalance, ChromaBoost,
    ::testing::Values(ChromaCase{0, 1.0f, 0.9f, 1.0f, ""},
                      ChromaCase{0, 2.0f, 0.5f, 1.2f,
                                 "denoise_core: WB R/G=2.00 B/G=0.50 \u2192 chroma_boost=1.20 (sqrt scaling)\n"},
                      ChromaCase{0, 0.8f, 1.25f, 1.2f,
                                 "denoise_core: WB R/G=0.80 B/G=1.25 \u2192 chroma_boost=1.20 (sqrt scaling)\n"},
                      ChromaCase{-1, 2.0f, 2.0f, 1.0f, ""}));  // no white balance in the clip

struct SpatialCase {
  int use_cnn;
  float spatial;
  int cnn_loaded;
  float expected;
};

class SpatialOff : public ::testing::TestWithParam<SpatialCase> {};

TEST_P(SpatialOff, CnnTakesOverTheSpatialStage) {
  const SpatialCase& c = GetParam();
  DenoiseParams params = zero_params();
  params.useCNN = c.use_cnn;
  params.spatialStrength = c.spatial;
  ClipFacts facts;
  facts.cnn_loaded = c.cnn_loaded;
  JobSettings s{};
  const bool off = c.expected != c.spatial;
  EXPECT_EQ(derive_output(params, facts, &s),
            off ? "denoise_core: spatial OFF (CNN active, shadow texture protection)\n" : "");
  EXPECT_EQ(s.spatial_strength, c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cnn, SpatialOff,
                         ::testing::Values(SpatialCase{1, 0.5f, 1, 0.0f}, SpatialCase{1, 0.5f, 0, 0.5f},
                                           SpatialCase{0, 0.5f, 1, 0.5f}, SpatialCase{1, 0.0f, 1, 0.0f}));

struct ScheduleCase {
  float noise, motion;
  float blend;
  int passes;
  float pass2_blend;
  const char* lines;
};

class CnnScheduleTable : public ::testing::TestWithParam<ScheduleCase> {};

TEST_P(CnnScheduleTable, BlendAndPassesFollowNoiseAndMotion) {
  const ScheduleCase& c = GetParam();
  ::testing::internal::CaptureStderr();
  const CnnSchedule schedule = plan_cnn_schedule(c.noise, c.motion);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.lines);
  EXPECT_NEAR(schedule.blend, c.blend, 1e-5f);
  EXPECT_EQ(schedule.passes, c.passes);
  EXPECT_NEAR(schedule.pass2_blend, c.pass2_blend, 1e-5f);
}

INSTANTIATE_TEST_SUITE_P(
    Schedule, CnnScheduleTable,
    ::testing::Values(
        ScheduleCase{50, 0, 0.9f, 1, 0.4f, "denoise_core: noise=50 \u2192 CNN blend=0.90 (1-pass)\n"},
        ScheduleCase{120, 0, 0.94f, 1, 0.4f, "denoise_core: noise=120 \u2192 CNN blend=0.94 (1-pass)\n"},
        ScheduleCase{150, 0, 0.97f, 2, 0.4f,
                     "denoise_core: noise=150 \u2192 CNN blend=0.97 (2-pass)\ndenoise_core: CNN pass2 blend=0.40\n"},
        ScheduleCase{180, 0, 1.0f, 2, 0.5f,
                     "denoise_core: noise=180 \u2192 CNN blend=1.00 (2-pass)\ndenoise_core: CNN pass2 blend=0.50\n"},
        ScheduleCase{400, 0, 1.0f, 2, 0.5f,
                     "denoise_core: noise=400 \u2192 CNN blend=1.00 (2-pass)\ndenoise_core: CNN pass2 blend=0.50\n"},
        // Motion never lowers the blend; the motion floor 0.65..0.75 stays below the noise blend.
        ScheduleCase{50, 2.5f, 0.9f, 1, 0.4f,
                     "denoise_core: noise=50 \u2192 CNN blend=0.90 (1-pass)\n"
                     "denoise_core: motion=2.5 px \u2192 CNN blend=0.90\n"},
        ScheduleCase{50, 4.5f, 0.9f, 2, 0.4f,
                     "denoise_core: noise=50 \u2192 CNN blend=0.90 (1-pass)\n"
                     "denoise_core: motion=4.5 px \u2192 CNN blend=0.90 (2-pass)\n"},
        ScheduleCase{150, 4.0f, 0.97f, 2, 0.4f,
                     "denoise_core: noise=150 \u2192 CNN blend=0.97 (2-pass)\ndenoise_core: CNN pass2 blend=0.40\n"
                     "denoise_core: motion=4.0 px \u2192 CNN blend=0.97 (2-pass)\n"}));

TEST(JobSettings, ReportPrintsSettingsThenSchedule) {
  JobSettings s{};
  s.noise_sigma = 95.25f;
  s.strength = 1.5f;
  s.noise = default_noise_model;
  DenoiseParams params = zero_params();
  // Reported only with the CNN weights, which no test folder holds: the second attempt to load
  // them reports each name tried.
  params.protectSubjects = 1;
  ::testing::internal::CaptureStderr();
  report_job_settings(s, 9, params, 0);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "DIAG: noise_sigma=95.2, strength=1.50, window=9, vst_bl=6032 sg=180.0 rn=616, cnn=0\n"
            "DnCNN: cannot open postfilter_1ch_weights.bin\n"
            "DnCNN: cannot open ../postfilter_1ch_weights.bin\n"
            "denoise_core: noise=95 \u2192 CNN blend=0.92 (1-pass)\n");
}

TEST(JobSettings, SigmaIsEstimatedOnlyWhenExactlyZero) {
  const SyntheticClipSettings clip = noise_settings(128, 128);
  const Frame clean(size_t(clip.width) * size_t(clip.height), uint16_t(clip.black_level));
  const Frame frame = testsupport::noisy_frame(clip, clean);
  const float estimate = estimate_noise_sigma(frame.data(), clip.width, clip.height);
  for (const float configured : {-1.0f, 0.0f, 42.0f}) {
    JobSettings s{};
    s.noise_sigma = configured;
    resolve_noise_sigma(s, frame.data(), clip.width, clip.height);
    EXPECT_EQ(s.noise_sigma, configured == 0.0f ? estimate : configured) << configured;
  }
}

struct SwitchCase {
  float smoothed;
  int neighbour_limit;
  bool cache_mode, guided_pass;
};

class FrameSwitchTable : public ::testing::TestWithParam<SwitchCase> {};

TEST_P(FrameSwitchTable, FollowTheSmoothedMotion) {
  const SwitchCase& c = GetParam();
  const FrameSwitches s = frame_switches(c.smoothed);
  EXPECT_EQ(s.neighbour_limit, c.neighbour_limit);
  EXPECT_EQ(s.cache_mode, c.cache_mode);
  EXPECT_EQ(s.guided_pass, c.guided_pass);
}

INSTANTIATE_TEST_SUITE_P(Motion, FrameSwitchTable,
                         ::testing::Values(SwitchCase{0.34f, 14, true, true}, SwitchCase{0.35f, 14, true, false},
                                           SwitchCase{2.99f, 14, true, false}, SwitchCase{3.0f, 10, true, false},
                                           SwitchCase{4.99f, 10, true, false}, SwitchCase{5.0f, 10, false, false},
                                           SwitchCase{8.0f, 6, false, false}));

TEST(JobSettings, SmoothedMotionFollowsFlowSlowly) {
  float smoothed = initial_smoothed_motion;
  EXPECT_FLOAT_EQ(smoothed = update_smoothed_motion(smoothed, 12.0f), 3.0f);
  EXPECT_FLOAT_EQ(update_smoothed_motion(smoothed, 3.0f), 3.0f);
}

// --- clips --------------------------------------------------------------------------------

std::string write_clip(const SyntheticClipSettings& s, const char* tag) {
  const std::string dir = testsupport::make_temp_dir(tag) + "/clip";
  EXPECT_EQ(write_synthetic_clip(dir.c_str(), s), 0);
  return dir + "/noisy";
}

TEST(ClipFacts, ProfileAndWhiteBalanceOfASyntheticClip) {
  SyntheticClipSettings s = noise_settings(384, 288);
  s.frames = 1;
  const std::string clip = write_clip(s, "noise_facts");
  const ClipFacts facts = gather_clip_facts(clip.c_str(), zero_params());
  EXPECT_EQ(facts.profile.valid, 1);
  EXPECT_EQ(facts.profile_patch.width, 128);
  EXPECT_EQ(facts.profile_patch.x, 128);
  EXPECT_EQ(facts.wb_status, 0);
  EXPECT_FLOAT_EQ(facts.r_over_g, 1.0f / synthetic_as_shot_neutral[0]);
  EXPECT_FLOAT_EQ(facts.b_over_g, 1.0f / synthetic_as_shot_neutral[2]);
  EXPECT_EQ(facts.cnn_loaded, 0);

  DenoiseParams given = zero_params();
  given.noiseReadNoise = 500;
  EXPECT_EQ(gather_clip_facts(clip.c_str(), given).profile.valid, 0) << "profiled although the caller gave a model";

  const ClipFacts missing = gather_clip_facts((clip + "-missing").c_str(), zero_params());
  EXPECT_EQ(missing.profile.valid, 0);
  EXPECT_EQ(missing.wb_status, -1);
}

// The clip's black level (2048 here) is the model's default black and the profile's zero; a
// black the caller gives wins, and a clip without one keeps 6032. The clip's white level (its
// 12-bit full scale) reaches the settings whatever is given; without a clip, 16-bit full scale.
TEST(ClipFacts, ClipBlackLevelIsTheDefaultAndTheProfilesZero) {
  SyntheticClipSettings s = noise_settings(384, 288);
  s.frames = 1;
  s.black_level = 2048;
  const std::string clip = write_clip(s, "noise_black");
  struct Case {
    const char* what;
    float black, gain, read;  // DenoiseParams noise fields
    const char* path;
    float expected_black;
    bool profiled, clip_line;
    float expected_white;
  };
  const std::string missing = clip + "-missing";
  const Case cases[] = {
      {"nothing given: profiled from the clip's black", 0, 0, 0, clip.c_str(), 2048, true, true, 65520},
      {"gain and read given: the clip's black", 0, 150, 500, clip.c_str(), 2048, false, true, 65520},
      {"black given", 3000, 0, 0, clip.c_str(), 3000, false, false, 65520},
      {"whole model given", 3000, 150, 500, clip.c_str(), 3000, false, false, 65520},
      {"no clip: the default", 0, 150, 500, missing.c_str(), 6032, false, false, 65535},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DenoiseParams params = zero_params();
    params.noiseBlackLevel = c.black;
    params.noiseShotGain = c.gain;
    params.noiseReadNoise = c.read;
    const ClipFacts facts = gather_clip_facts(c.path, params);
    EXPECT_EQ(facts.profile.valid, c.profiled ? 1 : 0);
    if (c.profiled) {
      EXPECT_EQ(facts.profile.blackLevel, 2048.0f);
    }
    JobSettings settings{};
    const std::string printed = derive_output(params, facts, &settings);
    EXPECT_EQ(settings.noise.black_level, c.expected_black);
    EXPECT_EQ(settings.white_level, c.expected_white);
    EXPECT_EQ(printed.find("denoise_core: clip black level 2048.0 (R 2048 G 2048 G 2048 B 2048), 16-bit code values") !=
                  std::string::npos,
              c.clip_line)
        << printed;
  }
}

// A pan of (4, 2) mosaic pixels per frame is (2, 1) plane pixels: 2.24 per pair of frames.
// The whole-plane mean also holds the independently moving disc and the borders where the
// scene enters, so 15 % is allowed.
TEST(AnalyzeMotion, MedianMatchesAKnownPan) {
  SyntheticClipSettings s = noise_settings(384, 288);
  s.frames = 6;
  s.pan_x = 4;
  s.pan_y = 2;
  const std::string clip = write_clip(s, "noise_motion");
  float median = -1, maximum = -1;
  ASSERT_EQ(analyze_motion(clip.c_str(), &median, &maximum, nullptr, nullptr), 0);
  const float pan = std::hypot(s.pan_x, s.pan_y) / 2;
  EXPECT_NEAR(median, pan, 0.15f * pan);
  EXPECT_GE(maximum, median);
  EXPECT_LT(maximum, 2 * pan);

  // Stopping at the first progress call leaves one measured pair.
  struct Calls {
    int count = 0;
    int total = 0;
  } calls;
  const ProgressCallback stop = [](int32_t, int32_t total, void* context) -> int32_t {
    auto* c = static_cast<Calls*>(context);
    ++c->count;
    c->total = total;
    return 1;
  };
  ASSERT_EQ(analyze_motion(clip.c_str(), &median, &maximum, stop, &calls), 0);
  EXPECT_EQ(calls.count, 1);
  EXPECT_EQ(calls.total, 5);
  EXPECT_EQ(median, maximum);
}

TEST(AnalyzeMotion, OneFrameClipAndMissingClip) {
  SyntheticClipSettings s = noise_settings(64, 64);
  s.frames = 1;
  const std::string clip = write_clip(s, "noise_one_frame");
  float median = -1, maximum = -1;
  EXPECT_EQ(analyze_motion(clip.c_str(), &median, &maximum, nullptr, nullptr), 0);
  EXPECT_EQ(median, 0.0f);
  EXPECT_EQ(maximum, 0.0f);
  median = maximum = -1;
  EXPECT_EQ(analyze_motion((clip + "-missing").c_str(), &median, &maximum, nullptr, nullptr), -1);
  EXPECT_EQ(analyze_motion(nullptr, &median, &maximum, nullptr, nullptr), -1);
  EXPECT_EQ(median, -1.0f);
}

// A file of the weights' name is not yet weights: one that does not parse leaves the CNN
// unavailable, so the job keeps its spatial stage.
TEST(CnnWeights, AFileOfTheRightNameIsNotEnough) {
  const std::string dir = testsupport::make_temp_dir("noise_cnn");
  ASSERT_EQ(setenv("QUENRA_MODEL_DIR", dir.c_str(), 1), 0);
  ASSERT_TRUE(testsupport::write_bytes(dir + "/postfilter_1ch_weights.bin", {1, 2, 3, 4}));
  EXPECT_EQ(cnn_available(), 0);
}

}  // namespace
