// The convolution kernel of the DnCNN CPU back-end, in a record with its plain reference beside
// it. Every plane lives in a buffer with a one-pixel border that replicates its edges, so a
// kernel reads neighbours without clamping.
#pragma once

#include <cstddef>
#include <vector>

#include "filters/dncnn.h"

namespace dncnn {

// Output channels one block of the fast kernel computes; the packed weights come in blocks of it.
inline constexpr int kBlockChannels = 4;

// A padded plane set: channel c, padded row r (0 and ph + 1 replicate the edge rows), padded
// column k (0 and pw + 1 onwards replicate the edge columns) at c * plane + r * stride + k.
struct Geometry {
  int pw = 0, ph = 0;
  size_t stride = 0;
  size_t plane = 0;
};
[[nodiscard]] Geometry geometry_for(int pw, int ph);

// Weights of one block of kBlockChannels output channels, ordered [in][ky][kx][channel of the
// block], so the block's weights for one tap are adjacent.
struct PackedLayer {
  int in_channels = 0;
  int out_channels = 0;
  bool relu = true;
  std::vector<float> weights;  // blocks of kBlockChannels * in * 9; a last partial block is shorter
  std::vector<float> bias;

  [[nodiscard]] const float* block_weights(int first_channel) const {
    return weights.data() + size_t(first_channel) * size_t(in_channels) * 9;
  }
  // The weight of output channel `out`, input channel `in`, tap ky * 3 + kx.
  [[nodiscard]] float weight(int out, int in, int tap) const {
    const int first = out - out % kBlockChannels;
    const int count = out_channels - first < kBlockChannels ? out_channels - first : kBlockChannels;
    return block_weights(first)[size_t((in * 9 + tap) * count + out % kBlockChannels)];
  }
};
[[nodiscard]] PackedLayer pack(const Layer& layer, bool relu);

struct ConvKernels {
  // One layer on output rows [y0, y1): every output channel of each pixel there is the bias,
  // then the product of each tap added with one rounding (a fused multiply-add) in the order
  // input channel, kernel row, kernel column, then ReLU when the layer has it. `in` and `out`
  // are padded sets of g's shape; only padded rows y0 + 1 .. y1 of `out` are written, and of
  // them columns 1 .. pw, plus, by the fast copies, columns up to the stride that the padding
  // step overwrites afterwards.
  void (*conv_rows)(const float* in, float* out, const Geometry& g, const PackedLayer& layer, int y0, int y1);
};

// The reference, then every faster copy cpu_flags (base/cpu.h) allows. The AVX2 + FMA copy
// gives the reference's bits when the compiler fuses its multiply-adds (any optimised build);
// the baseline copy adds each product after rounding it, within the float bound of a sum of
// in * 9 + 1 terms.
[[nodiscard]] ConvKernels conv_kernels_for(unsigned cpu_flags);

void conv_rows_ref(const float* in, float* out, const Geometry& g, const PackedLayer& layer, int y0, int y1);

}  // namespace dncnn
