// The job's fixed-pattern correction: which sources params select, and their per-frame use.
#include "engine/fixed_pattern.h"

#include <cstdlib>

#include "base/diag.h"
#include "engine/sample_buffer.h"

namespace {

bool is_set(const char* path) { return path && *path; }

// The clip's own hot pixels as a dark frame; null when none are found.
uint16_t* estimate_from_clip(const char* clip_path, int width, int height, bool report) {
  auto dark = engine_internal::allocate_samples<uint16_t>(size_t(width) * size_t(height));
  int hot = 0;
  // Lack of memory, a failed estimate and a clip without hot pixels all end the same way: the job
  // runs without a dark frame.
  if (!dark || estimate_dark_frame(clip_path, width, height, dark.get(), &hot) != 0 || hot == 0) {
    if (report) base::diag("denoise_core: no hot pixels detected — skipping dark frame\n");
    return nullptr;
  }
  // Ownership passes to the correction, whose release frees it.
  return dark.release();
}

}  // namespace

int fixed_pattern_open(FixedPatternCorrection* correction, const DenoiseParams& params, const char* clip_path,
                       int width, int height, FixedPatternReport report) {
  const bool job = report == FixedPatternReport::job;
  *correction = FixedPatternCorrection{};
  if (is_set(params.darkFramePath)) {
    correction->dark_frame = load_dark_frame(params.darkFramePath, width, height);
    if (!correction->dark_frame) {
      if (job) base::diag("denoise_core: dark frame '%s' cannot be used — job stopped\n", params.darkFramePath);
      return engine_input_error;
    }
  } else if (params.autoHotPixels) {
    // Null here is no error, unlike a named dark frame that fails to load.
    correction->dark_frame = estimate_from_clip(clip_path, width, height, job);
  }
  // Independent of the dark frame, so both can be active; a profile path with an ISO of 0 is
  // ignored.
  if (is_set(params.hotPixelProfilePath) && params.iso > 0) {
    correction->profile = hotpixel_profile_load(params.hotPixelProfilePath, params.iso);
    if (!correction->profile) {
      if (job) {
        base::diag("denoise_core: hot-pixel profile '%s' cannot be used at ISO %d — job stopped\n",
                   params.hotPixelProfilePath, params.iso);
      }
      // A dark frame may already be set up; it is freed so that a failed open holds nothing.
      fixed_pattern_release(correction);
      return engine_input_error;
    }
  }
  return engine_ok;
}

void fixed_pattern_apply(const FixedPatternCorrection& correction, uint16_t* frame, int width, int height) {
  // Subtraction comes first so that the repair takes its medians from neighbours whose offsets are
  // already removed.
  if (correction.dark_frame) subtract_dark_frame(frame, correction.dark_frame, size_t(width) * size_t(height));
  hotpixel_apply(correction.profile, frame, width, height);
}

void fixed_pattern_release(FixedPatternCorrection* correction) {
  // Both calls accept null, and the reset afterwards makes a second release do nothing.
  std::free(correction->dark_frame);
  hotpixel_profile_free(correction->profile);
  *correction = FixedPatternCorrection{};
}
