// The transform pair of hq_filter. The forward transform is the generalised Anscombe transform
// of the noise model; the inverse is its exact unbiased inverse (the clean level whose noisy
// samples transform to z on average), so averaging in the transformed domain keeps flat areas
// at their mean even in the dark, where the plain algebraic inverse is biased. Below
// kSwitchLambda electrons the expectation is integrated numerically; above it the closed-form
// approximation of that inverse is exact to far below one code value.
#include <algorithm>
#include <cmath>
#include <new>

#include "filters/hq_internal.h"

namespace hq_internal {

namespace {

constexpr double kSwitchLambda = 64.0;
constexpr double kLambdaStep = 1.0 / 32.0;
constexpr int kGaussNodes = 257;  // trapezoid over +-8 standard deviations
constexpr double kGaussSpan = 8.0;

// E[2 sqrt(max(m + sigma * N + 3/8 + sigma^2, 0))] for a standard normal N.
double gaussian_expectation(double m, double sigma) {
  const double c = m + 0.375 + sigma * sigma;
  if (sigma <= 0.0) return c > 0.0 ? 2.0 * std::sqrt(c) : 0.0;
  const double h = 2.0 * kGaussSpan / double(kGaussNodes - 1);
  double sum = 0.0, weight_sum = 0.0;
  for (int i = 0; i < kGaussNodes; ++i) {
    const double t = -kGaussSpan + h * double(i);
    const double w = std::exp(-0.5 * t * t) * ((i == 0 || i == kGaussNodes - 1) ? 0.5 : 1.0);
    const double a = c + sigma * t;
    sum += w * (a > 0.0 ? 2.0 * std::sqrt(a) : 0.0);
    weight_sum += w;
  }
  return sum / weight_sum;
}

int poisson_terms(double lambda) { return int(lambda + 12.0 * std::sqrt(lambda) + 30.0); }

// Closed-form approximation of the exact unbiased inverse (Makitalo and Foi), in electrons.
double closed_form_inverse(double z, double sigma) {
  const double r = std::sqrt(1.5), z2 = z * z;
  return 0.25 * z2 + 0.25 * r / z - 1.375 / z2 + 0.625 * r / (z2 * z) - 0.125 - sigma * sigma;
}

// The z whose closed-form inverse is lambda (lambda at or above kSwitchLambda, where z > 16 and
// the inverse's slope is z / 2 to within 0.1 %).
double closed_form_expected(double lambda, double sigma) {
  double z = 2.0 * std::sqrt(lambda + 0.125 + sigma * sigma);
  for (int i = 0; i < 3; ++i) z -= (closed_form_inverse(z, sigma) - lambda) / (0.5 * z);
  return z;
}

// Relative noise variance of a gain-mapped sample is kept within this factor either way: far
// below black the expected transform flattens and its slopes say little.
constexpr double kVarianceRange = 256.0;
// Half-width of the gain map's second difference, in z grid entries (half a unit of z).
constexpr size_t kCurvatureSpan = size_t(kZEntriesPerUnit / 2);

// Sum over k of Poisson(k; lambda) * g(k) for k = 0..terms, the weights in log space.
template <class G>
double poisson_average(double lambda, int terms, const G& g) {
  const double log_lambda = std::log(lambda);
  double log_p = -lambda, sum = 0.0;
  for (int k = 0; k <= terms; ++k) {
    if (k > 0) log_p += log_lambda - std::log(double(k));
    sum += std::exp(log_p) * g(k);
  }
  return sum;
}

}  // namespace

double expected_vst(double lambda, double sigma) {
  if (lambda <= 0.0) return gaussian_expectation(lambda, sigma);
  return poisson_average(lambda, poisson_terms(lambda),
                         [sigma](int k) { return gaussian_expectation(double(k), sigma); });
}

bool Transform::matches(const HqNoiseModel& noise) const {
  return built_ && noise.black_level == model_.black_level && noise.shot_gain == model_.shot_gain &&
         noise.read_noise == model_.read_noise;
}

bool Transform::build(const HqNoiseModel& noise) {
  built_ = false;
  if (!(noise.shot_gain > 0.0f && std::isfinite(noise.shot_gain) && noise.read_noise >= 0.0f &&
        std::isfinite(noise.read_noise) && std::isfinite(noise.black_level)))
    return false;
  const double gain = noise.shot_gain, black = noise.black_level;
  const double sigma = double(noise.read_noise) / gain;
  const double lambda_min = -(0.375 + sigma * sigma + 4.0 * sigma);
  hq::VstTerms vst;
  vst.black = noise.black_level;
  vst.inv_gain = float(1.0 / gain);
  vst.offset = float(0.375 + sigma * sigma);
  try {
    forward_.resize(65536);
    for (int v = 0; v < 65536; ++v) forward_[size_t(v)] = hq::vst_forward(float(v), vst);

    // Expected transform on a lambda grid from well below black up to the switch.
    std::vector<double> g(size_t(poisson_terms(kSwitchLambda)) + 1);
    for (size_t k = 0; k < g.size(); ++k) g[k] = gaussian_expectation(double(k), sigma);
    const int points = int((kSwitchLambda - lambda_min) / kLambdaStep) + 1;
    std::vector<double>& grid = expected_;
    grid.assign(static_cast<size_t>(points), 0.0);
    for (int i = 0; i < points; ++i) {
      const double lambda = lambda_min + kLambdaStep * double(i);
      if (lambda <= 0.0) {
        grid[size_t(i)] = gaussian_expectation(lambda, sigma);
        continue;
      }
      const int terms = std::min(poisson_terms(lambda), int(g.size()) - 1);
      grid[size_t(i)] = poisson_average(lambda, terms, [&g](int k) { return g[size_t(k)]; });
    }

    const double z_top = double(forward_[65535]) + 2.0;
    const size_t entries = size_t(std::ceil(z_top * double(kZEntriesPerUnit))) + 2;
    inverse_.resize(entries);
    size_t search = 0;
    for (size_t j = 0; j < entries; ++j) {
      const double z = double(j) / double(kZEntriesPerUnit);
      double lambda;
      if (z <= grid.front()) {
        lambda = lambda_min;
      } else if (z < grid.back()) {
        while (search + 1 < grid.size() && grid[search + 1] < z) ++search;
        const double lo = grid[search], hi = grid[search + 1];
        lambda = lambda_min + kLambdaStep * (double(search) + (z - lo) / (hi - lo));
      } else {
        lambda = closed_form_inverse(z, sigma);
      }
      inverse_[j] = float(std::clamp(black + gain * lambda, 0.0, 65535.0));
    }
  } catch (const std::bad_alloc&) {
    forward_.clear();
    inverse_.clear();
    expected_.clear();
    return false;
  }
  lambda_min_ = lambda_min;
  sigma_ = sigma;
  z_scale_ = float(kZEntriesPerUnit);
  model_ = noise;
  built_ = true;
  return true;
}

float Transform::clean_value(float z) const {
  const float last = float(inverse_.size() - 1);
  float p = z * z_scale_;
  p = p > 0.0f ? (p < last ? p : last) : 0.0f;  // also maps NaN to 0
  const int i = int(p);
  const int next = i + 1 < int(inverse_.size()) ? i + 1 : i;
  const float a = p - float(i);
  return inverse_[size_t(i)] + a * (inverse_[size_t(next)] - inverse_[size_t(i)]);
}

uint16_t Transform::inverse(float z) const { return uint16_t(int(clean_value(z) + 0.5f)); }

double Transform::expected(double lambda) const {
  if (lambda >= kSwitchLambda) return closed_form_expected(lambda, sigma_);
  const double p = std::max(lambda - lambda_min_, 0.0) / kLambdaStep;
  const size_t i = std::min(size_t(p), expected_.size() - 2);
  const double a = std::min(p - double(i), 1.0);
  return expected_[i] + a * (expected_[i + 1] - expected_[i]);
}

bool Transform::build_gain_map(float gain, GainMap& map) const {
  const double black = model_.black_level, electrons = 1.0 / double(model_.shot_gain);
  const size_t entries = inverse_.size(), k = kCurvatureSpan;  // entries > 2 k: z reaches 2 at least
  const double step = double(k) / double(kZEntriesPerUnit);
  const auto lambda_at = [&](size_t j) { return (double(inverse_[j]) - black) * electrons; };
  try {
    // The neighbour's z on the grid taken to the centre's level. A sample's transform spreads by
    // one unit about its mean, so the map's curvature would lift or lower the mapped mean by half
    // its second derivative: that is taken off, to second order.
    std::vector<float> mapped(entries), corrected(entries);
    for (size_t j = 0; j < entries; ++j) mapped[j] = float(expected(lambda_at(j) / double(gain)));
    for (size_t j = 0; j < entries; ++j) {
      const size_t mid = std::clamp(j, k, entries - 1 - k);
      const double curvature =
          (double(mapped[mid + k]) - 2.0 * double(mapped[mid]) + double(mapped[mid - k])) / (step * step);
      corrected[j] = float(double(mapped[j]) - 0.5 * curvature);
    }
    const auto map_at = [&](double z) {
      const double p = std::clamp(z * double(kZEntriesPerUnit), 0.0, double(entries - 1));
      const size_t i = std::min(size_t(p), entries - 2);
      return double(corrected[i]) + (p - double(i)) * double(corrected[i + 1] - corrected[i]);
    };
    const auto slope_squared = [&](double z) {
      const double d = map_at(z + 0.5) - map_at(z - 0.5);
      return d * d;
    };
    // Per centre level: the mapped samples' variance, the map's squared slope averaged over the
    // unit spread of the neighbour's transform about its mean there.
    map.variance.resize(entries);
    for (size_t j = 0; j < entries; ++j) {
      const double z = expected(double(gain) * lambda_at(j));
      const double variance = 0.25 * slope_squared(z - 1.0) + 0.5 * slope_squared(z) + 0.25 * slope_squared(z + 1.0);
      map.variance[j] = float(std::clamp(variance, 1.0 / kVarianceRange, kVarianceRange));
    }
    map.forward.resize(65536);
    for (size_t v = 0; v < 65536; ++v) map.forward[v] = float(map_at(double(forward_[v])));
  } catch (const std::bad_alloc&) {
    return false;
  }
  map.gain = gain;
  return true;
}

}  // namespace hq_internal
