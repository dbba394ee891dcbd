#include "engine/job_memory.h"

#include <algorithm>

#include "base/diag.h"
#include "base/memory.h"
#include "engine/job_settings.h"
#include "engine/output.h"
#include "engine/temporal_filters.h"

namespace engine_internal {

namespace {

uint64_t mebibytes_up(uint64_t bytes) { return (bytes + (uint64_t(1) << 20) - 1) >> 20; }

const char* frames_word(int count) { return count == 1 ? "frame" : "frames"; }

}  // namespace

uint64_t job_memory_bytes(const DenoiseParams& params, int window, int width, int height) {
  const uint64_t frame = uint64_t(std::max(width, 0)) * uint64_t(std::max(height, 0)) * 2;
  const uint64_t plane = uint64_t(std::max(width, 0) / 2) * uint64_t(std::max(height, 0) / 2) * 2;
  const uint64_t slots = uint64_t(std::max(window, 1)) + 1;
  const TemporalFilter& filter = temporal_filter_for(params.tfMode);
  // Per slot a raw and a denoised frame and plane (allocate()); two flow sets of two float
  // planes per window position; two output frames and the bootstrap plane.
  uint64_t bytes =
      slots * (2 * frame + 2 * plane) + 2 * uint64_t(std::max(window, 1)) * 2 * (2 * plane) + 2 * frame + plane;
  // The first frame before the ring exists, and the reader's file bytes and un-phased frame.
  bytes += 3 * frame;
  // The filter's scratch, as its row states.
  bytes += uint64_t(filter.scratch_frames) * frame + uint64_t(filter.scratch_planes) * plane;
  // Flow: the pyramids of up to four pairs in flight, about four float planes each.
  bytes += 4 * 4 * 2 * plane;
  // The writer: the encoder's buffer and one converted frame; a dark frame when one is given.
  bytes += kEncodeBufferBytes + frame;
  if (params.darkFramePath && params.darkFramePath[0]) bytes += frame;
  return bytes;
}

int window_that_fits(const DenoiseParams& params, int window, int width, int height, uint64_t available) {
  for (int w = window; w >= 1; --w) {
    if (job_memory_bytes(params, w, width, height) <= available) return w;
  }
  return 0;
}

bool job_memory_fits(const DenoiseParams& params, int window, int width, int height) {
  const uint64_t available = base::memory_available();
  const uint64_t need = job_memory_bytes(params, window, width, height);
  if (available == base::kMemoryUnknown || need <= available) return true;
  const int fits = window_that_fits(params, window, width, height, available);
  const auto need_mb = static_cast<unsigned long long>(mebibytes_up(need));
  const auto available_mb = static_cast<unsigned long long>(available >> 20);
  if (fits > 0) {
    base::diag(
        "denoise_core: the job needs %llu MB with a window of %d %s, %llu MB are available; a window of %d "
        "%s would fit\n",
        need_mb, window, frames_word(window), available_mb, fits, frames_word(fits));
  } else {
    base::diag(
        "denoise_core: the job needs %llu MB with a window of %d %s, %llu MB are available; not even a "
        "window of 1 frame would fit\n",
        need_mb, window, frames_word(window), available_mb);
  }
  return false;
}

void report_job_memory_failure(const DenoiseParams& params, int window, int width, int height) {
  base::diag("denoise_core: cannot allocate the job's buffers (%llu MB with a window of %d %s)\n",
             static_cast<unsigned long long>(mebibytes_up(job_memory_bytes(params, window, width, height))), window,
             frames_word(window));
}

}  // namespace engine_internal
