// hq_filter: packs and transforms the centre, runs the fusion and the two spatial passes, and
// transforms back. The buffers and the transform tables stay between calls, so a clip of one
// size and noise model allocates and builds them once.
#include "filters/hq_filter.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "base/parallel.h"
#include "filters/hq_internal.h"

namespace {

// How fast a neighbour's weight falls with the patch distance's excess over noise, at strength 1.
constexpr float kSharpness = 8.0f;
constexpr float kHardThreshold = 2.7f;  // noise standard deviations
// Spacing of the sliding blocks in the two spatial passes: the pilot only steers the Wiener
// gains, so a coarse grid serves it (about 0.1 dB below a step of 2 for each, at a third of
// the cost).
constexpr int kPilotStep = 4, kWienerStep = 3;
constexpr float kExactOnly = 1e30f;  // sharpness for strength 0
// Gauss-Newton steps on the fitted velocity: two take what there is (on a 640x360 pan
// +0.45 dB, a third adds 0.01); each costs about a third of the fusion.
constexpr int kRefinements = 2;

struct Workspace {
  std::mutex mutex;
  hq_internal::Transform transform;
  std::vector<hq_internal::Neighbour> neighbours;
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

void unpack_rows(const float* planes, int width, int pw, size_t plane, const hq_internal::Transform& t, uint16_t* out,
                 size_t begin, size_t end) {
  for (size_t r = begin; r < end; ++r) {
    uint16_t* top = out + 2 * r * size_t(width);
    uint16_t* bottom = top + size_t(width);
    const float* row = planes + r * size_t(pw);
    for (int u = 0; u < pw; ++u) {
      top[2 * u] = t.inverse(row[u]);
      top[2 * u + 1] = t.inverse(row[plane + size_t(u)]);
      bottom[2 * u] = t.inverse(row[2 * plane + size_t(u)]);
      bottom[2 * u + 1] = t.inverse(row[3 * plane + size_t(u)]);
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
      ws.neighbours.push_back({frames[i], flow_x[i], flow_y[i], float(i - centre)});
  const bool shrink = strength > 0.0f;
  hq_internal::FusionJob fusion;
  fusion.neighbours = ws.neighbours.data();
  fusion.neighbour_count = int(ws.neighbours.size());
  fusion.width = width;
  fusion.pw = pw;
  fusion.ph = ph;
  fusion.forward = forward;
  fusion.sharpness = shrink ? kSharpness / strength : kExactOnly;
  fusion.centre = ws.centre.data();
  fusion.fused = ws.fused.data();
  fusion.variance = ws.variance.data();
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
    hq_internal::SpatialJob pass;
    pass.pw = pw;
    pass.ph = ph;
    pass.input = ws.fused.data();
    pass.variance = ws.variance.data();
    pass.threshold = kHardThreshold;
    pass.variance_scale = strength * strength;
    pass.weights = ws.weights.data();
    pass.output = ws.pilot.data();
    pass.step = kPilotStep;
    hq_internal::spatial(pass);
    pass.step = kWienerStep;
    pass.pilot = ws.pilot.data();
    pass.output = ws.result.data();
    hq_internal::spatial(pass);
    result = ws.result.data();
  }

  base::parallel_for_ranges(size_t(ph), 0, [&](size_t begin, size_t end) {
    unpack_rows(result, width, pw, plane, ws.transform, out, begin, end);
  });
  copy_unpaired(out, c, width, height);
}
