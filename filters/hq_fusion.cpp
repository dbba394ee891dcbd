// Temporal fusion of hq_filter: every neighbour's four colour planes are warped to the centre
// along the flow (bilinear, same colour), compared with the centre over a 5 x 5 x 4-colour
// patch at the known unit noise, and averaged with the weight that match earns. Where the
// neighbour's own, unmoved samples match better they are taken instead: flow estimated on
// noisy frames jitters by a pixel or more where nothing moves, and interpolating along it
// blurs. A neighbour at another brightness comes through its gain map, at the centre's level
// and with its own noise variance; the mean of the patch differences must also stay within the
// noise, which the squared distance alone does not see in the shadows. A mapped neighbour's
// samples clipped where the centre's are not are left out at that pixel. Given a velocity
// fitted over the window, each neighbour also tries the flow that velocity predicts, per pixel,
// and keeps whichever of its candidates matches best. The fused value's noise variance follows
// from the weights, the blend's own noise reduction and the gain maps.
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
// Which of a neighbour's two candidates at a pixel hold a clipped sample.
constexpr uint8_t kMovedClipped = 1, kStillClipped = 2;

// Where a tile and its halo lie.
struct TileSpan {
  int r0, r1, c0, c1;  // the tile's own rows and columns
  int h0, h1, g0, g1;  // with the halo, clipped to the planes
  size_t halo_width() const { return size_t(g1 - g0); }
  size_t own_width() const { return size_t(c1 - c0); }
};

// Per-thread rows of one tile, grown once to the largest tile seen.
struct TileScratch {
  std::vector<float> error;  // halo rows x halo columns: squared difference over colours
  std::vector<float> still;  // the same for the neighbour's own (unmoved) samples
  std::vector<float> level;  // halo rows x halo columns: difference summed over colours
  std::vector<float> still_level;
  std::vector<float> blend;    // own rows x own columns: blend_variance of each warp
  std::vector<float> warped;   // 4 planes of own rows x own columns
  std::vector<float> unmoved;  // the same for the neighbour's own samples, transformed
  std::vector<float> column;   // one halo row of vertical error sums
  std::vector<float> still_column;
  std::vector<float> level_column;
  std::vector<float> still_level_column;
  std::vector<float> weight_sum;  // own rows x own columns
  std::vector<uint8_t> clipped;   // own rows x own columns: kMovedClipped | kStillClipped
  // The best candidate so far of the neighbour in hand, own rows x own columns (4 planes for
  // the values): its distance, blend, level (difference sum) and whether it may be used; and
  // the neighbour's noise variance relative to the centre's there.
  std::vector<float> best_distance, best_blend, best_level, best_values, noise_ratio;
  std::vector<uint8_t> best_usable;
};

TileScratch& tile_scratch(const TileSpan& t) {
  thread_local TileScratch s;
  const auto grow = [](std::vector<float>& v, size_t n) {
    if (v.size() < n) v.resize(n);
  };
  const size_t halo = size_t(t.h1 - t.h0) * t.halo_width(), own = size_t(t.r1 - t.r0) * t.own_width();
  grow(s.error, halo);
  grow(s.still, halo);
  grow(s.level, halo);
  grow(s.still_level, halo);
  grow(s.blend, own);
  grow(s.warped, size_t(hq::kColours) * own);
  grow(s.unmoved, size_t(hq::kColours) * own);
  grow(s.column, t.halo_width());
  grow(s.still_column, t.halo_width());
  grow(s.level_column, t.halo_width());
  grow(s.still_level_column, t.halo_width());
  grow(s.weight_sum, own);
  grow(s.best_distance, own);
  grow(s.best_blend, own);
  grow(s.best_level, own);
  grow(s.best_values, size_t(hq::kColours) * own);
  grow(s.noise_ratio, own);
  if (s.clipped.size() < own) s.clipped.resize(own);
  if (s.best_usable.size() < own) s.best_usable.resize(own);
  return s;
}

// GainMap::variance at a centre transformed value.
inline float variance_at(const GainMap& map, float z) {
  const float p = std::min(z * float(kZEntriesPerUnit), float(map.variance.size() - 1));
  return map.variance[p > 0.0f ? size_t(p) : 0];
}

// Mosaic offsets of the four colour sites of a quad.
inline size_t site_offset(int colour, int width) { return size_t(colour >> 1) * size_t(width) + size_t(colour & 1); }

// One way of moving a neighbour onto the centre: scale * (flow_x, flow_y).
struct Candidate {
  const float* flow_x;
  const float* flow_y;
  float scale;
};

// One halo row of a neighbour's differences to the centre, from index 0. Null still and
// still_level skip the unmoved samples (also in the CandidateRow).
struct ErrorRow {
  float* error;
  float* still;
  float* level;
  float* still_level;
};

// One own row of a neighbour's candidates, from index 0; colour planes plane_stride apart.
struct CandidateRow {
  float* warped;
  float* unmoved;
  float* blend;
  uint8_t* clipped;
  size_t plane_stride;
};

// Warps one neighbour's row r along the candidate's flow over the tile's halo columns into e
// and, when own is given, over its own columns into own. kMapped: the neighbour comes through
// its gain map.
template <bool kMapped>
[[gnu::always_inline]] inline void warp_row(const FusionJob& job, const Neighbour& n, const Candidate& m,
                                            const TileSpan& t, int r, const ErrorRow& e_row,
                                            const CandidateRow* own_row) {
  const int pw = job.pw, ph = job.ph, width = job.width;
  const size_t plane = size_t(pw) * size_t(ph);
  const float* lut = kMapped ? n.gain->forward.data() : job.forward;
  const uint16_t low = job.clip_low, high = job.clip_high;
  const size_t row = size_t(r) * size_t(pw);
  const uint16_t* unmoved = n.frame + size_t(2 * r) * size_t(width);
  const uint16_t* centre_row = job.centre_frame + size_t(2 * r) * size_t(width);
  // Clipped samples that count: at the centre's level a clipped sample is a bound as the
  // centre's own would be, and leaving it out would bias what is left further; mapped from
  // another level it is not even that, so only a mapped neighbour's are left out.
  const auto clipped = [low, high](uint16_t v) { return kMapped && (v <= low || v >= high); };
  const bool with_still = e_row.still != nullptr;
  for (int u = t.g0; u < t.g1; ++u) {
    const float fx = m.scale * m.flow_x[row + size_t(u)], fy = m.scale * m.flow_y[row + size_t(u)];
    hq::Taps tx{}, ty{};
    float value[hq::kColours] = {}, own[hq::kColours] = {};
    float e = kNoMatch, s = 1.0f, z = 0.0f, level = 0.0f, still_level = 0.0f;
    bool moved_clipped = false, still_clipped = false;
    const bool moved = hq::taps_for(u, fx, pw, &tx) && hq::taps_for(r, fy, ph, &ty);
    const uint16_t* top = n.frame + size_t(2 * ty.first) * size_t(width);
    const uint16_t* bottom = n.frame + size_t(2 * ty.second) * size_t(width);
    const size_t left = size_t(2 * tx.first), right = size_t(2 * tx.second);
    if (moved) e = 0.0f;
    for (int c = 0; c < hq::kColours; ++c) {
      const size_t o = site_offset(c, width);
      const float centre = job.centre[size_t(c) * plane + row + size_t(u)];
      const bool centre_clipped = clipped(centre_row[size_t(2 * u) + o]);
      if (with_still) {
        const uint16_t still_sample = unmoved[size_t(2 * u) + o];
        own[c] = lut[still_sample];
        still_clipped |= clipped(still_sample) && !centre_clipped;
        const float d_still = centre - own[c];
        z += d_still * d_still;
        still_level += d_still;
      }
      if (!moved) continue;
      const uint16_t tl = top[left + o], tr = top[right + o], bl = bottom[left + o], br = bottom[right + o];
      moved_clipped |= (clipped(tl) || clipped(tr) || clipped(bl) || clipped(br)) && !centre_clipped;
      value[c] = hq::bilinear(lut[tl], lut[tr], lut[bl], lut[br], tx.blend, ty.blend);
      const float d = centre - value[c];
      e += d * d;
      level += d;
    }
    if (moved) s = hq::blend_variance(tx.blend, ty.blend);
    const size_t h = size_t(u - t.g0);
    e_row.error[h] = e;
    e_row.level[h] = level;
    if (with_still) {
      e_row.still[h] = z;
      e_row.still_level[h] = still_level;
    }
    if (own_row == nullptr || u < t.c0 || u >= t.c1) continue;
    const size_t o = size_t(u - t.c0);
    for (int c = 0; c < hq::kColours; ++c) own_row->warped[size_t(c) * own_row->plane_stride + o] = value[c];
    if (with_still)
      for (int c = 0; c < hq::kColours; ++c) own_row->unmoved[size_t(c) * own_row->plane_stride + o] = own[c];
    own_row->blend[o] = s;
    own_row->clipped[o] = uint8_t((moved_clipped ? kMovedClipped : 0) | (still_clipped ? kStillClipped : 0));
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

  // Samples of the patch around own row r, own column u, clipped to the planes.
  const auto patch_samples = [&](int r, int u) {
    const int rows = std::min(r + kRadius, ph - 1) - std::max(r - kRadius, 0) + 1;
    const int columns = std::min(u + kRadius, pw - 1) - std::max(u - kRadius, 0) + 1;
    return float(hq::kColours * rows * columns);
  };

  for (int k = 0; k < job.neighbour_count; ++k) {
    const Neighbour& n = job.neighbours[k];
    const Candidate candidates[] = {{n.flow_x, n.flow_y, 1.0f}, {job.velocity_x, job.velocity_y, n.time}};
    const int candidate_count = job.velocity_x != nullptr ? 2 : 1;
    for (int ci = 0; ci < candidate_count; ++ci) {
      // The still samples are the same for every candidate: the first one weighs them.
      const bool first = ci == 0;
      for (int r = t.h0; r < t.h1; ++r) {
        const size_t halo = size_t(r - t.h0) * hw;
        const ErrorRow e_row{s.error.data() + halo, first ? s.still.data() + halo : nullptr, s.level.data() + halo,
                             first ? s.still_level.data() + halo : nullptr};
        const size_t local = size_t(std::max(r - t.r0, 0)) * ow;
        const CandidateRow own{s.warped.data() + local, s.unmoved.data() + local, s.blend.data() + local,
                               s.clipped.data() + local, stride};
        const CandidateRow* own_row = r >= t.r0 && r < t.r1 ? &own : nullptr;
        if (n.gain != nullptr)
          warp_row<true>(job, n, candidates[ci], t, r, e_row, own_row);
        else
          warp_row<false>(job, n, candidates[ci], t, r, e_row, own_row);
      }
      for (int r = t.r0; r < t.r1; ++r) {
        const int v0 = std::max(r - kRadius, 0), v1 = std::min(r + kRadius, ph - 1);
        float* column = s.column.data();
        float* still_column = s.still_column.data();
        float* level_column = s.level_column.data();
        float* still_level_column = s.still_level_column.data();
        std::fill_n(column, hw, 0.0f);
        std::fill_n(level_column, hw, 0.0f);
        if (first) {
          std::fill_n(still_column, hw, 0.0f);
          std::fill_n(still_level_column, hw, 0.0f);
        }
        for (int v = v0; v <= v1; ++v) {
          const size_t halo = size_t(v - t.h0) * hw;
          const float* e = s.error.data() + halo;
          const float* z = s.still.data() + halo;
          const float* m = s.level.data() + halo;
          const float* m_still = s.still_level.data() + halo;
          for (size_t h = 0; h < hw; ++h) column[h] += e[h];
          for (size_t h = 0; h < hw; ++h) level_column[h] += m[h];
          if (!first) continue;
          for (size_t h = 0; h < hw; ++h) still_column[h] += z[h];
          for (size_t h = 0; h < hw; ++h) still_level_column[h] += m_still[h];
        }
        const size_t local = size_t(r - t.r0) * ow;
        const size_t row = at(r);
        for (int u = t.c0; u < t.c1; ++u) {
          const int u0 = std::max(u - kRadius, 0), u1 = std::min(u + kRadius, pw - 1);
          float sum = 0.0f, still_sum = 0.0f, level = 0.0f, still_level = 0.0f;
          for (size_t x = size_t(u0 - t.g0); x <= size_t(u1 - t.g0); ++x) {
            sum += column[x];
            level += level_column[x];
          }
          if (first)
            for (size_t x = size_t(u0 - t.g0); x <= size_t(u1 - t.g0); ++x) {
              still_sum += still_column[x];
              still_level += still_level_column[x];
            }
          const float samples = patch_samples(r, u);
          const size_t o = local + size_t(u - t.c0);
          // A mapped sample's noise variance relative to the centre's, at the centre's level.
          if (first) {
            float q = 1.0f;
            if (n.gain != nullptr) {
              float centre_level = 0.0f;
              for (int c = 0; c < hq::kColours; ++c)
                centre_level += job.centre[size_t(c) * plane + row + size_t(u - t.c0)];
              q = variance_at(*n.gain, 0.25f * centre_level);
            }
            s.noise_ratio[o] = q;
          }
          const float q = s.noise_ratio[o];
          float blend = s.blend[o];
          float distance = sum / (samples * (1.0f + blend * q));
          const uint8_t clipped = s.clipped[o];
          bool still = false;
          if (first) {
            const float still_distance = still_sum / (samples * (1.0f + q));
            still = still_distance <= distance;
            if ((clipped & (still ? kStillClipped : kMovedClipped)) != 0) still = !still;
            if (still) {
              distance = still_distance;
              blend = 1.0f;
              level = still_level;
            }
          }
          const bool usable = (clipped & (still ? kStillClipped : kMovedClipped)) == 0;
          if (!first) {
            // A later candidate must be usable and, unless the best so far is not, match
            // strictly better; an unblurred best (the still samples, or a warp onto whole
            // pixels) that matches to within noise keeps its place: switching could then only
            // pick the interpolated noise that happens to fit best.
            const bool settled = s.best_blend[o] == 1.0f && s.best_distance[o] <= 1.0f + hq::kMatchSlack;
            if (!usable || (s.best_usable[o] != 0 && (settled || !(distance < s.best_distance[o])))) continue;
          }
          s.best_distance[o] = distance;
          s.best_blend[o] = blend;
          s.best_level[o] = level;
          s.best_usable[o] = usable ? 1 : 0;
          const float* source = still ? s.unmoved.data() : s.warped.data();
          for (int c = 0; c < hq::kColours; ++c) s.best_values[size_t(c) * stride + o] = source[size_t(c) * stride + o];
        }
      }
    }
    for (int r = t.r0; r < t.r1; ++r) {
      const size_t local = size_t(r - t.r0) * ow, row = at(r);
      for (size_t x = 0; x < ow; ++x) {
        const size_t o = local + x;
        const float q = s.noise_ratio[o];
        // Noisier mapped samples count for less; quieter ones no more than the centre.
        const float w = s.best_usable[o] != 0
                            ? hq::match_weight(s.best_distance[o], job.sharpness) *
                                  hq::level_weight(s.best_level[o], patch_samples(r, t.c0 + int(x)), 1.0f + q) *
                                  std::min(1.0f, 1.0f / q)
                            : 0.0f;
        weight_sum[o] += w;
        job.variance[row + x] += w * w * s.best_blend[o] * q;
        for (int c = 0; c < hq::kColours; ++c)
          job.fused[size_t(c) * plane + row + x] += w * s.best_values[size_t(c) * stride + o];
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
