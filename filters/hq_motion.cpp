// Velocity fit of hq_filter: one velocity per pixel from all the window's flows, then refined
// against the frames themselves.
#include <algorithm>
#include <cmath>
#include <cstddef>

#include "base/parallel.h"
#include "filters/hq_internal.h"

namespace hq_internal {

void fit_velocity(const Neighbour* neighbours, int count, int pw, int ph, float* velocity_x, float* velocity_y) {
  const size_t columns = size_t(pw);
  base::parallel_for_ranges(size_t(ph), 0, [&](size_t begin, size_t end) {
    for (size_t i = begin * columns; i < end * columns; ++i) {
      float sum_x = 0.0f, sum_y = 0.0f, sum_tt = 0.0f;
      for (int k = 0; k < count; ++k) {
        const Neighbour& n = neighbours[k];
        const float fx = n.flow_x[i], fy = n.flow_y[i];
        // The test taps_for applies, so a flow the fusion cannot use does not steer the fit.
        if (!(std::fabs(fx) < float(pw) && std::fabs(fy) < float(ph))) continue;
        sum_x += n.time * fx;
        sum_y += n.time * fy;
        sum_tt += n.time * n.time;
      }
      const float inv = sum_tt > 0.0f ? 1.0f / sum_tt : 0.0f;
      velocity_x[i] = sum_x * inv;
      velocity_y[i] = sum_y * inv;
    }
  });
}

namespace {

// Grid points of refine_velocity per axis: every second pixel.
inline int grid_extent(int size) { return (size + 1) / 2; }
// Box of grid points whose sums decide a correction: (2 r + 1)^2, about 10 x 10 pixels.
constexpr int kWindowRadius = 2;
constexpr float kMaxCorrection = 0.25f;  // plane pixels per frame
// Squared residual over the four colours (unit noise on each side: about 8 for a match) at
// which a neighbour's say halves.
constexpr float kOutlierResidual = 256.0f;

// Central difference of a plane between two samples spacing apart (one-sided at the edges; 0
// on a plane one sample across).
inline float difference(const float* p, size_t before, size_t after, int spacing) {
  return spacing > 0 ? (p[after] - p[before]) / float(spacing) : 0.0f;
}

}  // namespace

size_t refine_grid_size(int pw, int ph) { return size_t(grid_extent(pw)) * size_t(grid_extent(ph)); }

void refine_velocity(const RefineJob& job) {
  const int pw = job.pw, ph = job.ph, gw = grid_extent(pw), gh = grid_extent(ph);
  const size_t plane = size_t(pw) * size_t(ph), grid = size_t(gw) * size_t(gh);
  // Normal equations per grid point: a11, a12, a22, b1, b2.
  float* const sums = job.sums;
  base::parallel_for_ranges(size_t(gh), 0, [&](size_t begin, size_t end) {
    for (size_t gy = begin; gy < end; ++gy)
      for (int gx = 0; gx < gw; ++gx) {
        const int u = 2 * gx, v = 2 * int(gy);
        const size_t i = size_t(v) * size_t(pw) + size_t(u);
        const int l = u > 0 ? u - 1 : u, r = u + 1 < pw ? u + 1 : u;
        const int t = v > 0 ? v - 1 : v, b = v + 1 < ph ? v + 1 : v;
        float g[hq::kColours][2], centre[hq::kColours];
        for (int c = 0; c < hq::kColours; ++c) {
          const float* p = job.centre + size_t(c) * plane;
          const size_t row = size_t(v) * size_t(pw);
          g[c][0] = difference(p, row + size_t(l), row + size_t(r), r - l);
          g[c][1] = difference(p, size_t(t) * size_t(pw) + size_t(u), size_t(b) * size_t(pw) + size_t(u), b - t);
          centre[c] = p[i];
        }
        float a11 = 0.0f, a12 = 0.0f, a22 = 0.0f, b1 = 0.0f, b2 = 0.0f;
        for (int k = 0; k < job.neighbour_count; ++k) {
          const Neighbour& n = job.neighbours[k];
          hq::Taps tx{}, ty{};
          if (!hq::taps_for(u, n.time * job.velocity_x[i], pw, &tx) ||
              !hq::taps_for(v, n.time * job.velocity_y[i], ph, &ty))
            continue;
          const uint16_t* top = n.frame + size_t(2 * ty.first) * size_t(job.width);
          const uint16_t* bottom = n.frame + size_t(2 * ty.second) * size_t(job.width);
          const size_t left = size_t(2 * tx.first), right = size_t(2 * tx.second);
          // At the centre's level, or a fade would read as motion.
          const float* lut = n.gain != nullptr ? n.gain->forward.data() : job.forward;
          float residual[hq::kColours], e = 0.0f;
          for (int c = 0; c < hq::kColours; ++c) {
            const size_t o = size_t(c >> 1) * size_t(job.width) + size_t(c & 1);
            residual[c] = hq::bilinear(lut[top[left + o]], lut[top[right + o]], lut[bottom[left + o]],
                                       lut[bottom[right + o]], tx.blend, ty.blend) -
                          centre[c];
            e += residual[c] * residual[c];
          }
          const float w = 1.0f / (1.0f + e / kOutlierResidual);
          const float wt = w * n.time, wtt = wt * n.time;
          for (int c = 0; c < hq::kColours; ++c) {
            a11 += wtt * g[c][0] * g[c][0];
            a12 += wtt * g[c][0] * g[c][1];
            a22 += wtt * g[c][1] * g[c][1];
            b1 += wt * g[c][0] * residual[c];
            b2 += wt * g[c][1] * residual[c];
          }
        }
        const size_t q = gy * size_t(gw) + size_t(gx);
        sums[q] = a11;
        sums[grid + q] = a12;
        sums[2 * grid + q] = a22;
        sums[3 * grid + q] = b1;
        sums[4 * grid + q] = b2;
      }
  });
  float time_sq = 0.0f;  // over all neighbours: those warped off the planes count as noise too
  for (int k = 0; k < job.neighbour_count; ++k) time_sq += job.neighbours[k].time * job.neighbours[k].time;
  // One correction per grid point, for the 2 x 2 pixels it stands for.
  base::parallel_for_ranges(size_t(gh), 0, [&](size_t begin, size_t end) {
    for (size_t g = begin; g < end; ++g) {
      const int gy = int(g);
      const int y0 = std::max(gy - kWindowRadius, 0), y1 = std::min(gy + kWindowRadius, gh - 1);
      for (int gx = 0; gx < gw; ++gx) {
        const int x0 = std::max(gx - kWindowRadius, 0), x1 = std::min(gx + kWindowRadius, gw - 1);
        float s[5] = {};
        for (int m = 0; m < 5; ++m)
          for (int y = y0; y <= y1; ++y)
            for (int x = x0; x <= x1; ++x) s[m] += sums[size_t(m) * grid + size_t(y) * size_t(gw) + size_t(x)];
        // Four times what noise alone puts on the diagonal (a central difference of unit noise
        // has variance 1/2, times four colours): where detail does not stand clearly above it
        // (flat areas, static scenes) the correction shrinks towards none instead of following
        // the noise. With the floor counted once, static footage at low noise still came out a
        // few thousandths of a dB below the fusion without the refinement.
        const float floor = 4.0f * 2.0f * time_sq * float((y1 - y0 + 1) * (x1 - x0 + 1));
        s[0] += floor;
        s[2] += floor;
        const float det = s[0] * s[2] - s[1] * s[1];
        float dx = 0.0f, dy = 0.0f;
        if (det > 0.0f) {
          dx = std::clamp(-(s[2] * s[3] - s[1] * s[4]) / det, -kMaxCorrection, kMaxCorrection);
          dy = std::clamp(-(s[0] * s[4] - s[1] * s[3]) / det, -kMaxCorrection, kMaxCorrection);
        }
        for (int v = 2 * gy; v < std::min(2 * gy + 2, ph); ++v)
          for (int u = 2 * gx; u < std::min(2 * gx + 2, pw); ++u) {
            const size_t i = size_t(v) * size_t(pw) + size_t(u);
            job.out_x[i] = job.velocity_x[i] + dx;
            job.out_y[i] = job.velocity_y[i] + dy;
          }
      }
    }
  });
}

}  // namespace hq_internal
