// One denoised frame for the window's before/after view: a short window around the frame, the
// temporal filter run twice, the fixed post stages, and a one-frame ProRes RAW movie.
#include "engine/preview.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <new>
#include <vector>

#include "base/diag.h"
#include "base/files.h"
#include "codecs/prores_raw.h"
#include "codecs/quicktime.h"
#include "engine/engine.h"
#include "engine/fixed_pattern.h"
#include "engine/job_settings.h"
#include "engine/output.h"
#include "engine/temporal_dispatch.h"
#include "engine/window_flow.h"
#include "filters/dncnn.h"
#include "filters/flow.h"
#include "filters/green_pairs.h"
#include "filters/spatial.h"

namespace {

using engine_internal::FlowSet;
using engine_internal::kMaxWindow;

constexpr int kPreviewNeighbourLimit = 14;
constexpr float kPreviewCnnStrength = 0.65f;
constexpr float kPreviewSharpenAmount = 0.45f;

struct ClipCloser {
  ClipReader& clip;
  ~ClipCloser() { clip_close(&clip); }
};

struct FixedPattern {
  FixedPatternCorrection correction;
  ~FixedPattern() { fixed_pattern_release(&correction); }
};

// The window's frames and planes, prepared as the pipeline prepares a freshly read frame.
struct PreviewWindow {
  std::vector<std::vector<uint16_t>> frames;
  std::vector<std::vector<uint16_t>> planes;
};

float positive_or(float value, float fallback) { return value > 0 ? value : fallback; }

// Both temporal passes; the second takes the first result as its centre frame.
void temporal_stage(const PreviewWindow& window, const FlowSet& flow, int centre, int width, int height, float sigma,
                    const NoiseModel& noise, uint16_t* out) {
  const int n = int(window.frames.size());
  const size_t samples = window.frames[0].size();
  if (tf_ring_init(n, width, height) != 0) {
    std::copy(window.frames[size_t(centre)].begin(), window.frames[size_t(centre)].end(), out);
    return;
  }
  std::array<int, kMaxWindow> slot_of{};
  std::array<int, kMaxWindow> use_denoised{};
  for (int i = 0; i < n; ++i) {
    slot_of[size_t(i)] = i;
    std::copy(window.frames[size_t(i)].begin(), window.frames[size_t(i)].end(), tf_frame_slot(i));
  }
  const auto pass = [&] {
    tf_filter(out, slot_of.data(), use_denoised.data(), flow.fx.data(), flow.fy.data(), n, centre, width, height,
              sigma, noise.black_level, noise.shot_gain, noise.read_noise, kPreviewNeighbourLimit);
  };
  pass();
  if (uint16_t* denoised = tf_denoised_slot(centre)) {
    std::copy(out, out + samples, denoised);
    use_denoised[size_t(centre)] = 1;
    pass();
  }
}

// Writes the frame as a one-frame movie, carrying a ProRes RAW source's metadata.
int write_preview_movie(const char* input, const ClipReader& clip, const char* output, const uint16_t* frame) {
  std::vector<uint8_t> encoded;
  try {
    encoded.resize(kEncodeBufferBytes);
  } catch (const std::bad_alloc&) {
    return engine_memory_error;
  }
  MovWriter writer;  // abandoned, leaving nothing behind, unless closed
  if (mov_writer_open(&writer, output, clip.width, clip.height) != 0) return engine_output_error;
  if (clip.format == prores_raw_mov) (void)mov_writer_copy_metadata(&writer, input);
  if (mov_writer_write_mosaic(&writer, frame, encoded) != 0) return engine_encode_error;
  return mov_writer_close(&writer) == 0 ? engine_ok : engine_encode_error;
}

int run_preview(ClipReader& clip, const char* input, int frame_index, const DenoiseParams& params,
                const char* output) {
  const PreviewPlacement placement = preview_placement(frame_index, params.windowSize, clip.frame_count);
  if (placement.count < 1) return engine_input_error;
  const int width = clip.width, height = clip.height, pw = width / 2, ph = height / 2;
  const size_t samples = size_t(width) * size_t(height), plane_samples = size_t(pw) * size_t(ph);

  PreviewWindow window;
  FlowSet flow;
  std::vector<uint16_t> out;
  try {
    window.frames.assign(size_t(placement.count), std::vector<uint16_t>(samples));
    window.planes.assign(size_t(placement.count), std::vector<uint16_t>(plane_samples));
    flow.allocate(plane_samples);
    out.resize(samples);
  } catch (const std::bad_alloc&) {
    return engine_memory_error;
  }
  FixedPattern fixed;
  fixed_pattern_open(&fixed.correction, params, input, width, height, FixedPatternReport::quiet);

  for (int i = 0; i < placement.first; ++i) {
    if (clip_read_frame(&clip, window.frames[0].data()) != 0) return engine_input_error;
  }
  const float prefilter_sigma = params.noiseSigma;
  int n = 0;
  for (; n < placement.count; ++n) {
    uint16_t* frame = window.frames[size_t(n)].data();
    if (clip_read_frame(&clip, frame) != 0) break;
    fixed_pattern_apply(fixed.correction, frame, width, height);
    green_plane(frame, width, height, window.planes[size_t(n)].data());
    bilateral_prefilter(window.planes[size_t(n)].data(), pw, ph, prefilter_sigma);
  }
  if (n == 0) return engine_input_error;
  window.frames.resize(size_t(n));
  const int centre = std::min(placement.centre, n - 1);

  if (clip.format == prores_raw_mov && set_frame_header_from_mov(input) != 0) {
    base::diag("preview: warning — could not read source frame header\n");
  }
  const float sigma = params.noiseSigma != 0 ? params.noiseSigma
                                             : estimate_noise_sigma(window.frames[size_t(centre)].data(), width, height);
  const NoiseModel noise = {positive_or(params.noiseBlackLevel, default_noise_model.black_level),
                            positive_or(params.noiseShotGain, default_noise_model.shot_gain),
                            positive_or(params.noiseReadNoise, default_noise_model.read_noise)};

  std::array<const uint16_t*, kMaxWindow> planes{};
  for (int i = 0; i < n; ++i) planes[size_t(i)] = window.planes[size_t(i)].data();
  if (engine_internal::compute_window_flow(planes.data(), n, centre, pw, ph, engine_internal::kComputedFlowRadius,
                                           flow) != 0) {
    // The preview goes on without motion compensation rather than fail.
    flow.clear();
    for (int p = 0; p < n; ++p) {
      if (p == centre) continue;
      std::fill(flow.x_storage(p), flow.x_storage(p) + plane_samples, 0.0f);
      std::fill(flow.y_storage(p), flow.y_storage(p) + plane_samples, 0.0f);
      flow.fx[size_t(p)] = flow.x_storage(p);
      flow.fy[size_t(p)] = flow.y_storage(p);
    }
  }
  int batch = 0;
  for (int p = 0; p < n; ++p) batch += p != centre && std::abs(p - centre) <= 2;
  base::diag("preview: tf_mode=%d, loaded=%d, center=%d, batch_n=%d, sigma=%.1f\n", params.tfMode, n, centre, batch,
             double(sigma));

  if (params.tfMode == 2) {
    temporal_stage(window, flow, centre, width, height, sigma, noise, out.data());
  } else {
    out = window.frames[size_t(centre)];
  }
  if (params.spatialStrength > 0) wavelet_denoise(out.data(), width, height, sigma, params.spatialStrength);
  // A refused model has said so once.
  if (params.useCNN && cnn_available() && !dncnn_refused() &&
      dncnn_apply(out.data(), width, height, kPreviewCnnStrength) != 0 && !dncnn_refused()) {
    base::diag("preview: CNN post-filter failed; the frame goes on without it\n");
  }
  sharpen(out.data(), width, height, kPreviewSharpenAmount, sigma);
  return write_preview_movie(input, clip, output, out.data());
}

}  // namespace

PreviewPlacement preview_placement(int frame_index, int window_size, int frame_count) {
  const int u = std::min({window_size, frame_count, kMaxWindow});
  if (u < 1) return {0, 0, 0};
  int first = std::max(0, frame_index - u / 2);
  if (first + u > frame_count) first = frame_count - u;
  first = std::max(first, 0);
  const int count = first + u > frame_count ? frame_count - first : u;
  const int centre = std::clamp(frame_index - first, 0, count - 1);
  return {first, count, centre};
}

int preview(const char* input, int frame_index, const DenoiseParams* params, const char* output) {
  if (!input || !output || !params) return engine_input_error;
  if (base::same_place(input, output)) {
    base::diag("preview: output path '%s' is the input\n", output);
    return engine_output_error;
  }
  ClipReader clip{};
  if (clip_open(&clip, input) != 0) return engine_input_error;
  ClipCloser closer{clip};
  try {
    return run_preview(clip, input, frame_index, *params, output);
  } catch (const std::bad_alloc&) {
    return engine_memory_error;
  }
}
