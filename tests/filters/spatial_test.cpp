/*
 * Tests the in-place wavelet denoiser and the unsharp mask for 16-bit colour mosaics, mostly by
 * demanding exact equality with slow, plain versions of the same arithmetic. The reference
 * denoiser splits the mosaic into four colour planes, shrinks the Haar detail of four shifted
 * blocks of each plane and averages the blocks back. Test mosaics come from seeded generators, so
 * a failure repeats. The wrappers denoised and sharpened take their mosaic by value, which leaves
 * the caller's input intact for the comparison. Further tests cover borders, tiny sizes, unusable
 * arguments and the number of threads.
 */
#include "filters/spatial.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <random>
#include <vector>

#include "base/parallel.h"

namespace {

using Mosaic = std::vector<uint16_t>;

// ---- The wavelet denoiser written out plainly: whole passes, one row or column at a time. ----

using Plane = std::vector<float>;

// One averaging Haar level over the w x h region of b (row stride `stride`): rows, then columns.
void reference_forward(Plane& b, int stride, int w, int h) {
  // Scratch for one row or column. Writing straight into b would destroy samples not read yet: the
  // first pair already writes its difference at n / 2.
  std::vector<float> line(size_t(std::max(w, h)));
  // Each pair becomes its mean in the first half and half its difference in the second: 10 and 4
  // give 7 and 3, and the inverse returns 7 + 3 = 10 and 7 - 3 = 4.
  const auto transform = [&](int n, const auto& at) {
    for (int i = 0; i < n / 2; ++i) {
      const float a = at(2 * i), c = at(2 * i + 1);
      line[size_t(i)] = (a + c) * 0.5f;
      line[size_t(i + n / 2)] = (a - c) * 0.5f;
    }
    // An odd last sample has no partner and keeps its place. With n = 25 the means fill 0 to 11,
    // the differences 12 to 23, and sample 24 is carried over unchanged.
    if (n % 2 != 0) line[size_t(n - 1)] = at(n - 1);
    for (int i = 0; i < n; ++i) at(i) = line[size_t(i)];
  };
  for (int y = 0; y < h; ++y) transform(w, [&](int i) -> float& { return b[size_t(y * stride + i)]; });
  for (int x = 0; x < w; ++x) transform(h, [&](int i) -> float& { return b[size_t(i * stride + x)]; });
}

// Undoes reference_forward with the same stride and region, columns before rows. In exact
// arithmetic the two passes could be swapped, but after shrinking the rounding may differ, and the
// tests compare bit for bit.
void reference_inverse(Plane& b, int stride, int w, int h) {
  std::vector<float> line(size_t(std::max(w, h)));
  const auto transform = [&](int n, const auto& at) {
    for (int i = 0; i < n / 2; ++i) {
      line[size_t(2 * i)] = at(i) + at(i + n / 2);
      line[size_t(2 * i + 1)] = at(i) - at(i + n / 2);
    }
    if (n % 2 != 0) line[size_t(n - 1)] = at(n - 1);
    for (int i = 0; i < n; ++i) at(i) = line[size_t(i)];
  };
  for (int x = 0; x < w; ++x) transform(h, [&](int i) -> float& { return b[size_t(i * stride + x)]; });
  for (int y = 0; y < h; ++y) transform(w, [&](int i) -> float& { return b[size_t(y * stride + i)]; });
}

float reference_robust_sigma(const std::vector<float>& k) {
  if (k.size() < 2) return 0.0f;
  float m = 0.0f;
  for (float v : k) m = std::max(m, std::fabs(v));
  // An all-zero band must leave here, since m divides below.
  if (m == 0.0f) return 0.0f;
  std::vector<size_t> histogram(4096, 0);
  for (float v : k) ++histogram[size_t(std::min(int(std::fabs(v) * 4095.0f / m), 4095))];
  size_t running = 0;
  for (size_t bin = 0; bin < histogram.size(); ++bin) {
    running += histogram[bin];
    // The median bin is the first at which more than half of the values have been counted: 3 of 4,
    // or 3 of 5.
    if (running > k.size() / 2) return ((float(bin) + 0.5f) * m / 4095.0f) / 0.6745f;
  }
  return ((4095.0f + 0.5f) * m / 4095.0f) / 0.6745f;
}

void reference_shrink(Plane& b, int w, int h, float sigma, float strength) {
  int levels = 0;
  // A level is added only while both sides exceed 3, up to three levels: 4 x 4 gets one, 8 x 8
  // two, 16 x 16 three. Each level transforms just the means of the one before, with the stride
  // still w.
  for (int lw = w, lh = h; levels < 3 && lw > 3 && lh > 3; lw /= 2, lh /= 2, ++levels) reference_forward(b, w, lw, lh);
  float noise = sigma;
  // The noise level starts at sigma for the finest bands and halves per level, because the mean of
  // four independent samples has half their standard deviation.
  for (int j = 0; j < levels; ++j, noise *= 0.5f) {
    const int cw = w >> (j + 1), ch = h >> (j + 1);
    // The three detail bands of the level. The means at the origin are left out, so shrinking does
    // not touch them, and neither does it touch a column or row carried over from an odd size.
    const int band_origin[3][2] = {{cw, 0}, {0, ch}, {cw, ch}};
    for (const auto& [x0, y0] : band_origin) {
      std::vector<float> k;
      for (int y = y0; y < y0 + ch; ++y)
        for (int x = x0; x < x0 + cw; ++x) k.push_back(b[size_t(y * w + x)]);
      const float s = reference_robust_sigma(k);
      const float excess = s * s - noise * noise;
      // The threshold is the noise variance over the estimated signal deviation: noise 3 and
      // spread 5 leave an excess of 16, so t = 9 / 4 = 2.25. A band no stronger than the noise
      // gets three times its own spread, which removes nearly all of it. When s is 0 this branch
      // gives 0, so there is no division by zero.
      const float t = (excess <= 0.0f ? 3.0f * s : noise * noise / std::sqrt(excess)) * strength;
      for (int y = y0; y < y0 + ch; ++y) {
        for (int x = x0; x < x0 + cw; ++x) {
          float& v = b[size_t(y * w + x)];
          // Soft threshold: with t = 2, 5 becomes 3, -5 becomes -3 and 1 becomes 0. With t = 0
          // values pass unchanged.
          v = v > t ? v - t : (v < -t ? v + t : 0.0f);
        }
      }
    }
  }
  // Coarsest level first, because each inverse needs the means that the next coarser one restores.
  // The shifts give the same sizes as the repeated halving above.
  for (int j = levels - 1; j >= 0; --j) reference_inverse(b, w, w >> j, h >> j);
}

Mosaic reference_wavelet(Mosaic m, int width, int height, float sigma, float strength) {
  const int pw = width / 2, ph = height / 2;
  const int offsets[4][2] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};
  for (const auto& [ox, oy] : offsets) {
    // Maps plane coordinates to the mosaic using the full width as stride, so an odd last column
    // or row is never addressed.
    const auto site = [&](int x, int y) -> uint16_t& { return m[size_t((2 * y + oy) * width + 2 * x + ox)]; };
    Plane plane(size_t(pw * ph)), sum(plane.size(), 0.0f);
    std::vector<int> count(plane.size(), 0);
    for (int y = 0; y < ph; ++y)
      for (int x = 0; x < pw; ++x) plane[size_t(y * pw + x)] = site(x, y);
    // Four copies of the plane, shifted by 0 or 1 in each direction, are shrunk separately and
    // averaged, which softens the block pattern of a single Haar grid.
    for (const auto& [sx, sy] : offsets) {
      // Block sides are rounded down to even. A plane 35 wide gives 34 for both shifts: shift 0
      // misses column 34 and shift 1 misses column 0, which is why the contributions are counted
      // per sample.
      const int w = (pw - sx) / 2 * 2, h = (ph - sy) / 2 * 2;
      Plane block(size_t(std::max(w * h, 0)));
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) block[size_t(y * w + x)] = plane[size_t((y + sy) * pw + x + sx)];
      reference_shrink(block, w, h, sigma, strength);
      for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
          sum[size_t((y + sy) * pw + x + sx)] += block[size_t(y * w + x)];
          ++count[size_t((y + sy) * pw + x + sx)];
        }
      }
    }
    for (int y = 0; y < ph; ++y) {
      for (int x = 0; x < pw; ++x) {
        const size_t i = size_t(y * pw + x);
        // A plane only one sample wide or high has empty blocks for all shifts, so its samples
        // keep their input value.
        const float v = count[i] > 0 ? sum[i] / float(count[i]) : plane[i];
        site(x, y) = uint16_t(std::clamp(std::trunc(v + 0.5f), 0.0f, 65535.0f));
      }
    }
  }
  return m;
}

// ---- The unsharp mask written out plainly. ----

Mosaic reference_sharpen(const Mosaic& in, int width, int height, float amount, float sigma) {
  // Differences are taken from the untouched input while results go to the copy; otherwise
  // sharpened pixels would feed into later ones. The copy also supplies the two-pixel border,
  // which is never sharpened.
  Mosaic out = in;
  // A quarter of sigma, held between 8 and 1000: sigma 0 gives 8, 40 gives 10 and 8000 gives 1000.
  const float coring = std::min(std::max(sigma * 0.25f, 8.0f), 1000.0f);
  const auto at = [&](int x, int y) { return int(in[size_t(y * width + x)]); };
  for (int y = 2; y < height - 2; ++y) {
    for (int x = 2; x < width - 2; ++x) {
      int sum = 0;
      // Steps of two stay on the same colour of the mosaic, which leaves eight neighbours around
      // the centre.
      for (int dy = -2; dy <= 2; dy += 2)
        for (int dx = -2; dx <= 2; dx += 2) sum += (dx == 0 && dy == 0) ? 0 : at(x + dx, y + dy);
      const int d = at(x, y) - sum / 8;
      // Below the coring threshold the gain rises linearly with the difference, so small
      // differences, likely noise, are hardly amplified. At the threshold both branches give
      // `amount`, so there is no jump.
      const float gain = float(std::abs(d)) < coring ? float(std::abs(d)) / coring * amount : amount;
      const float v = float(at(x, y)) + std::trunc(float(d) * gain);
      out[size_t(y * width + x)] = uint16_t(std::clamp(v, 0.0f, 65535.0f));
    }
  }
  return out;
}

// ---- Test images. ----

// Smooth per-colour levels with a diagonal ramp, optionally with fine texture, plus Gaussian noise.
struct Scene {
  // The tests initialise scenes by position, and omitted members keep their defaults: {128, 96} is
  // a flat scene without ramp, texture or noise.
  int width, height;
  float ramp = 0.0f;     // code values across the diagonal
  float texture = 0.0f;  // amplitude of a fine sinusoidal pattern
  float noise = 0.0f;    // standard deviation
  unsigned seed = 1;
};

// The clean and the noisy rendering of a scene differ by the noise alone, so the clean one can
// serve as ground truth for psnr.
Mosaic render(const Scene& s, bool with_noise) {
  const float level[4] = {9000.0f, 14000.0f, 13500.0f, 7000.0f};
  std::mt19937 rng(s.seed);
  std::normal_distribution<float> gauss(0.0f, s.noise);
  Mosaic m(size_t(s.width) * size_t(s.height));
  for (int y = 0; y < s.height; ++y) {
    for (int x = 0; x < s.width; ++x) {
      float v = level[(y % 2) * 2 + x % 2] + s.ramp * float(x + y) / float(s.width + s.height) +
                s.texture * std::sin(0.7f * float(x)) * std::cos(0.45f * float(y));
      if (with_noise) v += gauss(rng);
      m[size_t(y * s.width + x)] = uint16_t(std::clamp(std::lround(v), 0L, 65535L));
    }
  }
  return m;
}

Mosaic uniform_noise(int width, int height, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> any(0, 65535);
  Mosaic m(size_t(width) * size_t(height));
  for (uint16_t& v : m) v = uint16_t(any(rng));
  return m;
}

// Peak signal-to-noise ratio in dB for a peak of 65535. Equal mosaics have no error and give
// infinity.
double psnr(const Mosaic& a, const Mosaic& b) {
  double se = 0.0;
  for (size_t i = 0; i < a.size(); ++i) se += (double(a[i]) - double(b[i])) * (double(a[i]) - double(b[i]));
  return 10.0 * std::log10(65535.0 * 65535.0 * double(a.size()) / se);
}

Mosaic denoised(Mosaic m, int width, int height, float sigma, float strength) {
  wavelet_denoise(m.data(), width, height, sigma, strength);
  return m;
}

Mosaic sharpened(Mosaic m, int width, int height, float amount, float sigma) {
  sharpen(m.data(), width, height, amount, sigma);
  return m;
}

// ---- wavelet_denoise ----

struct WaveletCase {
  int width, height;
  float sigma, strength;
};

// Sizes whose planes, shifted blocks or transform levels are odd (plane 35 x 19; 100 x 65 with
// a 25-wide third level; an odd mosaic), two- and three-level blocks, and thresholds from mild
// to over-strong.
TEST(WaveletDenoise, MatchesPlainReference) {
  const WaveletCase cases[] = {
      {64, 48, 300.0f, 1.0f}, {70, 38, 300.0f, 1.0f}, {200, 130, 800.0f, 1.0f}, {131, 67, 500.0f, 1.5f},
      {18, 18, 200.0f, 1.0f}, {8, 8, 400.0f, 1.0f},   {40, 36, 100.0f, 0.5f},   {96, 80, 5000.0f, 3.0f},
  };
  for (const WaveletCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " sigma " << c.sigma << " strength "
                                    << c.strength);
    // The noise in the image has the same standard deviation as the sigma handed to the filter.
    const Mosaic in = render({c.width, c.height, 20000.0f, 1500.0f, c.sigma, 7}, true);
    EXPECT_EQ(denoised(in, c.width, c.height, c.sigma, c.strength),
              reference_wavelet(in, c.width, c.height, c.sigma, c.strength));
  }
}

// With every threshold 0 the transform must invert exactly, over the whole 16-bit range.
TEST(WaveletDenoise, ZeroThresholdsReturnTheInput) {
  const WaveletCase cases[] = {
      {256, 192, 0.0f, 1.0f}, {256, 192, 1200.0f, 0.0f}, {203, 117, 0.0f, 2.0f}, {203, 117, 30000.0f, 0.0f}};
  for (const WaveletCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " sigma " << c.sigma);
    // In the reference either a zero sigma or a zero strength makes every threshold 0. The round
    // trip is exact because three levels halve a value six times, so 16-bit input needs about 22
    // bits, within the 24 of a float.
    const Mosaic in = uniform_noise(c.width, c.height, 3);
    EXPECT_EQ(denoised(in, c.width, c.height, c.sigma, c.strength), in);
  }
}

// Flat colour planes have all-zero detail bands: their threshold is 0 and they stay zero.
TEST(WaveletDenoise, FlatPlanesStayUnchanged) {
  const Mosaic in = render({128, 96}, false);
  EXPECT_EQ(denoised(in, 128, 96, 2000.0f, 2.0f), in);
}

struct NoiseCase {
  const char* name;
  Scene scene;
  double min_gain_db;
};

TEST(WaveletDenoise, ReducesNoise) {
  // The gradient has a lower bar: 30000 over 896 diagonal steps puts about 67 code values between
  // horizontal neighbours of one colour, and this slope shares the detail bands with the noise.
  const NoiseCase cases[] = {
      {"flat", {512, 384, 0.0f, 0.0f, 400.0f, 11}, 15.0},
      {"gradient", {512, 384, 30000.0f, 0.0f, 400.0f, 12}, 8.0},
  };
  for (const NoiseCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Mosaic clean = render(c.scene, false), noisy = render(c.scene, true);
    const Mosaic out = denoised(noisy, c.scene.width, c.scene.height, c.scene.noise, 1.0f);
    const double before = psnr(clean, noisy), after = psnr(clean, out);
    std::printf("%s: PSNR %.2f dB -> %.2f dB (gain %.2f dB)\n", c.name, before, after, after - before);
    EXPECT_GT(after - before, c.min_gain_db);
  }
}

// A trailing odd column or row belongs to no colour plane.
TEST(WaveletDenoise, OddTrailingColumnAndRowUnchanged) {
  const int sizes[][2] = {{101, 64}, {100, 63}, {101, 63}};
  for (const auto& [w, h] : sizes) {
    SCOPED_TRACE(testing::Message() << w << "x" << h);
    const Mosaic in = render({w, h, 0.0f, 0.0f, 500.0f, 5}, true);
    const Mosaic out = denoised(in, w, h, 500.0f, 1.0f);
    size_t changed_inside = 0;
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        const size_t i = size_t(y * w + x);
        if ((w % 2 != 0 && x == w - 1) || (h % 2 != 0 && y == h - 1)) {
          ASSERT_EQ(out[i], in[i]) << "at " << x << "," << y;
        } else {
          changed_inside += out[i] != in[i];
        }
      }
    }
    // Without this a filter that did nothing would pass the check above.
    EXPECT_GT(changed_inside, size_t(w * h / 2));
  }
}

// Planes narrower or lower than 4 are never decomposed; the rest must match and not fault.
TEST(WaveletDenoise, TinyMosaics) {
  const int sizes[][2] = {{0, 0}, {1, 1}, {1, 9}, {9, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 4}, {4, 7}, {6, 6}, {8, 10}};
  for (const auto& [w, h] : sizes) {
    SCOPED_TRACE(testing::Message() << w << "x" << h);
    const Mosaic in = uniform_noise(w, h, 9);
    const Mosaic out = denoised(in, w, h, 3000.0f, 1.0f);
    // With a plane side of 3 or less there is no transform level, and averaging unchanged blocks
    // returns the input. Of these sizes only 8 x 10, with planes of 4 x 5, is really filtered.
    if (w / 2 <= 3 || h / 2 <= 3) {
      EXPECT_EQ(out, in);
    }
    EXPECT_EQ(out, reference_wavelet(in, w, h, 3000.0f, 1.0f));
  }
  wavelet_denoise(nullptr, 64, 64, 100.0f, 1.0f);
}

// Each argument in turn is negative, NaN or infinite. The plain reference cannot judge these: it
// squares sigma, so -300 would filter just like 300.
TEST(WaveletDenoise, MeaninglessArgumentsLeaveInputAlone) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  const float arguments[][2] = {{-300.0f, 1.0f}, {300.0f, -1.0f}, {nan, 1.0f},
                                {300.0f, nan},   {inf, 1.0f},     {300.0f, inf}};
  const Mosaic in = render({64, 48, 0.0f, 0.0f, 300.0f, 4}, true);
  for (const auto& [sigma, strength] : arguments) {
    EXPECT_EQ(denoised(in, 64, 48, sigma, strength), in) << "sigma " << sigma << " strength " << strength;
  }
}

// ---- sharpen ----

struct SharpenCase {
  float amount, sigma;
};

TEST(Sharpen, MatchesPlainReference) {
  // The sigmas give coring thresholds of 8, 30, 225, 1000 and 10, covering both limits and the
  // range between.
  const SharpenCase cases[] = {{0.45f, 0.0f}, {0.45f, 120.0f}, {1.0f, 900.0f}, {2.5f, 5000.0f}, {0.01f, 40.0f}};
  const int sizes[][2] = {{37, 29}, {64, 48}, {5, 9}};
  for (const auto& [w, h] : sizes) {
    const Mosaic in = render({w, h, 30000.0f, 4000.0f, 600.0f, 21}, true);
    for (const SharpenCase& c : cases) {
      SCOPED_TRACE(testing::Message() << w << "x" << h << " amount " << c.amount << " sigma " << c.sigma);
      EXPECT_EQ(sharpened(in, w, h, c.amount, c.sigma), reference_sharpen(in, w, h, c.amount, c.sigma));
    }
  }
}

TEST(Sharpen, FiveByFiveChangesOnlyTheCentre) {
  Mosaic in = uniform_noise(5, 5, 4);
  in[12] = 3000;
  // Index 12 is the centre and these eight are its same-colour neighbours. The difference of 2000
  // is far above the threshold of 25, so the full amount of 0.5 adds 1000. The random values
  // elsewhere must have no influence.
  for (int i : {0, 2, 4, 10, 14, 20, 22, 24}) in[size_t(i)] = 1000;
  const Mosaic out = sharpened(in, 5, 5, 0.5f, 100.0f);
  for (size_t i = 0; i < in.size(); ++i) {
    if (i != 12) {
      EXPECT_EQ(out[i], in[i]) << "at " << i;
    }
  }
  EXPECT_EQ(out[12], 3000 + 2000 / 2);
}

// A 5 x 5 mosaic whose centre's eight same-colour neighbours are all `around`.
struct CentreCase {
  float amount, sigma;
  uint16_t around, centre, expected;
};

TEST(Sharpen, CoringAndClamping) {
  const CentreCase cases[] = {
      {1.0f, 0.0f, 1000, 1004, 1006},     // threshold 8: gain 4 / 8
      {1.0f, 0.0f, 1000, 996, 994},       // negative difference alike
      {0.45f, 0.0f, 1000, 1008, 1011},    // at the threshold the full amount: trunc(3.6)
      {1.0f, 40.0f, 1000, 1004, 1005},    // threshold sigma / 4 = 10: trunc(1.6)
      {1.0f, 4000.0f, 1000, 1500, 1750},  // threshold 1000: gain 0.5
      {1.0f, 8000.0f, 1000, 1500, 1750},  // still 1000 above sigma 4000
      {1.0f, 0.0f, 0, 65535, 65535},      // clamped above
      {1.0f, 0.0f, 65535, 0, 0},          // clamped below
      {2.0f, 0.0f, 60000, 50000, 30000},
  };
  for (const CentreCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "amount " << c.amount << " sigma " << c.sigma << " centre " << c.centre);
    // The filler marks the other colours; reading one of them would shift the result.
    Mosaic in(25, 12345);
    for (int i : {0, 2, 4, 10, 14, 20, 22, 24}) in[size_t(i)] = c.around;
    in[12] = c.centre;
    EXPECT_EQ(sharpened(in, 5, 5, c.amount, c.sigma)[12], c.expected);
  }
}

TEST(Sharpen, NoGainOrTinyMosaicLeavesInputAlone) {
  const Mosaic in = render({32, 24, 0.0f, 3000.0f, 500.0f, 2}, true);
  for (float amount : {0.0f, -0.5f, std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()})
    EXPECT_EQ(sharpened(in, 32, 24, amount, 100.0f), in) << "amount " << amount;
  // A side of 4 or less leaves no pixel with two neighbours on both sides.
  const int sizes[][2] = {{0, 0}, {1, 1}, {4, 9}, {9, 4}, {4, 4}};
  for (const auto& [w, h] : sizes) {
    const Mosaic small = uniform_noise(w, h, 6);
    EXPECT_EQ(sharpened(small, w, h, 1.0f, 0.0f), small) << w << "x" << h;
  }
  sharpen(nullptr, 64, 64, 1.0f, 0.0f);
}

// ---- both ----

TEST(SpatialFilters, SameResultOnOneThreadAndOnAll) {
  const int w = 642, h = 405;
  const Mosaic in = render({w, h, 25000.0f, 2500.0f, 700.0f, 8}, true);
  Mosaic one_wavelet, one_sharpen;
  {
    // The limit ends with this block, so the runs after it use the normal number of threads.
    const base::ThreadLimit single(1);
    one_wavelet = denoised(in, w, h, 700.0f, 1.0f);
    one_sharpen = sharpened(in, w, h, 0.45f, 700.0f);
  }
  EXPECT_EQ(denoised(in, w, h, 700.0f, 1.0f), one_wavelet);
  EXPECT_EQ(sharpened(in, w, h, 0.45f, 700.0f), one_sharpen);
  // Shows that the filter did work here, so the comparison is not between two untouched copies.
  EXPECT_NE(one_wavelet, in);
}

}  // namespace
