// A DCNN weights file through the parser; a network it accepts is run once on a tiny plane,
// so the shapes it let through are the ones the CPU back-end can use.
#include <vector>

#include "filters/dncnn.h"
#include "tests/fuzz/targets.h"

namespace {

constexpr int kPlane = 4;
// Above this the run costs more than the fuzzer gains from it.
constexpr int kMaxRunFeatures = 32;

}  // namespace

int fuzz_dncnn_weights(const uint8_t* data, size_t size) {
  dncnn::Network network;
  if (dncnn::parse_weights({data, size}, "fuzz input", network) != 0) return 0;
  fuzz::require(network.in_channels == 1 && network.features >= 1 && network.layers.size() >= 2,
                "an accepted network has its shape");
  for (const dncnn::Layer& layer : network.layers) {
    fuzz::require(layer.weights.size() == size_t(layer.out_channels) * size_t(layer.in_channels) * 9 &&
                      layer.bias.size() == size_t(layer.out_channels),
                  "every accepted layer holds its weights and biases");
  }
  if (network.features > kMaxRunFeatures) return 0;
  dncnn::CpuNetwork cpu(network);
  std::vector<float> input(kPlane * kPlane, 0.5f), residual(kPlane * kPlane);
  static_cast<void>(cpu.forward(input.data(), residual.data(), kPlane, kPlane));
  return 0;
}

QUENRA_FUZZ_ENTRY(fuzz_dncnn_weights)
