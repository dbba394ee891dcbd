// rgb_temporal_filter over the HQ filter's fusion and spatial stages: the noise is the same at
// every level (the clip is no longer sensor data), so the transform to unit noise is a scale
// and its inverse exact; neighbours are taken at the centre's level.
#include "filters/rgb_temporal.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "base/parallel.h"
#include "filters/hq_internal.h"

namespace {

// Settings' strength that gives the HQ stages' strength 1.
constexpr float kDefaultStrength = 1.5f;

// Buffers reused across calls, shared by the whole process; rgb_temporal_filter holds the mutex
// from sizing them to its last read, so its calls run one at a time.
struct Workspace {
  std::mutex mutex;
  std::vector<float> forward;  // every code value over the noise
  std::vector<hq_internal::Neighbour> neighbours;
  std::vector<float> centre, fused, variance, pilot, result, weights;
};

Workspace& workspace() {
  static Workspace ws;
  return ws;
}

// Reserving count neighbours up front means the later push_back calls never reallocate, so running
// out of memory for these buffers shows up only here, as false.
[[nodiscard]] bool reserve(Workspace& ws, size_t plane, int count) {
  try {
    for (std::vector<float>* v : {&ws.centre, &ws.fused, &ws.pilot, &ws.result})
      v->resize(size_t(hq::kColours) * plane);
    ws.variance.resize(plane);
    ws.weights.resize(plane);
    ws.forward.resize(65536);
    ws.neighbours.reserve(size_t(count));
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

// Adding 0.5 before the truncating cast rounds to nearest: 99.6 becomes 100.1 and then 100. The
// clamp comes before the cast, which would be undefined out of range.
inline uint16_t to_code(float v) { return uint16_t(std::clamp(v + 0.5f, 0.0f, 65535.0f)); }

// Quad site c of pixel (x, y) in a (2 width)-wide quad mosaic.
inline size_t site(size_t x, size_t y, size_t width, int c) {
  // With width 4 the mosaic is 8 wide, so site 3 of pixel (1, 0) is (0 + 1) * 8 + 2 + 1 = 11: row
  // 1, column 3.
  return (2 * y + size_t(c / 2)) * 2 * width + 2 * x + size_t(c % 2);
}

}  // namespace

// Spreads planar RGB into one 2 x 2 block per pixel, red and green above green and blue, with
// green stored twice. quads must hold 4 * width * height values.
void rgb_to_quads(const uint16_t* rgb, int width, int height, uint16_t* quads) {
  const size_t w = size_t(width), plane = w * size_t(height);
  base::parallel_for_ranges(size_t(height), 16, [&](size_t begin, size_t end) {
    for (size_t y = begin; y < end; ++y) {
      uint16_t* top = quads + 2 * y * 2 * w;
      uint16_t* bottom = top + 2 * w;
      for (size_t x = 0; x < w; ++x) {
        const size_t p = y * w + x;
        top[2 * x] = rgb[p];
        top[2 * x + 1] = bottom[2 * x] = rgb[plane + p];
        bottom[2 * x + 1] = rgb[2 * plane + p];
      }
    }
  });
}

void rgb_temporal_filter(uint16_t* out, const uint16_t* const* quads, const float* const* flow_x,
                         const float* const* flow_y, int count, int centre, int width, int height,
                         const RgbTemporalSettings& settings) {
  if (!out || !quads || centre < 0 || centre >= count || width <= 0 || height <= 0 || !quads[centre]) return;
  const size_t w = size_t(width), plane = w * size_t(height);
  const uint16_t* c = quads[centre];
  Workspace& ws = workspace();
  const std::lock_guard<std::mutex> lock(ws.mutex);
  const float noise = settings.noise;
  // The negated test also catches NaN noise. reserve comes last, so nothing is allocated when an
  // earlier condition already leads to the plain copy of the centre below.
  if (!(noise > 0.0f) || !std::isfinite(noise) || width < 2 || height < 2 || !reserve(ws, plane, count)) {
    base::parallel_for_ranges(size_t(height), 16, [&](size_t begin, size_t end) {
      // Output is three planes, so colour 2 reads site 3 (blue), and green comes from site 1
      // alone.
      for (size_t y = begin; y < end; ++y)
        for (size_t x = 0; x < w; ++x)
          for (int k = 0; k < 3; ++k) out[size_t(k) * plane + y * w + x] = c[site(x, y, w, k == 2 ? 3 : k)];
    });
    return;
  }
  // One entry per 16-bit code, so any sample can index it unchecked; at noise 50, code 1000 maps
  // to 20.
  for (size_t v = 0; v < ws.forward.size(); ++v) ws.forward[v] = float(v) / noise;
  const float* forward = ws.forward.data();
  base::parallel_for_ranges(size_t(height), 16, [&](size_t begin, size_t end) {
    for (size_t y = begin; y < end; ++y)
      for (size_t x = 0; x < w; ++x)
        for (int k = 0; k < hq::kColours; ++k) ws.centre[size_t(k) * plane + y * w + x] = forward[c[site(x, y, w, k)]];
  });

  ws.neighbours.clear();
  for (int i = 0; i < count; ++i)
    if (i != centre && quads[i] && flow_x[i] && flow_y[i]) ws.neighbours.push_back({quads[i], flow_x[i], flow_y[i]});
  const float strength = std::max(settings.strength, 0.0f) / kDefaultStrength;
  // Strength 3 scales to 2 and halves the sharpness. Zero or less takes kExactOnly, which avoids
  // dividing by zero, and skips the DCT stage.
  const bool shrink = strength > 0.0f;
  hq_internal::FusionJob fusion;
  fusion.neighbours = ws.neighbours.data();
  fusion.neighbour_count = int(ws.neighbours.size());
  // The mosaic's row length in samples, whereas pw and ph count quads.
  fusion.width = 2 * width;
  fusion.pw = width;
  fusion.ph = height;
  fusion.forward = forward;
  fusion.sharpness = shrink ? hq_internal::kSharpness / strength : hq_internal::kExactOnly;
  fusion.centre = ws.centre.data();
  fusion.fused = ws.fused.data();
  fusion.variance = ws.variance.data();
  fusion.centre_frame = c;
  hq_internal::fuse(fusion);

  const float* result = ws.fused.data();
  if (shrink) {
    result = hq_internal::dct_stage(width, height, ws.fused.data(), ws.variance.data(), strength, ws.weights.data(),
                                    ws.pilot.data(), ws.result.data());
  }
  // Back to code values; the two green sites, filtered as two colours, average to one.
  base::parallel_for_ranges(size_t(height), 16, [&](size_t begin, size_t end) {
    for (size_t p = begin * w; p < end * w; ++p) {
      out[p] = to_code(result[p] * noise);
      out[plane + p] = to_code(0.5f * (result[plane + p] + result[2 * plane + p]) * noise);
      out[2 * plane + p] = to_code(result[3 * plane + p] * noise);
    }
  });
}

// Takes the median absolute response of a second-difference mask in each channel, scales it to a
// standard deviation and averages the channels. A median of 40 gives 40 / 4.047, about 9.9.
// Returns 0 when nothing can be measured, which makes rgb_temporal_filter copy the centre.
float estimate_rgb_noise(const uint16_t* rgb, int width, int height) {
  if (!rgb || width < 3 || height < 3) return 0.0f;
  const size_t w = size_t(width), h = size_t(height), plane = w * h;
  // The mask 1 -2 1 / -2 4 -2 / 1 -2 1 has norm 6; 0.6745 is the median of |N(0, 1)|.
  constexpr double kScale = 1.0 / (6.0 * 0.6745);
  double sum = 0.0;
  int channels = 0;
  std::vector<std::vector<uint32_t>> rows(h);
  for (int k = 0; k < 3; ++k) {
    const uint16_t* p = rgb + size_t(k) * plane;
    // Each task fills only its own row list, so no lock is needed; r + 1 skips the border row,
    // which lacks a neighbour above.
    base::parallel_for(h - 2, [&](size_t r) {
      const size_t y = r + 1;
      std::vector<uint32_t>& row = rows[r];
      row.clear();
      for (size_t x = 1; x + 1 < w; ++x) {
        const uint16_t* a = p + (y - 1) * w + x;
        const uint16_t* m = a + w;
        const uint16_t* b = m + w;
        const auto clipped = [](uint16_t v) { return v == 0 || v == 65535; };
        // A clipped sample has lost its noise, and flat clipped areas would pull the median
        // towards zero.
        if (clipped(a[-1]) || clipped(a[0]) || clipped(a[1]) || clipped(m[-1]) || clipped(m[0]) || clipped(m[1]) ||
            clipped(b[-1]) || clipped(b[0]) || clipped(b[1]))
          continue;
        // Constant areas and linear ramps cancel to zero, leaving mostly noise. The magnitude is
        // at most 8 * 65535 = 524280, which fits uint32_t.
        const int64_t response =
            int64_t(a[-1]) + a[1] + b[-1] + b[1] - 2 * (int64_t(a[0]) + m[-1] + m[1] + b[0]) + 4 * int64_t(m[0]);
        row.push_back(uint32_t(response < 0 ? -response : response));
      }
    });
    std::vector<uint32_t> all;
    for (size_t r = 0; r + 2 < h; ++r) all.insert(all.end(), rows[r].begin(), rows[r].end());
    // A channel without usable pixels is left out of the mean instead of counting as zero.
    if (all.empty()) continue;
    // For an even count this is the upper of the two middle values: index 2 of 4.
    const auto middle = all.begin() + std::ptrdiff_t(all.size() / 2);
    std::nth_element(all.begin(), middle, all.end());
    sum += double(*middle) * kScale;
    ++channels;
  }
  return channels ? float(sum / channels) : 0.0f;
}
