#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <numbers>
#include <random>
#include <vector>

#include "base/parallel.h"
#include "filters/flow_internal.h"

namespace {

constexpr int pw = 640, ph = 360;
constexpr double black = 6032, gain = 180, read_noise = 616;

// A smooth random texture: a sum of sinusoids in random directions with wavelengths of 6 to
// 60 plane pixels, defined everywhere so any warp of it can be sampled exactly.
class Texture {
 public:
  Texture() {
    std::mt19937 random(7);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (Wave& w : waves_) {
      const double wavelength = 6.0 * std::pow(10.0, unit(random));
      const double angle = 2.0 * std::numbers::pi * unit(random);
      w = {2.0 * std::numbers::pi / wavelength * std::cos(angle), 2.0 * std::numbers::pi / wavelength * std::sin(angle),
           2.0 * std::numbers::pi * unit(random)};
    }
  }
  // 0..1
  double at(double x, double y) const {
    double sum = 0.0;
    for (const Wave& w : waves_) sum += std::sin(w.kx * x + w.ky * y + w.phase);
    return 0.5 + 0.5 * sum / std::sqrt(double(std::size(waves_)) * 2.0);
  }

 private:
  struct Wave {
    double kx, ky, phase;
  };
  Wave waves_[24];
};

// A point of the centre plane and where it lands in the neighbour.
using Motion = std::function<void(double x, double y, double& to_x, double& to_y)>;

// Dark 16-bit linear plane: black + up to 6000 code values of signal, with Poisson-Gaussian
// noise. source(x, y) says where in the texture plane sample (x, y) looks.
std::vector<uint16_t> camera_plane(const Motion& source, uint32_t seed) {
  static const Texture texture;
  std::mt19937 random(seed);
  std::normal_distribution<double> read(0.0, read_noise);
  std::vector<uint16_t> plane(size_t(pw) * size_t(ph));
  for (int v = 0; v < ph; ++v) {
    for (int u = 0; u < pw; ++u) {
      double x = 0, y = 0;
      source(u, v, x, y);
      const double electrons = 6000.0 * texture.at(x, y) / gain;
      std::poisson_distribution<int> shot(electrons);
      const double value = black + gain * shot(random) + read(random);
      plane[size_t(v) * size_t(pw) + size_t(u)] = uint16_t(std::clamp(std::lround(value), 0L, 65535L));
    }
  }
  return plane;
}

struct Pair {
  std::vector<uint16_t> centre, neighbour;
};

// The centre shows the texture as it is; the neighbour shows it moved, so centre (x, y)
// appears in the neighbour at motion(x, y). inverse maps a neighbour sample back.
Pair moved_pair(const Motion& inverse, uint32_t seed) {
  const auto identity = [](double x, double y, double& sx, double& sy) {
    sx = x;
    sy = y;
  };
  return {camera_plane(identity, seed), camera_plane(inverse, seed + 1)};
}

struct Flow {
  std::vector<float> x = std::vector<float>(size_t(pw) * size_t(ph));
  std::vector<float> y = std::vector<float>(size_t(pw) * size_t(ph));
};

Flow flow_of(const Pair& pair) {
  Flow f;
  EXPECT_EQ(flow_internal::builtin_flow(pair.centre.data(), pair.neighbour.data(), pw, ph, f.x.data(), f.y.data()), 0);
  return f;
}

constexpr int border = 12;

double mean_end_point_error(const Flow& f, const Motion& motion) {
  double sum = 0.0;
  int count = 0;
  for (int v = border; v < ph - border; ++v) {
    for (int u = border; u < pw - border; ++u) {
      double to_x = 0, to_y = 0;
      motion(u, v, to_x, to_y);
      const size_t k = size_t(v) * size_t(pw) + size_t(u);
      sum += std::hypot(f.x[k] - (to_x - u), f.y[k] - (to_y - v));
      ++count;
    }
  }
  return sum / count;
}

double mean_of(const std::vector<float>& values) {
  double sum = 0.0;
  for (const float v : values) sum += v;
  return sum / double(values.size());
}

constexpr double tx = 1.3, ty = -0.6;

TEST(BuiltinFlow, SubPixelTranslationPointsFromCentreToNeighbour) {
  const Motion forward = [](double x, double y, double& to_x, double& to_y) {
    to_x = x + tx;
    to_y = y + ty;
  };
  const Pair pair = moved_pair(
      [](double x, double y, double& sx, double& sy) {
        sx = x - tx;
        sy = y - ty;
      },
      11);
  const Flow f = flow_of(pair);
  // A flow pointing the other way would average (-1.3, 0.6). Measured: (1.36, -0.70), error
  // 0.19 px.
  EXPECT_NEAR(mean_of(f.x), tx, 0.15);
  EXPECT_NEAR(mean_of(f.y), ty, 0.15);
  EXPECT_LE(mean_end_point_error(f, forward), 0.25);
}

// Rotation by 1.5 degrees and 2 % zoom about the plane's centre: up to 5 pixels at the
// corners, in every direction.
TEST(BuiltinFlow, FollowsSmoothRotationAndZoom) {
  constexpr double angle = 1.5 * std::numbers::pi / 180.0, zoom = 1.02;
  const double cx = pw / 2.0, cy = ph / 2.0, c = std::cos(angle), s = std::sin(angle);
  const Motion forward = [=](double x, double y, double& to_x, double& to_y) {
    to_x = cx + zoom * (c * (x - cx) - s * (y - cy));
    to_y = cy + zoom * (s * (x - cx) + c * (y - cy));
  };
  const Pair pair = moved_pair(
      [=](double x, double y, double& sx, double& sy) {
        sx = cx + (c * (x - cx) + s * (y - cy)) / zoom;
        sy = cy + (-s * (x - cx) + c * (y - cy)) / zoom;
      },
      21);
  const Flow f = flow_of(pair);
  EXPECT_LE(mean_end_point_error(f, forward), 0.35);  // measured 0.25
  // Direction at the corners: top left moves up and left, bottom right down and right.
  const size_t top_left = size_t(border) * size_t(pw) + size_t(border);
  const size_t bottom_right = size_t(ph - 1 - border) * size_t(pw) + size_t(pw - 1 - border);
  EXPECT_LT(f.x[top_left], 0.0f);
  EXPECT_GT(f.x[bottom_right], 0.0f);
  EXPECT_GT(f.y[bottom_right], 0.0f);
}

TEST(BuiltinFlow, SameSceneWithFreshNoiseGivesNearZeroFlow) {
  const Pair pair = moved_pair(
      [](double x, double y, double& sx, double& sy) {
        sx = x;
        sy = y;
      },
      31);
  const Flow f = flow_of(pair);
  const Motion still = [](double x, double y, double& to_x, double& to_y) {
    to_x = x;
    to_y = y;
  };
  // Measured 0.19 px: noise alone, against 1.4 px for the translation above.
  EXPECT_LE(mean_end_point_error(f, still), 0.3);
}

// compute_flow runs the neighbours of a frame side by side on the pool: the flow must be the
// same bits whatever the pool's size.
TEST(BuiltinFlow, SameBitsOnOneThreadAndOnAll) {
  std::vector<Pair> pairs;
  for (int i = 0; i < 4; ++i) {
    const double shift = 0.7 * (i - 1.5);
    pairs.push_back(moved_pair(
        [=](double x, double y, double& sx, double& sy) {
          sx = x - shift;
          sy = y + 0.5 * shift;
        },
        41 + 2 * uint32_t(i)));
  }
  const auto run = [&] {
    std::vector<Flow> flows(pairs.size());
    std::vector<int> status(pairs.size(), -1);
    base::parallel_for(pairs.size(), [&](size_t i) {
      status[i] = flow_internal::builtin_flow(pairs[i].centre.data(), pairs[i].neighbour.data(), pw, ph,
                                              flows[i].x.data(), flows[i].y.data());
    });
    for (const int s : status) EXPECT_EQ(s, 0);
    return flows;
  };
  const std::vector<Flow> all = run();
  std::vector<Flow> one;
  {
    const base::ThreadLimit limit(1);
    one = run();
  }
  for (size_t i = 0; i < pairs.size(); ++i) {
    EXPECT_EQ(std::memcmp(all[i].x.data(), one[i].x.data(), all[i].x.size() * sizeof(float)), 0) << i;
    EXPECT_EQ(std::memcmp(all[i].y.data(), one[i].y.data(), all[i].y.size() * sizeof(float)), 0) << i;
  }
}

// Planes too small or too flat to estimate: a clean status, and zero or finite flow.
TEST(BuiltinFlow, TinyAndFlatPlanesReturnCleanly) {
  struct Case {
    int w, h;
    bool textured;
  };
  const Case cases[] = {{1, 1, false},   {2, 3, true},   {8, 8, false},  {8, 8, true},
                        {64, 64, false}, {500, 3, true}, {3, 500, true}, {33, 17, true}};
  for (const Case& c : cases) {
    const size_t n = size_t(c.w) * size_t(c.h);
    std::vector<uint16_t> a(n, 7000), b(n, 7000);
    for (size_t k = 0; c.textured && k < n; ++k) {
      a[k] = uint16_t(6032 + (k * 2654435761u) % 4000);
      b[k] = uint16_t(6032 + ((k + 1) * 2654435761u) % 4000);
    }
    std::vector<float> fx(n, NAN), fy(n, NAN);
    const int status = flow_internal::builtin_flow(a.data(), b.data(), c.w, c.h, fx.data(), fy.data());
    EXPECT_TRUE(status == 0 || status == -1) << c.w << "x" << c.h;
    if (status != 0) continue;
    for (size_t k = 0; k < n; ++k) {
      ASSERT_TRUE(std::isfinite(fx[k]) && std::isfinite(fy[k])) << c.w << "x" << c.h;
      if (!c.textured) {
        ASSERT_EQ(fx[k], 0.0f) << c.w << "x" << c.h;
        ASSERT_EQ(fy[k], 0.0f) << c.w << "x" << c.h;
      }
    }
  }
}

TEST(BuiltinFlow, RejectsMissingPlanes) {
  std::vector<uint16_t> plane(64 * 64, 7000);
  std::vector<float> fx(64 * 64), fy(64 * 64);
  EXPECT_EQ(flow_internal::builtin_flow(nullptr, plane.data(), 64, 64, fx.data(), fy.data()), -1);
  EXPECT_EQ(flow_internal::builtin_flow(plane.data(), plane.data(), 64, 64, nullptr, fy.data()), -1);
  EXPECT_EQ(flow_internal::builtin_flow(plane.data(), plane.data(), 0, 64, fx.data(), fy.data()), -1);
}

}  // namespace
