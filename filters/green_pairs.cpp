/*
 * A single pass over the quads gathers count, sum and sum of squares, enough to derive the
 * variance.
 */
#include "filters/green_pairs.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

float estimate_noise_sigma(const uint16_t* mosaic, int width, int height) {
  if (!mosaic || width < 2 || height < 2) return 0.0f;
  double sum = 0.0, sum_squares = 0.0;
  size_t n = 0;
  const size_t w = size_t(width);
  for (size_t r = 0; 2 * r + 1 < size_t(height); ++r) {
    const uint16_t* even = mosaic + 2 * r * w;
    const uint16_t* odd = even + w;
    for (size_t q = 0; 2 * q + 1 < w; ++q) {
      const double d = double(even[2 * q + 1]) - double(odd[2 * q]);
      sum += d;
      sum_squares += d * d;
      ++n;
    }
  }
  if (n < 2) return 0.0f;
  const double mean = sum / double(n);
  // Rounding can leave a slightly negative variance, which the clamp keeps from the root;
  // differences 2 and 6 give 20 - 16 = 4, halved to 2.
  return float(std::sqrt(std::max(0.0, sum_squares / double(n) - mean * mean) * 0.5));
}
