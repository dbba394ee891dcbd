// Temporal fusion of hq_filter: every neighbour's four colour planes are warped to the centre
// along the flow (bilinear, same colour), compared with the centre over a 5 x 5 x 4-colour
// patch at the known unit noise, and averaged with the weight that match earns. Where the
// neighbour's own, unmoved samples match better they are taken instead: flow estimated on
// noisy frames jitters by a pixel or more where nothing moves, and interpolating along it
// blurs. Given a velocity fitted over the window, each neighbour also tries the flow that
// velocity predicts, per pixel, and keeps whichever of its candidates matches best. The fused
// value's noise variance follows from the weights and the blend's own noise reduction.
#include <algorithm>
#include <cstddef>
#include <vector>

#include "base/parallel.h"
#include "filters/hq_internal.h"

namespace hq_internal {

namespace {

// Tiles of the packed planes, each with a halo of kRadius samples computed twice: large enough
// to keep that small, small enough that every thread gets several on modest frames.
constexpr int kTileRows = 24, kTileColumns = 96;
constexpr int kRadius = hq::kPatchRadius;
// Error of a sample without a usable flow: large enough to reject every patch it is part of,
// small enough that 25 of them stay finite.
constexpr float kNoMatch = 1e30f;

// Where a tile and its halo lie.
struct TileSpan {
  int r0, r1, c0, c1;  // the tile's own rows and columns
  int h0, h1, g0, g1;  // with the halo, clipped to the planes
  size_t halo_width() const { return size_t(g1 - g0); }
  size_t own_width() const { return size_t(c1 - c0); }
};

// Per-thread rows of one tile, grown once to the largest tile seen.
struct TileScratch {
  std::vector<float> error;    // halo rows x halo columns: squared difference over colours
  std::vector<float> still;    // the same for the neighbour's own (unmoved) samples
  std::vector<float> blend;    // own rows x own columns: blend_variance of each warp
  std::vector<float> warped;   // 4 planes of own rows x own columns
  std::vector<float> unmoved;  // the same for the neighbour's own samples, transformed
  std::vector<float> column;   // one halo row of vertical error sums
  std::vector<float> still_column;
  std::vector<float> weight_sum;  // own rows x own columns
  // The best candidate so far of the neighbour in hand: own rows x own columns (4 planes for
  // the values).
  std::vector<float> best_distance, best_blend, best_values;
};

TileScratch& tile_scratch(const TileSpan& t) {
  thread_local TileScratch s;
  const auto grow = [](std::vector<float>& v, size_t n) {
    if (v.size() < n) v.resize(n);
  };
  const size_t halo = size_t(t.h1 - t.h0) * t.halo_width(), own = size_t(t.r1 - t.r0) * t.own_width();
  grow(s.error, halo);
  grow(s.still, halo);
  grow(s.blend, own);
  grow(s.warped, size_t(hq::kColours) * own);
  grow(s.unmoved, size_t(hq::kColours) * own);
  grow(s.column, t.halo_width());
  grow(s.still_column, t.halo_width());
  grow(s.weight_sum, own);
  grow(s.best_distance, own);
  grow(s.best_blend, own);
  grow(s.best_values, size_t(hq::kColours) * own);
  return s;
}

// Mosaic offsets of the four colour sites of a quad.
inline size_t site_offset(int colour, int width) { return size_t(colour >> 1) * size_t(width) + size_t(colour & 1); }

// One way of moving a neighbour onto the centre: flow scale * (flow_x, flow_y).
struct Candidate {
  const float* flow_x;
  const float* flow_y;
  float scale;
};

// Warps one neighbour's row r along the candidate's flow over the tile's halo columns into
// error and still (from index 0) and, when own_row, over its own columns into warped, unmoved
// and blend. A null still skips the unmoved samples (and unmoved_values).
[[gnu::always_inline]] inline void warp_row(const FusionJob& job, const Neighbour& n, const Candidate& m,
                                            const TileSpan& t, int r, float* error, float* still, float* warped,
                                            float* unmoved_values, size_t plane_stride, float* blend, bool own_row) {
  const int pw = job.pw, ph = job.ph, width = job.width;
  const size_t plane = size_t(pw) * size_t(ph);
  const float* lut = job.forward;
  const size_t row = size_t(r) * size_t(pw);
  const uint16_t* unmoved = n.frame + size_t(2 * r) * size_t(width);
  for (int u = t.g0; u < t.g1; ++u) {
    const float fx = m.scale * m.flow_x[row + size_t(u)], fy = m.scale * m.flow_y[row + size_t(u)];
    hq::Taps tx{}, ty{};
    float value[hq::kColours] = {}, own[hq::kColours] = {};
    float e = kNoMatch, s = 1.0f, z = 0.0f;
    const bool moved = hq::taps_for(u, fx, pw, &tx) && hq::taps_for(r, fy, ph, &ty);
    const uint16_t* top = n.frame + size_t(2 * ty.first) * size_t(width);
    const uint16_t* bottom = n.frame + size_t(2 * ty.second) * size_t(width);
    const size_t left = size_t(2 * tx.first), right = size_t(2 * tx.second);
    if (moved) e = 0.0f;
    for (int c = 0; c < hq::kColours; ++c) {
      const size_t o = site_offset(c, width);
      const float centre = job.centre[size_t(c) * plane + row + size_t(u)];
      if (still) {
        own[c] = lut[unmoved[size_t(2 * u) + o]];
        const float d_still = centre - own[c];
        z += d_still * d_still;
      }
      if (!moved) continue;
      value[c] = hq::bilinear(lut[top[left + o]], lut[top[right + o]], lut[bottom[left + o]], lut[bottom[right + o]],
                              tx.blend, ty.blend);
      const float d = centre - value[c];
      e += d * d;
    }
    if (moved) s = hq::blend_variance(tx.blend, ty.blend);
    const size_t h = size_t(u - t.g0);
    error[h] = e;
    if (still) still[h] = z;
    if (!own_row || u < t.c0 || u >= t.c1) continue;
    const size_t o = size_t(u - t.c0);
    for (int c = 0; c < hq::kColours; ++c) warped[size_t(c) * plane_stride + o] = value[c];
    if (still)
      for (int c = 0; c < hq::kColours; ++c) unmoved_values[size_t(c) * plane_stride + o] = own[c];
    blend[o] = s;
  }
}

}  // namespace

// An AVX2 copy is picked at load time where the CPU has it.
[[gnu::target_clones("avx2", "default")]] void fuse_tile(const FusionJob& job, int tile_row, int tile_column) {
  const int pw = job.pw, ph = job.ph;
  const size_t plane = size_t(pw) * size_t(ph);
  TileSpan t{};
  t.r0 = tile_row * kTileRows;
  t.r1 = std::min(t.r0 + kTileRows, ph);
  t.c0 = tile_column * kTileColumns;
  t.c1 = std::min(t.c0 + kTileColumns, pw);
  t.h0 = std::max(t.r0 - kRadius, 0);
  t.h1 = std::min(t.r1 + kRadius, ph);
  t.g0 = std::max(t.c0 - kRadius, 0);
  t.g1 = std::min(t.c1 + kRadius, pw);
  const size_t hw = t.halo_width(), ow = t.own_width(), stride = size_t(t.r1 - t.r0) * ow;
  TileScratch& s = tile_scratch(t);
  float* weight_sum = s.weight_sum.data();
  std::fill_n(weight_sum, stride, 0.0f);
  // Output index of own row r, own column c0.
  const auto at = [&](int r) { return size_t(r) * size_t(pw) + size_t(t.c0); };
  for (int r = t.r0; r < t.r1; ++r) {
    for (int c = 0; c < hq::kColours; ++c) std::fill_n(job.fused + size_t(c) * plane + at(r), ow, 0.0f);
    std::fill_n(job.variance + at(r), ow, 0.0f);
  }

  for (int k = 0; k < job.neighbour_count; ++k) {
    const Neighbour& n = job.neighbours[k];
    const Candidate candidates[] = {{n.flow_x, n.flow_y, 1.0f}, {job.velocity_x, job.velocity_y, n.time}};
    const int candidate_count = job.velocity_x != nullptr ? 2 : 1;
    for (int ci = 0; ci < candidate_count; ++ci) {
      // The still samples are the same for every candidate: the first one weighs them.
      const bool first = ci == 0;
      for (int r = t.h0; r < t.h1; ++r) {
        const bool own = r >= t.r0 && r < t.r1;
        const size_t local = own ? size_t(r - t.r0) * ow : 0;
        warp_row(job, n, candidates[ci], t, r, s.error.data() + size_t(r - t.h0) * hw,
                 first ? s.still.data() + size_t(r - t.h0) * hw : nullptr, s.warped.data() + local,
                 s.unmoved.data() + local, stride, s.blend.data() + local, own);
      }
      for (int r = t.r0; r < t.r1; ++r) {
        const int v0 = std::max(r - kRadius, 0), v1 = std::min(r + kRadius, ph - 1);
        float* column = s.column.data();
        float* still_column = s.still_column.data();
        std::fill_n(column, hw, 0.0f);
        std::fill_n(still_column, hw, 0.0f);
        for (int v = v0; v <= v1; ++v) {
          const float* e = s.error.data() + size_t(v - t.h0) * hw;
          const float* z = s.still.data() + size_t(v - t.h0) * hw;
          for (size_t h = 0; h < hw; ++h) column[h] += e[h];
          if (first)
            for (size_t h = 0; h < hw; ++h) still_column[h] += z[h];
        }
        const float rows_counted = float(v1 - v0 + 1);
        const size_t local = size_t(r - t.r0) * ow;
        for (int u = t.c0; u < t.c1; ++u) {
          const int u0 = std::max(u - kRadius, 0), u1 = std::min(u + kRadius, pw - 1);
          float sum = 0.0f, still_sum = 0.0f;
          for (int x = u0; x <= u1; ++x) sum += column[size_t(x - t.g0)];
          if (first)
            for (int x = u0; x <= u1; ++x) still_sum += still_column[size_t(x - t.g0)];
          const float samples = float(hq::kColours) * rows_counted * float(u1 - u0 + 1);
          const size_t o = local + size_t(u - t.c0);
          float blend = s.blend[o];
          float distance = sum / (samples * (1.0f + blend));
          const float still_distance = still_sum / (samples * 2.0f);
          const bool still = first && still_distance <= distance;
          if (still) {
            distance = still_distance;
            blend = 1.0f;
          }
          // A later candidate must match strictly better, and an unblurred one (the still
          // samples, or a warp onto whole pixels) that matches to within noise keeps its place:
          // switching could then only pick the interpolated noise that happens to fit best.
          const bool settled = s.best_blend[o] == 1.0f && s.best_distance[o] <= 1.0f + hq::kMatchSlack;
          if (!first && (settled || !(distance < s.best_distance[o]))) continue;
          s.best_distance[o] = distance;
          s.best_blend[o] = blend;
          const float* source = still ? s.unmoved.data() : s.warped.data();
          for (int c = 0; c < hq::kColours; ++c)
            s.best_values[size_t(c) * stride + o] = source[size_t(c) * stride + o];
        }
      }
    }
    for (int r = t.r0; r < t.r1; ++r) {
      const size_t local = size_t(r - t.r0) * ow, row = at(r);
      for (size_t o = 0; o < ow; ++o) {
        const float w = hq::match_weight(s.best_distance[local + o], job.sharpness);
        weight_sum[local + o] += w;
        job.variance[row + o] += w * w * s.best_blend[local + o];
        for (int c = 0; c < hq::kColours; ++c)
          job.fused[size_t(c) * plane + row + o] += w * s.best_values[size_t(c) * stride + local + o];
      }
    }
  }

  for (int r = t.r0; r < t.r1; ++r) {
    const size_t local = size_t(r - t.r0) * ow, row = at(r);
    for (size_t o = 0; o < ow; ++o) {
      const float norm = 1.0f / (1.0f + weight_sum[local + o]);
      for (int c = 0; c < hq::kColours; ++c) {
        float& f = job.fused[size_t(c) * plane + row + o];
        f = (job.centre[size_t(c) * plane + row + o] + f) * norm;
      }
      float& v = job.variance[row + o];
      v = (1.0f + v) * norm * norm;
    }
  }
}

void fuse(const FusionJob& job) {
  const size_t rows = (size_t(job.ph) + kTileRows - 1) / kTileRows;
  const size_t columns = (size_t(job.pw) + kTileColumns - 1) / kTileColumns;
  base::parallel_for(rows * columns, [&](size_t i) { fuse_tile(job, int(i / columns), int(i % columns)); });
}

}  // namespace hq_internal
