// hq_filter: packs and transforms the centre, maps neighbours of another brightness to its
// level, runs the fusion and the two spatial passes, and transforms back, keeping clipped
// samples clipped. The buffers and the transform tables stay between calls, so a clip of one
// size and noise model allocates and builds them once.
#include "filters/hq_filter.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "base/parallel.h"
#include "filters/hq_internal.h"

namespace {

// Gauss-Newton steps on the fitted velocity: two take what there is (on a 640x360 pan
// +0.45 dB, a third adds 0.01); each costs about a third of the fusion.
constexpr int kRefinements = 2;
// Samples this close to the white level (a fraction of its range above black) count as clipped:
// cameras clip a little below the level they state, and not at one value for every pixel.
constexpr float kWhiteMargin = 1.0f / 512.0f;
// A clipped centre sample is output at the clip where the temporal estimate lies within this
// many noise standard deviations (at the clip) of it. A region whose level is just inside the
// range clips now and then; pinning those samples to the clip costs 0.6 dB at high noise.
constexpr float kKeepClipped = 0.5f;

// Where a clip's samples saturate, for the fusion and the output.
struct ClipRange {
  uint16_t low = 0;       // the code-0 floor
  uint16_t high = 65535;  // at or above: clipped
  uint16_t white = 65535;
  // A clipped centre sample stays clipped where the estimate is this close to the clip.
  float keep_low = 0.0f, keep_high = 65535.0f;
};

ClipRange clip_range(const HqNoiseModel& noise) {
  ClipRange r;
  // Full scale where the level is not above black (or NaN).
  const float white = noise.white_level > noise.black_level ? std::min(noise.white_level, 65535.0f) : 65535.0f;
  r.white = uint16_t(std::lround(white));
  const float margin = std::max(1.0f, kWhiteMargin * (white - std::max(noise.black_level, 0.0f)));
  r.high = uint16_t(std::max(1.0f, std::round(white - margin)));
  const float black = std::max(noise.black_level, 0.0f), read2 = noise.read_noise * noise.read_noise;
  r.keep_high = white - kKeepClipped * std::sqrt(noise.shot_gain * (white - black) + read2);
  r.keep_low = kKeepClipped * noise.read_noise;
  return r;
}

struct Workspace {
  std::mutex mutex;
  hq_internal::Transform transform;
  std::vector<hq_internal::Neighbour> neighbours;
  std::vector<hq_internal::GainMap> gain_maps;  // one per neighbour
  std::vector<float> centre, fused, variance, pilot, result, weights, velocity_x, velocity_y, refined_x, refined_y,
      refine_sums;
};

Workspace& workspace() {
  static Workspace ws;
  return ws;
}

void copy_frame(uint16_t* out, const uint16_t* frame, int width, int height) {
  std::memcpy(out, frame, size_t(width) * size_t(height) * sizeof(uint16_t));
}

// Quad rows [begin, end) of a mosaic through the forward table into four packed planes.
void pack_rows(const uint16_t* frame, int width, int pw, size_t plane, const float* forward, float* planes,
               size_t begin, size_t end) {
  for (size_t r = begin; r < end; ++r) {
    const uint16_t* top = frame + 2 * r * size_t(width);
    const uint16_t* bottom = top + size_t(width);
    float* row = planes + r * size_t(pw);
    for (int u = 0; u < pw; ++u) {
      row[u] = forward[top[2 * u]];
      row[plane + size_t(u)] = forward[top[2 * u + 1]];
      row[2 * plane + size_t(u)] = forward[bottom[2 * u]];
      row[3 * plane + size_t(u)] = forward[bottom[2 * u + 1]];
    }
  }
}

// A clipped centre sample stays clipped where the temporal estimate (before the spatial stage,
// which blurs across the clip's edge) puts the level at the clip, not well inside the range.
inline uint16_t output_sample(const hq_internal::Transform& t, float z, float fused, uint16_t centre,
                              const ClipRange& clip) {
  if (centre >= clip.high && t.clean_value(fused) >= clip.keep_high) return clip.white;
  if (centre <= clip.low && t.clean_value(fused) <= clip.keep_low) return clip.low;
  return std::min(t.inverse(z), clip.white);
}

// Quad rows [begin, end) of the result planes back to the mosaic; fused holds the temporal
// estimate.
void unpack_rows(const float* planes, const float* fused, int width, int pw, size_t plane,
                 const hq_internal::Transform& t, const uint16_t* centre, const ClipRange& clip, uint16_t* out,
                 size_t begin, size_t end) {
  for (size_t r = begin; r < end; ++r) {
    const size_t top = 2 * r * size_t(width), bottom = top + size_t(width);
    for (int u = 0; u < pw; ++u) {
      const size_t q = r * size_t(pw) + size_t(u);
      const size_t site[hq::kColours] = {top + size_t(2 * u), top + size_t(2 * u) + 1, bottom + size_t(2 * u),
                                         bottom + size_t(2 * u) + 1};
      for (int c = 0; c < hq::kColours; ++c) {
        const size_t p = size_t(c) * plane + q;
        out[site[c]] = output_sample(t, planes[p], fused[p], centre[site[c]], clip);
      }
    }
  }
}

// Trailing odd row and column, which belong to no quad.
void copy_unpaired(uint16_t* out, const uint16_t* frame, int width, int height) {
  if (width % 2 != 0)
    for (int y = 0; y < height; ++y)
      out[size_t(y) * size_t(width) + size_t(width - 1)] = frame[size_t(y) * size_t(width) + size_t(width - 1)];
  if (height % 2 != 0) {
    const size_t last = size_t(height - 1) * size_t(width);
    std::memcpy(out + last, frame + last, size_t(width) * sizeof(uint16_t));
  }
}

// The buffers for a plane size; false when memory ran out.
[[nodiscard]] bool reserve(Workspace& ws, int pw, int ph, int count) {
  const size_t plane = size_t(pw) * size_t(ph);
  try {
    for (std::vector<float>* v : {&ws.centre, &ws.fused, &ws.pilot, &ws.result})
      v->resize(size_t(hq::kColours) * plane);
    for (std::vector<float>* v :
         {&ws.variance, &ws.weights, &ws.velocity_x, &ws.velocity_y, &ws.refined_x, &ws.refined_y})
      v->resize(plane);
    ws.refine_sums.resize(5 * hq_internal::refine_grid_size(pw, ph));
    ws.neighbours.reserve(size_t(count));
    if (ws.gain_maps.size() < size_t(count)) ws.gain_maps.resize(size_t(count));
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

}  // namespace

void hq_filter(uint16_t* out, const uint16_t* const* frames, const float* const* flow_x, const float* const* flow_y,
               int count, int centre, int width, int height, const HqNoiseModel& noise, float strength) {
  if (out == nullptr || centre < 0 || centre >= count || width <= 0 || height <= 0 || frames[centre] == nullptr) return;
  const uint16_t* c = frames[centre];
  const int pw = width / 2, ph = height / 2;
  const size_t plane = size_t(pw) * size_t(ph);
  Workspace& ws = workspace();
  const std::lock_guard<std::mutex> lock(ws.mutex);
  if (plane == 0 || (!ws.transform.matches(noise) && !ws.transform.build(noise)) || !reserve(ws, pw, ph, count)) {
    copy_frame(out, c, width, height);
    return;
  }
  const float* forward = ws.transform.forward_table();
  base::parallel_for_ranges(size_t(ph), 0, [&](size_t begin, size_t end) {
    pack_rows(c, width, pw, plane, forward, ws.centre.data(), begin, end);
  });

  ws.neighbours.clear();
  for (int i = 0; i < count; ++i)
    if (i != centre && flow_x[i] != nullptr)
      ws.neighbours.push_back({frames[i], flow_x[i], flow_y[i], nullptr, float(i - centre)});
  const ClipRange clip = clip_range(noise);
  // Each neighbour's gain and map on one thread, so neither depends on the thread count.
  base::parallel_for(ws.neighbours.size(), [&](size_t k) {
    hq_internal::Neighbour& n = ws.neighbours[k];
    const float gain = hq_internal::neighbour_gain(c, n, width, height, noise, clip.low, clip.high);
    if (gain != 1.0f && ws.transform.build_gain_map(gain, ws.gain_maps[k])) n.gain = &ws.gain_maps[k];
  });
  const bool shrink = strength > 0.0f;
  hq_internal::FusionJob fusion;
  fusion.neighbours = ws.neighbours.data();
  fusion.neighbour_count = int(ws.neighbours.size());
  fusion.width = width;
  fusion.pw = pw;
  fusion.ph = ph;
  fusion.forward = forward;
  fusion.sharpness = shrink ? hq_internal::kSharpness / strength : hq_internal::kExactOnly;
  fusion.centre = ws.centre.data();
  fusion.fused = ws.fused.data();
  fusion.variance = ws.variance.data();
  fusion.centre_frame = c;
  fusion.clip_low = clip.low;
  fusion.clip_high = clip.high;
  // With one neighbour the fit would only repeat its flow.
  if (ws.neighbours.size() >= 2) {
    hq_internal::fit_velocity(ws.neighbours.data(), fusion.neighbour_count, pw, ph, ws.velocity_x.data(),
                              ws.velocity_y.data());
    hq_internal::RefineJob refine;
    refine.neighbours = ws.neighbours.data();
    refine.neighbour_count = fusion.neighbour_count;
    refine.width = width;
    refine.pw = pw;
    refine.ph = ph;
    refine.forward = forward;
    refine.centre = ws.centre.data();
    refine.sums = ws.refine_sums.data();
    for (int step = 0; step < kRefinements; ++step) {
      refine.velocity_x = ws.velocity_x.data();
      refine.velocity_y = ws.velocity_y.data();
      refine.out_x = ws.refined_x.data();
      refine.out_y = ws.refined_y.data();
      hq_internal::refine_velocity(refine);
      ws.velocity_x.swap(ws.refined_x);
      ws.velocity_y.swap(ws.refined_y);
    }
    fusion.velocity_x = ws.velocity_x.data();
    fusion.velocity_y = ws.velocity_y.data();
  }
  hq_internal::fuse(fusion);

  const float* result = ws.fused.data();
  if (shrink) {
    result = hq_internal::dct_stage(pw, ph, ws.fused.data(), ws.variance.data(), strength, ws.weights.data(),
                                    ws.pilot.data(), ws.result.data());
  }

  base::parallel_for_ranges(size_t(ph), 0, [&](size_t begin, size_t end) {
    unpack_rows(result, ws.fused.data(), width, pw, plane, ws.transform, c, clip, out, begin, end);
  });
  copy_unpaired(out, c, width, height);
}
