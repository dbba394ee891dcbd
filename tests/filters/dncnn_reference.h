// A plain DnCNN forward pass in double precision for the DnCNN tests, with a bound on how far a
// float evaluation of the same network may lie from it.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "filters/dncnn.h"

namespace testsupport {

// A network of `layers` layers with `features` channels and weights and biases uniform in
// [-scale, scale]; the biases are smaller so ReLU both passes and cuts values.
inline dncnn::Network random_network(int layers, int features, float scale, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> weight(-scale, scale), bias(-0.1f, 0.1f);
  dncnn::Network net;
  net.in_channels = 1;
  net.features = features;
  for (int j = 0; j < layers; ++j) {
    dncnn::Layer layer;
    layer.in_channels = j == 0 ? 1 : features;
    layer.out_channels = j == layers - 1 ? 1 : features;
    layer.weights.resize(size_t(layer.out_channels) * size_t(layer.in_channels) * 9);
    for (float& w : layer.weights) w = weight(rng);
    layer.bias.resize(size_t(layer.out_channels));
    for (float& b : layer.bias) b = bias(rng);
    net.layers.push_back(std::move(layer));
  }
  return net;
}

inline std::vector<float> random_plane(int ph, int pw, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> value(0.0f, 1.0f);
  std::vector<float> plane(size_t(ph) * size_t(pw));
  for (float& v : plane) v = value(rng);
  return plane;
}

struct ReferenceResidual {
  std::vector<double> value;
  // A float evaluation lies within this of value. Per layer an output carries the error of its
  // inputs through its weights, sum |w| * input bound, plus the rounding of its own sum of
  // n = in * 9 + 1 terms, at most gamma(n) = n u / (1 - n u) times the sum of the terms'
  // magnitudes (u = 2^-24; with or without fused multiply-adds, in any order of summation).
  // ReLU does not widen the gap.
  std::vector<double> bound;
};

inline ReferenceResidual reference_forward(const dncnn::Network& net, const std::vector<float>& input, int ph, int pw) {
  const size_t plane = size_t(ph) * size_t(pw);
  std::vector<double> value(input.begin(), input.end()), bound(plane, 0.0);
  for (size_t j = 0; j < net.layers.size(); ++j) {
    const dncnn::Layer& layer = net.layers[j];
    const bool relu = j + 1 < net.layers.size();
    const double n = layer.in_channels * 9 + 1, u = std::ldexp(1.0, -24);
    const double gamma = n * u / (1 - n * u);
    std::vector<double> out(plane * size_t(layer.out_channels)), out_bound(out.size());
    for (int co = 0; co < layer.out_channels; ++co) {
      for (int y = 0; y < ph; ++y) {
        for (int x = 0; x < pw; ++x) {
          double sum = layer.bias[size_t(co)], magnitude = std::abs(sum), carried = 0;
          for (int ci = 0; ci < layer.in_channels; ++ci) {
            for (int ky = 0; ky < 3; ++ky) {
              for (int kx = 0; kx < 3; ++kx) {
                const int yy = std::clamp(y + ky - 1, 0, ph - 1), xx = std::clamp(x + kx - 1, 0, pw - 1);
                const size_t at = size_t(ci) * plane + size_t(yy) * size_t(pw) + size_t(xx);
                const double w =
                    layer.weights[(size_t(co) * size_t(layer.in_channels) + size_t(ci)) * 9 + size_t(ky * 3 + kx)];
                sum += w * value[at];
                magnitude += std::abs(w) * (std::abs(value[at]) + bound[at]);
                carried += std::abs(w) * bound[at];
              }
            }
          }
          const size_t at = size_t(co) * plane + size_t(y) * size_t(pw) + size_t(x);
          out[at] = relu ? std::max(sum, 0.0) : sum;
          out_bound[at] = carried + gamma * magnitude;
        }
      }
    }
    value = std::move(out);
    bound = std::move(out_bound);
  }
  return {std::move(value), std::move(bound)};
}

}  // namespace testsupport
