// Camera-like test content shared by the codec benchmarks, so their compression and speed
// figures speak of what real footage gives rather than of synthetic extremes.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "tests/support/dng_fixture.h"

namespace bench {

// A 16-bit RGGB frame: a broad lit scene with per-channel levels as a sensor's colour filters
// give, the textured test mosaic as fine detail, and shot plus read noise sized as a 12-bit
// sensor's (sigma^2 = read^2 + level / gain). Lossless JPEG then lands near real footage's
// compression; the texture alone at full weight would be far busier.
inline std::vector<uint16_t> camera_frame(int width, int height, uint32_t seed) {
  const auto detail = testsupport::textured_mosaic(width, height, 16, seed);
  std::mt19937 engine(seed);
  std::normal_distribution<double> normal(0.0, 1.0);
  constexpr double kPi = 3.14159265358979323846;
  constexpr double kRead12 = 3.0, kGain12 = 5.0, kScale = 16.0;  // 12-bit DN; 16-bit steps per DN
  constexpr double kChannelGain[4] = {0.55, 1.0, 1.0, 0.7};      // R G / G B sites
  const double phase = 0.3 * double(seed);
  std::vector<uint16_t> samples(detail.size());
  for (int y = 0; y < height; ++y) {
    const double vertical = std::cos(2.0 * kPi * double(y) / double(height) + phase);
    for (int x = 0; x < width; ++x) {
      const size_t i = size_t(y) * size_t(width) + size_t(x);
      const double scene = 0.3 + 0.2 * std::sin(3.0 * kPi * double(x) / double(width) + phase) * vertical;
      const double level = 65535.0 * (0.02 + kChannelGain[(y & 1) * 2 + (x & 1)] * scene) + 0.1 * double(detail[i]);
      const double level12 = level / kScale;
      const double sigma12 = std::sqrt(kRead12 * kRead12 + level12 / kGain12);
      samples[i] = uint16_t(std::lround(std::clamp(level + kScale * sigma12 * normal(engine), 0.0, 65535.0)));
    }
  }
  return samples;
}

}  // namespace bench
