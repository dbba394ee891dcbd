/*
 * Keeps one process-wide record of seconds per pipeline stage and turns it into a printed table of
 * totals and per-frame averages. Time added through the reference from stage_times() stays there
 * until print_timing_summary reports it and clears it, so the next run starts from zero.
 */
#include "engine/stage_times.h"

#include "base/diag.h"

namespace engine_internal {

StageTimes& stage_times() {
  static StageTimes times;
  return times;
}

void print_timing_summary(double wall_seconds) {
  StageTimes& t = stage_times();
  const double n = t.frames;
  // decode and preproc stay out of the sum because the table lists them indented under Frame I/O,
  // which is already counted.
  const double stage_sum =
      t.optical_flow + t.temporal_filter + t.spatial + t.cnn + t.unsharp + t.encode_write + t.frame_io;
  base::diag("\n");
  base::diag("===== PIPELINE TIMING SUMMARY (%d frames) =====\n", t.frames);
  base::diag("  Optical flow:     %7.1fs  avg %.2fs/frame\n", t.optical_flow, t.optical_flow / n);
  base::diag("  Temporal filter:  %7.1fs  avg %.2fs/frame\n", t.temporal_filter, t.temporal_filter / n);
  base::diag("  Spatial denoise:  %7.1fs  avg %.3fs/frame\n", t.spatial, t.spatial / n);
  base::diag("  CNN post-filter:  %7.1fs  avg %.2fs/frame\n", t.cnn, t.cnn / n);
  base::diag("  Unsharp mask:     %7.1fs  avg %.3fs/frame\n", t.unsharp, t.unsharp / n);
  base::diag("  Encode + write:   %7.1fs  avg %.3fs/frame\n", t.encode_write, t.encode_write / n);
  base::diag("  Frame I/O:        %7.1fs  avg %.3fs/frame\n", t.frame_io, t.frame_io / n);
  base::diag("    decode:         %7.1fs  avg %.3fs/frame\n", t.decode, t.decode / n);
  base::diag("    preproc:        %7.1fs  avg %.3fs/frame\n", t.preproc, t.preproc / n);
  base::diag("  -------------------------------------------\n");
  base::diag("  Stage sum:        %7.1fs  (overlapped)\n", stage_sum);
  // For example, 48 frames in 24 s print 0.50s/frame and 2.0 fps; a wall time of zero gives 0.0
  // fps.
  base::diag("  Wall clock:       %7.1fs  avg %.2fs/frame  (%.1f fps)\n", wall_seconds, wall_seconds / n,
             wall_seconds > 0 ? n / wall_seconds : 0.0);
  base::diag("================================================\n\n");
  // t refers to the shared record, so this resets it for every caller and has to follow the last
  // print.
  t = StageTimes{};
}

}  // namespace engine_internal
