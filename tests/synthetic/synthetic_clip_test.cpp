/*
 * Checks the synthetic clip generator from its noise statistics, through the geometry of its
 * scene, to the files it writes. Small helpers render a clean frame and lay noise on it in memory,
 * and the tests compare these frames with a statistical model, with shifted copies of each other,
 * or with what the clip layer reads back from disk. Most settings stay at their defaults, so the
 * thresholds and the expected clip.txt depend on those defaults. Tests that skip pixels also
 * assert how many were compared, so that they cannot pass on nothing.
 */
#include "synthetic/synthetic_clip.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/parallel.h"
#include "formats/clip.h"
#include "formats/dng/dng.h"
#include "tests/support/peers.h"

namespace {

using Frame = std::vector<uint16_t>;

// Everything but the size keeps its default, including the black level, gain, read noise, pan and
// seed.
SyntheticClipSettings sized(int width, int height) {
  SyntheticClipSettings s;
  s.width = width;
  s.height = height;
  return s;
}

Frame clean_frame(const SyntheticClipSettings& s, int frame) {
  Frame out(size_t(s.width) * size_t(s.height));
  render_synthetic_clean_frame(s, frame, out.data());
  return out;
}

// The noise depends on the settings and the frame number as well as on the clean samples, so
// callers pass the same frame number to repeat a draw.
Frame noisy_frame(const SyntheticClipSettings& s, int frame, const Frame& clean) {
  Frame out(clean.size());
  add_synthetic_noise(s, frame, clean.data(), out.data());
  return out;
}

// The loop runs over a's length, so b must be at least as long.
size_t count_differences(const Frame& a, const Frame& b) {
  size_t n = 0;
  for (size_t i = 0; i < a.size(); ++i) n += a[i] != b[i];
  return n;
}

// --- noise model ------------------------------------------------------------------------

struct NoiseCase {
  float above_black;  // clean level above the black level
};

class SyntheticNoise : public ::testing::TestWithParam<NoiseCase> {};

// On a flat patch the noisy samples must have the model's mean, variance and (Poisson) third
// moment, gain^3 * electrons, and neighbours must be uncorrelated.
TEST_P(SyntheticNoise, FlatPatchMatchesPoissonGaussianModel) {
  // 262144 samples make the standard error of the mean sigma / 512, tight enough to expose small
  // biases.
  const SyntheticClipSettings s = sized(512, 512);
  const double level = double(s.black_level) + GetParam().above_black;
  const Frame clean(size_t(s.width) * size_t(s.height), uint16_t(level));
  const Frame noisy = noisy_frame(s, 3, clean);

  const double n = double(noisy.size());
  double sum = 0;
  for (const uint16_t v : noisy) sum += v;
  const double mean = sum / n;
  double m2 = 0, m3 = 0, neighbours = 0;
  for (size_t i = 0; i < noisy.size(); ++i) {
    // Deviations are taken from the measured mean, not the model's, so an offset in the mean is
    // reported by its own check and does not leak into the higher moments.
    const double d = noisy[i] - mean;
    m2 += d * d;
    m3 += d * d * d;
    // Pairs run through the flat array, so a row's last sample is paired with the next row's
    // first; on a flat patch that pair should be just as independent.
    if (i + 1 < noisy.size()) neighbours += d * (noisy[i + 1] - mean);
  }
  m2 /= n - 1;
  m3 /= n;
  const double correlation = neighbours / (n - 1) / m2;

  // Electrons are Poisson, so their variance equals their mean, and scaling by the gain gives gain
  // * above_black. With gain 180, read noise 616 and 600 above black, that is 108000 + 379456 =
  // 487456, a sigma of about 698.
  const double gain = s.shot_gain, read = s.read_noise, electrons = GetParam().above_black / gain;
  const double model_variance = gain * GetParam().above_black + read * read;
  // Gaussian read noise is symmetric and adds nothing to the third moment, so this term isolates
  // the Poisson part. At 600 above black it is 19.4 million.
  const double model_m3 = gain * gain * gain * electrons;
  const double sigma = std::sqrt(model_variance);
  // Four standard errors of each estimate (normal approximation of the sampling spread), plus
  // half a code value of rounding on the mean.
  EXPECT_NEAR(mean, level, 4 * sigma / std::sqrt(n) + 0.5);
  // For a normal distribution the sample variance has a relative standard error of sqrt(2 / n), so
  // the tolerance here is about 1.1 percent.
  EXPECT_NEAR(m2, model_variance, 4 * model_variance * std::sqrt(2 / n));
  // The factor 15 comes from the sixth moment of a normal distribution. At 600 above black the
  // tolerance is about 10.3 million, well below the expected 19.4 million, so purely Gaussian
  // noise would fail.
  EXPECT_NEAR(m3, model_m3, 4 * std::sqrt(15 / n) * sigma * sigma * sigma);
  EXPECT_LT(std::abs(correlation), 4 / std::sqrt(n));
}

// At the black level, in the exact small-mean Poisson range, and in the rejection-sampled range.
INSTANTIATE_TEST_SUITE_P(Levels, SyntheticNoise,
                         ::testing::Values(NoiseCase{0}, NoiseCase{600}, NoiseCase{2000}, NoiseCase{30000}));

TEST(SyntheticClipDeterminism, SameForSeedAndFrameWhateverTheThreadCount) {
  const SyntheticClipSettings s = sized(256, 128);
  const Frame clean = clean_frame(s, 2);
  const Frame noisy = noisy_frame(s, 2, clean);
  // A repeated call must give the same samples, so no generator state may carry over between
  // calls.
  EXPECT_EQ(noisy, noisy_frame(s, 2, clean));
  {
    // The frames made before this block are compared with frames rendered while one_thread is
    // alive; noise drawn in the order threads happen to run would differ.
    const base::ThreadLimit one_thread(1);
    EXPECT_EQ(clean, clean_frame(s, 2));
    EXPECT_EQ(noisy, noisy_frame(s, 2, clean));
  }
  // Another frame or another seed draws fresh noise almost everywhere; the scene stays.
  SyntheticClipSettings reseeded = s;
  reseeded.seed = 2;
  EXPECT_EQ(clean, clean_frame(reseeded, 2));
  // Two independent draws can round to the same code value, so a tenth of the samples may
  // coincide.
  EXPECT_GT(count_differences(noisy, noisy_frame(s, 3, clean)), noisy.size() * 9 / 10);
  EXPECT_GT(count_differences(noisy, noisy_frame(reseeded, 2, clean)), noisy.size() * 9 / 10);
}

// --- scene --------------------------------------------------------------------------------

TEST(SyntheticScene, CleanFrameSpansShadowToNearWhiteInColour) {
  const SyntheticClipSettings s;
  const Frame clean = clean_frame(s, 0);
  const double black = s.black_level, range = 65535.0 - black;
  uint16_t lowest = 65535, highest = 0;
  double channel_sum[3] = {0, 0, 0};
  for (int y = 0; y < s.height; ++y) {
    for (int x = 0; x < s.width; ++x) {
      const uint16_t v = clean[size_t(y) * size_t(s.width) + size_t(x)];
      lowest = std::min(lowest, v);
      highest = std::max(highest, v);
      // In an RGGB cell the sum of the two parities is 0 at red, 1 at both greens and 2 at blue.
      channel_sum[(y & 1) + (x & 1)] += v - black;
    }
  }
  EXPECT_GE(lowest, black);
  // With the default black level of 6032 the range is 59503, so the darkest sample must lie below
  // about 6627 and the brightest above about 56610.
  EXPECT_LT(lowest, black + 0.01 * range) << "no deep shadow";
  EXPECT_GT(highest, black + 0.85 * range) << "no near-white highlight";
  EXPECT_LT(highest, 65535) << "clean frame clips";
  // RGGB: a quarter of the samples are red, half green, a quarter blue.
  const double r = channel_sum[0] / 1, g = channel_sum[1] / 2, b = channel_sum[2] / 1;
  EXPECT_GT(std::abs(r - g), 0.1 * g);
  EXPECT_GT(std::abs(b - g), 0.1 * g);
  EXPECT_GT(std::abs(r - b), 0.05 * g);
}

// A positive margin widens the disc to take in its edge; a negative one shrinks it to the
// interior. Callers pass pixel centres, hence their + 0.5.
bool near_object(const SyntheticObject& o, double x, double y, double margin) {
  return std::hypot(x - o.center_x, y - o.center_y) < o.radius + margin;
}

struct PanCase {
  float pan_x, pan_y;
  int later_frame;  // frame compared with frame 0; pan * later_frame is a whole even offset
};

class SyntheticPan : public ::testing::TestWithParam<PanCase> {};

// Where the pan adds up to a whole number of Bayer cells, the later frame is frame 0 moved by
// that offset, sample for sample, everywhere but around the object.
TEST_P(SyntheticPan, BackgroundIsFrameZeroShiftedByThePan) {
  SyntheticClipSettings s = sized(512, 288);
  s.pan_x = GetParam().pan_x;
  s.pan_y = GetParam().pan_y;
  const int k = GetParam().later_frame;
  const int dx = int(std::lround(s.pan_x * float(k))), dy = int(std::lround(s.pan_y * float(k)));
  const Frame first = clean_frame(s, 0), later = clean_frame(s, k);
  const SyntheticObject object_first = synthetic_object(s, 0), object_later = synthetic_object(s, k);

  size_t compared = 0, mismatched = 0;
  double object_difference = 0;
  size_t object_samples = 0;
  for (int y = 0; y < s.height; ++y) {
    for (int x = 0; x < s.width; ++x) {
      // What is now at x was at x - dx in frame 0; with dx = 6, column 10 is compared with column
      // 4. Pixels whose source lies outside frame 0 have nothing to compare with.
      const int sx = x - dx, sy = y - dy;
      if (sx < 0 || sy < 0 || sx >= s.width || sy >= s.height) continue;
      const int a = first[size_t(sy) * size_t(s.width) + size_t(sx)];
      const int b = later[size_t(y) * size_t(s.width) + size_t(x)];
      // The margins sort pixels into three groups: at least 2 pixels inside the object's new
      // place, clear of both its places by 2 pixels, and the rim between, where object and
      // background may mix and which is left out of both tallies.
      const bool source_clear = !near_object(object_first, sx + 0.5, sy + 0.5, 2);
      if (source_clear && near_object(object_later, x + 0.5, y + 0.5, -2)) {
        object_difference += std::abs(a - b);
        ++object_samples;
      }
      if (!source_clear || near_object(object_later, x + 0.5, y + 0.5, 2)) continue;
      ++compared;
      mismatched += a != b;
    }
  }
  // An offset or mask that excluded most pixels would make the exact match below meaningless.
  ASSERT_GT(compared, first.size() / 2);
  EXPECT_EQ(mismatched, 0u) << "of " << compared;
  // The object does not follow the pan: where it now is, the shifted background differs.
  ASSERT_GT(object_samples, 50u);
  EXPECT_GT(object_difference / double(object_samples), 1000.0);
}

// The still pan also needs the object to move by itself: if it stayed put, no pixel would be
// inside its new place and clear of its old one, and the object sample count would be zero.
INSTANTIATE_TEST_SUITE_P(Pans, SyntheticPan,
                         ::testing::Values(PanCase{1.5f, 0.5f, 4}, PanCase{-2.0f, 4.0f, 3}, PanCase{0.25f, -0.75f, 8},
                                           PanCase{0.0f, 0.0f, 3}));

// One colour plane of a mosaic, sampled bilinearly at plane coordinates (px, py).
double plane_sample(const Frame& mosaic, int width, int phase_x, int phase_y, double px, double py) {
  // There is no bounds check: the caller must keep the floor of each coordinate and the sample
  // after it inside the plane. At px 9.25 with phase_x 1, mosaic columns 19 and 21 are blended
  // with weights 0.75 and 0.25.
  const int x0 = int(std::floor(px)), y0 = int(std::floor(py));
  const double tx = px - x0, ty = py - y0;
  auto at = [&](int x, int y) {
    return double(mosaic[size_t(2 * y + phase_y) * size_t(width) + size_t(2 * x + phase_x)]);
  };
  const double top = at(x0, y0) + (at(x0 + 1, y0) - at(x0, y0)) * tx;
  const double bottom = at(x0, y0 + 1) + (at(x0 + 1, y0 + 1) - at(x0, y0 + 1)) * tx;
  return top + (bottom - top) * ty;
}

// Spread of a plane sample's 5x5 neighbourhood.
int local_range(const Frame& mosaic, int width, int phase_x, int phase_y, int px, int py) {
  // The caller must stay at least 2 plane samples from each edge, because the window is not
  // clipped.
  int lowest = 65535, highest = 0;
  for (int y = py - 2; y <= py + 2; ++y) {
    for (int x = px - 2; x <= px + 2; ++x) {
      const int v = mosaic[size_t(2 * y + phase_y) * size_t(width) + size_t(2 * x + phase_x)];
      lowest = std::min(lowest, v);
      highest = std::max(highest, v);
    }
  }
  return highest - lowest;
}

// A fractional pan moves the picture by that fraction: warping frame 0 by the pan predicts
// frame 1 far better than no warp or a warp the wrong way. Measured where the picture is
// smooth enough for bilinear interpolation; fine texture aliases in the colour planes.
TEST(SyntheticScene, FractionalPanMovesThePictureByTheFraction) {
  SyntheticClipSettings s = sized(512, 288);
  s.pan_x = 1.5f;
  s.pan_y = 0.5f;
  const Frame first = clean_frame(s, 0), second = clean_frame(s, 1);
  const SyntheticObject o0 = synthetic_object(s, 0), o1 = synthetic_object(s, 1);
  // Neighbours in one colour plane are two mosaic pixels apart, so pans of 1.5 and 0.5 pixels
  // become 0.75 and 0.25 samples.
  const double shift_x = s.pan_x / 2, shift_y = s.pan_y / 2;  // in plane samples
  double error[3] = {0, 0, 0};                                // warped by the pan, not warped, warped the wrong way
  size_t count = 0;
  const int plane_w = s.width / 2, plane_h = s.height / 2;
  constexpr int smooth_limit = 1500;
  for (int phase = 0; phase < 4; ++phase) {
    // Phases 0 to 3 visit the four sites of a Bayer cell, so both green sites are measured as
    // separate planes.
    const int phase_x = phase & 1, phase_y = phase >> 1;
    // Four samples of border cover the 5x5 window as well as the shifted bilinear reads in either
    // direction.
    for (int py = 4; py < plane_h - 4; ++py) {
      for (int px = 4; px < plane_w - 4; ++px) {
        const double x = 2 * px + phase_x + 0.5, y = 2 * py + phase_y + 0.5;
        // The object moves differently from the background, so both its places are masked. The
        // margin of 8 pixels exceeds the window's diagonal reach of about 5.7.
        if (near_object(o0, x, y, 8) || near_object(o1, x, y, 8)) continue;
        if (local_range(first, s.width, phase_x, phase_y, px, py) > smooth_limit) continue;
        const double actual = second[size_t(2 * py + phase_y) * size_t(s.width) + size_t(2 * px + phase_x)];
        // The content now at px came from px - shift, so subtracting is the right direction.
        // Adding the shift misses by twice the pan, which is why the last bound below is the
        // stricter one.
        error[0] += std::abs(actual - plane_sample(first, s.width, phase_x, phase_y, px - shift_x, py - shift_y));
        error[1] += std::abs(actual - plane_sample(first, s.width, phase_x, phase_y, px, py));
        error[2] += std::abs(actual - plane_sample(first, s.width, phase_x, phase_y, px + shift_x, py + shift_y));
        ++count;
      }
    }
  }
  ASSERT_GT(count, first.size() / 10);
  for (double& e : error) e /= double(count);
  EXPECT_LT(error[0], 0.3 * error[1]) << "warped " << error[0] << ", not warped " << error[1];
  EXPECT_LT(error[0], 0.25 * error[2]) << "warped " << error[0] << ", wrong way " << error[2];
}

// --- files --------------------------------------------------------------------------------

std::string read_text(const std::string& path) {
  // A file that cannot be opened reads as an empty string, which then fails the caller's
  // comparison.
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The reader must already be open, since its size and frame count set the buffer. Frames lie end
// to end, and an unreadable one is reported without stopping the others.
Frame read_all(ClipReader& reader) {
  Frame frames(size_t(reader.width) * size_t(reader.height) * size_t(reader.frame_count));
  for (int k = 0; k < reader.frame_count; ++k) {
    if (clip_read_frame(&reader, frames.data() + size_t(k) * size_t(reader.width) * size_t(reader.height)) != 0) {
      ADD_FAILURE() << "frame " << k << " unreadable";
    }
  }
  return frames;
}

// The parameter is the stored bit depth of the noisy sequence; the clean one is expected at 16
// bits whatever it is.
class SyntheticClipFiles : public ::testing::TestWithParam<int> {};

// The written clip reads back through the clip layer as the noisy frames rounded to the
// stored depth and the exact clean frames, with black level, white level and white balance.
TEST_P(SyntheticClipFiles, ReadBackThroughTheClipLayer) {
  SyntheticClipSettings s = sized(64, 48);
  s.frames = 3;
  s.bits = GetParam();
  s.seed = 7;
  const std::string dir = testsupport::make_temp_dir("synthetic") + "/clip";
  ASSERT_EQ(write_synthetic_clip(dir.c_str(), s), 0);

  const int shift = 16 - s.bits;
  Frame expected_noisy, expected_clean;
  for (int k = 0; k < s.frames; ++k) {
    const Frame clean = clean_frame(s, k);
    for (const uint16_t v : noisy_frame(s, k, clean)) {
      // Adds half a step before dropping the low bits, then clamps. At 12 bits 1000 becomes 63 and
      // reads back as 1008, while 65535 would round to 4096, so it is held at 4095 and reads back
      // as 65520.
      const uint32_t rounded = std::min((uint32_t(v) + (1u << (shift - 1))) >> shift, (1u << s.bits) - 1u);
      expected_noisy.push_back(uint16_t(rounded << shift));
    }
    expected_clean.insert(expected_clean.end(), clean.begin(), clean.end());
  }

  struct Sequence {
    const char* name;
    int bits;
    const Frame& frames;
  };
  for (const Sequence& sequence : {Sequence{"noisy", s.bits, expected_noisy}, Sequence{"clean", 16, expected_clean}}) {
    SCOPED_TRACE(sequence.name);
    const std::string path = dir + "/" + sequence.name;
    ClipReader reader{};
    ASSERT_EQ(clip_open(&reader, path.c_str()), 0);
    EXPECT_EQ(reader.width, s.width);
    EXPECT_EQ(reader.height, s.height);
    // read_all sizes its buffer by this count, so a wrong one ends the test here.
    ASSERT_EQ(reader.frame_count, s.frames);
    // RGGB is reported as 0, so cfa starts at -1 to show that the call really set it.
    int bits = 0, cfa = -1;
    ASSERT_EQ(clip_dng_info(&reader, &bits, &cfa, nullptr), 0);
    EXPECT_EQ(bits, sequence.bits);
    EXPECT_EQ(cfa, 0);
    EXPECT_EQ(read_all(reader), sequence.frames);
    clip_close(&reader);

    DngImageInfo info;
    // Files count from zero, so this is the last of the three frames.
    ASSERT_EQ(dng_parse((path + "/frame_000002.dng").c_str(), &info), 0);
    // DNG levels are in stored code values: 6032 becomes 377 at 12 bits and 1508 at 14, with white
    // at 4095 and 16383.
    EXPECT_EQ(info.black_level, int(std::lround(s.black_level)) >> (16 - sequence.bits));
    EXPECT_EQ(info.white_level, (1 << sequence.bits) - 1);
    float r_over_g = 0, b_over_g = 0;
    ASSERT_EQ(clip_probe_wb(path.c_str(), &r_over_g, &b_over_g), 0);
    // AsShotNeutral records how the camera sees a neutral colour, so the balancing ratios are the
    // reciprocals of its red and blue entries.
    EXPECT_FLOAT_EQ(r_over_g, 1 / synthetic_as_shot_neutral[0]);
    EXPECT_FLOAT_EQ(b_over_g, 1 / synthetic_as_shot_neutral[2]);
  }
  // The whole text is compared, so a changed default, key order or number format fails here.
  EXPECT_EQ(read_text(dir + "/clip.txt"),
            "width 64\nheight 48\nframes 3\nbits " + std::to_string(s.bits) +
                "\nblack_level 6032\nshot_gain 180\nread_noise 616\npan_x 1.5\npan_y 0.5\nseed 7\n");
}

// The rounding above shifts by 16 - bits - 1, so a depth of 16 could not be run through this test.
INSTANTIATE_TEST_SUITE_P(Depths, SyntheticClipFiles, ::testing::Values(12, 14));

TEST(SyntheticClipFiles, RefusesBadSettingsAndUnwritablePlaces) {
  struct Bad {
    const char* what;
    // Each entry spoils one field of otherwise valid settings, so a refusal can be pinned on that
    // field.
    void (*spoil)(SyntheticClipSettings&);
  };
  const Bad bad[] = {
      {"odd width", [](SyntheticClipSettings& s) { s.width = 63; }},
      {"zero height", [](SyntheticClipSettings& s) { s.height = 0; }},
      {"huge width", [](SyntheticClipSettings& s) { s.width = 1 << 20; }},
      {"no frames", [](SyntheticClipSettings& s) { s.frames = 0; }},
      {"10 bits", [](SyntheticClipSettings& s) { s.bits = 10; }},
      {"16 bits", [](SyntheticClipSettings& s) { s.bits = 16; }},
      {"negative black", [](SyntheticClipSettings& s) { s.black_level = -1; }},
      {"black at white", [](SyntheticClipSettings& s) { s.black_level = 65535; }},
      {"zero gain", [](SyntheticClipSettings& s) { s.shot_gain = 0; }},
      {"NaN read noise", [](SyntheticClipSettings& s) { s.read_noise = std::numeric_limits<float>::quiet_NaN(); }},
      {"infinite pan", [](SyntheticClipSettings& s) { s.pan_y = std::numeric_limits<float>::infinity(); }},
  };
  const std::string root = testsupport::make_temp_dir("synthetic-bad");
  for (const Bad& b : bad) {
    SyntheticClipSettings s = sized(64, 48);
    s.frames = 1;
    b.spoil(s);
    // The same path serves each case because none may create it; one that did would also make the
    // later cases fail.
    const std::string dir = root + "/clip";
    EXPECT_EQ(write_synthetic_clip(dir.c_str(), s), -1) << b.what;
    EXPECT_EQ(base::path_kind(dir), base::PathKind::missing) << b.what << ": wrote before validating";
  }
  SyntheticClipSettings s = sized(64, 48);
  s.frames = 1;
  // The settings are valid from here on, so the refusal must come from the path. The missing
  // parent directory is not expected to be created.
  EXPECT_EQ(write_synthetic_clip((root + "/missing/clip").c_str(), s), -1);
  EXPECT_EQ(write_synthetic_clip(nullptr, s), -1);
  EXPECT_EQ(write_synthetic_clip("", s), -1);
  // A file where a directory must go.
  ASSERT_TRUE(testsupport::write_bytes(root + "/file", {1, 2, 3}));
  EXPECT_EQ(write_synthetic_clip((root + "/file").c_str(), s), -1);
}

}  // namespace
