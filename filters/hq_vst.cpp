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
constexpr double kZEntriesPerUnit = 64.0;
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
    const double lambda_min = -(0.375 + sigma * sigma + 4.0 * sigma);
    const int points = int((kSwitchLambda - lambda_min) / kLambdaStep) + 1;
    std::vector<double> expected(static_cast<size_t>(points));
    for (int i = 0; i < points; ++i) {
      const double lambda = lambda_min + kLambdaStep * double(i);
      if (lambda <= 0.0) {
        expected[size_t(i)] = gaussian_expectation(lambda, sigma);
        continue;
      }
      const int terms = std::min(poisson_terms(lambda), int(g.size()) - 1);
      expected[size_t(i)] = poisson_average(lambda, terms, [&g](int k) { return g[size_t(k)]; });
    }

    const double z_top = double(forward_[65535]) + 2.0;
    const size_t entries = size_t(std::ceil(z_top * kZEntriesPerUnit)) + 2;
    inverse_.resize(entries);
    size_t search = 0;
    for (size_t j = 0; j < entries; ++j) {
      const double z = double(j) / kZEntriesPerUnit;
      double lambda;
      if (z <= expected.front()) {
        lambda = lambda_min;
      } else if (z < expected.back()) {
        while (search + 1 < expected.size() && expected[search + 1] < z) ++search;
        const double lo = expected[search], hi = expected[search + 1];
        lambda = lambda_min + kLambdaStep * (double(search) + (z - lo) / (hi - lo));
      } else {
        lambda = closed_form_inverse(z, sigma);
      }
      inverse_[j] = float(std::clamp(black + gain * lambda, 0.0, 65535.0));
    }
  } catch (const std::bad_alloc&) {
    forward_.clear();
    inverse_.clear();
    return false;
  }
  z_scale_ = float(kZEntriesPerUnit);
  model_ = noise;
  built_ = true;
  return true;
}

uint16_t Transform::inverse(float z) const {
  const float last = float(inverse_.size() - 1);
  float p = z * z_scale_;
  p = p > 0.0f ? (p < last ? p : last) : 0.0f;  // also maps NaN to 0
  const int i = int(p);
  const int next = i + 1 < int(inverse_.size()) ? i + 1 : i;
  const float a = p - float(i);
  const float v = inverse_[size_t(i)] + a * (inverse_[size_t(next)] - inverse_[size_t(i)]);
  return uint16_t(int(v + 0.5f));
}

}  // namespace hq_internal
