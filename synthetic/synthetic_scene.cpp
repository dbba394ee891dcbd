// The synthetic scene: a procedural picture defined on the whole plane in continuous
// coordinates, so any pan, whole or fractional, samples the same picture. Edges are
// area-weighted over one pixel so sub-pixel motion changes values smoothly.
#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

#include "base/parallel.h"
#include "synthetic/synthetic_clip.h"

namespace {

struct Rgb {
  float r, g, b;
};

Rgb mix(Rgb a, Rgb b, float t) { return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t}; }

Rgb scaled(Rgb a, float s) { return {a.r * s, a.g * s, a.b * s}; }

// Share of a pixel covered by a region, given the signed distance (pixels, positive inside)
// from the pixel centre to the region's edge.
float coverage(double distance) { return float(std::clamp(0.5 + distance, 0.0, 1.0)); }

float smooth01(float t) {
  t = std::clamp(t, 0.0f, 1.0f);
  return t * t * (3.0f - 2.0f * t);
}

// Signed distance to an axis-aligned box, positive inside (exact inside, a lower bound outside;
// only its value within a pixel of the edge matters).
double box_distance(double u, double v, double u0, double v0, double u1, double v1) {
  return std::min(std::min(u - u0, u1 - u), std::min(v - v0, v1 - v));
}

uint32_t lattice_hash(int64_t x, int64_t y, uint32_t seed) {
  uint32_t h = seed * 0x9E3779B1u ^ uint32_t(x) * 0x85EBCA77u ^ uint32_t(y) * 0xC2B2AE3Du;
  h ^= h >> 15;
  h *= 0x2C1B3C6Du;
  h ^= h >> 12;
  h *= 0x297A2D39u;
  h ^= h >> 15;
  return h;
}

float lattice_value(int64_t x, int64_t y, uint32_t seed) { return float(lattice_hash(x, y, seed)) * 0x1p-32f; }

// Smoothly interpolated lattice noise in [0, 1) with lattice spacing `spacing` pixels.
float value_noise(double u, double v, double spacing, uint32_t seed) {
  const double x = u / spacing, y = v / spacing;
  const double fx = std::floor(x), fy = std::floor(y);
  const auto ix = int64_t(fx), iy = int64_t(fy);
  const float tx = smooth01(float(x - fx)), ty = smooth01(float(y - fy));
  const float top = lattice_value(ix, iy, seed) + (lattice_value(ix + 1, iy, seed) - lattice_value(ix, iy, seed)) * tx;
  const float bottom =
      lattice_value(ix, iy + 1, seed) + (lattice_value(ix + 1, iy + 1, seed) - lattice_value(ix, iy + 1, seed)) * tx;
  return top + (bottom - top) * ty;
}

// Natural-looking texture from coarse shading down to grain a few pixels across.
float fractal_noise(double u, double v, uint32_t seed) {
  constexpr std::array<double, 4> spacing = {64.0, 21.0, 7.0, 2.5};
  constexpr std::array<float, 4> weight = {0.5f, 0.25f, 0.15f, 0.1f};
  float sum = 0;
  for (size_t i = 0; i < spacing.size(); ++i) sum += weight[i] * value_noise(u, v, spacing[i], seed + uint32_t(i));
  return sum;
}

// Alternating pattern from f = sin(phase): the light share of a pixel, where gradient is
// |d phase / d pixel|. Patterns finer than two pixels fade to their mean instead of aliasing.
float stripes(double phase, double gradient) {
  const double f = std::sin(phase);
  const double slope = gradient * std::abs(std::cos(phase));
  const float edge = coverage(f / std::max(slope, 1e-9));
  const double period = 2.0 * std::numbers::pi / std::max(gradient, 1e-9);
  return 0.5f + (edge - 0.5f) * smooth01(float(period - 2.0) * 0.5f);
}

class Scene {
 public:
  explicit Scene(double height) : h_(height) {}

  // Reflectance of the scene at (u, v), pixels in scene coordinates.
  Rgb at(double u, double v) const {
    Rgb c = landscape(u, v);
    c = wall(u, v, c);
    c = sun(u, v, c);
    c = colour_chart(u, v, c);
    c = siemens_star(u, v, c);
    c = resolution_bars(u, v, c);
    c = fabric(u, v, c);
    return c;
  }

 private:
  // Sky graded towards the horizon, and textured ground below an undulating horizon.
  Rgb landscape(double u, double v) const {
    const double s = u / h_, t = v / h_;
    const double horizon = 0.58 + 0.04 * std::sin(2.1 * s + 0.7) + 0.02 * std::sin(5.3 * s);
    const float height_in_sky = std::clamp(float(t / horizon), 0.0f, 1.0f);
    const float clouds = value_noise(u, v * 2.5, 140.0, texture_seed + 10);
    Rgb sky = mix({0.28f, 0.42f, 0.72f}, {0.66f, 0.70f, 0.74f}, height_in_sky);
    sky = scaled(sky, 0.9f + 0.2f * clouds);
    const Rgb ground = scaled({0.20f, 0.24f, 0.10f}, 0.45f + 1.1f * fractal_noise(u, v, texture_seed));
    return mix(sky, ground, coverage((t - horizon) * h_));
  }

  // A stone wall of bricks with dark mortar joints and, in it, a doorway in deep shadow.
  Rgb wall(double u, double v, Rgb under) const {
    const double u0 = 0.08 * h_, v0 = 0.30 * h_, u1 = 0.45 * h_, v1 = 0.92 * h_;
    const float inside = coverage(box_distance(u, v, u0, v0, u1, v1));
    if (inside <= 0) return under;
    constexpr double brick_w = 24, brick_h = 10, joint = 1.5;
    const double row = std::floor((v - v0) / brick_h);
    const double shifted = u - u0 + (std::fmod(std::abs(row), 2.0) == 1.0 ? brick_w / 2 : 0);
    const double col = std::floor(shifted / brick_w);
    const double dv = std::min(v - v0 - row * brick_h, (row + 1) * brick_h - (v - v0));
    const double du = std::min(shifted - col * brick_w, (col + 1) * brick_w - shifted);
    const float brick = coverage(std::min(du, dv) - joint / 2);
    const float tone = 0.8f + 0.4f * lattice_value(int64_t(col), int64_t(row), texture_seed + 20);
    const Rgb stone = scaled({0.56f, 0.50f, 0.44f}, tone * (0.85f + 0.3f * value_noise(u, v, 3.0, texture_seed + 21)));
    Rgb c = mix({0.12f, 0.11f, 0.10f}, stone, brick);

    const double d0 = 0.18 * h_, d1 = 0.32 * h_, dtop = 0.55 * h_;
    const float shade = 0.6f + 0.8f * float((v - dtop) / (v1 - dtop));
    c = mix(c, scaled({0.006f, 0.006f, 0.007f}, shade), coverage(box_distance(u, v, d0, dtop, d1, v1)));
    return mix(under, c, inside);
  }

  // A near-white disc with a glow fading into the sky around it.
  Rgb sun(double u, double v, Rgb under) const {
    const double cu = 1.45 * h_, cv = 0.16 * h_, radius = 0.06 * h_;
    const double r = std::hypot(u - cu, v - cv);
    const double glow_radius = 0.18 * h_;
    const float glow = 0.3f * float(std::exp(-(r * r) / (glow_radius * glow_radius)));
    const Rgb lit = mix(under, {1.0f, 0.97f, 0.9f}, glow);
    return mix(lit, {0.98f, 0.98f, 0.98f}, coverage(radius - r));
  }

  // Six saturated and neutral patches on a black board.
  Rgb colour_chart(double u, double v, Rgb under) const {
    static constexpr std::array<Rgb, 6> patches = {{{0.70f, 0.10f, 0.08f},
                                                    {0.10f, 0.55f, 0.12f},
                                                    {0.08f, 0.10f, 0.60f},
                                                    {0.80f, 0.70f, 0.10f},
                                                    {0.60f, 0.12f, 0.50f},
                                                    {0.45f, 0.45f, 0.45f}}};
    const double left = 0.55 * h_, top = 0.66 * h_, pw = 0.12 * h_, ph = 0.10 * h_, gap = 0.015 * h_;
    const float board =
        coverage(box_distance(u, v, left - gap, top - gap, left + 3 * (pw + gap), top + 2 * (ph + gap)));
    if (board <= 0) return under;
    Rgb c = {0.03f, 0.03f, 0.03f};
    for (size_t i = 0; i < patches.size(); ++i) {
      const double pu = left + double(i % 3) * (pw + gap), pv = top + double(i / 3) * (ph + gap);
      c = mix(c, patches[i], coverage(box_distance(u, v, pu, pv, pu + pw, pv + ph)));
    }
    return mix(under, c, board);
  }

  // Radial spokes: edges at every angle, converging to below the sampling limit.
  Rgb siemens_star(double u, double v, Rgb under) const {
    constexpr double spokes = 20;
    const double cu = 1.2 * h_, cv = 0.74 * h_, radius = 0.17 * h_;
    const double r = std::hypot(u - cu, v - cv);
    const float inside = coverage(radius - r);
    if (inside <= 0) return under;
    const float light = stripes(spokes * std::atan2(v - cv, u - cu), spokes / std::max(r, 1e-6));
    return mix(under, mix({0.04f, 0.04f, 0.04f}, {0.80f, 0.80f, 0.78f}, light), inside);
  }

  // Bars on a card, their frequency rising linearly from 1/14 to 1/2.2 cycles per pixel.
  Rgb resolution_bars(double u, double v, Rgb under) const {
    const double u0 = 0.55 * h_, v0 = 0.08 * h_, u1 = 1.05 * h_, v1 = 0.24 * h_;
    const float inside = coverage(box_distance(u, v, u0, v0, u1, v1));
    if (inside <= 0) return under;
    constexpr double f0 = 1.0 / 14, f1 = 1.0 / 2.2;
    const double x = std::clamp(u - u0, 0.0, u1 - u0);
    const double rate = (f1 - f0) / (u1 - u0);
    const double phase = 2.0 * std::numbers::pi * (f0 * x + 0.5 * rate * x * x);
    const float light = stripes(phase, 2.0 * std::numbers::pi * (f0 + rate * x));
    return mix(under, mix({0.05f, 0.05f, 0.05f}, {0.75f, 0.74f, 0.72f}, light), inside);
  }

  // A woven cloth: a fine two-axis weave with irregular fibres, near the sampling limit.
  Rgb fabric(double u, double v, Rgb under) const {
    const float inside = coverage(box_distance(u, v, 1.1 * h_, 0.32 * h_, 1.7 * h_, 0.52 * h_));
    if (inside <= 0) return under;
    const double weave = std::sin(2.0 * std::numbers::pi * u / 3.1) * std::sin(2.0 * std::numbers::pi * v / 3.7);
    const float fibre = value_noise(u, v, 1.7, texture_seed + 30) - 0.5f;
    return mix(under, scaled({0.55f, 0.30f, 0.28f}, 0.7f + 0.18f * float(weave) + 0.24f * fibre), inside);
  }

  // Textures are fixed: every noise seed shares one clean truth.
  static constexpr uint32_t texture_seed = 0x51E7A;
  double h_;
};

// The detailed still: grey-brown surfaces whose shading wanders slowly from deep shadow to
// near white, carrying at every point a strong texture of random-phase lattice noise and
// sinusoids of 2.2 to 3 pixels' period.
Rgb detailed_still(double u, double v) {
  constexpr uint32_t seed = 0xDE7A11;
  const float broad = value_noise(u, v, 160.0, seed) * 0.7f + value_noise(u, v, 47.0, seed + 1) * 0.3f;
  const float shade = 0.004f + 0.95f * broad * broad;
  const double tau = 2.0 * std::numbers::pi;
  const double waves = std::sin(tau * (u / 2.3 + v / 11.0) + 1.3) + std::sin(tau * (v / 2.6 - u / 17.0) + 0.4) +
                       std::sin(tau * (u + v) / 3.1 + 2.0);
  const float grain = value_noise(u, v, 1.4, seed + 2) + value_noise(u, v, 2.7, seed + 3) - 1.0f;
  const float texture = std::clamp(1.0f + 0.18f * float(waves) + 0.6f * grain, 0.05f, 2.0f);
  return scaled({0.85f, 0.80f, 0.70f}, shade * texture);
}

// The moving object, in image coordinates: a shaded, striped ball.
Rgb draw_object(const SyntheticObject& object, double x, double y, Rgb under) {
  const double dx = x - object.center_x, dy = y - object.center_y;
  const double r = std::hypot(dx, dy);
  const float inside = coverage(object.radius - r);
  if (inside <= 0) return under;
  constexpr double period = 6.0;
  const double frequency = 2.0 * std::numbers::pi / period;
  const float light = stripes(frequency * (0.8 * dx + 0.6 * dy), frequency);
  const double rim = std::min(r / object.radius, 1.0);
  const float shading = 0.55f + 0.45f * float(std::sqrt(1.0 - rim * rim));
  const Rgb ball = scaled(mix({0.35f, 0.10f, 0.05f}, {0.90f, 0.45f, 0.10f}, light), shading);
  return mix(under, ball, inside);
}

}  // namespace

SyntheticObject synthetic_object(const SyntheticClipSettings& settings, int frame) {
  // An ellipse around the frame centre at about 4 pixels per frame: motion unlike the pan in
  // both direction and speed, and never leaving the frame.
  const double w = settings.width, h = settings.height;
  const double angle = 0.6 + 4.0 / (0.32 * w) * frame;
  return {float(w * (0.5 + 0.32 * std::cos(angle))), float(h * (0.5 + 0.22 * std::sin(angle))), float(0.07 * h)};
}

void render_synthetic_clean_frame(const SyntheticClipSettings& settings, int frame, uint16_t* mosaic) {
  const Scene scene(settings.height);
  const SyntheticObject object = synthetic_object(settings, frame);
  const double shift_x = double(frame) * settings.pan_x, shift_y = double(frame) * settings.pan_y;
  const double black = settings.black_level;
  // Headroom below 65535 so the brightest surfaces stay unclipped in the clean frame.
  const double full_scale = (65535.0 - black) * 0.95 * std::max(0.0, 1.0 + double(settings.fade) * frame);
  const bool detailed = settings.scene == SyntheticClipSettings::Scene::detailed;
  const size_t width = size_t(settings.width);
  base::parallel_for_ranges(size_t(settings.height), 0, [&](size_t begin, size_t end) {
    for (size_t y = begin; y < end; ++y) {
      uint16_t* row = mosaic + y * width;
      const double cy = double(y) + 0.5;
      for (size_t x = 0; x < width; ++x) {
        const double cx = double(x) + 0.5;
        const Rgb c = detailed ? detailed_still(cx - shift_x, cy - shift_y)
                               : draw_object(object, cx, cy, scene.at(cx - shift_x, cy - shift_y));
        // RGGB: red at even row and column, blue at odd row and column.
        const size_t channel = (y & 1) + (x & 1);
        const float reflectance = channel == 0 ? c.r : (channel == 1 ? c.g : c.b);
        const double level = std::clamp(double(reflectance * synthetic_as_shot_neutral[channel]), 0.0, 1.0);
        row[x] = uint16_t(std::lround(black + full_scale * level));
      }
    }
  });
}
