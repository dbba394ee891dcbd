// The RAW pipeline behind denoise_file.
#pragma once

#include "engine/engine.h"
#include "formats/clip.h"

namespace engine_internal {

// Runs the job on an open mosaic clip (which the caller closes).
[[nodiscard]] int denoise_core(ClipReader& clip, const char* input, const char* output, const DenoiseParams& params,
                               ProgressCallback progress, void* context);

// The pipeline of RGB clips (is_rgb) on an open clip (which the caller closes): 0, -1 (no frame
// can be read), -2 (the output stage's cases), -3 (memory), -4 (a frame could not be written)
// or -5 (cancelled).
[[nodiscard]] int denoise_file_rgb(ClipReader& clip, const char* input, const char* output, const DenoiseParams& params,
                                   ProgressCallback progress, void* context);
// Per pixel 0.7152 G + 0.2126 R + 0.0722 B, rounded, at most 65535: the plane the RGB
// pipeline's flow follows.
void rgb_to_luma(const uint16_t* rgb, int width, int height, uint16_t* luma);

// One frame of a job as its pipeline filters it, before the CNN post-filter, for the preview:
// the job runs over its range without a writer (and without the timing summary or the
// first-frame dump) and stops once that frame is filtered.
struct FrameCapture {
  int frame = 0;            // absolute index in the clip, inside the job's range
  uint16_t* out = nullptr;  // width * height samples
  // Filled in when the frame is captured:
  float noise_sigma = 0;   // the job's noise sigma, resolved
  int loaded = 0;          // frames in the frame's window
  int centre = 0;          // the frame's position in it
  int computed_flows = 0;  // neighbours whose flow was computed rather than extrapolated
  // The range of the job the frame belongs to (startFrame, endFrame as DenoiseParams), which
  // the noise model is measured over, so the frame comes out as that job writes it.
  int job_start = 0, job_end = 0;
};
// 0, -1 (the range does not hold the frame, or a read failed before it), -3 (memory, flow).
[[nodiscard]] int denoise_capture(ClipReader& clip, const char* input, const DenoiseParams& params,
                                  FrameCapture& capture);

// The CNN post-filter of a job on one finished frame: when useCNN is set and its weights are
// found. 0, or -1 when the model the user asked for was refused (its output was not finite):
// the frame must not be written. Any other failure is reported and the frame goes on without it.
[[nodiscard]] int job_cnn_pass(const DenoiseParams& params, uint16_t* frame, int width, int height);

// The record denoise_last_report hands out; each job rewrites it.
JobReport& last_job_report();
// Keeps the last diagnostic line as the report's failure, unless it already holds one.
void note_failure(JobReport& report);

}  // namespace engine_internal
