// How much a clip moves: flow between green planes of up to 25 frame pairs spread over the
// clip. The front ends store the median and use it to clamp the temporal window.
#include <algorithm>
#include <cmath>
#include <memory>
#include <new>
#include <vector>

#include "base/diag.h"
#include "engine/engine.h"
#include "filters/flow.h"
#include "formats/clip.h"

namespace {

constexpr int max_pairs = 25;

template <typename T>
std::unique_ptr<T[]> allocate(size_t count) {
  return std::unique_ptr<T[]>(new (std::nothrow) T[count]);
}

double mean_magnitude(const float* fx, const float* fy, size_t count) {
  double sum = 0;
  for (size_t i = 0; i < count; ++i) sum += std::sqrt(double(fx[i]) * fx[i] + double(fy[i]) * fy[i]);
  return count ? sum / double(count) : 0.0;
}

// Reads frames in order until frame `target` is in `frame`.
[[nodiscard]] bool read_up_to(ClipReader& reader, int target, uint16_t* frame) {
  while (reader.frame_index <= target)
    if (clip_read_frame(&reader, frame) != 0) return false;
  return true;
}

struct ClipCloser {
  ClipReader* reader;
  ~ClipCloser() { clip_close(reader); }
};

}  // namespace

int analyze_motion(const char* path, float* median_motion, float* maximum_motion, ProgressCallback progress,
                   void* context) {
  ClipReader reader{};
  if (!path || clip_open(&reader, path) != 0) return engine_input_error;
  const ClipCloser closer{&reader};
  const int frames = reader.frame_count;
  auto frame = allocate<uint16_t>(size_t(reader.width) * size_t(reader.height));
  if (!frame) return engine_memory_error;
  // A clip whose frames cannot be read has no motion to report, not a motion of zero.
  if (!read_up_to(reader, 0, frame.get())) {
    base::diag("motion: the first frame of '%s' cannot be read\n", path);
    return engine_input_error;
  }
  if (frames < 2) {
    if (median_motion) *median_motion = 0;
    if (maximum_motion) *maximum_motion = 0;
    return engine_ok;
  }
  const int pairs = frames < max_pairs + 1 ? frames - 1 : max_pairs;
  const int step = std::max(1, (frames - 1) / pairs);
  const int pw = reader.width / 2, ph = reader.height / 2;
  const size_t plane_size = size_t(pw) * size_t(ph);

  auto plane_a = allocate<uint16_t>(plane_size), plane_b = allocate<uint16_t>(plane_size);
  auto fx = allocate<float>(plane_size), fy = allocate<float>(plane_size);
  std::vector<float> values;
  if (!plane_a || !plane_b || !fx || !fy) return engine_memory_error;
  values.reserve(size_t(pairs));
  FlowScratch scratch;  // this run's, not the process's

  green_plane(frame.get(), reader.width, reader.height, plane_a.get());
  for (int i = 1; i <= pairs; ++i) {
    const int target = i * step;
    if (target >= frames || !read_up_to(reader, target, frame.get())) break;
    green_plane(frame.get(), reader.width, reader.height, plane_b.get());
    const uint16_t* neighbour = plane_b.get();
    float* flow_x = fx.get();
    float* flow_y = fy.get();
    const bool flowed = compute_flow(scratch, plane_a.get(), &neighbour, 1, pw, ph, &flow_x, &flow_y) == 0;
    values.push_back(flowed ? float(mean_magnitude(flow_x, flow_y, plane_size)) : 0.0f);
    std::swap(plane_a, plane_b);
    if (progress && progress(i, pairs, context) != 0) break;
  }
  if (values.empty()) {
    base::diag("motion: no frame after the first of '%s' can be read\n", path);
    return engine_input_error;
  }
  if (!values.empty()) {
    std::sort(values.begin(), values.end());
    if (median_motion) *median_motion = values[values.size() / 2];
    if (maximum_motion) *maximum_motion = values.back();
  }
  return engine_ok;
}
