#include "filters/nlm_filter.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "base/hostdevice.h"
#include "base/parallel.h"
#include "filters/green_pairs.h"
#include "filters/temporal_filter.h"

// Per-pixel arithmetic is float throughout; the accumulation order per pixel is the neighbour
// order, whatever rows a thread gets, so the output does not depend on the thread count.

namespace {

constexpr int kNoiseEntries = 256;   // indexed by the top byte of a 16-bit value
constexpr int kMotionEntries = 128;  // covers |f| in [0, 3 flow_sigma)
constexpr float kMinWeight = 0.01f;

struct FilterSetup {
  int width = 0;
  int height = 0;
  int plane_width = 0;
  int plane_height = 0;
  float sigma_a = 0.0f;       // pixels whose row and column parities differ
  float sigma_b = 0.0f;       // pixels whose parities agree
  float motion_range = 0.0f;  // 3 flow_sigma: where the motion table ends
  float motion_k = 0.0f;
  float noise[kNoiseEntries] = {};
  float motion[kMotionEntries] = {};
};

void build_tables(FilterSetup& s, float sigma, float flow_sigma) {
  for (int i = 0; i < kNoiseEntries; ++i) {
    const float v = (float(i) + 0.5f) * 255.99609375f;
    const float sd_shot = std::sqrt(
        std::max(v - kDefaultSensorNoise.black_level, 0.0f) * kDefaultSensorNoise.shot_gain + 0.55f * (sigma * sigma));
    const float sd_cap = sigma * std::sqrt(1.0f + v / 32768.0f);
    s.noise[i] = std::min(3.0f * sd_shot, 3.0f * sd_cap);
  }
  for (int i = 0; i < kMotionEntries; ++i) {
    const float h = 3.0f * flow_sigma * float(i) / 128.0f;
    s.motion[i] = std::exp(-(h * h) / (2.0f * flow_sigma * flow_sigma));
  }
}

QUENRA_HOST_DEVICE inline float length(float x, float y) { return std::sqrt(x * x + y * y); }

QUENRA_HOST_DEVICE inline float clamp01(float v) { return std::min(std::max(v, 0.0f), 1.0f); }

// Scales e (motion weight) and sets f (direction factor) from the flow around quad (qx, qy):
// across a motion discontinuity the warp is unreliable, most so when moving against the
// gradient of the flow length. Only called for quads with all four neighbours in the plane.
QUENRA_HOST_DEVICE inline void motion_edge_factors(const float* flow_x, const float* flow_y, int pw, int qx, int qy,
                                                   float fx, float fy, float flow_len, float& e, float& f) {
  const int c = qy * pw + qx;
  const float lx = flow_x[c - 1], ly = flow_y[c - 1];
  const float rx = flow_x[c + 1], ry = flow_y[c + 1];
  const float ux = flow_x[c - pw], uy = flow_y[c - pw];
  const float dx = flow_x[c + pw], dy = flow_y[c + pw];
  const float across = (rx - lx) * (rx - lx) + (ry - ly) * (ry - ly);
  const float along = (dx - ux) * (dx - ux) + (dy - uy) * (dy - uy);
  const float p = 0.5f * std::sqrt(std::max(across, along));
  f = 1.0f;
  if (p > 0.15f && flow_len > 0.3f) {
    const float gx = length(rx, ry) - length(lx, ly);
    const float gy = length(dx, dy) - length(ux, uy);
    const float g = length(gx, gy);
    if (g > 0.01f && flow_len > 0.01f) {
      const float k = clamp01((p - 0.15f) / 0.6f);
      const float cosv = (gy * fy + gx * fx) / (flow_len * g);
      if (cosv < 0.0f)
        f = 1.0f - (-cosv) * 0.95f * k;
      else if (cosv < 0.3f)
        f = 1.0f - (1.0f - cosv / 0.3f) * 0.5f * k;
    }
  }
  if (p > 0.5f) e = e * (1.0f - clamp01((p - 0.5f) / 1.5f));
}

// Bilinear blend of row0[q], row0[q + 2], row2[q], row2[q + 2] (same colour, two rows apart).
QUENRA_HOST_DEVICE inline float warped(const uint16_t* row0, const uint16_t* row2, int q, const float (&w)[4]) {
  return w[0] * float(row0[q]) + w[1] * float(row0[q + 2]) + w[2] * float(row2[q]) + w[3] * float(row2[q + 2]);
}

// Adds neighbour n's contribution to pixel (x, y) of the centre frame c.
QUENRA_HOST_DEVICE inline void accumulate(const FilterSetup& s, const uint16_t* c, const Neighbour& n, int x, int y,
                                          float& value_sum, float& weight_sum) {
  const int width = s.width, height = s.height, pw = s.plane_width;
  const int qx = x / 2, qy = y / 2;
  const float fx = n.flow_x[qy * pw + qx], fy = n.flow_y[qy * pw + qx];
  const float flow_len = length(fx, fy);

  // The range test also keeps NaN flow and a non-positive flow_sigma off the table.
  const float index = flow_len * 128.0f / s.motion_range;
  if (!(index >= 0.0f && index < float(kMotionEntries))) return;
  float e = s.motion[int(index)];
  if (e < kMinWeight) return;

  float f = 1.0f;
  if (x >= 2 && qx + 1 < pw && qy >= 1 && qy + 1 < s.plane_height) {
    motion_edge_factors(n.flow_x, n.flow_y, pw, qx, qy, fx, fy, flow_len, e, f);
    if (e < kMinWeight) return;
  }
  const float ef = e * f;
  if (ef < kMinWeight) return;

  const float ixf = std::floor(fx), iyf = std::floor(fy);
  // Shifts of a frame size or more land outside anyway; this keeps the int conversion defined.
  if (!(std::fabs(ixf) < float(width) && std::fabs(iyf) < float(height))) return;
  const int bx = x + 2 * int(ixf), by = y + 2 * int(iyf);
  if (bx < 0 || bx + 2 >= width || by < 0 || by + 2 >= height) return;
  const float ax = fx - ixf, ay = fy - iyf;
  const float w[4] = {(1.0f - ax) * (1.0f - ay), ax * (1.0f - ay), (1.0f - ax) * ay, ax * ay};

  // 3 x 3 same-colour patch; row j = 0 always exists after the bounds test above, so nt >= 1.
  float ssd = 0.0f, candidate = 0.0f;
  int nt = 0;
  for (int j = -1; j <= 1; ++j) {
    const int nr = by + 2 * j, cy = y + 2 * j;
    if (nr < 0 || nr + 2 > height - 1 || cy < 0 || cy >= height) continue;
    const uint16_t* crow = c + size_t(cy) * size_t(width);
    const uint16_t* row0 = n.frame + size_t(nr) * size_t(width);
    const uint16_t* row2 = row0 + 2 * size_t(width);
    if (x - 2 >= 0 && bx - 2 >= 0) {
      const float d = float(crow[x - 2]) - warped(row0, row2, bx - 2, w);
      ssd += d * d;
      ++nt;
    }
    const float middle = warped(row0, row2, bx, w);
    if (j == 0) candidate = middle;
    const float d = float(crow[x]) - middle;
    ssd += d * d;
    ++nt;
    if (x + 2 < width && bx + 4 < width) {
      const float dr = float(crow[x + 2]) - warped(row0, row2, bx + 2, w);
      ssd += dr * dr;
      ++nt;
    }
  }

  const uint16_t cv = c[size_t(y) * size_t(width) + size_t(x)];
  const float cvf = float(cv);
  const float q = s.noise[cv >> 8];
  const float ms = ssd / float(nt);
  const float rms = std::sqrt(ms);
  const float threshold = std::max(0.471f * q, q / (flow_len * s.motion_k + 1.0f));
  if (rms > threshold) return;

  const float sig = ((x & 1) == (y & 1)) ? s.sigma_b : s.sigma_a;
  // Dark pixels get a wider range kernel.
  const float range = (1.0f + 0.5f * clamp01(1.0f - cvf / 8000.0f)) * sig;
  float weight = ef * std::exp(-ms / (2.0f * range * range));
  // Brighter candidates over a dark centre are the typical hot-pixel / misaligned-highlight case.
  if (cv < 10000 && candidate > cvf) {
    const float t = (candidate - cvf) / std::max(q, 1.0f);
    weight = weight * std::exp(-2.0f * t * t);
  }
  if (!(weight >= 0.0f)) return;  // 0/0 from a zero range sigma on an exact match
  value_sum += weight * candidate;
  weight_sum += weight;
}

QUENRA_HOST_DEVICE inline uint16_t to_sample(float value_sum, float weight_sum) {
  const float v = value_sum / weight_sum + 0.5f;
  return uint16_t(std::min(std::max(v, 0.0f), 65535.0f));
}

// The process's workspace, for callers that bring none.
struct DefaultWorkspace {
  std::mutex mutex;
  NlmWorkspace workspace;
};

DefaultWorkspace& default_workspace() {
  static DefaultWorkspace ws;
  return ws;
}

}  // namespace

float nlm_estimate_sigma(const uint16_t* frame, int width, int height) {
  return std::max(estimate_noise_sigma(frame, width, height), 1.0f);
}

void nlm_filter(uint16_t* out, const uint16_t* const* frames, const float* const* flow_x, const float* const* flow_y,
                int count, int centre, int width, int height, float strength, float sigma, const NlmShape* shape) {
  DefaultWorkspace& ws = default_workspace();
  const std::lock_guard<std::mutex> lock(ws.mutex);
  nlm_filter_window(ws.workspace, out, TemporalWindow{frames, flow_x, flow_y, count, centre, width, height}, strength,
                    sigma, shape);
}

void nlm_filter_window(NlmWorkspace& ws, uint16_t* out, const TemporalWindow& window, float strength, float sigma,
                       const NlmShape* shape) {
  const int count = window.count, centre = window.centre, width = window.width, height = window.height;
  const uint16_t* const* frames = window.frames;
  if (width <= 0 || height <= 0 || centre < 0 || centre >= count) return;
  const uint16_t* c = frames[centre];
  const size_t pixels = size_t(width) * size_t(height);
  const NlmShape tuning = shape ? *shape : NlmShape{};

  FilterSetup s;
  s.width = width;
  s.height = height;
  s.plane_width = width >> 1;
  s.plane_height = height >> 1;
  if (!(sigma > 0.0f)) sigma = nlm_estimate_sigma(c, width, height);
  s.sigma_a = sigma * strength;
  s.sigma_b = sigma * strength * tuning.parity_gain;
  s.motion_range = 3.0f * tuning.flow_sigma;
  s.motion_k = tuning.motion_k;
  build_tables(s, sigma, tuning.flow_sigma);

  std::vector<Neighbour>& neighbours = ws.neighbours;
  neighbours.clear();
  try {
    for (int i = 0; i < count; ++i)
      if (i != centre && window.flow_x[i]) neighbours.push_back(window_neighbour(window, i));
    ws.weight_sum.resize(pixels);
    ws.value_sum.resize(pixels);
  } catch (const std::bad_alloc&) {
    std::memcpy(out, c, pixels * sizeof(uint16_t));
    return;
  }
  float* weight_sum = ws.weight_sum.data();
  float* value_sum = ws.value_sum.data();

  // A trailing odd row or column has no flow vector: only the centre counts there.
  const int flow_rows = 2 * s.plane_height, flow_cols = 2 * s.plane_width;
  const size_t grain = std::max<size_t>(1, size_t(1 << 14) / size_t(width));
  base::parallel_for_ranges(size_t(height), grain, [&](size_t begin, size_t end) {
    const size_t first = begin * size_t(width), last = end * size_t(width);
    for (size_t k = first; k < last; ++k) {
      weight_sum[k] = 1.0f;
      value_sum[k] = float(c[k]);
    }
    for (const Neighbour& n : neighbours)
      for (int y = int(begin); y < int(end) && y < flow_rows; ++y) {
        const size_t row = size_t(y) * size_t(width);
        for (int x = 0; x < flow_cols; ++x)
          accumulate(s, c, n, x, y, value_sum[row + size_t(x)], weight_sum[row + size_t(x)]);
      }
    for (size_t k = first; k < last; ++k) out[k] = to_sample(value_sum[k], weight_sum[k]);
  });
}
