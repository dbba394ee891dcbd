#include "engine/noise_fit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "formats/clip.h"
#include "synthetic/synthetic_clip.h"
#include "tests/support/noisy_frame.h"
#include "tests/support/peers.h"

namespace {

using Frame = std::vector<uint16_t>;

SyntheticClipSettings sensor(float gain, float read, int width = 1024, int height = 576) {
  SyntheticClipSettings s;
  s.width = width;
  s.height = height;
  s.shot_gain = gain;
  s.read_noise = read;
  return s;
}

Frame scene(const SyntheticClipSettings& s) {
  Frame clean(size_t(s.width) * size_t(s.height));
  render_synthetic_clean_frame(s, 0, clean.data());
  return clean;
}

// A clean frame whose sample (x, y) is black + above(x, y), clamped to 16 bits.
Frame drawn(const SyntheticClipSettings& s, const std::function<double(int, int)>& above) {
  Frame clean(size_t(s.width) * size_t(s.height));
  for (int y = 0; y < s.height; ++y)
    for (int x = 0; x < s.width; ++x)
      clean[size_t(y) * size_t(s.width) + size_t(x)] =
          uint16_t(std::lround(std::clamp(double(s.black_level) + above(x, y), 0.0, 65535.0)));
  return clean;
}

constexpr NoiseModel untouched = {-1.0f, -2.0f, -3.0f};

// The fit of one frame alone (spatial statistics only) on a 16-bit sensor; false, model
// untouched, when there is no line.
bool fit_noise_model(const uint16_t* mosaic, int width, int height, const SiteBlack& black, NoiseModel* model) {
  NoiseFitter fitter(width, height, black);
  fitter.add_frame(mosaic);
  SensorRange sensor;
  sensor.black = black;
  const NoiseFit fit = fitter.fit(sensor);
  if (fit.valid) *model = fit.model;
  return fit.valid;
}

void expect_untouched(const NoiseModel& m) {
  EXPECT_EQ(m.black_level, untouched.black_level);
  EXPECT_EQ(m.shot_gain, untouched.shot_gain);
  EXPECT_EQ(m.read_noise, untouched.read_noise);
}

// Total noise deviation at mid-grey, halfway from black to the top of the 16-bit range.
double mid_grey_sigma(const SyntheticClipSettings& s) {
  const double above = (65535.0 - s.black_level) / 2;
  return std::sqrt(double(s.shot_gain) * above + double(s.read_noise) * s.read_noise);
}

void expect_fit(const SyntheticClipSettings& s, const Frame& noisy, double gain_tolerance, double read_tolerance) {
  NoiseModel m = untouched;
  ASSERT_TRUE(fit_noise_model(noisy.data(), s.width, s.height, uniform_black(s.black_level), &m));
  EXPECT_EQ(m.black_level, s.black_level);
  EXPECT_NEAR(m.shot_gain, s.shot_gain, gain_tolerance * s.shot_gain);
  EXPECT_NEAR(m.read_noise, s.read_noise, read_tolerance);
}

// The photograph-like scene (sky, textured ground, brick wall, fabric, resolution targets):
// gain within 15 %, read noise within 20 %, except where read noise is a few per cent of the
// mid-grey noise and leaves no trace beside the shot noise; there, within 10 % of that.
TEST(FitNoiseModel, RecoversSensorsFromTexturedScene) {
  struct Case {
    float gain, read;
    bool read_resolvable;
  };
  const Case cases[] = {{54, 53, false}, {180, 616, true}, {410, 340, true}, {803, 659, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "gain " << c.gain << " read " << c.read);
    const SyntheticClipSettings s = sensor(c.gain, c.read);
    expect_fit(s, testsupport::noisy_frame(s, scene(s)), 0.15,
               c.read_resolvable ? 0.2 * c.read : 0.1 * mid_grey_sigma(s));
  }
}

// Content the fit has to see through: a texture-free ramp (tight), sharp-edged patches whose
// edge blocks fill bins of their own, and a scene clipped at both ends (black at 1000, so the
// shadows hit 0, and doubled contrast so the highlights saturate).
TEST(FitNoiseModel, SeesThroughEdgesAndClipping) {
  const SyntheticClipSettings sensible = sensor(180, 616);
  const auto ramp = [&](int x, int y) { return 50000.0 * (x + 0.3 * y) / (sensible.width + 0.3 * sensible.height); };
  const auto patches = [](int x, int y) {
    constexpr double levels[] = {300, 2500, 7000, 15000, 26000, 40000};
    const double level = levels[(x / 96 + y / 192) % 6];
    return ((x / 24 + y / 24) % 2) ? level : 0.2 * level;
  };
  SyntheticClipSettings low_black = sensible;
  low_black.black_level = 1000;
  Frame clipped = scene(low_black);
  for (uint16_t& v : clipped)
    v = uint16_t(std::min(65535.0, low_black.black_level + 2.0 * (v - low_black.black_level)));

  struct Case {
    const char* name;
    SyntheticClipSettings settings;
    Frame clean;
    double gain_tolerance, read_tolerance;
  };
  const Case cases[] = {
      {"ramp", sensible, drawn(sensible, ramp), 0.03, 0.05 * 616},
      {"patches", sensible, drawn(sensible, patches), 0.15, 0.2 * 616},
      {"clipped", low_black, clipped, 0.15, 0.2 * 616},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_fit(c.settings, testsupport::noisy_frame(c.settings, c.clean), c.gain_tolerance, c.read_tolerance);
  }
}

// One level, or no noise, gives no line: the model stays as it was.
TEST(FitNoiseModel, RefusesFramesWithoutALine) {
  const SyntheticClipSettings s = sensor(180, 616, 512, 512);
  const size_t samples = size_t(s.width) * size_t(s.height);
  struct Case {
    const char* name;
    Frame frame;
  };
  const Case cases[] = {
      {"uniform grey", testsupport::noisy_frame(s, Frame(samples, 30000))},
      {"saturated", Frame(samples, 65535)},
      {"noiseless ramp", drawn(s, [](int x, int) { return 100.0 * x; })},
      {"black", Frame(samples, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NoiseModel m = untouched;
    EXPECT_FALSE(fit_noise_model(c.frame.data(), s.width, s.height, uniform_black(s.black_level), &m));
    expect_untouched(m);
  }
}

// A sensor whose colours sit on different black levels: each colour's blocks are measured
// from their own black. Measured from the mean black instead, the red and blue shadows land
// in the wrong bins and the line bends.
TEST(FitNoiseModel, SubtractsEachSitesOwnBlack) {
  SyntheticClipSettings s = sensor(180, 616);
  s.black_level = 2048;
  const SiteBlack black = {1000, 3000, 3000, 9000};
  Frame clean = scene(s);
  for (int y = 0; y < s.height; ++y)
    for (int x = 0; x < s.width; ++x) {
      uint16_t& v = clean[size_t(y) * size_t(s.width) + size_t(x)];
      v = uint16_t(std::clamp(double(v) - s.black_level + double(black[size_t(2 * (y % 2) + x % 2)]), 0.0, 65535.0));
    }
  // Noise is drawn around each sample's own level, so it follows the site's black.
  SyntheticClipSettings noise = s;
  Frame noisy(clean.size());
  for (int site = 0; site < 4; ++site) {
    noise.black_level = black[size_t(site)];
    Frame part(clean.size());
    add_synthetic_noise(noise, 0, clean.data(), part.data());
    for (int y = site / 2; y < s.height; y += 2)
      for (int x = site % 2; x < s.width; x += 2)
        noisy[size_t(y) * size_t(s.width) + size_t(x)] = part[size_t(y) * size_t(s.width) + size_t(x)];
  }
  NoiseModel per_site = untouched;
  ASSERT_TRUE(fit_noise_model(noisy.data(), s.width, s.height, black, &per_site));
  EXPECT_EQ(per_site.black_level, mean_black(black));
  EXPECT_NEAR(per_site.shot_gain, s.shot_gain, 0.15 * s.shot_gain);
  EXPECT_NEAR(per_site.read_noise, s.read_noise, 0.2 * s.read_noise);
  NoiseModel mean = untouched;
  if (fit_noise_model(noisy.data(), s.width, s.height, uniform_black(mean_black(black)), &mean)) {
    EXPECT_GT(std::abs(mean.read_noise - s.read_noise), 0.2 * s.read_noise)
        << "the mean black should not fit " << mean.shot_gain << " " << mean.read_noise;
  }
}

// Frames with too few blocks, absent frames and a meaningless black level fail cleanly.
TEST(FitNoiseModel, FailsCleanlyOnTinyOrInvalidInput) {
  const SyntheticClipSettings s = sensor(180, 616, 64, 48);
  const Frame tiny = testsupport::noisy_frame(s, scene(s));
  struct Case {
    const char* name;
    const uint16_t* mosaic;
    int width, height;
    SiteBlack black;
  };
  const SiteBlack usual = uniform_black(6032);
  const Case cases[] = {
      {"64 x 48", tiny.data(), 64, 48, usual},
      {"18 x 18", tiny.data(), 18, 18, usual},
      {"2 x 2", tiny.data(), 2, 2, usual},
      {"empty", tiny.data(), 0, 0, usual},
      {"negative size", tiny.data(), -64, 48, usual},
      {"null", nullptr, 64, 48, usual},
      {"black not a number", tiny.data(), 64, 48, {6032, std::numeric_limits<float>::quiet_NaN(), 6032, 6032}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NoiseModel m = untouched;
    EXPECT_FALSE(fit_noise_model(c.mosaic, c.width, c.height, c.black, &m));
    expect_untouched(m);
  }
}

// --- wiring into the job settings ------------------------------------------------------

DenoiseParams hq_params() {
  DenoiseParams p;
  std::memset(&p, 0, sizeof p);
  p.tfMode = 3;
  return p;
}

JobSettings derive_quietly(const DenoiseParams& params, const ClipFacts& facts, std::string* printed) {
  testing::internal::CaptureStderr();
  const JobSettings settings = derive_job_settings(params, facts);
  *printed = testing::internal::GetCapturedStderr();
  return settings;
}

// The HQ mode replaces the centre-patch profile with its measurement (here of a one-frame clip);
// the other modes keep the profile, and a caller's model is never measured over.
TEST(HqNoiseModel, MeasuredOnlyInHqModeWithoutAGivenModel) {
  SyntheticClipSettings s;
  s.width = 640;
  s.height = 360;
  s.frames = 1;
  const std::string dir = testsupport::make_temp_dir("noise_fit") + "/clip";
  ASSERT_EQ(write_synthetic_clip(dir.c_str(), s), 0);
  const std::string clip = dir + "/noisy";

  const ClipFacts hq = gather_clip_facts(clip.c_str(), hq_params());
  const NoiseFit& fit = hq.hq_fit.fit;
  ASSERT_TRUE(fit.valid);
  EXPECT_EQ(hq.profile.valid, 0);
  EXPECT_NEAR(fit.model.shot_gain, s.shot_gain, 0.15 * s.shot_gain);
  EXPECT_NEAR(fit.model.read_noise, s.read_noise, 0.2 * s.read_noise);
  std::string printed;
  JobSettings settings = derive_quietly(hq_params(), hq, &printed);
  EXPECT_EQ(settings.noise.shot_gain, fit.model.shot_gain);
  EXPECT_EQ(settings.noise.read_noise, fit.model.read_noise);
  EXPECT_EQ(settings.noise_source, NoiseSource::fitted);
  EXPECT_NE(printed.find("HQ noise model measured on 1 frame (0 pairs) of 0-0, spatial"), std::string::npos) << printed;
  EXPECT_EQ(printed.find("NOISE_PROFILE"), std::string::npos) << printed;

  ClipFacts failed = hq;
  failed.hq_fit.fit.valid = false;
  settings = derive_quietly(hq_params(), failed, &printed);
  EXPECT_EQ(settings.noise.shot_gain, default_noise_model.shot_gain);
  EXPECT_EQ(settings.noise.read_noise, default_noise_model.read_noise);
  EXPECT_NE(printed.find("HQ noise model fit failed"), std::string::npos) << printed;

  DenoiseParams nlm = hq_params();
  nlm.tfMode = 0;
  const ClipFacts profiled = gather_clip_facts(clip.c_str(), nlm);
  EXPECT_FALSE(profiled.hq_fit.fit.valid);
  EXPECT_EQ(profiled.profile.valid, 1);
  settings = derive_quietly(nlm, profiled, &printed);
  EXPECT_EQ(settings.noise.shot_gain, profiled.profile.shotGain);
  EXPECT_EQ(printed.find("HQ noise model"), std::string::npos) << printed;

  DenoiseParams given = hq_params();
  given.noiseShotGain = 100;
  const ClipFacts not_measured = gather_clip_facts(clip.c_str(), given);
  EXPECT_FALSE(not_measured.hq_fit.fit.valid);
  settings = derive_quietly(given, not_measured, &printed);
  EXPECT_EQ(settings.noise.shot_gain, 100.0f);
  EXPECT_EQ(printed.find("HQ noise model"), std::string::npos) << printed;
}

// A clip's own black level, not the default, is the zero the fit measures from: with blacks
// far from 6032 the default reads shadows as black (or black as signal) and misses the model.
TEST(HqNoiseModel, FitsFromTheClipsBlackLevel) {
  for (const float black : {2048.0f, 12000.0f}) {
    SCOPED_TRACE(black);
    SyntheticClipSettings s;
    s.width = 640;
    s.height = 360;
    s.frames = 1;
    s.black_level = black;
    const std::string dir = testsupport::make_temp_dir("noise_fit_black") + "/clip";
    ASSERT_EQ(write_synthetic_clip(dir.c_str(), s), 0);
    const std::string clip = dir + "/noisy";
    const ClipFacts facts = gather_clip_facts(clip.c_str(), hq_params());
    const NoiseFit& fit = facts.hq_fit.fit;
    ASSERT_TRUE(fit.valid);
    EXPECT_EQ(fit.model.black_level, black);
    EXPECT_NEAR(fit.model.shot_gain, s.shot_gain, 0.15 * s.shot_gain);
    EXPECT_NEAR(fit.model.read_noise, s.read_noise, 0.2 * s.read_noise);
  }
}

// --- measured over several frames ------------------------------------------------------

struct ClipCase {
  const char* name;
  SyntheticClipSettings::Scene scene;
  float gain, read;
  float pan_x, pan_y;
  float fade;
};

SyntheticClipSettings clip_settings(const ClipCase& c, int frames) {
  SyntheticClipSettings s;
  s.width = 640;
  s.height = 360;
  s.frames = frames;
  s.scene = c.scene;
  s.shot_gain = c.gain;
  s.read_noise = c.read;
  s.pan_x = c.pan_x;
  s.pan_y = c.pan_y;
  s.fade = c.fade;
  return s;
}

// The sensor a synthetic clip's DNGs describe: 12 bits, white at the top of the range.
SensorRange synthetic_sensor(const SyntheticClipSettings& s) {
  SensorRange sensor;
  sensor.black = uniform_black(s.black_level);
  sensor.white = 65535 - 15;
  sensor.bits = s.bits;
  return sensor;
}

// Writes the clip and fits its noisy sequence over [start, end) (end 0: the whole clip).
ClipNoiseFit fit_written_clip(const std::string& dir, const SyntheticClipSettings& s, int start = 0, int end = 0) {
  ClipReader reader{};
  if (clip_open(&reader, (dir + "/noisy").c_str()) != 0) return {};
  const ClipNoiseFit fit = fit_clip_noise(&reader, start, end > 0 ? end : reader.frame_count, synthetic_sensor(s));
  clip_close(&reader);
  return fit;
}

// Gain within 15 %, read noise within 20 % on every kind of content that fooled the fit of one
// frame's spatial statistics: stills of strong fine texture at low noise (true 54/53 used to fit
// 1139/1), the same texture panning fast by whole plane samples and at a fractional pace (which
// the shift cannot align: the curve takes up the texture left), the landscape at that pace and
// fading to black, and the landscape that fitted well already. Each is measured on 5 pairs of 12
// frames stored at 12 bits, mostly from the temporal differences.
TEST(FitClipNoise, RecoversSensorsFromTextureMotionAndFades) {
  using Scene = SyntheticClipSettings::Scene;
  const ClipCase cases[] = {
      {"landscape, slow pan", Scene::landscape, 180, 616, 1.5f, 0.5f, 0},
      {"detailed still, low noise", Scene::detailed, 54, 53, 0, 0, 0},
      {"detailed still, high noise", Scene::detailed, 410, 340, 0, 0, 0},
      {"detailed, pan 30 px", Scene::detailed, 180, 616, 30, 0, 0},
      {"detailed, pan 7.3 x 2.1 px", Scene::detailed, 180, 616, 7.3f, 2.1f, 0},
      {"landscape, pan 7.3 x 2.1 px", Scene::landscape, 180, 616, 7.3f, 2.1f, 0},
      {"landscape fading to black", Scene::landscape, 180, 616, 1.5f, 0.5f, -0.07f},
  };
  const std::string root = testsupport::make_temp_dir("noise_fit_clips");
  for (const ClipCase& c : cases) {
    SCOPED_TRACE(c.name);
    const SyntheticClipSettings s = clip_settings(c, 12);
    const std::string dir = root + "/" + std::to_string(&c - cases);
    ASSERT_EQ(write_synthetic_clip(dir.c_str(), s), 0);
    const ClipNoiseFit measured = fit_written_clip(dir, s);
    EXPECT_EQ(measured.pairs, 5);
    EXPECT_EQ(measured.first_frame, 0);
    EXPECT_EQ(measured.last_frame, 11);
    const NoiseFit& f = measured.fit;
    ASSERT_TRUE(f.valid);
    EXPECT_TRUE(f.plausible);
    EXPECT_NE(f.method, NoiseFitMethod::spatial);
    EXPECT_GT(f.confidence, 0.5f);
    EXPECT_NEAR(f.model.shot_gain, c.gain, 0.15 * c.gain);
    EXPECT_NEAR(f.model.read_noise, c.read, 0.2 * c.read);
  }
}

// The fit reads only frames inside the job's range: a clip whose first six frames are another
// scene on a far noisier sensor measures the quiet detailed still of frames 6 to 17 when the
// range starts at 6, through the job's settings as through the fit itself.
TEST(FitClipNoise, MeasuresInsideTheRange) {
  using Scene = SyntheticClipSettings::Scene;
  const SyntheticClipSettings before = clip_settings({"", Scene::landscape, 800, 1200, 3, 1, 0}, 6);
  const SyntheticClipSettings after = clip_settings({"", Scene::detailed, 54, 53, 0, 0, 0}, 12);
  const std::string root = testsupport::make_temp_dir("noise_fit_range");
  ASSERT_EQ(write_synthetic_clip((root + "/before").c_str(), before), 0);
  ASSERT_EQ(write_synthetic_clip((root + "/after").c_str(), after), 0);
  // One sequence: the noisy frames of `before`, then those of `after` numbered on.
  const std::string joined = root + "/joined";
  ASSERT_EQ(std::rename((root + "/before").c_str(), joined.c_str()), 0);
  for (int i = 0; i < after.frames; ++i) {
    char from[64], to[64];
    std::snprintf(from, sizeof from, "/after/noisy/frame_%06d.dng", i);
    std::snprintf(to, sizeof to, "/joined/noisy/frame_%06d.dng", before.frames + i);
    ASSERT_EQ(std::rename((root + from).c_str(), (root + to).c_str()), 0);
  }

  const ClipNoiseFit inside = fit_written_clip(joined, after, 6, 18);
  EXPECT_GE(inside.first_frame, 6);
  EXPECT_EQ(inside.last_frame, 17);
  ASSERT_TRUE(inside.fit.valid);
  EXPECT_NEAR(inside.fit.model.shot_gain, 54, 0.15 * 54);
  EXPECT_NEAR(inside.fit.model.read_noise, 53, 0.2 * 53);

  DenoiseParams params = hq_params();
  params.startFrame = 6;
  const ClipFacts facts = gather_clip_facts((joined + "/noisy").c_str(), params);
  EXPECT_GE(facts.hq_fit.first_frame, 6);
  EXPECT_EQ(facts.hq_fit.fit.model.shot_gain, inside.fit.model.shot_gain);
  std::string printed;
  (void)derive_quietly(params, facts, &printed);
  EXPECT_NE(printed.find("HQ noise model measured on 10 frames (5 pairs) of 6-17, temporal"), std::string::npos)
      << printed;

  // And the first six frames are the noisy sensor's.
  const ClipNoiseFit first = fit_written_clip(joined, before, 0, 6);
  EXPECT_EQ(first.first_frame, 0);
  EXPECT_LE(first.last_frame, 5);
  ASSERT_TRUE(first.fit.valid);
  EXPECT_NEAR(first.fit.model.shot_gain, 800, 0.15 * 800);
}

// Noise no sensor makes: a gain of 600 code values per electron without read noise (no sensor
// reads below a third of an electron). The line is flagged, and the model that stands is
// plausible and under the measurement at every level (it smooths less than the line would), with
// a lower confidence.
TEST(FitClipNoise, ImplausibleLinesFallBackToALowerModel) {
  SyntheticClipSettings s = sensor(600, 0, 640, 360);
  s.pan_x = s.pan_y = 0;
  Frame clean = scene(s);
  Frame a(clean.size()), b(clean.size());
  add_synthetic_noise(s, 0, clean.data(), a.data());
  add_synthetic_noise(s, 1, clean.data(), b.data());
  NoiseFitter fitter(s.width, s.height, uniform_black(s.black_level));
  fitter.add_pair(a.data(), b.data());
  SensorRange sensor;
  sensor.black = uniform_black(s.black_level);
  const NoiseFit f = fitter.fit(sensor);
  ASSERT_TRUE(f.valid);
  EXPECT_FALSE(f.plausible);
  EXPECT_NEAR(f.line.shot_gain, s.shot_gain, 0.15 * s.shot_gain);
  const NoiseLimits limits = noise_limits(sensor);
  EXPECT_LE(f.model.shot_gain, limits.max_gain * 1.0001);
  EXPECT_GE(f.model.read_noise, limits.read_floor(f.model.shot_gain) * 0.9999);
  // Over the levels the scene's bins cover (below them the floor of the read noise lifts it).
  for (const double above : {5000.0, 20000.0, 50000.0}) {
    SCOPED_TRACE(above);
    const double line = double(f.line.shot_gain) * above + double(f.line.read_noise) * f.line.read_noise;
    const double model = double(f.model.shot_gain) * above + double(f.model.read_noise) * f.model.read_noise;
    EXPECT_LE(model, 1.1 * line);
  }
  EXPECT_LT(f.confidence, 0.5f);

  DenoiseParams params = hq_params();
  ClipFacts facts;
  facts.hq_fit.fit = f;
  facts.hq_fit.frames_read = 2;
  facts.hq_fit.pairs = 1;
  facts.hq_fit.first_frame = 0;
  facts.hq_fit.last_frame = 1;
  std::string printed;
  const JobSettings settings = derive_quietly(params, facts, &printed);
  EXPECT_EQ(settings.noise_source, NoiseSource::fallback);
  EXPECT_EQ(settings.noise.shot_gain, f.model.shot_gain);
  EXPECT_NE(printed.find("HQ noise model bounded on 2 frames (1 pair) of 0-1"), std::string::npos) << printed;
  EXPECT_NE(printed.find("is implausible for the sensor"), std::string::npos) << printed;
}

// A range the reader cannot deliver, or frames with nothing to measure, give no model and the
// job keeps the default, saying so.
TEST(FitClipNoise, FailsWithoutFramesOrNoise) {
  SyntheticClipSettings s;
  s.width = 256;
  s.height = 128;
  s.frames = 4;
  s.read_noise = 0;
  s.shot_gain = 1e-3f;  // a noiseless clip, to the stored depth
  const std::string dir = testsupport::make_temp_dir("noise_fit_fail") + "/clip";
  ASSERT_EQ(write_synthetic_clip(dir.c_str(), s), 0);
  EXPECT_FALSE(fit_written_clip(dir, s).fit.valid);
  const ClipNoiseFit past_end = fit_written_clip(dir, s, 4, 9);
  EXPECT_FALSE(past_end.fit.valid);
  EXPECT_EQ(past_end.frames_read, 0);
  EXPECT_FALSE(fit_clip_noise(nullptr, 0, 4, synthetic_sensor(s)).fit.valid);

  ClipFacts facts;
  facts.hq_fit = past_end;
  std::string printed;
  const JobSettings settings = derive_quietly(hq_params(), facts, &printed);
  EXPECT_EQ(settings.noise_source, NoiseSource::defaults);
  EXPECT_NE(printed.find("HQ noise model fit failed on no readable frame"), std::string::npos) << printed;
}

}  // namespace
