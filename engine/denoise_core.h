// The RAW pipeline behind denoise_file.
#pragma once

#include "codecs/clip.h"
#include "engine/engine.h"

namespace engine_internal {

// Runs the job on an open mosaic clip (which the caller closes).
[[nodiscard]] int denoise_core(ClipReader& clip, const char* input, const char* output, const DenoiseParams& params,
                               ProgressCallback progress, void* context);

// The record denoise_last_report hands out; each job rewrites it.
JobReport& last_job_report();
// Keeps the last diagnostic line as the report's failure, unless it already holds one.
void note_failure(JobReport& report);

}  // namespace engine_internal
