// The DnCNN layer stack on the CPU. The convolution sums exactly the taps the device kernel
// sums, in the same order. The inner block of the fast copies computes 4 output channels x 24
// neighbouring pixels in registers: per tap, three row loads feed twelve multiply-adds. An
// AVX2 + FMA copy of the block is chosen at run time where the CPU has it.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "base/cpu.h"
#include "base/diag.h"
#include "base/parallel.h"
#include "filters/dncnn.h"
#include "filters/dncnn_kernels.h"
#include "filters/dncnn_math.h"

namespace dncnn {

namespace {

using Vec = float __attribute__((vector_size(32)));
constexpr int kLanes = 8;
constexpr int kVecs = 3;                       // vectors of pixels per block
constexpr int kBlockPixels = kLanes * kVecs;   // 24
constexpr int kTilePixels = 5 * kBlockPixels;  // columns one task walks before the next channel block
constexpr int kBandRows = 4;                   // rows per task

}  // namespace

Geometry geometry_for(int pw, int ph) {
  Geometry g;
  g.pw = pw;
  g.ph = ph;
  // Whole blocks read two columns past the last one they compute.
  const size_t computed = (size_t(pw) + kBlockPixels - 1) / kBlockPixels * kBlockPixels;
  g.stride = computed + kLanes;
  g.plane = g.stride * (size_t(ph) + 2);
  return g;
}

PackedLayer pack(const Layer& layer, bool relu) {
  PackedLayer packed{layer.in_channels, layer.out_channels, relu, {}, layer.bias};
  packed.weights.resize(layer.weights.size());
  for (int first = 0; first < layer.out_channels; first += kBlockChannels) {
    const int count = std::min(kBlockChannels, layer.out_channels - first);
    float* out = packed.weights.data() + size_t(first) * size_t(layer.in_channels) * 9;
    for (int ci = 0; ci < layer.in_channels; ++ci) {
      for (int tap = 0; tap < 9; ++tap) {
        for (int c = 0; c < count; ++c) {
          *out++ = layer.weights[(size_t(first + c) * size_t(layer.in_channels) + size_t(ci)) * 9 + size_t(tap)];
        }
      }
    }
  }
  return packed;
}

void conv_rows_ref(const float* in, float* out, const Geometry& g, const PackedLayer& layer, int y0, int y1) {
  for (int co = 0; co < layer.out_channels; ++co)
    for (int y = y0; y < y1; ++y)
      for (int x = 0; x < g.pw; ++x) {
        // Padded (y, x) is the top-left tap of pixel (y, x).
        float acc = layer.bias[size_t(co)];
        for_each_tap(layer.in_channels, [&](int ci, int ky, int kx) {
          const float value = in[size_t(ci) * g.plane + size_t(y + ky) * g.stride + size_t(x + kx)];
          acc = std::fma(value, layer.weight(co, ci, ky * 3 + kx), acc);
        });
        if (layer.relu) relu(acc);
        out[size_t(co) * g.plane + size_t(y + 1) * g.stride + size_t(x + 1)] = acc;
      }
}

namespace {

// Unaligned moves; vectors pass by reference so none crosses a call boundary.
DNCNN_INLINE void load(Vec& v, const float* p) { std::memcpy(&v, p, sizeof v); }
DNCNN_INLINE void store(float* p, const Vec& v) { std::memcpy(p, &v, sizeof v); }

// Channels first..first + kChannels - 1 at kBlockPixels pixels: in points at padded (row y,
// column x) of channel 0, the top-left tap of the block's first pixel; out at the same place in
// the output set (the pixel itself is at row y + 1, column x + 1).
// GCC 12 takes the first store into a 32-byte vector inside a target("avx2") clone for a read
// of it (the vector type is declared outside the clone), hence the diagnostic pragma.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
template <int kChannels>
DNCNN_INLINE void conv_block(const float* in, float* out, const Geometry& g, const PackedLayer& layer, int first) {
  const float* weights = layer.block_weights(first);
  // x - 0 is x for every float: the scalar minus a zero vector is a plain broadcast.
  Vec acc[size_t(kChannels)][size_t(kVecs)];
  DNCNN_UNROLL
  for (int c = 0; c < kChannels; ++c) {
    DNCNN_UNROLL
    for (int v = 0; v < kVecs; ++v) acc[c][v] = layer.bias[size_t(first + c)] - Vec{};
  }
  for_each_tap(
      layer.in_channels, [&](int ci, int ky, int kx) __attribute__((always_inline)) {
        const float* row = in + size_t(ci) * g.plane + size_t(ky) * g.stride + size_t(kx);
        Vec pixels[kVecs] = {};
        DNCNN_UNROLL
        for (int v = 0; v < kVecs; ++v) load(pixels[v], row + v * kLanes);
        const float* tap = weights + (size_t(ci) * 9 + size_t(ky * 3 + kx)) * kChannels;
        DNCNN_UNROLL
        for (int c = 0; c < kChannels; ++c) {
          const Vec w = tap[c] - Vec{};
          DNCNN_UNROLL
          for (int v = 0; v < kVecs; ++v) acc[c][v] += pixels[v] * w;
        }
      });
  float* target = out + g.stride + 1;
  DNCNN_UNROLL
  for (int c = 0; c < kChannels; ++c) {
    DNCNN_UNROLL
    for (int v = 0; v < kVecs; ++v) {
      if (layer.relu) relu(acc[c][v]);
      store(target + size_t(first + c) * g.plane + size_t(v * kLanes), acc[c][v]);
    }
  }
}

#pragma GCC diagnostic pop

// Output rows [y0, y1) of every channel.
DNCNN_INLINE void conv_rows_body(const float* in, float* out, const Geometry& g, const PackedLayer& layer, int y0,
                                 int y1) {
  for (int x0 = 0; x0 < g.pw; x0 += kTilePixels) {
    const int x1 = std::min(g.pw, x0 + kTilePixels);
    for (int first = 0; first < layer.out_channels; first += kBlockChannels) {
      for (int y = y0; y < y1; ++y) {
        for (int x = x0; x < x1; x += kBlockPixels) {
          const size_t at = size_t(y) * g.stride + size_t(x);
          switch (std::min(kBlockChannels, layer.out_channels - first)) {
            case 4:
              conv_block<4>(in + at, out + at, g, layer, first);
              break;
            case 3:
              conv_block<3>(in + at, out + at, g, layer, first);
              break;
            case 2:
              conv_block<2>(in + at, out + at, g, layer, first);
              break;
            default:
              conv_block<1>(in + at, out + at, g, layer, first);
              break;
          }
        }
      }
    }
  }
}

[[gnu::target("avx2,fma")]] void conv_rows_avx2(const float* in, float* out, const Geometry& g,
                                                const PackedLayer& layer, int y0, int y1) {
  conv_rows_body(in, out, g, layer, y0, y1);
}

void conv_rows_baseline(const float* in, float* out, const Geometry& g, const PackedLayer& layer, int y0, int y1) {
  conv_rows_body(in, out, g, layer, y0, y1);
}

// Replicates the edge columns of rows [y0, y1) (padded rows y0 + 1 ..) of channels.
void pad_columns(float* set, const Geometry& g, int channels, int y0, int y1) {
  for (int c = 0; c < channels; ++c) {
    for (int y = y0; y < y1; ++y) {
      float* row = set + size_t(c) * g.plane + size_t(y + 1) * g.stride;
      row[0] = row[1];
      std::fill(row + g.pw + 1, row + g.stride, row[g.pw]);
    }
  }
}

void pad_rows(float* set, const Geometry& g, int channels) {
  base::parallel_for(size_t(channels), [&](size_t c) {
    float* plane = set + c * g.plane;
    std::memcpy(plane, plane + g.stride, g.stride * sizeof(float));
    std::memcpy(plane + (size_t(g.ph) + 1) * g.stride, plane + size_t(g.ph) * g.stride, g.stride * sizeof(float));
  });
}

// Grows buffer to count floats; false when memory runs out (the old buffer stays).
bool grow(std::vector<float>& buffer, size_t count) {
  if (buffer.size() >= count) return true;
  try {
    buffer.resize(count);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

}  // namespace

ConvKernels conv_kernels_for(unsigned cpu_flags) {
  ConvKernels k{conv_rows_ref};
  if (cpu_flags & base::kCpuBaseline) k.conv_rows = conv_rows_baseline;
  const unsigned avx2_fma = base::kCpuBaseline | base::kCpuAvx2 | base::kCpuFma;
  if ((cpu_flags & avx2_fma) == avx2_fma) k.conv_rows = conv_rows_avx2;
  return k;
}

struct CpuNetwork::State {
  std::vector<PackedLayer> layers;
  int features = 0;
  ConvKernels kernels = conv_kernels_for(base::cpu_flags());
  // Ping-pong sets of `features` channels, and a one-channel set for the input and residual.
  std::vector<float> sets[2];
  std::vector<float> single;
};

CpuNetwork::CpuNetwork(const Network& network) : state_(std::make_unique<State>()) {
  state_->features = network.features;
  for (size_t j = 0; j < network.layers.size(); ++j) {
    state_->layers.push_back(pack(network.layers[j], j + 1 < network.layers.size()));
  }
}

CpuNetwork::~CpuNetwork() = default;

int CpuNetwork::forward(const float* input, float* residual, int ph, int pw) {
  State& s = *state_;
  if (s.layers.size() < 2 || ph <= 0 || pw <= 0) return -1;
  const Geometry g = geometry_for(pw, ph);
  const size_t set_floats = g.plane * size_t(s.features);
  if (!grow(s.sets[0], set_floats) || !grow(s.sets[1], set_floats) || !grow(s.single, g.plane)) {
    base::diag("DnCNN CPU: cannot allocate buffers for a %dx%d plane\n", pw, ph);
    return -1;
  }
  base::parallel_for(size_t(ph), [&](size_t y) {
    std::memcpy(s.single.data() + (y + 1) * g.stride + 1, input + y * size_t(pw), size_t(pw) * sizeof(float));
    pad_columns(s.single.data(), g, 1, int(y), int(y) + 1);
  });
  pad_rows(s.single.data(), g, 1);
  const size_t bands = (size_t(ph) + kBandRows - 1) / kBandRows;
  for (size_t j = 0; j < s.layers.size(); ++j) {
    const PackedLayer& layer = s.layers[j];
    const float* in = j == 0 ? s.single.data() : s.sets[(j - 1) % 2].data();
    float* out = j + 1 == s.layers.size() ? s.single.data() : s.sets[j % 2].data();
    base::parallel_for(bands, [&](size_t band) {
      const int y0 = int(band) * kBandRows, y1 = std::min(ph, y0 + kBandRows);
      s.kernels.conv_rows(in, out, g, layer, y0, y1);
      pad_columns(out, g, layer.out_channels, y0, y1);
    });
    pad_rows(out, g, layer.out_channels);
  }
  base::parallel_for(size_t(ph), [&](size_t y) {
    std::memcpy(residual + y * size_t(pw), s.single.data() + (y + 1) * g.stride + 1, size_t(pw) * sizeof(float));
  });
  return 0;
}

}  // namespace dncnn
