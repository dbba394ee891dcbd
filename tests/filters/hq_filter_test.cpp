#include "filters/hq_filter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <random>
#include <utility>
#include <vector>

#include "base/parallel.h"
#include "filters/hq_internal.h"

namespace {

using Frame = std::vector<uint16_t>;
using Plane = std::vector<float>;

constexpr HqNoiseModel kModel{6032.0f, 180.0f, 616.0f};

// A window of frames with per-neighbour flow (plane pixels, centre to neighbour).
struct Window {
  int width = 0, height = 0, centre = 0;
  std::vector<Frame> frames;
  std::vector<Plane> flow_x, flow_y;
  int pw() const { return width / 2; }
  int ph() const { return height / 2; }
  size_t plane() const { return size_t(pw()) * size_t(ph()); }
};

// A textured scene in code values above black, sampled at mosaic (x, y) shifted by (sx, sy).
double scene(double x, double y) {
  return 9000.0 + 6000.0 * std::sin(0.21 * x + 0.3 * std::cos(0.05 * y)) * std::cos(0.17 * y) +
         3000.0 * std::sin(0.9 * x + 0.7 * y);
}

// Woven cloth near the sampling limit: periods of 3.1 and 3.7 mosaic pixels, finer than two
// samples in each colour plane, so every colour plane aliases it.
double fabric(double x, double y) {
  return 9000.0 + 5000.0 * std::sin(2 * std::numbers::pi * x / 3.1) * std::sin(2 * std::numbers::pi * y / 3.7);
}

// Small text: dark strokes one to two mosaic pixels wide on a light ground, in cells of 9 x 13.
double strokes(double x, double y) {
  const double cx = std::fmod(x + 900.0, 9.0), cy = std::fmod(y + 1300.0, 13.0);
  const bool stem = cx >= 2.0 && cx < 3.5 && cy >= 2.0 && cy < 11.0;
  const bool bar = cy >= 6.0 && cy < 7.0 && cx >= 2.0 && cx < 7.0;
  const bool bowl = std::hypot(cx - 5.5, cy - 8.5) < 2.2 && std::hypot(cx - 5.5, cy - 8.5) > 1.1;
  return stem || bar || bowl ? 2500.0 : 14000.0;
}

// Below black, clean is a plain offset under the read noise.
uint16_t noisy_sample(double clean, const HqNoiseModel& m, std::mt19937& rng) {
  const double electrons = std::max(clean - m.black_level, 0.0) / m.shot_gain;
  std::poisson_distribution<int> shot(std::max(electrons, 1e-9));
  std::normal_distribution<double> read(0.0, m.read_noise);
  const double v = std::min(clean, double(m.black_level)) + m.shot_gain * float(shot(rng)) + read(rng);
  return uint16_t(std::lround(std::clamp(v, 0.0, 65535.0)));
}

// count frames of the scene panned by pan (mosaic pixels per frame) with the exact flow, or
// a flat field at `level` when level > 0.
using Scene = double (*)(double, double);

Window make_window(int width, int height, int count, double pan_x, double pan_y, uint32_t seed, double level = 0,
                   const HqNoiseModel& model = kModel, Scene scene_at = scene) {
  Window w;
  w.width = width;
  w.height = height;
  w.centre = count / 2;
  std::mt19937 rng(seed);
  for (int i = 0; i < count; ++i) {
    const int k = i - w.centre;
    Frame f(size_t(width) * size_t(height));
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) {
        const double clean = level > 0 ? level : model.black_level + scene_at(x - k * pan_x, y - k * pan_y);
        f[size_t(y) * size_t(width) + size_t(x)] = noisy_sample(clean, model, rng);
      }
    w.frames.push_back(std::move(f));
    w.flow_x.emplace_back(w.plane(), float(k * pan_x / 2));
    w.flow_y.emplace_back(w.plane(), float(k * pan_y / 2));
  }
  return w;
}

Frame run_filter(const Window& w, float strength, const HqNoiseModel& model = kModel) {
  std::vector<const uint16_t*> frames;
  std::vector<const float*> fx, fy;
  for (int i = 0; i < int(w.frames.size()); ++i) {
    frames.push_back(w.frames[size_t(i)].data());
    fx.push_back(i == w.centre ? nullptr : w.flow_x[size_t(i)].data());
    fy.push_back(i == w.centre ? nullptr : w.flow_y[size_t(i)].data());
  }
  Frame out(w.frames[0].size(), 0xBEEF);
  hq_filter(out.data(), frames.data(), fx.data(), fy.data(), int(frames.size()), w.centre, w.width, w.height, model,
            strength);
  return out;
}

// ---- plain reference of the filter's arithmetic ----------------------------------------------

float ref_vst(double v, const HqNoiseModel& m) {
  const double s = m.read_noise / m.shot_gain;
  const double a = (v - m.black_level) / m.shot_gain + 0.375 + s * s;
  return a > 0 ? float(2.0 * std::sqrt(a)) : 0.0f;
}

// Colour c of packed site (u, v) of a frame, transformed.
float ref_site(const Window& w, int i, int c, int u, int v) {
  return ref_vst(w.frames[size_t(i)][size_t(2 * v + c / 2) * size_t(w.width) + size_t(2 * u + c % 2)], kModel);
}

struct Warp {
  bool valid = false;
  float value[4] = {};
  float blend = 1.0f;
};

// A way of moving neighbour i onto the centre: its own flow, or a fitted velocity times its
// distance from the centre.
struct Motion {
  const Plane* velocity_x = nullptr;
  const Plane* velocity_y = nullptr;
};

Warp ref_warp(const Window& w, int i, int u, int v, const Motion& m = {}) {
  Warp r;
  const size_t q = size_t(v) * size_t(w.pw()) + size_t(u);
  const float time = float(i - w.centre);
  const float fx = m.velocity_x ? time * (*m.velocity_x)[q] : w.flow_x[size_t(i)][q];
  const float fy = m.velocity_y ? time * (*m.velocity_y)[q] : w.flow_y[size_t(i)][q];
  if (!(std::fabs(fx) < float(w.pw()) && std::fabs(fy) < float(w.ph()))) return r;
  const float tx = float(u) + fx, ty = float(v) + fy;
  const int x0 = int(std::floor(tx)), y0 = int(std::floor(ty));
  const float ax = tx - float(x0), ay = ty - float(y0);
  const auto cx = [&](int x) { return std::clamp(x, 0, w.pw() - 1); };
  const auto cy = [&](int y) { return std::clamp(y, 0, w.ph() - 1); };
  for (int c = 0; c < 4; ++c) {
    const float a = ref_site(w, i, c, cx(x0), cy(y0)), b = ref_site(w, i, c, cx(x0 + 1), cy(y0));
    const float d = ref_site(w, i, c, cx(x0), cy(y0 + 1)), e = ref_site(w, i, c, cx(x0 + 1), cy(y0 + 1));
    r.value[c] = (1 - ay) * ((1 - ax) * a + ax * b) + ay * ((1 - ax) * d + ax * e);
  }
  r.blend = (ax * ax + (1 - ax) * (1 - ax)) * (ay * ay + (1 - ay) * (1 - ay));
  r.valid = true;
  return r;
}

// The neighbour's samples at (x, y) moved along the flow, or where they are (still).
Warp ref_candidate(const Window& w, int i, int x, int y, bool still, const Motion& m = {}) {
  if (!still) return ref_warp(w, i, x, y, m);
  Warp r;
  r.valid = true;
  for (int c = 0; c < 4; ++c) r.value[c] = ref_site(w, i, c, x, y);
  return r;
}

// Over the 5 x 5 x 4 patch of a candidate around the centre at (u, v): the squared differences
// normalised by their noise (distance) and the plain sum of the differences.
struct PatchMatch {
  double distance = 0, sum = 0;
  int samples = 0;
};

PatchMatch ref_match(const Window& w, int i, int u, int v, bool still, const Motion& motion = {}) {
  PatchMatch m;
  for (int dv = -2; dv <= 2; ++dv)
    for (int du = -2; du <= 2; ++du) {
      const int x = u + du, y = v + dv;
      if (x < 0 || y < 0 || x >= w.pw() || y >= w.ph()) continue;
      const Warp p = ref_candidate(w, i, x, y, still, motion);
      for (int c = 0; c < 4; ++c) {
        const double d = p.valid ? ref_site(w, w.centre, c, x, y) - p.value[c] : 1e15;
        m.distance += d * d;
        m.sum += p.valid ? d : 0;
      }
      m.samples += 4;
    }
  m.distance /= m.samples * (1.0 + ref_candidate(w, i, u, v, still, motion).blend);
  return m;
}

// Fused planes (4 * plane, colour-major) and their variance plane. Each neighbour (all at the
// centre's level) enters with whichever of its moved and still samples matches the centre's
// patch better or, given a velocity and matching strictly better still, moved by time *
// velocity, unless the first choice is unblurred and matches to within noise; weighted by the
// patch distance and by how far the mean difference lies from zero in its noise.
void ref_fuse(const Window& w, float sharpness, Plane& fused, Plane& variance, const Motion& fitted = {}) {
  const int pw = w.pw(), ph = w.ph();
  fused.assign(4 * w.plane(), 0.0f);
  variance.assign(w.plane(), 0.0f);
  for (int v = 0; v < ph; ++v)
    for (int u = 0; u < pw; ++u) {
      double sum_w = 0, sum_w2s = 0, sum[4] = {};
      for (int i = 0; i < int(w.frames.size()); ++i) {
        if (i == w.centre) continue;
        const PatchMatch moved = ref_match(w, i, u, v, false), unmoved = ref_match(w, i, u, v, true);
        const bool still = unmoved.distance <= moved.distance;
        Warp p = ref_candidate(w, i, u, v, still);
        PatchMatch m = still ? unmoved : moved;
        if (fitted.velocity_x && !(p.blend == 1.0f && m.distance <= 1.15)) {
          const PatchMatch fit = ref_match(w, i, u, v, false, fitted);
          if (fit.distance < m.distance) {
            m = fit;
            p = ref_warp(w, i, u, v, fitted);
          }
        }
        const double excess = m.distance - 1.15;
        const double level = std::fabs(m.sum) / std::sqrt(2.0 * m.samples) - 3.0;
        const double weight =
            (excess > 0 ? std::exp(-sharpness * excess) : 1.0) * (level > 0 ? std::exp(-2 * level) : 1.0);
        sum_w += weight;
        sum_w2s += weight * weight * p.blend;
        for (int c = 0; c < 4; ++c) sum[c] += weight * p.value[c];
      }
      const size_t q = size_t(v) * size_t(pw) + size_t(u);
      for (int c = 0; c < 4; ++c)
        fused[size_t(c) * w.plane() + q] = float((ref_site(w, w.centre, c, u, v) + sum[c]) / (1 + sum_w));
      variance[q] = float((1 + sum_w2s) / ((1 + sum_w) * (1 + sum_w)));
    }
}

// One spatial pass: blocks of 8 on a grid of the given step plus the last flush with the edge,
// colours through the orthonormal luminance / difference transform, 2-D DCT, shrinkage,
// aggregation.
Plane ref_spatial(const Plane& in, const Plane& variance, const Plane* pilot, int pw, int ph, float threshold,
                  int step) {
  const size_t plane = size_t(pw) * size_t(ph);
  const auto origins = [step](int size) {
    std::vector<int> o;
    for (int p = 0; p + 8 <= size; p += step) o.push_back(p);
    if (o.back() != size - 8) o.push_back(size - 8);
    return o;
  };
  const double h = 0.5, r = std::sqrt(0.5);
  const double colour[4][4] = {{h, h, h, h}, {0, r, -r, 0}, {r, 0, 0, -r}, {h, -h, -h, h}};
  double dct[8][8];
  for (int k = 0; k < 8; ++k)
    for (int n = 0; n < 8; ++n)
      dct[k][n] = std::sqrt((k ? 2.0 : 1.0) / 8) * std::cos(std::numbers::pi * (2 * n + 1) * k / 16);
  const auto forward = [&](const Plane& p, int bx, int by, double(&t)[4][8][8]) {
    for (int ch = 0; ch < 4; ++ch)
      for (int k = 0; k < 8; ++k)
        for (int l = 0; l < 8; ++l) {
          double s = 0;
          for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 8; ++x)
              for (int c = 0; c < 4; ++c)
                s += colour[ch][c] * dct[k][y] * dct[l][x] *
                     p[size_t(c) * plane + size_t(by + y) * size_t(pw) + size_t(bx + x)];
          t[ch][k][l] = s;
        }
  };
  std::vector<double> num(4 * plane, 0.0), den(plane, 0.0);
  for (const int by : origins(ph))
    for (const int bx : origins(pw)) {
      double t[4][8][8], p[4][8][8], var = 0;
      forward(in, bx, by, t);
      if (pilot) forward(*pilot, bx, by, p);
      for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) var += variance[size_t(by + y) * size_t(pw) + size_t(bx + x)] / 64.0;
      double energy = 4;
      for (int ch = 0; ch < 4; ++ch)
        for (int k = 0; k < 8; ++k)
          for (int l = 0; l < 8; ++l) {
            if (k == 0 && l == 0) continue;
            if (pilot) {
              const double g = p[ch][k][l] * p[ch][k][l] / (p[ch][k][l] * p[ch][k][l] + var);
              t[ch][k][l] *= g;
              energy += g * g;
            } else if (std::fabs(t[ch][k][l]) > threshold * std::sqrt(var)) {
              energy += 1;
            } else {
              t[ch][k][l] = 0;
            }
          }
      const double weight = 1.0 / (var * energy);
      for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) {
          const size_t q = size_t(by + y) * size_t(pw) + size_t(bx + x);
          for (int c = 0; c < 4; ++c) {
            double s = 0;
            for (int ch = 0; ch < 4; ++ch)
              for (int k = 0; k < 8; ++k)
                for (int l = 0; l < 8; ++l) s += colour[ch][c] * dct[k][y] * dct[l][x] * t[ch][k][l];
            num[size_t(c) * plane + q] += weight * s;
          }
          den[q] += weight;
        }
    }
  Plane out(4 * plane);
  for (size_t i = 0; i < 4 * plane; ++i) out[i] = float(num[i] / den[i % plane]);
  return out;
}

// The clean level (code values) whose noisy samples transform to z on average, by bisection.
double ref_inverse(double z, const HqNoiseModel& m) {
  const double sigma = m.read_noise / m.shot_gain;
  double lo = -(0.375 + sigma * sigma + 4 * sigma), hi = 65535.0 / m.shot_gain;
  for (int i = 0; i < 60; ++i) {
    const double mid = 0.5 * (lo + hi);
    (hq_internal::expected_vst(mid, sigma) < z ? lo : hi) = mid;
  }
  return std::clamp(m.black_level + m.shot_gain * 0.5 * (lo + hi), 0.0, 65535.0);
}

hq_internal::FusionJob fusion_job(const Window& w, const hq_internal::Transform& t,
                                  std::vector<hq_internal::Neighbour>& neighbours, Plane& centre, Plane& fused,
                                  Plane& variance, float sharpness) {
  neighbours.clear();
  for (int i = 0; i < int(w.frames.size()); ++i)
    if (i != w.centre)
      neighbours.push_back({w.frames[size_t(i)].data(), w.flow_x[size_t(i)].data(), w.flow_y[size_t(i)].data(), nullptr,
                            float(i - w.centre)});
  centre.resize(4 * w.plane());
  for (int c = 0; c < 4; ++c)
    for (int v = 0; v < w.ph(); ++v)
      for (int u = 0; u < w.pw(); ++u)
        centre[size_t(c) * w.plane() + size_t(v) * size_t(w.pw()) + size_t(u)] =
            t.forward(w.frames[size_t(w.centre)][size_t(2 * v + c / 2) * size_t(w.width) + size_t(2 * u + c % 2)]);
  fused.assign(4 * w.plane(), -1.0f);
  variance.assign(w.plane(), -1.0f);
  hq_internal::FusionJob job;
  job.neighbours = neighbours.data();
  job.neighbour_count = int(neighbours.size());
  job.width = w.width;
  job.pw = w.pw();
  job.ph = w.ph();
  job.forward = t.forward_table();
  job.sharpness = sharpness;
  job.centre = centre.data();
  job.fused = fused.data();
  job.variance = variance.data();
  job.centre_frame = w.frames[size_t(w.centre)].data();
  job.clip_high = uint16_t(65535 - std::lround((65535 - kModel.black_level) / 512));
  return job;
}

double max_abs_diff(const Plane& a, const Plane& b) {
  double m = 0;
  for (size_t i = 0; i < a.size(); ++i) m = std::max(m, double(std::fabs(a[i] - b[i])));
  return m;
}

// Per pixel sum(time * flow) / sum(time^2) over the neighbours whose flow there is usable.
Motion ref_velocity(const Window& w, Plane& vx, Plane& vy) {
  vx.assign(w.plane(), 0.0f);
  vy.assign(w.plane(), 0.0f);
  for (size_t q = 0; q < w.plane(); ++q) {
    double sx = 0, sy = 0, stt = 0;
    for (int i = 0; i < int(w.frames.size()); ++i) {
      if (i == w.centre) continue;
      const double fx = w.flow_x[size_t(i)][q], fy = w.flow_y[size_t(i)][q], time = i - w.centre;
      if (!(std::fabs(fx) < w.pw() && std::fabs(fy) < w.ph())) continue;
      sx += time * fx;
      sy += time * fy;
      stt += time * time;
    }
    if (stt > 0) {
      vx[q] = float(sx / stt);
      vy[q] = float(sy / stt);
    }
  }
  return {&vx, &vy};
}

// One refine_velocity step: normal equations of residual + time * gradient . correction on
// every second pixel both ways, summed over 5 x 5 of those, four times the noise floor added
// to the diagonal, solved, clamped to 0.25 and held for each 2 x 2 pixels.
void ref_refine(const Window& w, Plane& vx, Plane& vy) {
  const int pw = w.pw(), ph = w.ph(), gw = (pw + 1) / 2, gh = (ph + 1) / 2;
  std::vector<std::array<double, 5>> sums(size_t(gw) * size_t(gh));
  const Motion m{&vx, &vy};
  for (int gy = 0; gy < gh; ++gy)
    for (int gx = 0; gx < gw; ++gx) {
      const int u = 2 * gx, v = 2 * gy;
      const int l = std::max(u - 1, 0), r = std::min(u + 1, pw - 1), t = std::max(v - 1, 0),
                b = std::min(v + 1, ph - 1);
      std::array<double, 5> a{};
      for (int i = 0; i < int(w.frames.size()); ++i) {
        if (i == w.centre) continue;
        const Warp p = ref_warp(w, i, u, v, m);
        if (!p.valid) continue;
        double residual[4], e = 0;
        for (int c = 0; c < 4; ++c) {
          residual[c] = p.value[c] - ref_site(w, w.centre, c, u, v);
          e += residual[c] * residual[c];
        }
        const double weight = 1 / (1 + e / 256), time = i - w.centre;
        for (int c = 0; c < 4; ++c) {
          const double gxc = (ref_site(w, w.centre, c, r, v) - ref_site(w, w.centre, c, l, v)) / float(r - l);
          const double gyc = (ref_site(w, w.centre, c, u, b) - ref_site(w, w.centre, c, u, t)) / float(b - t);
          a[0] += weight * time * time * gxc * gxc;
          a[1] += weight * time * time * gxc * gyc;
          a[2] += weight * time * time * gyc * gyc;
          a[3] += weight * time * gxc * residual[c];
          a[4] += weight * time * gyc * residual[c];
        }
      }
      sums[size_t(gy) * size_t(gw) + size_t(gx)] = a;
    }
  double time_sq = 0;
  for (int i = 0; i < int(w.frames.size()); ++i) time_sq += double(i - w.centre) * double(i - w.centre);
  Plane ox(vx), oy(vy);
  for (int v = 0; v < ph; ++v)
    for (int u = 0; u < pw; ++u) {
      std::array<double, 5> a{};
      for (int y = std::max(v / 2 - 2, 0); y <= std::min(v / 2 + 2, gh - 1); ++y)
        for (int x = std::max(u / 2 - 2, 0); x <= std::min(u / 2 + 2, gw - 1); ++x)
          for (int k = 0; k < 5; ++k) a[size_t(k)] += sums[size_t(y) * size_t(gw) + size_t(x)][size_t(k)];
      // Four times the noise floor of the gradient products: 1/2 per colour and neighbour,
      // times t^2.
      const int points = (std::min(v / 2 + 2, gh - 1) - std::max(v / 2 - 2, 0) + 1) *
                         (std::min(u / 2 + 2, gw - 1) - std::max(u / 2 - 2, 0) + 1);
      a[0] += 4 * 2 * time_sq * points;
      a[2] += 4 * 2 * time_sq * points;
      const double det = a[0] * a[2] - a[1] * a[1];
      const size_t q = size_t(v) * size_t(pw) + size_t(u);
      if (det > 0) {
        ox[q] = float(vx[q] + std::clamp(-(a[2] * a[3] - a[1] * a[4]) / det, -0.25, 0.25));
        oy[q] = float(vy[q] + std::clamp(-(a[0] * a[4] - a[1] * a[3]) / det, -0.25, 0.25));
      }
    }
  vx = ox;
  vy = oy;
}

// Flow as an estimator on noisy frames returns it: each neighbour's off by a smooth error of
// up to `error` plane pixels that differs from neighbour to neighbour.
void perturb_flows(Window& w, float error, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> draw(-1.0f, 1.0f);
  for (int i = 0; i < int(w.frames.size()); ++i) {
    if (i == w.centre) continue;
    const float ax = error * draw(rng), ay = error * draw(rng), phase = 6.3f * draw(rng);
    for (int v = 0; v < w.ph(); ++v)
      for (int u = 0; u < w.pw(); ++u) {
        const size_t q = size_t(v) * size_t(w.pw()) + size_t(u);
        w.flow_x[size_t(i)][q] += ax * std::cos(0.05f * float(u) + phase);
        w.flow_y[size_t(i)][q] += ay * std::sin(0.04f * float(v) - phase);
      }
  }
}

// ---- stages against the reference --------------------------------------------------------

struct FusionCase {
  const char* name;
  double pan_x, pan_y;
  int corrupt;  // 0 none, 1 NaN and huge flows in one neighbour, 2 frames at the code extremes
  int width = 46, height = 38;
  float flow_error = 0.0f;  // perturb_flows, and each neighbour also tries the fitted velocity
};

TEST(HqFusion, MatchesReference) {
  const FusionCase cases[] = {{"static", 0, 0, 0},
                              {"pan", 1.3, -0.7, 0},
                              {"bad flows", 0.6, 0.4, 1},
                              {"extremes", 2.1, 0.9, 2},
                              {"pan across tiles", 1.1, 0.6, 0, 214, 62},
                              {"fitted velocity", 1.3, -0.7, 0, 46, 38, 0.8f},
                              {"fitted velocity, bad flows", 0.6, 0.4, 1, 46, 38, 0.8f},
                              {"fitted velocity across tiles", 1.1, 0.6, 0, 214, 62, 0.6f}};
  hq_internal::Transform t;
  ASSERT_TRUE(t.build(kModel));
  for (const FusionCase& fc : cases) {
    SCOPED_TRACE(fc.name);
    Window w = make_window(fc.width, fc.height, 7, fc.pan_x, fc.pan_y, 11);
    std::mt19937 rng(5);
    if (fc.corrupt == 1)
      for (size_t q = 0; q < w.plane(); q += 3) {
        w.flow_x[1][q] = std::numeric_limits<float>::quiet_NaN();
        w.flow_y[1][q + 1 < w.plane() ? q + 1 : q] = 1e9f;
        w.flow_x[5][q] = -1e20f;
      }
    if (fc.corrupt == 2)
      for (Frame& f : w.frames)
        for (uint16_t& v : f) v = (rng() & 1) ? 65535 : uint16_t(rng() % 64);
    Plane vx, vy;
    Motion fitted;
    if (fc.flow_error > 0) {
      perturb_flows(w, fc.flow_error, 17);
      fitted = ref_velocity(w, vx, vy);
    }
    std::vector<hq_internal::Neighbour> neighbours;
    Plane centre, fused, variance, ref_fused, ref_variance;
    hq_internal::FusionJob job = fusion_job(w, t, neighbours, centre, fused, variance, 8.0f);
    if (fitted.velocity_x) {
      job.velocity_x = vx.data();
      job.velocity_y = vy.data();
    }
    hq_internal::fuse(job);
    ref_fuse(w, 8.0f, ref_fused, ref_variance, fitted);
    EXPECT_LT(max_abs_diff(fused, ref_fused), 2e-3);
    EXPECT_LT(max_abs_diff(variance, ref_variance), 1e-5);
  }
}

// Steady pans with each neighbour's flow off in its own way, and flows the fusion cannot use
// (NaN, a frame size or more) at every third pixel of two neighbours, which must not count.
TEST(HqMotion, FitMatchesReference) {
  for (const bool corrupt : {false, true}) {
    SCOPED_TRACE(corrupt);
    Window w = make_window(38, 30, 9, 1.7, -0.9, 4);
    perturb_flows(w, 0.9f, 8);
    if (corrupt)
      for (size_t q = 0; q < w.plane(); q += 3) {
        w.flow_x[2][q] = std::numeric_limits<float>::quiet_NaN();
        w.flow_y[6][q] = -float(w.ph());
      }
    std::vector<hq_internal::Neighbour> neighbours;
    for (int i = 0; i < 9; ++i)
      if (i != w.centre)
        neighbours.push_back({w.frames[size_t(i)].data(), w.flow_x[size_t(i)].data(), w.flow_y[size_t(i)].data(),
                              nullptr, float(i - w.centre)});
    Plane vx(w.plane(), -1.0f), vy(w.plane(), -1.0f), ref_x, ref_y;
    hq_internal::fit_velocity(neighbours.data(), int(neighbours.size()), w.pw(), w.ph(), vx.data(), vy.data());
    ref_velocity(w, ref_x, ref_y);
    EXPECT_LT(max_abs_diff(vx, ref_x), 1e-5);
    EXPECT_LT(max_abs_diff(vy, ref_y), 1e-5);
    // The pan itself comes back to within the perturbation's average, a small share of it.
    double error = 0;
    for (size_t q = 0; q < w.plane(); ++q) error += std::hypot(vx[q] - 0.85, vy[q] + 0.45) / double(w.plane());
    EXPECT_LT(error, 0.15);
  }
}

hq_internal::RefineJob refine_job(const Window& w, const hq_internal::Transform& t,
                                  std::vector<hq_internal::Neighbour>& neighbours, Plane& centre, Plane& sums) {
  Plane fused, variance;
  const hq_internal::FusionJob f = fusion_job(w, t, neighbours, centre, fused, variance, 8.0f);
  sums.assign(5 * hq_internal::refine_grid_size(w.pw(), w.ph()), 0.0f);
  hq_internal::RefineJob job;
  job.neighbours = f.neighbours;
  job.neighbour_count = f.neighbour_count;
  job.width = w.width;
  job.pw = w.pw();
  job.ph = w.ph();
  job.forward = t.forward_table();
  job.centre = centre.data();
  job.sums = sums.data();
  return job;
}

// A velocity off by (0.12, -0.08) plane pixels per frame everywhere, odd plane sizes included:
// each step against the reference. On smooth texture two steps take a quarter of the error
// away (the noise floor on the diagonal makes them cautious); cloth near the sampling limit
// aliases in every colour plane, no gradient sees the error, and the steps must at least do
// no harm.
TEST(HqMotion, RefineMatchesReferenceAndCorrectsTheVelocity) {
  const struct {
    const char* name;
    Scene scene_at;
    int width, height;
    double left;  // of the error after two steps, at most
  } cases[] = {{"texture", scene, 78, 62, 0.85}, {"cloth", fabric, 66, 46, 1.02}};
  hq_internal::Transform t;
  ASSERT_TRUE(t.build(kModel));
  for (const auto& sc : cases) {
    SCOPED_TRACE(sc.name);
    const Window w = make_window(sc.width, sc.height, 9, 1.5, 0.5, 12, 0, kModel, sc.scene_at);
    std::vector<hq_internal::Neighbour> neighbours;
    Plane centre, sums;
    hq_internal::RefineJob job = refine_job(w, t, neighbours, centre, sums);
    Plane vx(w.plane(), 0.75f + 0.12f), vy(w.plane(), 0.25f - 0.08f), ox(w.plane()), oy(w.plane());
    Plane ref_x = vx, ref_y = vy;
    const auto error = [&](const Plane& x, const Plane& y) {
      double e = 0;
      for (size_t q = 0; q < w.plane(); ++q) e += std::hypot(x[q] - 0.75, y[q] - 0.25) / double(w.plane());
      return e;
    };
    const double before = error(vx, vy);
    for (int step = 0; step < 2; ++step) {
      job.velocity_x = vx.data();
      job.velocity_y = vy.data();
      job.out_x = ox.data();
      job.out_y = oy.data();
      hq_internal::refine_velocity(job);
      ref_refine(w, ref_x, ref_y);
      EXPECT_LT(max_abs_diff(ox, ref_x), 1e-3);
      EXPECT_LT(max_abs_diff(oy, ref_y), 1e-3);
      vx = ox;
      vy = oy;
    }
    EXPECT_LT(error(vx, vy), sc.left * before);
  }
}

// At the filter's steps on planes of several of the stage's bands, and at a finer step.
// (A coefficient within float rounding of its threshold may go either way, so each case keeps
// to inputs that have none.)
TEST(HqSpatial, MatchesReferenceBothPasses) {
  const struct { int pw, ph, pilot_step, wiener_step; } cases[] = {{75, 21, 4, 3}, {29, 21, 2, 2}};
  for (const auto& sc : cases) {
    SCOPED_TRACE(sc.pilot_step);
    const int pw = sc.pw, ph = sc.ph, pilot_step = sc.pilot_step, wiener_step = sc.wiener_step;
    const size_t plane = size_t(pw) * size_t(ph);
    std::mt19937 rng(3);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    Plane in(4 * plane), variance(plane);
    for (size_t i = 0; i < in.size(); ++i) in[i] = 20.0f + 5.0f * std::sin(0.4f * float(i % plane)) + noise(rng);
    for (size_t i = 0; i < plane; ++i) variance[i] = i % 7 == 0 ? 1.0f : 0.2f;
    Plane pilot(4 * plane), out(4 * plane), weights(plane);
    hq_internal::SpatialJob job;
    job.pw = pw;
    job.ph = ph;
    job.input = in.data();
    job.variance = variance.data();
    job.threshold = 2.7f;
    job.output = pilot.data();
    job.weights = weights.data();
    job.step = pilot_step;
    hq_internal::spatial(job);
    const Plane ref_pilot = ref_spatial(in, variance, nullptr, pw, ph, 2.7f, pilot_step);
    EXPECT_LT(max_abs_diff(pilot, ref_pilot), 1e-3);
    job.pilot = pilot.data();
    job.output = out.data();
    job.step = wiener_step;
    hq_internal::spatial(job);
    EXPECT_LT(max_abs_diff(out, ref_spatial(in, variance, &ref_pilot, pw, ph, 2.7f, wiener_step)), 1e-3);
  }
}

TEST(HqMath, ExpNegativeFollowsExp) {
  for (const float x : {0.0f, 1e-6f, 0.3f, 0.6931472f, 1.0f, 2.5f, 7.9f, 20.0f, 45.5f, 86.0f}) {
    const double expected = std::exp(-double(x));
    EXPECT_NEAR(hq::exp_negative(x), expected, 4e-6 * expected) << x;
  }
  EXPECT_EQ(hq::exp_negative(0.0f), 1.0f);
  for (const float x : {87.0f, 1e30f, std::numeric_limits<float>::infinity()}) EXPECT_EQ(hq::exp_negative(x), 0.0f);
}

TEST(HqTransform, InverseUndoesTheExpectedTransform) {
  for (const HqNoiseModel m :
       {kModel, HqNoiseModel{6032, 54, 53}, HqNoiseModel{6032, 803, 659}, HqNoiseModel{0, 2, 0}}) {
    SCOPED_TRACE(m.shot_gain);
    hq_internal::Transform t;
    ASSERT_TRUE(t.build(m));
    const double sigma = m.read_noise / m.shot_gain;
    // Whole range, dense near black where the unbiased inverse matters.
    for (double lambda : {0.0, 0.05, 0.3, 1.0, 2.5, 7.0, 20.0, 63.9, 64.1, 100.0, 300.0}) {
      const double level = m.black_level + m.shot_gain * lambda;
      if (level > 65000) continue;
      const float z = float(hq_internal::expected_vst(lambda, sigma));
      EXPECT_NEAR(t.inverse(z), level, std::max(1.0, 0.002 * m.shot_gain * lambda)) << lambda;
      // Rounded to a code value; the table is good to about 0.01 electrons near black, where
      // the expectation bends most.
      EXPECT_NEAR(t.inverse(z), ref_inverse(z, m), 0.5 + std::max(1.0, 0.015 * m.shot_gain)) << lambda;
    }
    EXPECT_EQ(t.inverse(std::numeric_limits<float>::quiet_NaN()), t.inverse(0.0f));
    EXPECT_EQ(t.inverse(1e30f), 65535);
  }
}

// A neighbour at `gain` times the centre's level, mapped through its table, averages to the
// centre's expected transform, with about the noise variance the map states: so fusing it keeps
// the centre's level and the variance plane stays true.
TEST(HqTransform, GainMapTakesSamplesToTheCentresLevel) {
  for (const HqNoiseModel m : {kModel, HqNoiseModel{6032, 54, 53}, HqNoiseModel{6032, 803, 659}}) {
    hq_internal::Transform t;
    ASSERT_TRUE(t.build(m));
    const double sigma = m.read_noise / m.shot_gain;
    for (const float gain : {0.5f, 0.7f, 1.6f, 3.0f}) {
      hq_internal::GainMap map;
      ASSERT_TRUE(t.build_gain_map(gain, map));
      for (const double lambda : {3.0, 12.0, 60.0, 250.0}) {
        if (m.black_level + m.shot_gain * lambda * std::max(1.0f, gain) > 60000) continue;
        SCOPED_TRACE(testing::Message() << m.shot_gain << " gain " << gain << " lambda " << lambda);
        std::mt19937 rng(61);
        const int n = 40000;
        double sum = 0, sum2 = 0;
        for (int i = 0; i < n; ++i) {
          const float z = map.forward[noisy_sample(m.black_level + m.shot_gain * gain * lambda, m, rng)];
          sum += z;
          sum2 += double(z) * z;
        }
        const double mean = sum / n, variance = sum2 / n - mean * mean;
        const double expected = hq_internal::expected_vst(lambda, sigma);
        EXPECT_NEAR(mean, expected, 0.02 + 4 * std::sqrt(variance / n));
        const size_t at = std::min(size_t(expected * hq_internal::kZEntriesPerUnit), map.variance.size() - 1);
        // The map's slope is averaged over the sample's spread to second order only: a few
        // electrons mapped up come out noisier still.
        EXPECT_NEAR(variance, map.variance[at], 0.2 * map.variance[at]);
      }
    }
  }
}

TEST(HqFilter, EndToEndMatchesComposedReference) {
  const Window w = make_window(40, 36, 5, 0.8, 0.3, 21);
  hq_internal::Transform t;  // the inverse is checked on its own above
  ASSERT_TRUE(t.build(kModel));
  const Frame out = run_filter(w, 1.0f);
  Plane fused, variance, vx, vy;
  const Motion fitted = ref_velocity(w, vx, vy);
  for (int step = 0; step < 2; ++step) ref_refine(w, vx, vy);
  ref_fuse(w, 8.0f, fused, variance, fitted);
  const Plane pilot = ref_spatial(fused, variance, nullptr, w.pw(), w.ph(), 2.7f, 4);
  const Plane result = ref_spatial(fused, variance, &pilot, w.pw(), w.ph(), 2.7f, 3);
  int far = 0;
  for (int c = 0; c < 4; ++c)
    for (int v = 0; v < w.ph(); ++v)
      for (int u = 0; u < w.pw(); ++u) {
        const double expected = t.inverse(result[size_t(c) * w.plane() + size_t(v) * size_t(w.pw()) + size_t(u)]);
        const double got = out[size_t(2 * v + c / 2) * size_t(w.width) + size_t(2 * u + c % 2)];
        if (std::fabs(got - expected) > 1.0) ++far;
      }
  EXPECT_EQ(far, 0);
}

// ---- behaviour -----------------------------------------------------------------------------

// Exact flows, and flows that err so the fitted velocity's candidate and its refinement decide
// much of the output.
TEST(HqFilter, IndependentOfThreadCount) {
  for (const float flow_error : {0.0f, 0.8f}) {
    SCOPED_TRACE(flow_error);
    Window w = make_window(210, 98, 9, 1.5, 0.5, 7);  // several tiles both ways
    if (flow_error > 0) perturb_flows(w, flow_error, 5);
    const Frame many = run_filter(w, 1.0f);
    Frame one;
    {
      base::ThreadLimit limit(1);
      one = run_filter(w, 1.0f);
    }
    EXPECT_EQ(many, one);
  }
}

// The fusion of a static window against the plain mean of its transformed samples.
void expect_window_mean(const Window& w) {
  hq_internal::Transform t;
  ASSERT_TRUE(t.build(kModel));
  std::vector<hq_internal::Neighbour> neighbours;
  Plane centre, fused, variance;
  hq_internal::fuse(fusion_job(w, t, neighbours, centre, fused, variance, 8.0f));
  double error = 0, spread = 0;
  for (int c = 0; c < 4; ++c)
    for (int v = 0; v < w.ph(); ++v)
      for (int u = 0; u < w.pw(); ++u) {
        double mean = 0;
        for (int i = 0; i < 9; ++i) mean += ref_site(w, i, c, u, v) / 9.0;
        error += std::fabs(fused[size_t(c) * w.plane() + size_t(v) * size_t(w.pw()) + size_t(u)] - mean);
        spread += std::fabs(centre[size_t(c) * w.plane() + size_t(v) * size_t(w.pw()) + size_t(u)] - mean);
      }
  // Unit noise: the centre sits about 0.75 from the mean on average; the fusion within 0.05.
  EXPECT_LT(error / (4.0 * double(w.plane())), 0.05);
  EXPECT_GT(spread / (4.0 * double(w.plane())), 0.5);
  double mean_variance = 0;
  for (float v : variance) mean_variance += v / double(w.plane());
  EXPECT_NEAR(mean_variance, 1.0 / 9.0, 0.02);
}

// With zero flow, and with the sub-pixel jitter a flow estimator returns on a static noisy
// scene: the neighbours' own samples match, nothing is blurred by interpolation.
TEST(HqFusion, StaticClipFusesToTheWindowMean) {
  for (const float jitter : {0.0f, 0.7f}) {
    SCOPED_TRACE(jitter);
    Window w = make_window(64, 64, 9, 0, 0, 9);
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> spurious(-jitter, jitter);
    for (int i = 0; i < 9; ++i)
      for (size_t q = 0; q < w.plane(); ++q) {
        w.flow_x[size_t(i)][q] = spurious(rng);
        w.flow_y[size_t(i)][q] = spurious(rng);
      }
    expect_window_mean(w);
  }
}

// A bright square moving 6 pixels per frame over a static scene, flow zero everywhere: wrong
// for the square. Near the square the result must stay about as good as the noisy centre.
TEST(HqFilter, WrongFlowOnAnOccluderDoesNotGhost) {
  const int width = 96, height = 96, count = 9, centre = 4;
  Window w = make_window(width, height, count, 0, 0, 13);
  std::mt19937 rng(17);
  Frame clean_centre(size_t(width) * size_t(height));
  const auto inside = [](int x, int y, int k) { return x >= 30 + 6 * k && x < 50 + 6 * k && y >= 38 && y < 58; };
  for (int i = 0; i < count; ++i)
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) {
        const double level = inside(x, y, i - centre) ? 60000.0 : kModel.black_level + scene(x, y);
        if (i == centre) clean_centre[size_t(y) * size_t(width) + size_t(x)] = uint16_t(std::lround(level));
        if (inside(x, y, i - centre) || i == centre)
          w.frames[size_t(i)][size_t(y) * size_t(width) + size_t(x)] = noisy_sample(level, kModel, rng);
      }
  const Frame out = run_filter(w, 1.0f);
  double out_sq = 0, noisy_sq = 0, far_out = 0, far_noisy = 0;
  for (int y = 8; y < height - 8; ++y)
    for (int x = 8; x < width - 8; ++x) {
      const size_t i = size_t(y) * size_t(width) + size_t(x);
      const double e = double(out[i]) - clean_centre[i], n = double(w.frames[size_t(centre)][i]) - clean_centre[i];
      // Near: the square and every place it passes in the window, plus a margin.
      const bool near = y >= 34 && y < 62 && x >= 2 && x < 78;
      (near ? out_sq : far_out) += e * e;
      (near ? noisy_sq : far_noisy) += n * n;
    }
  EXPECT_LT(out_sq, 1.2 * noisy_sq);  // ghosts of a 60000 square would be far above this
  EXPECT_LT(far_out, 0.25 * far_noisy);
}

struct FlatCase {
  HqNoiseModel model;
  double electrons;
};

TEST(HqFilter, FlatAreasKeepTheirMean) {
  const FlatCase cases[] = {{kModel, 20}, {kModel, 100}, {kModel, 300}, {{6032, 803, 659}, 10}, {{6032, 54, 53}, 800}};
  for (const FlatCase& fc : cases) {
    SCOPED_TRACE(fc.model.shot_gain * 1000 + fc.electrons);
    const double level = fc.model.black_level + fc.model.shot_gain * fc.electrons;
    const Window w = make_window(192, 192, 7, 0, 0, 23, level, fc.model);
    const Frame out = run_filter(w, 1.0f, fc.model);
    double sum = 0;
    for (uint16_t v : out) sum += v;
    const double mean = sum / double(out.size());
    EXPECT_NEAR(mean - fc.model.black_level, level - fc.model.black_level, 0.005 * (level - fc.model.black_level));
  }
}

TEST(HqFilter, DenoisesAPanWithExactFlow) {
  const Window w = make_window(128, 96, 9, 1.5, 0.5, 29);
  const Frame out = run_filter(w, 1.0f);
  double out_sq = 0, noisy_sq = 0;
  for (int y = 8; y < w.height - 8; ++y)
    for (int x = 8; x < w.width - 8; ++x) {
      const double clean = kModel.black_level + scene(x, y);
      const size_t i = size_t(y) * size_t(w.width) + size_t(x);
      out_sq += (out[i] - clean) * (out[i] - clean);
      noisy_sq += (w.frames[size_t(w.centre)][i] - clean) * (w.frames[size_t(w.centre)][i] - clean);
    }
  // Nine frames alone average to 9.5 dB; the finest texture, near the plane's sampling limit,
  // loses some of that to the warp.
  EXPECT_GT(10 * std::log10(noisy_sq / out_sq), 7.0);
}

// Each neighbour's flow off by up to 0.8 plane pixels, in its own way: on its own flow a
// neighbour matches only where the error is small; the velocity fitted over the window moves
// it within a small share of that. On the finest detail (cloth near the sampling limit, small
// text) that decides whether the window is averaged at all; the fused planes' error is
// compared without and with the fit, and the whole filter's output against the noisy input.
TEST(HqFusion, FittedVelocityRecoversAPanFromFlowsThatErr) {
  const struct {
    const char* name;
    Scene scene_at;
    double fusion_gain;  // dB, fused planes with the fit over those without
    double output_gain;  // dB, filter output over the noisy centre
  } cases[] = {          // 2.4 and 7.1 dB when written
               {"smooth texture", scene, 1.8, 6.3},
               // 1.4 and 5.3 dB
               {"cloth", fabric, 1.0, 4.5},
               // 1.0 and 1.8 dB: the strokes' hard edges alias in every colour plane, so only
               // the neighbours at whole-pixel shifts match them, and the DCT stage does little
               // on such edges (0.7 dB on one frame).
               {"text", strokes, 0.7, 1.3}};
  hq_internal::Transform t;
  ASSERT_TRUE(t.build(kModel));
  for (const auto& sc : cases) {
    SCOPED_TRACE(sc.name);
    Window w = make_window(128, 96, 9, 1.5, 0.5, 29, 0, kModel, sc.scene_at);
    perturb_flows(w, 0.8f, 3);
    Plane vx(w.plane()), vy(w.plane());
    std::vector<hq_internal::Neighbour> neighbours;
    Plane centre, fused, variance;
    double error[2] = {};  // without, with the fitted velocity
    for (const int with : {0, 1}) {
      hq_internal::FusionJob job = fusion_job(w, t, neighbours, centre, fused, variance, 8.0f);
      if (with) {
        hq_internal::fit_velocity(neighbours.data(), int(neighbours.size()), w.pw(), w.ph(), vx.data(), vy.data());
        job.velocity_x = vx.data();
        job.velocity_y = vy.data();
      }
      hq_internal::fuse(job);
      for (int c = 0; c < 4; ++c)
        for (int v = 4; v < w.ph() - 4; ++v)
          for (int u = 4; u < w.pw() - 4; ++u) {
            const double clean =
                t.forward(uint16_t(std::lround(kModel.black_level + sc.scene_at(2 * u + c % 2, 2 * v + c / 2))));
            const double d = fused[size_t(c) * w.plane() + size_t(v) * size_t(w.pw()) + size_t(u)] - clean;
            error[with] += d * d;
          }
    }
    EXPECT_GT(10 * std::log10(error[0] / error[1]), sc.fusion_gain);

    const Frame out = run_filter(w, 1.0f);
    double out_sq = 0, noisy_sq = 0;
    for (int y = 8; y < w.height - 8; ++y)
      for (int x = 8; x < w.width - 8; ++x) {
        const double clean = kModel.black_level + sc.scene_at(x, y);
        const size_t i = size_t(y) * size_t(w.width) + size_t(x);
        out_sq += (out[i] - clean) * (out[i] - clean);
        noisy_sq += (w.frames[size_t(w.centre)][i] - clean) * (w.frames[size_t(w.centre)][i] - clean);
      }
    EXPECT_GT(10 * std::log10(noisy_sq / out_sq), sc.output_gain);
  }
}

// ---- brightness changes and clipping ---------------------------------------------------------

// A static window whose clean frame i is level(i, x, y) in code values, the noisy samples
// clipped at the model's white as a sensor clips them, with zero flow; also returns the clean
// centre, clipped the same way.
template <class Level>
Window make_sequence(int width, int height, int count, int centre, uint32_t seed, const HqNoiseModel& model,
                     const Level& level, Frame* clean_centre) {
  Window w;
  w.width = width;
  w.height = height;
  w.centre = centre;
  std::mt19937 rng(seed);
  clean_centre->assign(size_t(width) * size_t(height), 0);
  for (int i = 0; i < count; ++i) {
    Frame f(size_t(width) * size_t(height));
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) {
        const double clean = level(i, x, y);
        const size_t q = size_t(y) * size_t(width) + size_t(x);
        f[q] = std::min(noisy_sample(clean, model, rng), uint16_t(model.white_level));
        if (i == centre) (*clean_centre)[q] = uint16_t(std::lround(std::min(clean, double(model.white_level))));
      }
    w.frames.push_back(std::move(f));
    w.flow_x.emplace_back(w.plane(), 0.0f);
    w.flow_y.emplace_back(w.plane(), 0.0f);
  }
  return w;
}

// A still scene fading by 10 % a frame: through its gain map each neighbour's residual is noise,
// so the refinement leaves the true velocity (none) alone; compared at its own level every
// neighbour's residual is the fade, which the centre's gradient would explain as motion.
TEST(HqMotion, RefineSeesAFadeThroughTheGainMaps) {
  Frame clean;
  const Window w = make_sequence(
      160, 128, 9, 4, 17, kModel,
      [](int i, int x, int y) { return kModel.black_level + (1.0 + 0.1 * (i - 4)) * scene(x, y); }, &clean);
  hq_internal::Transform t;
  ASSERT_TRUE(t.build(kModel));
  std::vector<hq_internal::Neighbour> neighbours;
  Plane centre, sums;
  hq_internal::RefineJob job = refine_job(w, t, neighbours, centre, sums);
  std::vector<hq_internal::GainMap> maps(neighbours.size());
  Plane vx(w.plane(), 0.0f), vy(w.plane(), 0.0f), ox(w.plane()), oy(w.plane());
  job.velocity_x = vx.data();
  job.velocity_y = vy.data();
  job.out_x = ox.data();
  job.out_y = oy.data();
  const auto mean_speed = [&] {
    hq_internal::refine_velocity(job);
    double e = 0;
    for (size_t q = 0; q < w.plane(); ++q) e += std::hypot(ox[q], oy[q]) / double(w.plane());
    return e;
  };
  const double unmapped = mean_speed();
  for (size_t k = 0; k < neighbours.size(); ++k) {
    const float gain = hq_internal::neighbour_gain(w.frames[size_t(w.centre)].data(), neighbours[k], w.width, w.height,
                                                   kModel, 0, 65535);
    ASSERT_NE(gain, 1.0f) << k;
    ASSERT_TRUE(t.build_gain_map(gain, maps[k]));
    neighbours[k].gain = &maps[k];
  }
  const double mapped = mean_speed();
  EXPECT_LT(mapped, 0.02);  // 0.006 when written; 0.041 without the maps
  EXPECT_GT(unmapped, 4 * mapped) << "the fade does not show without the maps";
}

// The output's level over the clean centre's, above black, for samples whose clean level above
// black lies in [low, high) and that `inside` selects (8-pixel border left out).
template <class Inside>
double level_ratio(const Frame& out, const Frame& clean, const Window& w, double black, double low, double high,
                   const Inside& inside) {
  double got = 0, expected = 0;
  for (int y = 8; y < w.height - 8; ++y)
    for (int x = 8; x < w.width - 8; ++x) {
      const size_t q = size_t(y) * size_t(w.width) + size_t(x);
      const double c = double(clean[q]) - black;
      if (c < low || c >= high || !inside(x, y)) continue;
      got += double(out[q]) - black;
      expected += c;
    }
  return expected > 0 ? got / expected : 0;
}

struct LevelCase {
  const char* name;
  int count, centre;
  double (*gain)(int frame, int x, int y);  // of the scene above black
  double (*scene)(int frame, int x, int y);
  double min_gain_db;  // over the noisy centre, a little below what the filter reaches
};

double whole(int, int, int) { return 1.0; }
double fade(int i, int, int) { return std::pow(0.75, i); }  // to black, a quarter per frame
double flash(int i, int, int) { return i == 3 ? 3.0 : 1.0; }
// 30 % up or down from frame to frame inside a square, as a flickering light.
double flicker(int i, int x, int y) {
  const bool lit = x >= 24 && x < 72 && y >= 20 && y < 76;
  return lit ? 1.0 + 0.3 * ((i * 5) % 3 - 1) : 1.0;
}
double same_scene(int, int x, int y) { return scene(x, y); }
// Frames 0-2 show another scene: a cut just before the centre.
double cut_scene(int i, int x, int y) { return i < 3 ? 12000.0 + 7000.0 * std::sin(0.13 * x - 0.4 * y) : scene(x, y); }

// In every case the centre's shadows (the 10th to 30th percentile of its clean levels) and
// mid-tones (30th to 70th) stay within 2 % of the clean centre, as does the flickering square;
// the centre frame is not the window's middle where a fade or a flash makes that the hard case.
TEST(HqFilter, LevelsFollowBrightnessChanges) {
  // Mapped neighbours count less where the mapping raises their noise: a centre brighter than
  // all of them (the first frame of a fade, a flash) gains less than one at their level.
  const LevelCase cases[] = {{"static", 7, 3, whole, same_scene, 10},
                             {"fade, centre last", 7, 6, fade, same_scene, 13},
                             {"fade, centre first", 7, 0, fade, same_scene, 7},
                             {"fade, centre middle", 7, 3, fade, same_scene, 11},
                             {"flash frame as centre", 7, 3, flash, same_scene, 3},
                             {"flash frame beside the centre", 7, 2, flash, same_scene, 9.5},
                             {"flash frame beside, last", 7, 4, flash, same_scene, 9.5},
                             {"flicker", 7, 3, flicker, same_scene, 8.5},
                             {"flicker, centre last", 7, 6, flicker, same_scene, 8.5},
                             {"cut", 7, 3, whole, cut_scene, 8}};
  for (const LevelCase& lc : cases) {
    SCOPED_TRACE(lc.name);
    Frame clean;
    const Window w = make_sequence(
        96, 96, lc.count, lc.centre, 43, kModel,
        [&](int i, int x, int y) { return kModel.black_level + lc.gain(i, x, y) * lc.scene(i, x, y); }, &clean);
    const Frame out = run_filter(w, 1.0f);
    {
      base::ThreadLimit limit(1);
      EXPECT_EQ(run_filter(w, 1.0f), out) << "depends on the thread count";
    }
    const auto all = [](int, int) { return true; };
    double error = 0, noisy = 0;
    for (size_t q = 0; q < clean.size(); ++q) {
      error += std::pow(double(out[q]) - clean[q], 2);
      noisy += std::pow(double(w.frames[size_t(w.centre)][q]) - clean[q], 2);
    }
    EXPECT_GT(10 * std::log10(noisy / error), lc.min_gain_db);
    // Levels above black of the centre frame: its darkest tenth and its middle.
    std::vector<double> levels;
    for (const uint16_t v : clean) levels.push_back(double(v) - kModel.black_level);
    std::sort(levels.begin(), levels.end());
    const auto percentile = [&](int p) { return levels[levels.size() * size_t(p) / 100]; };
    for (const auto& [low, high] :
         {std::pair{percentile(10), percentile(30)}, std::pair{percentile(30), percentile(70)}}) {
      SCOPED_TRACE(low);
      EXPECT_NEAR(level_ratio(out, clean, w, kModel.black_level, low, high, all), 1.0, 0.02);
      if (lc.gain == flicker) {
        const auto lit = [](int x, int y) { return flicker(3, x, y) != 1.0; };
        EXPECT_NEAR(level_ratio(out, clean, w, kModel.black_level, low, high, lit), 1.0, 0.02);
      }
    }
  }
}

struct ClipCase {
  const char* name;
  HqNoiseModel model;
  double level;             // clean code value inside a disc
  double pan;               // of the whole window with the exact flow, mosaic pixels a frame
  double flash = 1;         // gain of frame 2 above black
  double tolerance = 0.01;  // of the level of a disc that is not clipped
};

// A disc beyond the white level, or below the code-0 floor of a clip whose black is 0, stays
// exactly there where the centre is clipped (moving, but for its edge, where the warp blends
// it with what lies outside), and no output passes the white level. A disc just below white,
// whose samples clip now and then, keeps its level, as does one clipped in a flash frame only
// (mapped to the centre's level, its clipped samples would fall below the disc's).
TEST(HqFilter, ClippedSamplesStayClipped) {
  const HqNoiseModel white{6032, 180, 616, 52000};
  const HqNoiseModel floored{0, 180, 616, 65535};
  const ClipCase cases[] = {{"white", white, 80000, 0},
                            {"white, moving", white, 80000, 1.5},
                            {"floor", floored, -5000, 0},
                            {"floor, moving", floored, -5000, 1.5},
                            {"below white", white, 50000, 0},
                            {"below white, moving", white, 50000, 1.5},
                            {"clipped in a flash frame only", white, 22000, 0, 3, 0.005}};
  for (const ClipCase& cc : cases) {
    SCOPED_TRACE(cc.name);
    const auto radius = [](int x, int y) { return std::hypot(x - 44, y - 44); };
    Frame clean;
    Window w = make_sequence(
        96, 96, 7, 3, 47, cc.model,
        [&](int i, int x, int y) {
          const double xs = x - cc.pan * (i - 3);
          const double level = radius(int(std::lround(xs)), y) < 16 ? cc.level : cc.model.black_level + scene(xs, y);
          return i == 2 ? cc.model.black_level + cc.flash * (level - cc.model.black_level) : level;
        },
        &clean);
    for (int i = 0; i < 7; ++i)
      std::fill(w.flow_x[size_t(i)].begin(), w.flow_x[size_t(i)].end(), float(cc.pan * (i - 3) / 2));
    const Frame out = run_filter(w, 1.0f, cc.model);
    const Frame& centre = w.frames[3];
    const uint16_t top = uint16_t(cc.model.white_level);
    const bool clipped_disc = cc.level < 0 || cc.level > cc.model.white_level;
    int moved = 0, above = 0;
    for (int y = 0; y < 96; ++y)
      for (int x = 0; x < 96; ++x) {
        const size_t q = size_t(y) * 96 + size_t(x);
        const bool held = centre[q] == 0 || centre[q] == top;
        if (clipped_disc && held && radius(x, y) < (cc.pan != 0 ? 14 : 16)) moved += out[q] != centre[q];
        above += out[q] > top;
      }
    EXPECT_EQ(moved, 0);
    EXPECT_EQ(above, 0);
    if (!clipped_disc) {
      const auto disc = [&](int x, int y) { return radius(x, y) < 16; };
      EXPECT_NEAR(level_ratio(out, clean, w, cc.model.black_level, 0, 65535, disc), 1.0, cc.tolerance);
    }
  }
}

// A region without light keeps the black level on average, for the suite's noise levels.
TEST(HqFilter, ZeroLightStaysAtBlack) {
  for (const HqNoiseModel m : {kModel, HqNoiseModel{6032, 54, 53}, HqNoiseModel{6032, 803, 659}}) {
    SCOPED_TRACE(m.shot_gain);
    Frame clean;
    const Window w = make_sequence(
        96, 96, 7, 3, 53, m, [&](int, int x, int y) { return x < 48 ? m.black_level : m.black_level + scene(x, y); },
        &clean);
    const Frame out = run_filter(w, 1.0f, m);
    double sum = 0;
    int n = 0;
    for (int y = 8; y < 88; ++y)
      for (int x = 8; x < 40; ++x, ++n) sum += out[size_t(y) * 96 + size_t(x)] - m.black_level;
    EXPECT_NEAR(sum / n, 0.0, 0.03 * m.read_noise);
  }
}

// ---- arguments and edges ------------------------------------------------------------------

TEST(HqFilter, OddTrailingSamplesAndUnusableInputsKeepTheCentre) {
  const Window w = make_window(21, 17, 3, 0, 0, 31);
  const Frame out = run_filter(w, 1.0f);
  const Frame& c = w.frames[1];
  for (int y = 0; y < 17; ++y) EXPECT_EQ(out[size_t(y) * 21 + 20], c[size_t(y) * 21 + 20]);
  for (int x = 0; x < 21; ++x) EXPECT_EQ(out[16 * 21 + size_t(x)], c[16 * 21 + size_t(x)]);
  EXPECT_NE(out, c);  // the quads were filtered

  for (const HqNoiseModel bad : {HqNoiseModel{6032, 0, 616}, HqNoiseModel{6032, -3, 616}, HqNoiseModel{6032, 180, -1},
                                 HqNoiseModel{6032, std::nanf(""), 616}})
    EXPECT_EQ(run_filter(w, 1.0f, bad), c);
  const Window tiny = make_window(1, 9, 3, 0, 0, 37);
  EXPECT_EQ(run_filter(tiny, 1.0f), tiny.frames[1]);
}

TEST(HqFilter, SmallFramesAndNoNeighbours) {
  for (const int size : {2, 4, 6, 18}) {
    SCOPED_TRACE(size);
    Window w = make_window(size, size, 3, 0.5, 0.5, 41);
    const Frame out = run_filter(w, 1.0f);
    EXPECT_EQ(out.size(), w.frames[1].size());
    // One frame only: the spatial stage alone, still close to the centre on average.
    Window single = w;
    single.frames = {w.frames[1]};
    single.flow_x = {w.flow_x[1]};
    single.flow_y = {w.flow_y[1]};
    single.centre = 0;
    const Frame alone = run_filter(single, 1.0f);
    double diff = 0;
    for (size_t i = 0; i < alone.size(); ++i) diff += double(alone[i]) - double(single.frames[0][i]);
    EXPECT_LT(std::fabs(diff / double(alone.size())), 400.0);
  }
}

}  // namespace
