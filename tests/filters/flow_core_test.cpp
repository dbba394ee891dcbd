/*
 * Checks the steps that prepare planes for optical flow and the choice of flow back-end. The
 * green-plane and bilateral-filter tests build mosaics or planes by hand or from seeded random
 * samples, run the real function, and compare every output sample for exact equality with
 * hand-worked values or a slow evaluation written here. The filter works in place, so its tests
 * keep an untouched copy as the reference's input. The back-end choice is a plain table of inputs
 * and expected results.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "base/parallel.h"
#include "filters/flow.h"
#include "filters/flow_internal.h"

namespace {

// Both bounds are inclusive and must lie in 0..65535, or the cast would wrap. A fixed seed repeats
// the same samples, so a failure can be reproduced.
std::vector<uint16_t> random_samples(size_t count, uint32_t seed, int low = 0, int high = 65535) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> value(low, high);
  std::vector<uint16_t> samples(count);
  for (auto& s : samples) s = uint16_t(value(rng));
  return samples;
}

TEST(GreenPlane, AveragesTheTwoGreensOfEachQuadRoundingDown) {
  // R G R G / G B G B: plane = ((0,1) + (1,0)) >> 1 and ((0,3) + (1,2)) >> 1.
  const std::vector<uint16_t> mosaic = {7, 65535, 9, 100, 65534, 3, 201, 5};
  uint16_t plane[2] = {1, 1};
  green_plane(mosaic.data(), 4, 2, plane);
  EXPECT_EQ(plane[0], 65534);  // (65535 + 65534) / 2, no 16-bit overflow
  EXPECT_EQ(plane[1], 150);    // (100 + 201) / 2 rounded down
}

TEST(GreenPlane, MatchesTheQuadFormulaOnOddSizedMosaics) {
  const int w = 11, h = 9;  // the last column and row belong to no quad
  const auto mosaic = random_samples(size_t(w * h), 3);
  const int pw = w / 2, ph = h / 2;
  // One element more than the 5 x 4 plane needs: the marker at index 20 must survive, which
  // catches a write past the end.
  std::vector<uint16_t> plane(size_t(pw * ph) + 1, 0xABCD);
  green_plane(mosaic.data(), w, h, plane.data());
  for (int v = 0; v < ph; ++v)
    for (int u = 0; u < pw; ++u) {
      // The mosaic is indexed with its full width 11, the plane with 5. The last quad, u = 4 and v
      // = 3, reads (9, 6) and (8, 7), so column 10 and row 8 are never used. The sum is taken in
      // int and cannot overflow.
      const int expected = (mosaic[size_t((2 * v) * w + 2 * u + 1)] + mosaic[size_t((2 * v + 1) * w + 2 * u)]) / 2;
      ASSERT_EQ(plane[size_t(v * pw + u)], expected) << u << "," << v;
    }
  EXPECT_EQ(plane.back(), 0xABCD);
}

// The smoothing evaluated sample by sample, exactly as described, in double throughout.
std::vector<uint16_t> reference_prefilter(const std::vector<uint16_t>& in, int pw, int ph, float sigma) {
  static const double spatial[5][5] = {
      {0.0183, 0.0821, 0.1353, 0.0821, 0.0183}, {0.0821, 0.3679, 0.6065, 0.3679, 0.0821},
      {0.1353, 0.6065, 1.0, 0.6065, 0.1353},    {0.0821, 0.3679, 0.6065, 0.3679, 0.0821},
      {0.0183, 0.0821, 0.1353, 0.0821, 0.0183},
  };
  // Steps of 1/102.3 in t: an index is rounded down, so the weight is that of the step's start.
  // The cutoff t < 10 keeps the index inside the 1024 entries.
  double range[1024];
  for (int i = 0; i < 1024; ++i) range[i] = std::exp(-i / 102.3);
  const double s = sigma;
  std::vector<uint16_t> out(in.size());
  for (int v = 0; v < ph; ++v)
    for (int u = 0; u < pw; ++u) {
      const double p = in[size_t(v * pw + u)];
      double sum_w = 0, sum_wq = 0;
      // At the borders the window is cut, not padded: a corner sample averages 3 x 3 samples, and
      // dividing by sum_w makes up for the missing ones.
      for (int y = std::max(v - 2, 0); y <= std::min(v + 2, ph - 1); ++y)
        for (int x = std::max(u - 2, 0); x <= std::min(u + 2, pw - 1); ++x) {
          const double q = in[size_t(y * pw + x)];
          // With sigma 40, a difference of 80 gives t = 6400 / 6400 = 1, index 102 and a weight of
          // about 0.37; differences from 253 up are dropped. An infinite sigma gives t = 0
          // throughout. Sigma must not be 0: the centre would yield 0 / 0.
          const double t = (q - p) * (q - p) / (4.0 * s * s);
          const double range_weight = t < 10 ? range[int(t * 102.3)] : 0.0;
          const double w = range_weight * spatial[y - v + 2][x - u + 2];
          sum_w += w;
          sum_wq += w * q;
        }
      // The centre has t = 0 and weight 1, so sum_w is at least 1. Adding 0.5 before truncating
      // rounds halves up.
      out[size_t(v * pw + u)] = uint16_t(std::clamp(std::trunc(sum_wq / sum_w + 0.5), 0.0, 65535.0));
    }
  return out;
}

TEST(BilateralPrefilter, LeavesPlanesAloneForNoSigmaOrBelowTheWindow) {
  // NaN fails every ordered comparison, so it needs its own case beside zero and negative sigmas.
  // The 4 x 9 and 9 x 4 planes are each too small for the 5 x 5 window in one direction only.
  const struct {
    int pw, ph;
    float sigma;
  } cases[] = {
      {8, 8, 0.0f},  {8, 8, -3.0f}, {8, 8, std::numeric_limits<float>::quiet_NaN()},
      {4, 9, 50.0f}, {9, 4, 50.0f}, {1, 1, 50.0f},
  };
  for (const auto& c : cases) {
    const auto original = random_samples(size_t(c.pw * c.ph), 11);
    auto plane = original;
    bilateral_prefilter(plane.data(), c.pw, c.ph, c.sigma);
    EXPECT_EQ(plane, original) << c.pw << "x" << c.ph << " sigma " << c.sigma;
  }
}

TEST(BilateralPrefilter, FlatPlaneStaysFlat) {
  std::vector<uint16_t> plane(size_t(17 * 9), 4321);
  bilateral_prefilter(plane.data(), 17, 9, 30.0f);
  EXPECT_EQ(plane, std::vector<uint16_t>(plane.size(), 4321));
}

TEST(BilateralPrefilter, MatchesTheSampleBySampleEvaluation) {
  // Sigmas from "only equal neighbours count" through typical noise to "every difference is
  // below the cutoff" (a pure spatial blur).
  const float sigmas[] = {0.3f, 1.0f, 7.5f, 40.0f, 333.3f, 4000.0f, 20000.0f, std::numeric_limits<float>::infinity()};
  // 5 x 5 is the smallest plane that gets filtered, and only its middle sample sees a whole
  // window.
  const struct {
    int pw, ph, low, high;
  } planes[] = {{5, 5, 0, 65535}, {6, 13, 0, 65535}, {27, 7, 1000, 1400}, {64, 37, 0, 16383}};
  uint32_t seed = 1;
  for (const auto& shape : planes)
    for (const float sigma : sigmas) {
      const auto original = random_samples(size_t(shape.pw * shape.ph), seed++, shape.low, shape.high);
      auto plane = original;
      bilateral_prefilter(plane.data(), shape.pw, shape.ph, sigma);
      ASSERT_EQ(plane, reference_prefilter(original, shape.pw, shape.ph, sigma))
          << shape.pw << "x" << shape.ph << " sigma " << sigma;
    }
}

TEST(BilateralPrefilter, ResultDoesNotDependOnTheThreadCount) {
  const int pw = 301, ph = 203;
  // Differences reach 600 while sigma 60 cuts off near 379, so both kept and dropped neighbours
  // occur.
  const auto original = random_samples(size_t(pw * ph), 99, 2000, 2600);
  auto threaded = original;
  bilateral_prefilter(threaded.data(), pw, ph, 60.0f);
  auto single = original;
  {
    const base::ThreadLimit one(1);
    bilateral_prefilter(single.data(), pw, ph, 60.0f);
  }
  EXPECT_EQ(threaded, single);
  EXPECT_EQ(threaded, reference_prefilter(original, pw, ph, 60.0f));
  // Two untouched planes would also agree with each other, so the filter must be seen to change
  // something.
  EXPECT_NE(threaded, original);
}

TEST(FlowBackendChoice, SwitchBeatsRaftAndRaftBeatsBuiltin) {
  using flow_internal::FlowBackend;
  // Only the first character of the switch counts: "1yes" selects the server, while " 1" and
  // "true" fall through to the RAFT flag.
  const struct {
    const char* env;
    bool raft_initialised;
    FlowBackend expected;
  } cases[] = {
      {nullptr, true, FlowBackend::raft_onnx}, {nullptr, false, FlowBackend::builtin},
      {"1", true, FlowBackend::server},        {"1", false, FlowBackend::server},
      {"1yes", true, FlowBackend::server},     {"0", true, FlowBackend::raft_onnx},
      {"", false, FlowBackend::builtin},       {" 1", true, FlowBackend::raft_onnx},
      {"true", false, FlowBackend::builtin},
  };
  for (const auto& c : cases)
    EXPECT_EQ(flow_internal::choose_flow_backend(c.env, c.raft_initialised), c.expected)
        << (c.env ? c.env : "(unset)") << " raft " << c.raft_initialised;
}

}  // namespace
