// The temporal VST-bilateral filter on the CPU, used when no CUDA device is present. Same call
// shape as the GPU back-end, but a single pass: one warp per neighbour, weights from the
// variance-stabilised difference to the centre and from the motion size, averaging in the
// stabilised domain and an inverse transform. The noise model is fixed (the default black level
// and gain); only the additive term follows the engine's noise-sigma estimate.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "base/hostdevice.h"
#include "filters/temporal_filter.h"

// Frees the previous host ring, then allocates ring_size raw and ring_size denoised frames of
// width * height samples (cleared). Returns 1, or 0 when memory ran out (the ring is then empty).
[[nodiscard]] int cpu_tf_init(int ring_size, int width, int height);

// That slot's raw or denoised frame; null when slot < 0 or slot >= ring size.
uint16_t* cpu_tf_frame_slot(int slot);
uint16_t* cpu_tf_denoised_slot(int slot);

// Denoises window index `centre` into out (width * height samples, even sizes). slot_of and
// use_denoised pick each window frame's ring slot and ring; flow_x/flow_y hold (width/2) *
// (height/2) vectors per index (centre to that frame, plane pixels) or null. The nearest
// max_nb in-range indices are entered as neighbours, left before right, whether or not they
// have flow. black_level, shot_gain and read_noise are accepted for parity with the GPU
// back-end and not used. Nothing is written when the centre's frame is missing or the sizes
// exceed the ring's.
void cpu_tf_filter(uint16_t* out, const int* slot_of, const int* use_denoised, const float* const* flow_x,
                   const float* const* flow_y, int count, int centre, int width, int height, float noise_sigma,
                   float black_level, float shot_gain, float read_noise, int max_nb);

// Per-pixel arithmetic, shared with a CUDA kernel. All single precision.
namespace cpu_tf {

inline constexpr int kMaxWindow = 64;
inline constexpr float kBlackLevel = kDefaultSensorNoise.black_level;
inline constexpr float kShotGain = kDefaultSensorNoise.shot_gain;
inline constexpr float kShotGainSquared = kShotGain * kShotGain;
inline constexpr float kReadNoiseFactor = 0.55f;
inline constexpr float kRejectThreshold = 3.0f;
inline constexpr float kMotionFactor = 0.125f;  // 1 / motion divisor 8
inline constexpr float kInverseFloor = 0.5f;

// max and min written out: the library fmax/fmin are calls, and no operand here can be NaN.
QUENRA_HOST_DEVICE inline float max_of(float a, float b) { return a > b ? a : b; }
QUENRA_HOST_DEVICE inline float min_of(float a, float b) { return a < b ? a : b; }
QUENRA_HOST_DEVICE inline float clamp_unit(float a) { return a < 0.0f ? 0.0f : (a > 1.0f ? 1.0f : a); }

// Additive term of the transform from the engine's noise sigma.
QUENRA_HOST_DEVICE inline float read_noise_term(float noise_sigma) {
  return kReadNoiseFactor * (noise_sigma * noise_sigma) / kShotGainSquared;
}

// Generalised Anscombe transform with the fixed noise model.
QUENRA_HOST_DEVICE inline float forward_vst(float v, float e) {
  const float electrons = max_of(v - kBlackLevel, 0.0f) / kShotGain;
  return 2.0f * std::sqrt(max_of(electrons + 0.375f + e, 0.0f));
}

// Inverse transform with the asymptotic bias correction, rounded to a code value.
QUENRA_HOST_DEVICE inline uint16_t inverse_vst(float z, float e) {
  float v = (z * z * 0.25f - 0.375f - e) * kShotGain + kBlackLevel;
  if (z > 1.0f) v += kShotGain / (4.0f * (z * z));
  const float clamped = v < 0.0f ? 0.0f : (v > 65535.0f ? 65535.0f : v);
  return uint16_t(int(clamped + 0.5f));
}

// Left (top) sample column (row) of the 2-apart bilinear footprint around target, with the
// parity of pos so the footprint stays on pos's colour. target must fit an int; integer
// conversions stand in for floor and trunc, which are library calls on baseline x86-64.
QUENRA_HOST_DEVICE inline int same_colour_base(int pos, float target) {
  const int truncated = int(target);
  const int floored = truncated - (float(truncated) > target ? 1 : 0);
  const int even = floored & ~1;
  if ((pos & 1) == 0) return even;
  return even < truncated ? even + 1 : even - 1;
}

// Bilinear same-colour sample of frame at the flow-shifted position of (x, y); false when the
// footprint leaves the frame.
QUENRA_HOST_DEVICE inline bool warp_sample(const uint16_t* frame, int width, int height, int x, int y, float fx,
                                           float fy, float* sample) {
  const float target_x = float(x) + 2.0f * fx;
  const float target_y = float(y) + 2.0f * fy;
  // Beyond these bounds every base falls outside the frame; this also keeps NaN and huge flows
  // away from the int conversion.
  if (!(target_x > -4.0f && target_x < float(width) + 4.0f && target_y > -4.0f && target_y < float(height) + 4.0f))
    return false;
  const int bx = same_colour_base(x, target_x);
  const int by = same_colour_base(y, target_y);
  if (bx < 0 || bx + 2 >= width || by < 0 || by + 2 >= height) return false;
  const float ax = clamp_unit((target_x - float(bx)) * 0.5f);
  const float ay = clamp_unit((target_y - float(by)) * 0.5f);
  const uint16_t* top = frame + ptrdiff_t(by) * width + bx;
  const uint16_t* bottom = top + 2 * ptrdiff_t(width);
  *sample = (1.0f - ax) * (1.0f - ay) * float(top[0]) + ax * (1.0f - ay) * float(top[2]) +
            (1.0f - ax) * ay * float(bottom[0]) + ax * ay * float(bottom[2]);
  return true;
}

// Running sums of one pixel over its accepted neighbours.
struct Accumulator {
  float sum_w = 0.0f;
  float sum_z = 0.0f;
  float max_flow = 0.0f;
  int used = 0;
};

// Adds one warped neighbour sample unless it differs too much from the centre in VST units.
QUENRA_HOST_DEVICE inline void accumulate(Accumulator& acc, float zc, float sample, float fx, float fy, float e) {
  const float zn = forward_vst(sample, e);
  const float d = zn - zc;
  if (std::fabs(d) > kRejectThreshold) return;
  const float flow_sq = fx * fx + fy * fy;
  const float w = std::exp(-(d * d) / 2.0f) * std::exp(-flow_sq * kMotionFactor);
  acc.sum_w += w;
  acc.sum_z += w * zn;
  acc.used += 1;
  acc.max_flow = max_of(acc.max_flow, std::sqrt(flow_sq));
}

// Output code value: the centre keeps at least a motion-dependent share (0.3 still, up to 0.6
// for 3 plane pixels of motion) so moving areas cannot be averaged away.
QUENRA_HOST_DEVICE inline uint16_t finish(const Accumulator& acc, uint16_t centre, float zc, float e) {
  if (acc.used == 0) return centre;
  float sum_w = acc.sum_w;
  float sum_z = acc.sum_z;
  const float centre_floor = min_of(acc.max_flow / 3.0f, 1.0f) * 0.3f + 0.3f;
  if (centre_floor > 1.0f / (sum_w + 1.0f) && sum_w > 0.0f) {
    const float r = (1.0f - centre_floor) / (centre_floor * sum_w);
    sum_w *= r;
    sum_z *= r;
  }
  const float z = max_of((zc + sum_z) / (sum_w + 1.0f), kInverseFloor);
  return inverse_vst(z, e);
}

}  // namespace cpu_tf
