// The DnCNN convolution copies the CPU can run against the reference, on random networks and
// planes and on extreme ones. The AVX2 + FMA copy rounds like the reference and must give its
// bits in an optimised build, where the compiler fuses its multiply-adds; the baseline copy rounds each product too, so both lie within the float error bound of
// a sum of n = in * 9 + 1 terms, gamma(n) times the sum of their magnitudes, of the exact sum,
// and within twice that of each other. Rows outside the band asked for stay untouched.
#include "filters/dncnn_kernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "tests/checkasm/kernel_levels.h"
#include "tests/filters/dncnn_reference.h"

namespace {

constexpr float kUntouched = -12345.0f;

struct Case {
  const char* what;
  int pw, ph, in_channels, out_channels;
  float weight_scale, input_scale;
  bool relu;
};

// Widths around the fast copies' 24-pixel blocks and 120-pixel tiles; output channel counts
// that leave last blocks of 1, 2 and 3 channels.
constexpr Case kCases[] = {
    {"one pixel", 1, 1, 1, 4, 0.5f, 1.0f, true},
    {"first layer", 37, 9, 1, 8, 0.5f, 1.0f, true},
    {"hidden layer, partial blocks", 121, 6, 8, 9, 0.2f, 1.0f, true},
    {"two channels left", 24, 5, 5, 6, 0.3f, 1.0f, true},
    {"three channels left", 25, 4, 3, 7, 0.3f, 1.0f, true},
    {"last layer, no ReLU", 50, 7, 8, 1, 0.2f, 1.0f, false},
    {"large values", 30, 5, 4, 5, 100.0f, 1e4f, false},
    {"tiny values", 30, 5, 4, 5, 1e-3f, 1e-30f, true},
};

class DncnnKernels : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& level : testsupport::fast_kernel_levels()) levels.push_back(level);
    if (levels.empty()) GTEST_SKIP() << "QUENRA_CPUMASK allows no fast copy: only the reference runs";
  }
  std::vector<testsupport::KernelLevel> levels;
};

TEST_F(DncnnKernels, CopiesMatchTheReferenceWithinTheirBound) {
  std::mt19937 rng(7);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    dncnn::Layer layer;
    layer.in_channels = c.in_channels;
    layer.out_channels = c.out_channels;
    std::uniform_real_distribution<float> weight(-c.weight_scale, c.weight_scale), value(-c.input_scale, c.input_scale);
    layer.weights.resize(size_t(c.out_channels * c.in_channels * 9));
    for (float& w : layer.weights) w = weight(rng);
    layer.bias.resize(size_t(c.out_channels));
    for (float& b : layer.bias) b = weight(rng) * 0.1f;
    const dncnn::PackedLayer packed = dncnn::pack(layer, c.relu);
    const dncnn::Geometry g = dncnn::geometry_for(c.pw, c.ph);
    // Every padded sample random: the kernels read the border as data.
    std::vector<float> in(g.plane * size_t(c.in_channels));
    for (float& v : in) v = value(rng);
    // A band of rows in the middle when there are enough, all rows otherwise.
    const int y0 = c.ph > 2 ? 1 : 0, y1 = c.ph > 2 ? c.ph - 1 : c.ph;
    std::vector<float> expected(g.plane * size_t(c.out_channels), kUntouched);
    dncnn::conv_rows_ref(in.data(), expected.data(), g, packed, y0, y1);
    for (const auto& level : levels) {
      SCOPED_TRACE(level.name);
      std::vector<float> got(expected.size(), kUntouched);
      dncnn::conv_kernels_for(level.flags).conv_rows(in.data(), got.data(), g, packed, y0, y1);
#ifdef __OPTIMIZE__
      const bool exact = (level.flags & base::kCpuFma) != 0;
#else
      const bool exact = false;  // unoptimised, GCC fuses no multiply-add
#endif
      const double n = c.in_channels * 9 + 1, u = std::ldexp(1.0, -24), gamma = 2 * n * u / (1 - 2 * n * u);
      for (int co = 0; co < c.out_channels; ++co)
        for (int y = 0; y < c.ph; ++y)
          for (int x = 0; x < c.pw; ++x) {
            const size_t at = size_t(co) * g.plane + size_t(y + 1) * g.stride + size_t(x + 1);
            if (y < y0 || y >= y1) {
              ASSERT_EQ(got[at], kUntouched) << "row " << y << " is outside the band";
              continue;
            }
            if (exact) {
              ASSERT_EQ(std::memcmp(&got[at], &expected[at], sizeof(float)), 0)
                  << "channel " << co << " at " << x << "," << y << ": " << got[at] << " vs " << expected[at];
              continue;
            }
            double magnitude = std::abs(layer.bias[size_t(co)]);
            for (int ci = 0; ci < c.in_channels; ++ci)
              for (int tap = 0; tap < 9; ++tap)
                magnitude += std::abs(double(packed.weight(co, ci, tap)) *
                                      in[size_t(ci) * g.plane + size_t(y + tap / 3) * g.stride + size_t(x + tap % 3)]);
            ASSERT_LE(std::abs(double(got[at]) - double(expected[at])), gamma * magnitude)
                << "channel " << co << " at " << x << "," << y;
          }
    }
  }
}

// A whole network on the reference kernel stays within the double-precision forward pass's
// bound, so the reference is itself right, not only alike.
TEST(DncnnReference, NetworkStaysWithinTheBoundOfTheDoublePrecisionPass) {
  const dncnn::Network net = testsupport::random_network(4, 8, 0.3f, 11);
  const int ph = 7, pw = 29;
  const std::vector<float> plane = testsupport::random_plane(ph, pw, 12);
  const testsupport::ReferenceResidual want = testsupport::reference_forward(net, plane, ph, pw);
  const dncnn::Geometry g = dncnn::geometry_for(pw, ph);
  std::vector<float> current(g.plane), next;
  // Edge replication of the reference pass: the padded border repeats the nearest sample.
  const auto pad = [&](std::vector<float>& set, int channels) {
    for (int c = 0; c < channels; ++c)
      for (int y = -1; y <= ph; ++y)
        for (int x = -1; x <= pw; ++x) {
          const int sy = std::clamp(y, 0, ph - 1), sx = std::clamp(x, 0, pw - 1);
          set[size_t(c) * g.plane + size_t(y + 1) * g.stride + size_t(x + 1)] =
              set[size_t(c) * g.plane + size_t(sy + 1) * g.stride + size_t(sx + 1)];
        }
  };
  for (int y = 0; y < ph; ++y)
    for (int x = 0; x < pw; ++x)
      current[size_t(y + 1) * g.stride + size_t(x + 1)] = plane[size_t(y) * size_t(pw) + size_t(x)];
  pad(current, 1);
  for (size_t j = 0; j < net.layers.size(); ++j) {
    const dncnn::PackedLayer layer = dncnn::pack(net.layers[j], j + 1 < net.layers.size());
    next.assign(g.plane * size_t(layer.out_channels), 0.0f);
    dncnn::conv_rows_ref(current.data(), next.data(), g, layer, 0, ph);
    pad(next, layer.out_channels);
    current.swap(next);
  }
  for (int y = 0; y < ph; ++y)
    for (int x = 0; x < pw; ++x) {
      const size_t at = size_t(y) * size_t(pw) + size_t(x);
      EXPECT_LE(std::abs(double(current[size_t(y + 1) * g.stride + size_t(x + 1)]) - want.value[at]), want.bound[at])
          << x << "," << y;
    }
}

}  // namespace
