// A synthetic RGB clip with known noise, for the RGB filter's tests and its quality bench: a
// scene of smooth shading, colour edges and fine texture panning right by one pixel a frame,
// and white Gaussian noise of a known standard deviation on every channel.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace testsupport {

// Frame t of the clean clip: R, G, B planes of w x h 16-bit samples.
inline std::vector<uint16_t> clean_rgb_frame(int w, int h, int t) {
  std::vector<uint16_t> rgb(size_t(3) * size_t(w) * size_t(h));
  for (int c = 0; c < 3; ++c)
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const double u = x - t;  // the scene moves right
        const double shade = 22000 + 12000 * std::sin(u / 23.0 + 1.7 * c) * std::cos(y / 17.0);
        const double edges = ((int(std::floor(u / 24.0)) + y / 24) % 2 == 0 ? 9000.0 : -6000.0) * (c == 1 ? 0.5 : 1.0);
        const double texture = 2500 * std::sin(u * 0.9 + y * 0.45 + c) * (y > h / 2 ? 1.0 : 0.0);
        rgb[(size_t(c) * size_t(h) + size_t(y)) * size_t(w) + size_t(x)] =
            uint16_t(std::clamp(shade + edges + texture, 0.0, 65535.0));
      }
  return rgb;
}

// clean with white Gaussian noise of sigma (16-bit code values), the same for a given seed.
inline std::vector<uint16_t> with_noise(const std::vector<uint16_t>& clean, double sigma, unsigned seed) {
  std::mt19937 random(seed);
  std::normal_distribution<double> noise(0.0, sigma);
  std::vector<uint16_t> noisy(clean.size());
  for (size_t i = 0; i < clean.size(); ++i)
    noisy[i] = uint16_t(std::clamp(std::lround(clean[i] + noise(random)), 0L, 65535L));
  return noisy;
}

// Peak signal-to-noise ratio over 16-bit samples.
inline double psnr16(const uint16_t* a, const uint16_t* b, size_t n) {
  double sum = 0.0;
  for (size_t i = 0; i < n; ++i) sum += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
  return sum == 0.0 ? 200.0 : 10.0 * std::log10(65535.0 * 65535.0 * double(n) / sum);
}

}  // namespace testsupport
