// One denoised frame for the window's before/after view: the job's own filtering of the frame,
// the preview's post stages, and a one-frame ProRes RAW movie.
#include "engine/preview.h"

#include <algorithm>
#include <new>

#include "base/diag.h"
#include "base/files.h"
#include "codecs/prores_raw.h"
#include "codecs/quicktime.h"
#include "engine/denoise_core.h"
#include "engine/job_settings.h"
#include "engine/output.h"
#include "engine/window_flow.h"
#include "filters/spatial.h"

namespace {

constexpr float kPreviewSharpenAmount = 0.45f;

// Ties clip_close to scope exit, so each early return in preview releases the reader. It holds a
// reference, so the clip must be declared before it and outlive it.
struct ClipCloser {
  ClipReader& clip;
  ~ClipCloser() { clip_close(&clip); }
};

// Writes the frame as a one-frame movie that keeps what a job's movie keeps of its source.
int write_preview_movie(const char* input, const ClipReader& clip, const char* output, const uint16_t* frame) {
  std::vector<uint8_t> encoded;
  try {
    encoded.resize(kEncodeBufferBytes);
  } catch (const std::bad_alloc&) {
    return engine_memory_error;
  }
  // Failing to read the source's frame header is only reported: the movie is still written, so a
  // preview can succeed without it.
  if (clip.format == prores_raw_mov && set_frame_header_from_mov(input) != 0) {
    base::diag("preview: warning — could not read source frame header\n");
  }
  MovWriter writer;  // abandoned, leaving nothing behind, unless closed
  if (mov_writer_open(&writer, output, clip.width, clip.height) != 0) return engine_output_error;
  carry_source_metadata(&writer, input, clip);
  if (mov_writer_write_mosaic(&writer, frame, encoded) != 0) return engine_encode_error;
  return mov_writer_close(&writer) == 0 ? engine_ok : engine_encode_error;
}

}  // namespace

PreviewPlacement preview_placement(int frame_index, int window_size, int frame_count) {
  // The shortest of the requested window, the clip and kMaxWindow wins, so a short clip gives a
  // shorter window; an empty clip or a window below 1 gives count 0, which callers must test.
  const int u = std::min({window_size, frame_count, engine_internal::kMaxWindow});
  if (u < 1) return {0, 0, 0};
  int first = std::max(0, frame_index - u / 2);
  // Near the clip's end the window slides back instead of shrinking. Frame 98 of 100 with a window
  // of 5 starts at 96, would end at 101, and so moves to 95, leaving the frame at position 3.
  if (first + u > frame_count) first = frame_count - u;
  first = std::max(first, 0);
  const int count = first + u > frame_count ? frame_count - first : u;
  // The clamp also handles an index outside the clip: 150 in that same clip gives first 95 and
  // position 4, the last frame, while a negative index gives position 0 of a window starting at 0.
  const int centre = std::clamp(frame_index - first, 0, count - 1);
  return {first, count, centre};
}

int preview_range_end(const PreviewPlacement& placement, int frame_count) {
  // The job's window sits around a frame while half a window follows it inside the range, and
  // the range must hold a whole window for the job to use the same window length.
  const int frame = placement.first + placement.centre;
  // For window 5, frame 0 needs 0 + 2 + 1 = 3 frames after it is centred, but a whole window needs
  // 5, so the end is 5. For window 4, frame 50 (first 48) ends at 53, one past its window's 52.
  return std::min(frame_count, std::max(frame + placement.count / 2 + 1, placement.first + placement.count));
}

int render_preview_frame(ClipReader& clip, const char* input, int frame_index, const DenoiseParams& params,
                         std::vector<uint16_t>& frame, float* sigma) {
  if (params.windowSize < 1) return engine_input_error;
  const PreviewPlacement placement = preview_placement(frame_index, job_window(params), clip.frame_count);
  if (placement.count < 1) return engine_input_error;
  const int width = clip.width, height = clip.height;
  try {
    // Sized once here because capture.out keeps a raw pointer into it; resizing the vector before
    // denoise_capture returns would leave that pointer dangling.
    frame.assign(size_t(width) * size_t(height), 0);
  } catch (const std::bad_alloc&) {
    return engine_memory_error;
  }
  DenoiseParams job = params;
  // Only this copy gets the narrowed range; the caller's own start and end travel separately in
  // capture.job_start and capture.job_end.
  job.startFrame = placement.first;
  job.endFrame = preview_range_end(placement, clip.frame_count);
  engine_internal::FrameCapture capture;
  capture.frame = placement.first + placement.centre;
  capture.out = frame.data();
  capture.job_start = params.startFrame;
  capture.job_end = params.endFrame;
  const int captured = engine_internal::denoise_capture(clip, input, job, capture);
  if (captured != engine_ok) return captured;
  base::diag("preview: tf_mode=%d, loaded=%d, center=%d, batch_n=%d, sigma=%.1f\n", params.tfMode, capture.loaded,
             capture.centre, capture.computed_flows, double(capture.noise_sigma));
  // Uses the sigma measured by the capture, so it must follow denoise_capture, and it runs before
  // the CNN, which takes the wavelet stage's result.
  if (params.spatialStrength > 0) {
    wavelet_denoise(frame.data(), width, height, capture.noise_sigma, params.spatialStrength);
  }
  if (const int cnn = engine_internal::job_cnn_pass(params, frame.data(), width, height); cnn != engine_ok) {
    return cnn;
  }
  // Written on success only; a caller that doesn't need the value may pass null.
  if (sigma) *sigma = capture.noise_sigma;
  return engine_ok;
}

int preview(const char* input, int frame_index, const DenoiseParams* params, const char* output) {
  if (!input || !output || !params) return engine_input_error;
  // Tested before the clip is opened, since writing the movie would otherwise replace the source
  // being read.
  if (base::same_place(input, output)) {
    base::diag("preview: output path '%s' is the input\n", output);
    return engine_output_error;
  }
  ClipReader clip{};
  if (clip_open(&clip, input) != 0) return engine_input_error;
  ClipCloser closer{clip};
  try {
    std::vector<uint16_t> frame;
    float sigma = 0;
    const int rendered = render_preview_frame(clip, input, frame_index, *params, frame, &sigma);
    if (rendered != engine_ok) return rendered;
    // Sharpening stays out of render_preview_frame, so its other callers get the frame without it.
    sharpen(frame.data(), clip.width, clip.height, kPreviewSharpenAmount, sigma);
    return write_preview_movie(input, clip, output, frame.data());
  } catch (const std::bad_alloc&) {
    return engine_memory_error;
  }
}
