/*
 * Tests the CPU temporal filter on 16-bit mosaics, by bit-for-bit comparison with a plain
 * per-pixel version and by cases whose result can be worked out by hand. RingWindow holds the
 * frames, flow and slot table of one window. Its run() sets up the ring, copies the frames into
 * their slots and then calls the filter, in that order, while expected() gives the same data to
 * the reference without a ring. The ring is state shared behind free functions, so each run
 * initialises it again. The last two tests check the ring's slots and the calls that must leave
 * the output alone.
 */
#include "filters/temporal_cpu.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "base/parallel.h"

namespace {

// The filter written out plainly, one pixel at a time, for comparison.
struct ReferenceWindow {
  int width = 0;
  int height = 0;
  int count = 0;
  int centre = 0;
  // Counts places, not neighbours that contribute: a neighbour without flow still takes one.
  int max_nb = 0;
  float noise_sigma = 0.0f;
  std::vector<const std::vector<uint16_t>*> frames;  // per window index, the ring frame it reads
  std::vector<const std::vector<float>*> flow_x;     // null = no flow
  std::vector<const std::vector<float>*> flow_y;
};

// Square-root transform after which the noise has a spread of about 1 at any brightness, so one
// set of limits suits dark and bright pixels. Values below 6032 count as 6032. For v = 6752 and e
// = 0 the result is 2 * sqrt(4 + 0.375), about 4.18.
float reference_vst(float v, float e) {
  float above = v - 6032.0f;
  if (above < 0.0f) above = 0.0f;
  float inner = above / 180.0f + 0.375f + e;
  if (inner < 0.0f) inner = 0.0f;
  return 2.0f * std::sqrt(inner);
}

// Returns the sample position at or before the target that has the same parity as pos, so
// interpolation stays on one mosaic colour. For target 5.3 an even pos gives 4 and an odd one 5;
// for target 4.3 an odd pos gives 3. This holds for targets inside the frame; the caller drops
// negative positions.
int reference_base(int pos, float target) {
  int even = int(std::floor(target));
  if (even % 2 != 0) even -= 1;
  if (pos % 2 == 0) return even;
  if (float(even) < std::trunc(target)) return even + 1;
  return even - 1;
}

std::vector<uint16_t> reference_filter(const ReferenceWindow& win) {
  std::vector<bool> selected(size_t(win.count), false);
  int taken = 0;
  // Places are handed out from the centre outwards, left before right at each distance: centre 3
  // with three places takes 2, 4 and 1. When one side runs out, the other gets the rest: centre 6
  // of 7 frames takes 5, 4 and 3.
  for (int k = 1; k <= win.count; ++k) {
    for (int index : {win.centre - k, win.centre + k}) {
      if (taken == win.max_nb) break;
      if (index >= 0 && index < win.count) {
        selected[size_t(index)] = true;
        ++taken;
      }
    }
  }
  // The noise variance in units of the squared gain, 180 * 180 = 32400. A sigma of 30 gives about
  // 0.0153.
  const float e = 0.55f * (win.noise_sigma * win.noise_sigma) / 32400.0f;
  const int w = win.width;
  const int h = win.height;
  const std::vector<uint16_t>& centre = *win.frames[size_t(win.centre)];
  std::vector<uint16_t> out(centre.size());
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const float p = centre[size_t(y * w + x)];
      const float zc = reference_vst(p, e);
      float sum_w = 0.0f, sum_z = 0.0f, m = 0.0f;
      int used = 0;
      // Neighbours are added in window order, not in the order they were selected. Float sums
      // depend on the order, and the comparison is exact.
      for (int l = 0; l < win.count; ++l) {
        if (l == win.centre || !selected[size_t(l)] || !win.flow_x[size_t(l)] || !win.flow_y[size_t(l)]) continue;
        // One flow vector serves a whole 2 x 2 quad and is measured in quads, hence the factor 2
        // below: a flow of 1.5 moves the sample by 3 pixels.
        const size_t quad = size_t((y / 2) * (w / 2) + x / 2);
        const float fx = (*win.flow_x[size_t(l)])[quad];
        const float fy = (*win.flow_y[size_t(l)])[quad];
        const float a = float(x) + 2.0f * fx;
        const float b = float(y) + 2.0f * fy;
        const int col = reference_base(x, a);
        const int row = reference_base(y, b);
        // All four samples must lie inside the frame, otherwise the neighbour is dropped for this
        // pixel and not clamped to the edge. With zero flow and a width of 16, x = 14 would need
        // column 16, so the last two columns and rows have no neighbours.
        if (col < 0 || col + 2 >= w || row < 0 || row + 2 >= h) continue;
        // The samples are two pixels apart, so half the distance is the interpolation weight.
        const float ax = std::clamp((a - float(col)) * 0.5f, 0.0f, 1.0f);
        const float ay = std::clamp((b - float(row)) * 0.5f, 0.0f, 1.0f);
        const std::vector<uint16_t>& nb = *win.frames[size_t(l)];
        auto at = [&](int r, int c) { return float(nb[size_t(r * w + c)]); };
        const float sample = (1.0f - ax) * (1.0f - ay) * at(row, col) + ax * (1.0f - ay) * at(row, col + 2) +
                             (1.0f - ax) * ay * at(row + 2, col) + ax * ay * at(row + 2, col + 2);
        const float zn = reference_vst(sample, e);
        const float d = zn - zc;
        // Differences are in units of the noise. Beyond 3 the neighbour is taken for different
        // content.
        if (std::fabs(d) > 3.0f) continue;
        // The weight falls with the difference in value and with the length of the motion. A
        // difference of 1 with flow (2, 0) gives exp(-0.5) * exp(-0.5), about 0.37.
        const float weight = std::exp(-(d * d) / 2.0f) * std::exp(-(fx * fx + fy * fy) * 0.125f);
        sum_w += weight;
        sum_z += weight * zn;
        used += 1;
        m = std::max(m, std::sqrt(fx * fx + fy * fy));
      }
      // With no accepted neighbour the raw value is returned as it is. Sending it through the
      // transform and back could change it, for instance by lifting values below 6032.
      uint16_t result = uint16_t(p);
      if (used > 0) {
        // The centre's minimum share grows from 0.3 without motion to 0.6 once the longest
        // accepted flow reaches 3 quads.
        const float floor_share = std::min(m / 3.0f, 1.0f) * 0.3f + 0.3f;
        if (floor_share > 1.0f / (sum_w + 1.0f) && sum_w > 0.0f) {
          // The centre has weight 1, so its share is 1 / (sum_w + 1). If that is too low, the
          // neighbours are scaled down until it equals the minimum: sum_w = 8 with a minimum of
          // 0.3 is scaled by about 0.29 to 2.33, and 1 / 3.33 is 0.3. Scaling sum_z alike keeps
          // the neighbours' mean.
          const float r = (1.0f - floor_share) / (floor_share * sum_w);
          sum_w *= r;
          sum_z *= r;
        }
        const float z = std::max((zc + sum_z) / (sum_w + 1.0f), 0.5f);
        float v = (z * z * 0.25f - 0.375f - e) * 180.0f + 6032.0f;
        // Averaging in the square-root domain reads slightly low, and this term makes up for it.
        // It shrinks as z grows, and the test on z keeps it from blowing up near zero.
        if (z > 1.0f) v += 180.0f / (4.0f * (z * z));
        // Clamping before adding 0.5 keeps the largest value at 65535.5, which truncates to 65535
        // and does not wrap.
        result = uint16_t(std::trunc(std::clamp(v, 0.0f, 65535.0f) + 0.5f));
      }
      out[size_t(y * w + x)] = result;
    }
  }
  return out;
}

// A window held in the host ring: raw and denoised slot contents differ, so reading the wrong
// ring shows up, and slots are assigned in reverse so slot and index differ.
struct RingWindow {
  int width, height, count, centre;
  std::vector<std::vector<uint16_t>> raw, denoised;
  std::vector<std::vector<float>> fx, fy;
  std::vector<bool> has_flow;
  std::vector<int> slot_of, use_denoised;

  // Frames start out empty. A test must fill both raw and denoised with pixels() values per frame
  // before calling run().
  RingWindow(int w, int h, int n, int c)
      : width(w),
        height(h),
        count(n),
        centre(c),
        raw(size_t(n)),
        denoised(size_t(n)),
        fx(size_t(n)),
        fy(size_t(n)),
        has_flow(size_t(n), false),
        slot_of(size_t(n)),
        use_denoised(size_t(n), 0) {
    for (int i = 0; i < n; ++i) slot_of[size_t(i)] = n - 1 - i;
  }

  size_t pixels() const { return size_t(width) * size_t(height); }
  size_t quads() const { return size_t(width / 2) * size_t(height / 2); }

  void set_flow(int index, float vx, float vy) {
    fx[size_t(index)].assign(quads(), vx);
    fy[size_t(index)].assign(quads(), vy);
    has_flow[size_t(index)] = true;
  }

  std::vector<uint16_t> run(float noise_sigma, int max_nb) const {
    // One slot more than the window needs, so the ring size and the window length differ.
    EXPECT_EQ(cpu_tf_init(count + 1, width, height), 1);
    std::vector<const float*> px(size_t(count), nullptr), py(size_t(count), nullptr);
    for (int i = 0; i < count; ++i) {
      const size_t s = size_t(i);
      std::copy(raw[s].begin(), raw[s].end(), cpu_tf_frame_slot(slot_of[s]));
      std::copy(denoised[s].begin(), denoised[s].end(), cpu_tf_denoised_slot(slot_of[s]));
      if (has_flow[s]) {
        px[s] = fx[s].data();
        py[s] = fy[s].data();
      }
    }
    // The filler makes a pixel that the filter failed to write stand out.
    std::vector<uint16_t> out(pixels(), 0xBEEF);
    // Black level, gain and read noise are deliberately nonsense: this back-end ignores them.
    cpu_tf_filter(out.data(), slot_of.data(), use_denoised.data(), px.data(), py.data(), count, centre, width, height,
                  noise_sigma, -1.0f, 0.0f, 1e9f, max_nb);
    return out;
  }

  std::vector<uint16_t> expected(float noise_sigma, int max_nb) const {
    ReferenceWindow ref{width, height, count, centre, max_nb, noise_sigma, {}, {}, {}};
    for (int i = 0; i < count; ++i) {
      const size_t s = size_t(i);
      ref.frames.push_back(use_denoised[s] ? &denoised[s] : &raw[s]);
      ref.flow_x.push_back(has_flow[s] ? &fx[s] : nullptr);
      ref.flow_y.push_back(has_flow[s] ? &fy[s] : nullptr);
    }
    return reference_filter(ref);
  }

  // The centre, too, may be read from the denoised ring, and unfiltered pixels must then match
  // that frame.
  const std::vector<uint16_t>& centre_frame() const {
    return use_denoised[size_t(centre)] ? denoised[size_t(centre)] : raw[size_t(centre)];
  }
};

// A scene with dark (below black), mid and saturated bands; every frame is the scene plus
// noise small enough that most samples pass the rejection test.
std::vector<uint16_t> noisy_scene(int w, int h, std::mt19937& rng, float noise_sd) {
  std::normal_distribution<float> noise(0.0f, noise_sd);
  std::vector<uint16_t> frame(size_t(w) * size_t(h));
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // The left quarter starts below 6032 and crosses it between rows 7 and 8 before noise, so
      // taller frames cover both sides of the transform's lower limit. The right quarter sits at
      // the top of the range, where noise can only pull values down.
      float clean;
      if (x < w / 4)
        clean = 5800.0f + 30.0f * float(y);
      else if (x < 3 * w / 4)
        clean = 9000.0f + 700.0f * float(x) + 150.0f * float(y);
      else
        clean = 65535.0f;
      frame[size_t(y * w + x)] = uint16_t(std::clamp(clean + noise(rng), 0.0f, 65535.0f));
    }
  return frame;
}

std::vector<float> random_flow(size_t n, std::mt19937& rng, float range) {
  std::uniform_real_distribution<float> value(-range, range);
  std::vector<float> flow(n);
  for (auto& f : flow) f = value(rng);
  return flow;
}

struct FilterCase {
  const char* name;
  int width, height, count, centre, max_nb;
  float noise_sigma;
  float flow_range;               // 0 = zero flow
  std::vector<int> without_flow;  // window indices passed with null flow
  bool mixed_rings;               // some indices read the denoised ring
};

class CpuTemporalFilterMatchesReference : public ::testing::TestWithParam<FilterCase> {};

TEST_P(CpuTemporalFilterMatchesReference, BitForBit) {
  const FilterCase& c = GetParam();
  // The seed comes from the case itself, so each case sees the same data on every run.
  std::mt19937 rng(uint32_t(c.width * 131 + c.count * 7 + c.centre));
  RingWindow win(c.width, c.height, c.count, c.centre);
  for (int i = 0; i < c.count; ++i) {
    const size_t s = size_t(i);
    win.raw[s] = noisy_scene(c.width, c.height, rng, 60.0f);
    win.denoised[s] = noisy_scene(c.width, c.height, rng, 20.0f);
    win.use_denoised[s] = c.mixed_rings ? int(rng() % 2) : 0;
    if (i == c.centre || std::count(c.without_flow.begin(), c.without_flow.end(), i) > 0) continue;
    // This sizes the flow vectors and marks the flow as present; the random values below merely
    // replace its zeros.
    win.set_flow(i, 0.0f, 0.0f);
    if (c.flow_range > 0.0f) {
      win.fx[s] = random_flow(win.quads(), rng, c.flow_range);
      win.fy[s] = random_flow(win.quads(), rng, c.flow_range);
    }
  }
  const auto out = win.run(c.noise_sigma, c.max_nb);
  const auto expected = win.expected(c.noise_sigma, c.max_nb);
  ASSERT_EQ(out.size(), expected.size());
  size_t mismatches = 0, changed = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    mismatches += out[i] != expected[i];
    changed += out[i] != win.centre_frame()[i];
  }
  // Mismatches are counted and reported once, not pixel by pixel.
  EXPECT_EQ(mismatches, 0u);
  if (c.max_nb > 0 && c.count > 1) {
    EXPECT_GT(changed, 0u) << "the case exercises no fusion";
  }
}

// NullFlowsTakePlaces has centre 3 and four places, which go to 2, 4, 1 and 5. Since 2 and 5 have
// no flow, only 4 and 1 can contribute. In MaxNbBeyondWindow the window ends long before the 40
// places do.
INSTANTIATE_TEST_SUITE_P(
    Windows, CpuTemporalFilterMatchesReference,
    ::testing::Values(FilterCase{"SmallRandomFlow", 16, 12, 5, 2, 4, 30.0f, 1.5f, {}, false},
                      FilterCase{"ZeroFlowNoSigma", 34, 18, 7, 0, 6, 0.0f, 0.0f, {}, false},
                      FilterCase{"LastCentreFewNeighbours", 34, 18, 7, 6, 3, 45.0f, 0.8f, {}, true},
                      FilterCase{"NullFlowsTakePlaces", 34, 18, 7, 3, 4, 25.0f, 0.6f, {2, 5}, true},
                      FilterCase{"FlowsLeavingTheFrame", 16, 12, 9, 4, 8, 30.0f, 12.0f, {}, false},
                      FilterCase{"MaxNbBeyondWindow", 16, 12, 4, 1, 40, 10.0f, 2.5f, {0}, true},
                      FilterCase{"MaxNbZero", 16, 12, 5, 2, 0, 30.0f, 0.5f, {}, false},
                      FilterCase{"CentreOnly", 16, 12, 1, 0, 8, 30.0f, 0.0f, {}, false}),
    [](const ::testing::TestParamInfo<FilterCase>& param_info) { return std::string(param_info.param.name); });

TEST(CpuTemporalFilter, CentreWithoutUsableNeighbourIsReturnedExactly) {
  // Neighbours that are rejected, flow out of the frame, hold unusable flow, or have no flow.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Neighbour {
    float fx, fy;
    uint16_t value;
  };
  // The first neighbour lies about 10 noise units from the centre's 20000 and is rejected. The
  // others hold 20000 themselves, so a sample taken despite its flow would be accepted and could
  // alter pixels. A flow of 20 quads is 40 pixels, well outside a 16 x 12 frame.
  const Neighbour cases[] = {{0.0f, 0.0f, 40000},  {20.0f, 0.0f, 20000},  {0.0f, -20.0f, 20000},
                             {1e30f, 0.0f, 20000}, {0.0f, -1e30f, 20000}, {nan, 0.0f, 20000}};
  for (const Neighbour& n : cases) {
    RingWindow win(16, 12, 2, 0);
    std::mt19937 rng(5);
    win.raw[0] = noisy_scene(16, 12, rng, 0.0f);
    // The first four rows keep dark, mid and saturated values, to check that they too come back
    // exactly.
    std::fill(win.raw[0].begin() + 16 * 4, win.raw[0].end(), uint16_t(20000));
    win.raw[1].assign(win.pixels(), n.value);
    win.denoised = win.raw;
    win.set_flow(1, n.fx, n.fy);
    EXPECT_EQ(win.run(30.0f, 1), win.raw[0]) << "flow " << n.fx << "," << n.fy << " value " << n.value;
  }
}

TEST(CpuTemporalFilter, NeighbourWithoutFlowStillUsesAPlace) {
  // Index 0 (left, no flow) is entered first; with one place index 2 is never reached.
  RingWindow win(16, 12, 3, 1);
  std::mt19937 rng(9);
  for (auto& f : win.raw) f = noisy_scene(16, 12, rng, 40.0f);
  // Index 2 equals the centre, so it is accepted with full weight wherever its samples fit, and
  // any change comes from the transform pair and the interpolation.
  win.raw[2] = win.raw[1];
  win.denoised = win.raw;
  win.set_flow(2, 0.0f, 0.0f);
  EXPECT_EQ(win.run(20.0f, 1), win.raw[1]);
  const auto two_places = win.run(20.0f, 2);
  EXPECT_EQ(two_places, win.expected(20.0f, 2));
  EXPECT_NE(two_places, win.raw[1]) << "an accepted neighbour sends the value through the transform pair";
}

TEST(CpuTemporalFilter, DarkPixelsWithoutReadNoiseLandOnTheTransformFloor) {
  // z = 2 sqrt(0.375) for every value at or below black; its inverse is 6032 + 180 / 6.
  RingWindow win(16, 12, 3, 1);
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> dark(0, 6032);
  // Interpolating between dark values cannot exceed 6032, so centre and samples share the same z
  // and no neighbour is rejected.
  for (auto& f : win.raw) {
    f.resize(win.pixels());
    for (auto& v : f) v = uint16_t(dark(rng));
  }
  win.denoised = win.raw;
  win.set_flow(0, 0.0f, 0.0f);
  win.set_flow(2, 0.0f, 0.0f);
  const auto out = win.run(0.0f, 2);
  for (int y = 0; y < 12; ++y)
    for (int x = 0; x < 16; ++x) {
      // With zero flow the last two columns and rows have no full sample footprint.
      const bool has_footprint = x + 2 < 16 && y + 2 < 12;
      const uint16_t expected = has_footprint ? uint16_t(6062) : win.raw[1][size_t(y * 16 + x)];
      EXPECT_EQ(out[size_t(y * 16 + x)], expected) << x << "," << y;
    }
}

TEST(CpuTemporalFilter, SaturatedStillAreaStaysSaturated) {
  RingWindow win(16, 12, 3, 1);
  for (auto& f : win.raw) f.assign(win.pixels(), 65535);
  win.denoised = win.raw;
  win.set_flow(0, 0.0f, 0.0f);
  win.set_flow(2, 0.0f, 0.0f);
  // The inverse lands a fraction above 65535 because of its correction term, so this relies on the
  // clamp.
  const auto out = win.run(50.0f, 2);
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint16_t v) { return v == 65535; }));
}

TEST(CpuTemporalFilter, ThreadCountDoesNotChangeTheResult) {
  RingWindow win(256, 192, 5, 2);
  std::mt19937 rng(21);
  for (int i = 0; i < 5; ++i) {
    win.raw[size_t(i)] = noisy_scene(256, 192, rng, 50.0f);
    if (i == 2) continue;
    win.set_flow(i, 0.0f, 0.0f);
    win.fx[size_t(i)] = random_flow(win.quads(), rng, 2.0f);
    win.fy[size_t(i)] = random_flow(win.quads(), rng, 2.0f);
  }
  win.denoised = win.raw;
  const auto parallel = win.run(30.0f, 4);
  std::vector<uint16_t> single;
  {
    // run() initialises and fills the ring again, so the second run does not depend on what the
    // first left there.
    base::ThreadLimit one(1);
    single = win.run(30.0f, 4);
  }
  EXPECT_EQ(parallel, single);
}

TEST(CpuTemporalFilter, StaticNoisySceneIsDenoised) {
  const int w = 128, h = 96, count = 9, centre = 4;
  const float read_noise = 20.0f;
  std::vector<float> clean(size_t(w * h));
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) clean[size_t(y * w + x)] = 8000.0f + 180.0f * float(x) + 60.0f * float(y);
  std::mt19937 rng(33);
  RingWindow win(w, h, count, centre);
  for (int i = 0; i < count; ++i) {
    auto& frame = win.raw[size_t(i)];
    frame.resize(win.pixels());
    for (size_t p = 0; p < frame.size(); ++p) {
      // The noise follows the model the transform assumes: variance 180 per code value above 6032,
      // plus the read noise. At 8000 that is about 596. The scene peaks at 36560, so clipping
      // hardly plays a part.
      const float sd = std::sqrt(180.0f * (clean[p] - 6032.0f) + read_noise * read_noise);
      frame[p] = uint16_t(std::clamp(clean[p] + std::normal_distribution<float>(0.0f, sd)(rng), 0.0f, 65535.0f));
    }
    if (i != centre) win.set_flow(i, 0.0f, 0.0f);
  }
  win.denoised = win.raw;
  const auto out = win.run(read_noise, count - 1);
  // The error is measured against the unrounded scene, so the tiny loss from converting to
  // integers counts in both figures.
  auto rms_error = [&](const std::vector<uint16_t>& frame) {
    double sum = 0.0;
    for (size_t p = 0; p < frame.size(); ++p) sum += std::pow(double(frame[p]) - double(clean[p]), 2.0);
    return std::sqrt(sum / double(frame.size()));
  };
  const double noisy = rms_error(win.raw[size_t(centre)]);
  const double denoised = rms_error(out);
  RecordProperty("rms_noisy", std::to_string(noisy));
  RecordProperty("rms_denoised", std::to_string(denoised));
  // Range sigma 1 against unit VST noise keeps the filter conservative: about 0.71 here, and
  // the centre floor of 0.3 alone would bound any full average at 0.3.
  EXPECT_LT(denoised, 0.8 * noisy) << "noisy " << noisy << " denoised " << denoised;
}

TEST(CpuTemporalRing, SlotsExistExactlyForTheRingSize) {
  struct Ring {
    int size, width, height;
  };
  // Re-init with a new shape replaces the ring; no cap on the slot count.
  for (const Ring& r : {Ring{3, 8, 4}, Ring{40, 16, 10}, Ring{2, 6, 2}, Ring{0, 8, 4}, Ring{-3, 8, 4}}) {
    // Initialising must report success even for an empty or negative ring size, which then simply
    // has no slots.
    ASSERT_EQ(cpu_tf_init(r.size, r.width, r.height), 1);
    const int slots = std::max(r.size, 0);
    for (int s = 0; s < slots; ++s) {
      uint16_t* raw = cpu_tf_frame_slot(s);
      uint16_t* denoised = cpu_tf_denoised_slot(s);
      ASSERT_NE(raw, nullptr);
      ASSERT_NE(denoised, nullptr);
      ASSERT_NE(raw, denoised);
      // The whole frame must be writable (AddressSanitizer checks the extent).
      std::fill(raw, raw + r.width * r.height, uint16_t(s));
      std::fill(denoised, denoised + r.width * r.height, uint16_t(~s));
    }
    // Just below, just above and far outside the range: each must give null from both rings.
    for (int s : {-1, slots, slots + 1, std::numeric_limits<int>::min()}) {
      EXPECT_EQ(cpu_tf_frame_slot(s), nullptr) << s;
      EXPECT_EQ(cpu_tf_denoised_slot(s), nullptr) << s;
    }
  }
}

TEST(CpuTemporalRing, FilterLeavesOutputAloneWhenItCannotRun) {
  ASSERT_EQ(cpu_tf_init(2, 8, 4), 1);
  const int slot_of[2] = {0, 1}, use_denoised[2] = {0, 0};
  const float* no_flow[2] = {nullptr, nullptr};
  struct Call {
    int width, height, centre, count;
  };
  // Larger than the ring, centre outside the window, and a centre whose slot is not in the ring.
  const int bad_slots[2] = {0, 7};
  // The first call is wider than the 8 x 4 ring, the second puts the centre at index 2 of a window
  // of two, and the third gives the centre slot 7 in a ring of two.
  for (const Call& c : {Call{16, 4, 0, 2}, Call{8, 4, 2, 2}, Call{8, 4, 1, 2}}) {
    // Room for 16 x 4 pixels, the largest of the three calls, so a stray write would land in the
    // buffer and be seen.
    std::vector<uint16_t> out(64, 0x5A5A);
    const int* slots = c.centre == 1 ? bad_slots : slot_of;
    cpu_tf_filter(out.data(), slots, use_denoised, no_flow, no_flow, c.count, c.centre, c.width, c.height, 10.0f, 0.0f,
                  0.0f, 0.0f, 1);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint16_t v) { return v == 0x5A5A; }));
  }
}

}  // namespace
