// The per-value arithmetic of the DnCNN post-filter, compiled by the host compiler and by nvcc
// so every back-end sums, clamps and rounds the same way.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/hostdevice.h"

// The helpers below sit in the innermost loops: inlining is forced so that a caller compiled for
// a wider instruction set (the CPU back-end's AVX2 path) compiles them for that set too.
#ifdef __CUDACC__
#define DNCNN_INLINE __forceinline__ __host__ __device__
#else
#define DNCNN_INLINE [[gnu::always_inline]] inline
#endif
#if defined(__CUDA_ARCH__)
#define DNCNN_UNROLL _Pragma("unroll")
#elif defined(__CUDACC__)
#define DNCNN_UNROLL  // the host side of CUDA code never runs these loops
#else
#define DNCNN_UNROLL _Pragma("GCC unroll 3")
#endif

namespace dncnn {

// The float nearest 1/65535: a 16-bit code value becomes a value in 0..1.
inline constexpr float kUnitScale = 1.0f / 65535.0f;

QUENRA_HOST_DEVICE inline float to_unit(uint16_t code) { return float(code) * kUnitScale; }

// The filtered code value: the plane value minus the scaled residual, clamped to 0..1 and
// rounded. Written so that a NaN (from a diverging network) lands on 0 instead of reaching the
// float-to-integer conversion.
QUENRA_HOST_DEVICE inline uint16_t blend_sample(float plane, float residual, float strength) {
  float v = plane - strength * residual;
  v = v > 0.0f ? v : 0.0f;
  v = v < 1.0f ? v : 1.0f;
  return uint16_t(v * 65535.0f + 0.5f);
}

// Visits the 3 x 3 x in_channels taps of one output value in the order every back-end sums
// them after the bias: input channel, then kernel row, then kernel column.
template <class Visit>
DNCNN_INLINE void for_each_tap(int in_channels, Visit&& visit) {
  for (int ci = 0; ci < in_channels; ++ci) {
    DNCNN_UNROLL
    for (int ky = 0; ky < 3; ++ky) {
      DNCNN_UNROLL
      for (int kx = 0; kx < 3; ++kx) visit(ci, ky, kx);
    }
  }
}

// ReLU as the network defines it: only a value below zero changes. T is a float or a vector of
// floats (GCC vector extension), taken by reference so no vector crosses a call boundary.
template <class T>
DNCNN_INLINE void relu(T& acc) {
  acc = acc < T{} ? T{} : acc;
}

QUENRA_HOST_DEVICE inline int clamp_index(int i, int extent) { return i < 0 ? 0 : (i >= extent ? extent - 1 : i); }

// One output value of a 3 x 3 convolution over planar tensors ([channel][y][x] at
// (channel * h + y) * w + x) with replicated edges, weights [out][in][ky][kx].
QUENRA_HOST_DEVICE inline float conv3x3_value(const float* input, const float* weights, const float* bias, int h, int w,
                                              int in_channels, int co, int y, int x, bool apply_relu) {
  float acc = bias[co];
  const float* kernel = weights + size_t(co) * size_t(in_channels) * 9;
  for_each_tap(in_channels, [&](int ci, int ky, int kx) {
    const int yy = clamp_index(y + ky - 1, h), xx = clamp_index(x + kx - 1, w);
    acc += input[(size_t(ci) * size_t(h) + size_t(yy)) * size_t(w) + size_t(xx)] * kernel[ci * 9 + ky * 3 + kx];
  });
  if (apply_relu) relu(acc);
  return acc;
}

}  // namespace dncnn
