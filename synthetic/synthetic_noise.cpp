// Poisson-Gaussian sensor noise for the synthetic clip. Every sample draws from its own
// counter-based stream keyed by (seed, frame, sample index), so the result does not depend on
// how rows are spread over threads. The Poisson draws are exact at every mean.
#include <algorithm>
#include <cmath>
#include <numbers>

#include "base/parallel.h"
#include "synthetic/synthetic_clip.h"

namespace {

constexpr uint64_t golden_gamma = 0x9E3779B97F4A7C15ull;

// SplitMix64's finaliser: a bijective 64-bit mix.
uint64_t mix64(uint64_t z) {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

class SampleRandom {
 public:
  explicit SampleRandom(uint64_t key) : state_(key) {}

  // Uniform in the open interval (0, 1), so logarithms stay finite.
  double uniform() {
    state_ += golden_gamma;
    return (double(mix64(state_) >> 11) + 0.5) * 0x1p-53;
  }

  double normal() {
    const double radius = std::sqrt(-2.0 * std::log(uniform()));
    return radius * std::cos(2.0 * std::numbers::pi * uniform());
  }

 private:
  uint64_t state_;
};

// log(k!) without std::lgamma, which writes the global signgam and so races across threads.
double log_factorial(int64_t k) {
  if (k < 10) {
    double sum = 0;
    for (int64_t i = 2; i <= k; ++i) sum += std::log(double(i));
    return sum;
  }
  const double n = double(k), inv = 1.0 / n, inv2 = inv * inv;
  // Stirling's series; the next term is below 1e-12 for k >= 10.
  return n * std::log(n) - n + 0.5 * std::log(2.0 * std::numbers::pi * n) +
         inv * (1.0 / 12 - inv2 * (1.0 / 360 - inv2 / 1260));
}

// Exact Poisson variate. Small means multiply uniforms (about mean + 1 draws); larger ones
// use Hörmann's transformed rejection with squeeze (PTRS), a few draws at any mean.
int64_t poisson(double mean, SampleRandom& random) {
  if (mean < 10) {
    const double limit = std::exp(-mean);
    int64_t count = 0;
    for (double product = random.uniform(); product > limit; product *= random.uniform()) ++count;
    return count;
  }
  const double root = std::sqrt(mean), log_mean = std::log(mean);
  const double b = 0.931 + 2.53 * root;
  const double a = -0.059 + 0.02483 * b;
  const double inv_alpha = 1.1239 + 1.1328 / (b - 3.4);
  const double v_r = 0.9277 - 3.6224 / (b - 2);
  for (;;) {
    const double u = random.uniform() - 0.5;
    const double v = random.uniform();
    const double us = 0.5 - std::abs(u);
    const auto k = int64_t(std::floor((2 * a / us + b) * u + mean + 0.43));
    if (us >= 0.07 && v <= v_r) return k;
    if (k < 0 || (us < 0.013 && v > us)) continue;
    const double log_hat = std::log(v) + std::log(inv_alpha) - std::log(a / (us * us) + b);
    if (log_hat <= -mean + double(k) * log_mean - log_factorial(k)) return k;
  }
}

}  // namespace

void add_synthetic_noise(const SyntheticClipSettings& settings, int frame, const uint16_t* clean, uint16_t* noisy) {
  const uint64_t frame_key = mix64((uint64_t(settings.seed) << 32 | uint32_t(frame)) + golden_gamma);
  const double black = settings.black_level, gain = settings.shot_gain, read = settings.read_noise;
  const size_t width = size_t(settings.width);
  base::parallel_for_ranges(size_t(settings.height), 0, [&](size_t begin, size_t end) {
    for (size_t i = begin * width; i < end * width; ++i) {
      SampleRandom random(mix64(frame_key ^ (uint64_t(i) * 0xD1B54A32D192ED03ull)));
      const double electrons = std::max(double(clean[i]) - black, 0.0) / gain;
      const double value = black + gain * double(poisson(electrons, random)) + read * random.normal();
      noisy[i] = uint16_t(std::lround(std::clamp(value, 0.0, 65535.0)));
    }
  });
}
