// Temporal fusion of hq_filter: every neighbour's four colour planes are warped to the centre
// along the flow (bilinear, same colour), compared with the centre over a 5 x 5 x 4-colour
// patch at the known unit noise, and averaged with the weight that match earns. Where the
// neighbour's own, unmoved samples match better they are taken instead: flow estimated on
// noisy frames jitters by a pixel or more where nothing moves, and interpolating along it
// blurs. The fused value's noise variance follows from the weights and the blend's own noise
// reduction.
#include <algorithm>
#include <cstddef>
#include <vector>

#include "base/parallel.h"
#include "filters/hq_internal.h"

namespace hq_internal {

namespace {

constexpr int kBandRows = 32;
constexpr int kRadius = hq::kPatchRadius;
// Error of a sample without a usable flow: large enough to reject every patch it is part of,
// small enough that 25 of them stay finite.
constexpr float kNoMatch = 1e30f;

// Per-thread rows of one band, grown once to the largest band seen.
struct BandScratch {
  std::vector<float> error;   // (band + 2 radius) rows: squared difference over colours
  std::vector<float> still;   // the same for the neighbour's own (unmoved) samples
  std::vector<float> blend;   // band rows: blend_variance of each warp
  std::vector<float> warped;  // 4 planes of band rows
  std::vector<float> column;  // one row of vertical error sums
  std::vector<float> still_column;
  std::vector<float> weight_sum;  // band rows
};

BandScratch& band_scratch(size_t rows, size_t halo_rows, size_t pw) {
  thread_local BandScratch s;
  const auto grow = [](std::vector<float>& v, size_t n) {
    if (v.size() < n) v.resize(n);
  };
  grow(s.error, halo_rows * pw);
  grow(s.still, halo_rows * pw);
  grow(s.still_column, pw);
  grow(s.blend, rows * pw);
  grow(s.warped, size_t(hq::kColours) * rows * pw);
  grow(s.column, pw);
  grow(s.weight_sum, rows * pw);
  return s;
}

// Mosaic offsets of the four colour sites of a quad.
inline size_t site_offset(int colour, int width) { return size_t(colour >> 1) * size_t(width) + size_t(colour & 1); }

// Warps one neighbour's row r into error (and, when own_row, warped and blend) at slot.
void warp_row(const FusionJob& job, const Neighbour& n, int r, float* error, float* still, float* warped,
              size_t plane_stride, float* blend, bool own_row) {
  const int pw = job.pw, ph = job.ph, width = job.width;
  const size_t plane = size_t(pw) * size_t(ph);
  const float* lut = job.forward;
  const size_t row = size_t(r) * size_t(pw);
  for (int u = 0; u < pw; ++u) {
    const float fx = n.flow_x[row + size_t(u)], fy = n.flow_y[row + size_t(u)];
    hq::Taps tx{}, ty{};
    float value[hq::kColours] = {};
    float e = kNoMatch, s = 1.0f;
    if (hq::taps_for(u, fx, pw, &tx) && hq::taps_for(r, fy, ph, &ty)) {
      const uint16_t* top = n.frame + size_t(2 * ty.first) * size_t(width);
      const uint16_t* bottom = n.frame + size_t(2 * ty.second) * size_t(width);
      const size_t left = size_t(2 * tx.first), right = size_t(2 * tx.second);
      e = 0.0f;
      for (int c = 0; c < hq::kColours; ++c) {
        const size_t o = site_offset(c, width);
        value[c] = hq::bilinear(lut[top[left + o]], lut[top[right + o]], lut[bottom[left + o]], lut[bottom[right + o]],
                                tx.blend, ty.blend);
        const float d = job.centre[size_t(c) * plane + row + size_t(u)] - value[c];
        e += d * d;
      }
      s = hq::blend_variance(tx.blend, ty.blend);
    }
    error[u] = e;
    float z = 0.0f;
    for (int c = 0; c < hq::kColours; ++c) {
      const float d = job.centre[size_t(c) * plane + row + size_t(u)] -
                      lut[n.frame[size_t(2 * r) * size_t(width) + size_t(2 * u) + site_offset(c, width)]];
      z += d * d;
    }
    still[u] = z;
    if (!own_row) continue;
    for (int c = 0; c < hq::kColours; ++c) warped[size_t(c) * plane_stride + size_t(u)] = value[c];
    blend[u] = s;
  }
}

void fuse_band(const FusionJob& job, int r0, int r1) {
  const int pw = job.pw, ph = job.ph;
  const size_t plane = size_t(pw) * size_t(ph);
  const int h0 = std::max(r0 - kRadius, 0), h1 = std::min(r1 + kRadius, ph);
  const size_t rows = size_t(r1 - r0), halo_rows = size_t(h1 - h0), stride = rows * size_t(pw);
  BandScratch& s = band_scratch(rows, halo_rows, size_t(pw));
  float* weight_sum = s.weight_sum.data();
  const size_t first = size_t(r0) * size_t(pw);
  std::fill(weight_sum, weight_sum + stride, 0.0f);
  for (int c = 0; c < hq::kColours; ++c) std::fill_n(job.fused + size_t(c) * plane + first, stride, 0.0f);
  std::fill_n(job.variance + first, stride, 0.0f);

  for (int k = 0; k < job.neighbour_count; ++k) {
    const Neighbour& n = job.neighbours[k];
    for (int r = h0; r < h1; ++r) {
      const bool own = r >= r0 && r < r1;
      const size_t local = own ? size_t(r - r0) * size_t(pw) : 0;
      warp_row(job, n, r, s.error.data() + size_t(r - h0) * size_t(pw), s.still.data() + size_t(r - h0) * size_t(pw),
               s.warped.data() + local, stride, s.blend.data() + local, own);
    }
    for (int r = r0; r < r1; ++r) {
      const int v0 = std::max(r - kRadius, 0), v1 = std::min(r + kRadius, ph - 1);
      float* column = s.column.data();
      float* still_column = s.still_column.data();
      std::fill_n(column, pw, 0.0f);
      std::fill_n(still_column, pw, 0.0f);
      for (int v = v0; v <= v1; ++v) {
        const float* e = s.error.data() + size_t(v - h0) * size_t(pw);
        const float* z = s.still.data() + size_t(v - h0) * size_t(pw);
        for (int u = 0; u < pw; ++u) column[u] += e[u];
        for (int u = 0; u < pw; ++u) still_column[u] += z[u];
      }
      const float rows_counted = float(v1 - v0 + 1);
      const size_t local = size_t(r - r0) * size_t(pw);
      for (int u = 0; u < pw; ++u) {
        const int u0 = std::max(u - kRadius, 0), u1 = std::min(u + kRadius, pw - 1);
        float sum = 0.0f, still_sum = 0.0f;
        for (int x = u0; x <= u1; ++x) sum += column[x];
        for (int x = u0; x <= u1; ++x) still_sum += still_column[x];
        const float samples = float(hq::kColours) * rows_counted * float(u1 - u0 + 1);
        float blend = s.blend[local + size_t(u)];
        float distance = sum / (samples * (1.0f + blend));
        const float still_distance = still_sum / (samples * 2.0f);
        const bool unmoved = still_distance <= distance;
        if (unmoved) {
          distance = still_distance;
          blend = 1.0f;
        }
        const float w = hq::match_weight(distance, job.sharpness);
        weight_sum[local + size_t(u)] += w;
        job.variance[first + local + size_t(u)] += w * w * blend;
        for (int c = 0; c < hq::kColours; ++c) {
          const float value =
              unmoved
                  ? job.forward[n.frame[size_t(2 * r) * size_t(job.width) + size_t(2 * u) + site_offset(c, job.width)]]
                  : s.warped[size_t(c) * stride + local + size_t(u)];
          job.fused[size_t(c) * plane + first + local + size_t(u)] += w * value;
        }
      }
    }
  }

  for (size_t i = 0; i < stride; ++i) {
    const float norm = 1.0f / (1.0f + weight_sum[i]);
    for (int c = 0; c < hq::kColours; ++c) {
      float& f = job.fused[size_t(c) * plane + first + i];
      f = (job.centre[size_t(c) * plane + first + i] + f) * norm;
    }
    float& v = job.variance[first + i];
    v = (1.0f + v) * norm * norm;
  }
}

}  // namespace

void fuse(const FusionJob& job) {
  const size_t bands = (size_t(job.ph) + kBandRows - 1) / kBandRows;
  base::parallel_for(bands, [&](size_t b) {
    const int r0 = int(b) * kBandRows;
    fuse_band(job, r0, std::min(r0 + kBandRows, job.ph));
  });
}

}  // namespace hq_internal
