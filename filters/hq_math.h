// Per-pixel arithmetic of the high-quality temporal filter, shared by its stages (and by any
// device back-end). All single precision. Packed planes are the four colour sites of the RGGB
// quad, (width/2) x (height/2) each, in the order R (0,0), G1 (0,1), G2 (1,0), B (1,1).
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>

#include "base/hostdevice.h"

namespace hq {

inline constexpr int kColours = 4;
inline constexpr int kPatchRadius = 2;  // fusion patches are 5 x 5 in each packed plane
inline constexpr int kBlock = 8;        // spatial stage block size in packed pixels

// What one call needs of the forward transform: z = 2 sqrt((v - black) / gain + 3/8 + (read/gain)^2).
struct VstTerms {
  float black = 0.0f;
  float inv_gain = 1.0f;
  float offset = 0.375f;
};

QUENRA_HOST_DEVICE inline float vst_forward(float v, const VstTerms& t) {
  const float a = (v - t.black) * t.inv_gain + t.offset;
  return a > 0.0f ? 2.0f * std::sqrt(a) : 0.0f;
}

// Where a flow vector lands: the left (top) tap, clamped into [0, size - 1] with its partner,
// and the blend towards the second tap. False for NaN or flows of a frame size or more.
struct Taps {
  int first, second;
  float blend;
};

QUENRA_HOST_DEVICE inline bool taps_for(int pos, float flow, int size, Taps* taps) {
  if (!(std::fabs(flow) < float(size))) return false;
  const float target = float(pos) + flow;
  // int() truncates; step down for negative fractions to get floor without a library call.
  int base = int(target);
  if (float(base) > target) base -= 1;
  const float blend = target - float(base);
  const int last = size - 1;
  taps->first = base < 0 ? 0 : (base > last ? last : base);
  taps->second = base + 1 < 0 ? 0 : (base + 1 > last ? last : base + 1);
  taps->blend = blend;
  return true;
}

// Noise variance of a bilinear blend of unit-variance samples, relative to one sample.
QUENRA_HOST_DEVICE inline float blend_variance(float ax, float ay) {
  const float vx = ax * ax + (1.0f - ax) * (1.0f - ax);
  const float vy = ay * ay + (1.0f - ay) * (1.0f - ay);
  return vx * vy;
}

QUENRA_HOST_DEVICE inline float bilinear(float top_left, float top_right, float bottom_left, float bottom_right,
                                         float ax, float ay) {
  const float top = top_left + ax * (top_right - top_left);
  const float bottom = bottom_left + ax * (bottom_right - bottom_left);
  return top + ay * (bottom - top);
}

// Weight of a neighbour from its normalised patch distance: 1 when the patch differs from the
// centre by noise alone (expected value 1, spread about 0.14 for 100 samples), falling off
// exponentially once the excess over that slack shows a real difference. sharpness 0 means
// every neighbour is weighted fully.
inline constexpr float kMatchSlack = 0.15f;

// exp(-x) for x >= 0 within 4e-6 relative (0 beyond 87): 2^-k by the exponent bits times a
// degree-6 polynomial for the fraction, branch-free so loops over pixels vectorise.
QUENRA_HOST_DEVICE inline float exp_negative(float x) {
  const float t = (x < 87.0f ? x : 87.0f) * 1.44269504f;  // in powers of two
  const float k = std::floor(t);
  const float f = k - t;  // (-1, 0]
  float p = 1.08453104e-4f;
  p = p * f + 1.27287320e-3f;
  p = p * f + 9.57680429e-3f;
  p = p * f + 5.54893109e-2f;
  p = p * f + 2.40223940e-1f;
  p = p * f + 6.93147010e-1f;
  p = p * f + 1.0f;
  const int exponent = 127 - int(k);
  const float scale = std::bit_cast<float>(exponent << 23);
  return x < 87.0f ? p * scale : 0.0f;
}

QUENRA_HOST_DEVICE inline float match_weight(float distance, float sharpness) {
  const float excess = distance - 1.0f - kMatchSlack;
  return excess > 0.0f ? exp_negative(sharpness * excess) : 1.0f;
}

// Weight of a neighbour from the mean of its patch's differences to the centre: a level the
// patch distance cannot see in the noise (a few per cent in the shadows) still shows in the
// mean of 100 samples. sum is that sum of differences, variance the noise variance of one
// difference; the weight falls off once the mean is kLevelSlack standard deviations out.
inline constexpr float kLevelSlack = 3.0f;
inline constexpr float kLevelSharpness = 2.0f;

QUENRA_HOST_DEVICE inline float level_weight(float sum, float samples, float variance) {
  const float spread = samples * variance;
  if (sum * sum <= kLevelSlack * kLevelSlack * spread) return 1.0f;  // the common case, without a root
  return exp_negative(kLevelSharpness * (std::fabs(sum) / std::sqrt(spread) - kLevelSlack));
}

// Orthonormal transform across the colours of one site: luminance, green difference, red
// minus blue, and red plus blue against the greens. Unit noise stays unit noise.
QUENRA_HOST_DEVICE inline void colour_forward(const float (&c)[kColours], float (&t)[kColours]) {
  constexpr float half = 0.5f, root_half = 0.70710678f;
  t[0] = half * (c[0] + c[1] + c[2] + c[3]);
  t[1] = root_half * (c[1] - c[2]);
  t[2] = root_half * (c[0] - c[3]);
  t[3] = half * (c[0] + c[3] - c[1] - c[2]);
}

QUENRA_HOST_DEVICE inline void colour_inverse(const float (&t)[kColours], float (&c)[kColours]) {
  constexpr float half = 0.5f, root_half = 0.70710678f;
  c[0] = half * (t[0] + t[3]) + root_half * t[2];
  c[1] = half * (t[0] - t[3]) + root_half * t[1];
  c[2] = half * (t[0] - t[3]) - root_half * t[1];
  c[3] = half * (t[0] + t[3]) - root_half * t[2];
}

// Hard threshold of one transform coefficient; returns whether it was kept.
QUENRA_HOST_DEVICE inline bool hard_threshold(float& coefficient, float threshold) {
  if (std::fabs(coefficient) > threshold) return true;
  coefficient = 0.0f;
  return false;
}

// Empirical Wiener gain of a coefficient given its pilot estimate.
QUENRA_HOST_DEVICE inline float wiener_gain(float pilot, float noise_variance) {
  const float p2 = pilot * pilot;
  return p2 / (p2 + noise_variance);
}

}  // namespace hq
