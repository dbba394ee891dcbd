// Spatial stage of hq_filter: 8 x 8 blocks on a sliding grid, each taken across the four
// colours (hq::colour_forward) and through a 2-D DCT, shrunk at the block's own fused noise
// level and aggregated with weights that favour sparse (well-denoised) blocks. Blocks are owned
// by bands of the rows of their origins; a block reaches into the next band only, so even bands
// run before odd ones and no two running bands add to the same pixels, and each pixel receives
// its blocks in an order fixed by the band layout, not by the threads. Two steps between the
// bands rather than more: on a shared machine every step waits for the slowest thread.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

#include "base/parallel.h"
#include "filters/hq_internal.h"

namespace hq_internal {

namespace {

constexpr int kN = hq::kBlock;
constexpr int kArea = kN * kN;
// Rows of block origins per band: kN, so a band's blocks reach into the next band only.
constexpr int kBandRows = kN;
constexpr float kMinVariance = 1e-6f;

// The DCT matrix and its transpose, row-major.
struct DctMatrix {
  float forward[kArea];
  float inverse[kArea];
  DctMatrix() {
    for (int k = 0; k < kN; ++k)
      for (int n = 0; n < kN; ++n) {
        const double scale = std::sqrt((k == 0 ? 1.0 : 2.0) / kN);
        forward[k * kN + n] = float(scale * std::cos(std::numbers::pi * (2 * n + 1) * k / (2.0 * kN)));
        inverse[n * kN + k] = forward[k * kN + n];
      }
  }
};

const DctMatrix& dct_matrix() {
  static const DctMatrix matrix;
  return matrix;
}

// out = (m * x)^T; the row loop runs over contiguous j so it vectorises.
[[gnu::always_inline]] inline void multiply_transposed(const float (&m)[kArea], const float (&x)[kArea],
                                                       float (&out)[kArea]) {
  for (int i = 0; i < kN; ++i) {
    float acc[kN] = {};
    for (int n = 0; n < kN; ++n) {
      const float c = m[i * kN + n];
      for (int j = 0; j < kN; ++j) acc[j] += c * x[n * kN + j];
    }
    for (int j = 0; j < kN; ++j) out[j * kN + i] = acc[j];
  }
}

// In place, x -> m x m^T: applying (m .)^T twice gives (m (m x)^T)^T = m x m^T.
[[gnu::always_inline]] inline void transform2(float (&x)[kArea], const float (&m)[kArea]) {
  float t[kArea];
  multiply_transposed(m, x, t);
  multiply_transposed(m, t, x);
}

// The block at (bx, by) of planes, across colours, transformed.
[[gnu::always_inline]] inline void load_block(const float* planes, size_t plane, int pw, int bx, int by,
                                              float (&block)[hq::kColours][kArea]) {
  for (int y = 0; y < kN; ++y)
    for (int x = 0; x < kN; ++x) {
      const size_t i = size_t(by + y) * size_t(pw) + size_t(bx + x);
      const float site[hq::kColours] = {planes[i], planes[plane + i], planes[2 * plane + i], planes[3 * plane + i]};
      float t[hq::kColours];
      hq::colour_forward(site, t);
      for (int c = 0; c < hq::kColours; ++c) block[c][y * kN + x] = t[c];
    }
  for (auto& channel : block) transform2(channel, dct_matrix().forward);
}

}  // namespace

// An AVX2 copy is picked at load time where the CPU has it.
[[gnu::target_clones("avx2", "default")]] void shrink_block(const SpatialJob& job, int bx, int by) {
  const int pw = job.pw;
  const size_t plane = size_t(pw) * size_t(job.ph);
  float block[hq::kColours][kArea];
  load_block(job.input, plane, pw, bx, by, block);

  float variance = 0.0f;
  for (int y = 0; y < kN; ++y)
    for (int x = 0; x < kN; ++x) variance += job.variance[size_t(by + y) * size_t(pw) + size_t(bx + x)];
  variance = std::max(variance / float(kArea) * job.variance_scale, kMinVariance);

  // Every channel's DC is kept as is: it carries the block's mean.
  float energy = float(hq::kColours);
  if (job.pilot) {
    float pilot[hq::kColours][kArea];
    load_block(job.pilot, plane, pw, bx, by, pilot);
    for (int c = 0; c < hq::kColours; ++c)
      for (int k = 1; k < kArea; ++k) {
        const float g = hq::wiener_gain(pilot[c][k], variance);
        block[c][k] *= g;
        energy += g * g;
      }
  } else {
    const float threshold = job.threshold * std::sqrt(variance);
    for (auto& channel : block)
      for (int k = 1; k < kArea; ++k) energy += hq::hard_threshold(channel[k], threshold) ? 1.0f : 0.0f;
  }
  const float weight = 1.0f / (variance * energy);

  for (auto& channel : block) transform2(channel, dct_matrix().inverse);
  for (int y = 0; y < kN; ++y)
    for (int x = 0; x < kN; ++x) {
      const size_t i = size_t(by + y) * size_t(pw) + size_t(bx + x);
      const float t[hq::kColours] = {block[0][y * kN + x], block[1][y * kN + x], block[2][y * kN + x],
                                     block[3][y * kN + x]};
      float site[hq::kColours];
      hq::colour_inverse(t, site);
      for (int c = 0; c < hq::kColours; ++c) job.output[size_t(c) * plane + i] += weight * site[c];
      job.weights[i] += weight;
    }
}

namespace {

// Block origins along one axis: every step, and the last block flush with the edge.
std::vector<int> block_origins(int size, int step) {
  std::vector<int> origins;
  for (int p = 0; p + kN <= size; p += step) origins.push_back(p);
  if (origins.back() != size - kN) origins.push_back(size - kN);
  return origins;
}

}  // namespace

void spatial(const SpatialJob& job) {
  const size_t plane = size_t(job.pw) * size_t(job.ph);
  if (job.pw < kN || job.ph < kN) {
    std::memcpy(job.output, job.input, size_t(hq::kColours) * plane * sizeof(float));
    return;
  }
  std::fill_n(job.output, size_t(hq::kColours) * plane, 0.0f);
  std::fill_n(job.weights, plane, 0.0f);
  const std::vector<int> xs = block_origins(job.pw, job.step), ys = block_origins(job.ph, job.step);
  const size_t bands = (size_t(job.ph) + kBandRows - 1) / kBandRows;
  for (size_t parity = 0; parity < 2; ++parity) {
    base::parallel_for((bands + 1 - parity) / 2, [&](size_t half) {
      const int top = int(2 * half + parity) * kBandRows;
      for (const int by : ys) {
        if (by < top || by >= top + kBandRows) continue;
        for (const int bx : xs) shrink_block(job, bx, by);
      }
    });
  }
  const size_t pw = size_t(job.pw);
  base::parallel_for_ranges(size_t(job.ph), 0, [&](size_t begin, size_t end) {
    for (size_t i = begin * pw; i < end * pw; ++i) {
      const float norm = 1.0f / job.weights[i];
      for (int c = 0; c < hq::kColours; ++c) job.output[size_t(c) * plane + i] *= norm;
    }
  });
}

const float* dct_stage(int pw, int ph, const float* fused, const float* variance, float strength, float* weights,
                       float* pilot, float* result) {
  // The pilot only steers the Wiener gains, so a coarse grid serves it (about 0.1 dB below a
  // step of 2 for each pass, at a third of the cost).
  constexpr float kHardThreshold = 2.7f;  // noise standard deviations
  constexpr int kPilotStep = 4, kWienerStep = 3;
  SpatialJob pass;
  pass.pw = pw;
  pass.ph = ph;
  pass.input = fused;
  pass.variance = variance;
  pass.threshold = kHardThreshold;
  pass.variance_scale = strength * strength;
  pass.weights = weights;
  pass.output = pilot;
  pass.step = kPilotStep;
  spatial(pass);
  pass.step = kWienerStep;
  pass.pilot = pilot;
  pass.output = result;
  spatial(pass);
  return result;
}

}  // namespace hq_internal
