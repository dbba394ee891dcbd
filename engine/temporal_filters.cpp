#include "engine/temporal_filters.h"

#include "engine/job_settings.h"
#include "engine/temporal_dispatch.h"
#include "engine/window_flow.h"
#include "filters/hq_filter.h"

namespace engine_internal {

namespace {

void run_bilateral(uint16_t* out, const TemporalWindow& w, const TemporalJob& job) {
  tf_filter(out, job.slot_of, job.use_denoised, w.flow_x, w.flow_y, w.count, w.centre, w.width, w.height,
            job.noise_sigma, job.noise.black_level, job.noise.shot_gain, job.noise.read_noise, job.neighbour_limit);
}

void run_hq(uint16_t* out, const TemporalWindow& w, const TemporalJob& job) {
  const HqNoiseModel noise{job.noise.black_level, job.noise.shot_gain, job.noise.read_noise, job.white_level};
  hq_filter(out, w.frames, w.flow_x, w.flow_y, w.count, w.centre, w.width, w.height, noise,
            job.strength / kDefaultStrength);
}

void run_nlm(uint16_t* out, const TemporalWindow& w, const TemporalJob& job) {
  nlm_filter_window(job.scratch->nlm, out, w, job.strength, job.noise_sigma, &job.nlm_shape);
}

// The HQ filter weighs neighbours by their noise model, so it takes raw frames only, and a
// scaled flow misses any change of speed, so it gets computed flow for the whole window. Its
// scratch is four colour planes of four float buffers and two more; NLM sums two floats per
// sample; the bilateral filter works in place.
constexpr TemporalFilter kFilters[] = {
    {.tf_mode = 2,
     .name = "VST+Bilateral",
     .tag = "BL",
     .flow_radius = kComputedFlowRadius,
     .reads_denoised = true,
     .flow_before_filter = true,
     .guided_pass = false,
     .fits_noise_model = false,
     .scratch_frames = 0,
     .scratch_planes = 0,
     .run = &run_bilateral},
    {.tf_mode = 3,
     .name = "HQ",
     .tag = "HQ",
     .flow_radius = kMaxWindow,
     .reads_denoised = false,
     .flow_before_filter = false,
     .guided_pass = false,
     .fits_noise_model = true,
     .scratch_frames = 0,
     // four colour planes of four float buffers, two more, four of velocity, the refinement sums
     .scratch_planes = (4 * 4 + 2 + 4 + 2) * 2,
     .run = &run_hq},
    {.tf_mode = -1,
     .name = "guided-NLM",
     .tag = "NLM",
     .flow_radius = kComputedFlowRadius,
     .reads_denoised = true,
     .flow_before_filter = false,
     .guided_pass = true,
     .fits_noise_model = false,
     .scratch_frames = 4,
     .scratch_planes = 0,
     .run = &run_nlm},
};

}  // namespace

std::span<const TemporalFilter> temporal_filters() { return kFilters; }

const TemporalFilter& temporal_filter_for(int tf_mode) {
  const TemporalFilter* fallback = nullptr;
  for (const TemporalFilter& f : kFilters) {
    if (f.tf_mode == tf_mode) return f;
    if (f.tf_mode < 0 && !fallback) fallback = &f;
  }
  return *fallback;
}

}  // namespace engine_internal
