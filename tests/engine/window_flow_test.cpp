#include "engine/window_flow.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace {

using engine_internal::FlowSet;

constexpr int kPw = 128, kPh = 96;

// A smooth texture shifted right by shift plane pixels.
std::vector<uint16_t> textured_plane(double shift) {
  std::vector<uint16_t> plane(size_t(kPw) * kPh);
  for (int v = 0; v < kPh; ++v)
    for (int u = 0; u < kPw; ++u) {
      const double x = u - shift;
      plane[size_t(v) * kPw + size_t(u)] =
          uint16_t(20000 + 8000 * std::sin(0.23 * x + 0.11 * v) + 6000 * std::cos(0.07 * x - 0.19 * v));
    }
  return plane;
}

double median(const float* values) {
  std::vector<float> v(values, values + size_t(kPw) * kPh);
  std::nth_element(v.begin(), v.begin() + std::ptrdiff_t(v.size() / 2), v.end());
  return v[v.size() / 2];
}

// An accelerating pan (shifts 0, 1, 4, 9 away from the centre): the far neighbours' scaled
// flow misses the change of speed, computed flow follows it.
TEST(WindowFlow, ComputesTheNearestNeighboursAndScalesTheOthersFromThem) {
  const double shifts[] = {-9, -4, -1, 0, 1, 4, 9};
  const int count = 7, centre = 3;
  std::vector<std::vector<uint16_t>> planes;
  std::vector<const uint16_t*> pointers;
  for (const double s : shifts) planes.push_back(textured_plane(s));
  for (const auto& p : planes) pointers.push_back(p.data());
  FlowSet scaled, computed;
  FlowScratch scratch;
  scaled.allocate(size_t(kPw) * kPh);
  computed.allocate(size_t(kPw) * kPh);
  ASSERT_EQ(compute_window_flow(scratch, pointers.data(), count, centre, kPw, kPh, 1, scaled), 0);
  ASSERT_EQ(
      compute_window_flow(scratch, pointers.data(), count, centre, kPw, kPh, engine_internal::kMaxWindow, computed), 0);
  EXPECT_EQ(scaled.fx[size_t(centre)], nullptr);
  for (int p = 0; p < count; ++p) {
    if (p == centre) continue;
    ASSERT_NE(scaled.fx[size_t(p)], nullptr);
    ASSERT_NE(computed.fx[size_t(p)], nullptr);
    EXPECT_NEAR(median(computed.fx[size_t(p)]), shifts[p], 0.3) << p;
    EXPECT_NEAR(median(computed.fy[size_t(p)]), 0.0, 0.3) << p;
    // Radius 1: the far positions are the nearest computed flow on their side times the distance.
    const int distance = std::abs(p - centre);
    EXPECT_NEAR(median(scaled.fx[size_t(p)]), distance * shifts[p < centre ? centre - 1 : centre + 1], 0.3 * distance)
        << p;
  }
}

}  // namespace
