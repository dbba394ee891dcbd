/*
 * Runs one job from path to result code: the entry clears the process's job report, then opens the
 * clip and hands it to the RGB or the mosaic pipeline, with zero-filled parameters standing in for
 * a null record. The pipelines borrow the open clip, so it is closed here once they return. A
 * result other than success or cancellation leaves its diagnostic line in the report.
 */
#include <string>

#include "base/diag.h"
#include "engine/denoise_core.h"
#include "engine/engine.h"

namespace {

int run_job(const char* input, const char* output, const DenoiseParams* params, ProgressCallback progress,
            void* context) {
  ClipReader clip{};
  // Kept for comparison, so that a line left by an earlier job is not taken for this failure.
  const std::string before_open = base::diag_last_line();
  if (!input || !output || clip_open(&clip, input) != 0) {
    // The reader's own line says why; it is the failure a front end shows.
    if (base::diag_last_line() != before_open) engine_internal::note_failure(engine_internal::last_job_report());
    base::diag("denoise_file: cannot open input '%s'\n", input ? input : "(null)");
    return engine_input_error;
  }
  if (clip.is_rgb) {
    base::diag("denoise_file: RGB input detected (format=%d) — routing to RGB pipeline (ProRes 4444 XQ output)\n",
               int(clip.format));
    const DenoiseParams defaults{};
    const int result =
        engine_internal::denoise_file_rgb(clip, input, output, params ? *params : defaults, progress, context);
    clip_close(&clip);
    return result;
  }
  const DenoiseParams defaults{};
  const int result = engine_internal::denoise_core(clip, input, output, params ? *params : defaults, progress, context);
  clip_close(&clip);
  return result;
}

}  // namespace

int denoise_file(const char* input, const char* output, const DenoiseParams* params, ProgressCallback progress,
                 void* context) {
  JobReport& report = engine_internal::last_job_report();
  report = JobReport{};
  const int result = run_job(input, output, params, progress, context);
  if (result != engine_ok && result != engine_cancelled) engine_internal::note_failure(report);
  return result;
}
