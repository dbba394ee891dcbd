// Process-wide stage-time accumulators of the timing summary, in seconds.
#pragma once

#include <chrono>

namespace engine_internal {

struct StageTimes {
  double optical_flow = 0;
  double temporal_filter = 0;
  double spatial = 0;
  double cnn = 0;
  double unsharp = 0;
  double encode_write = 0;
  double frame_io = 0;
  double decode = 0;
  double preproc = 0;
  int frames = 0;
};

// The job's accumulators; one engine operation runs at a time in a process.
StageTimes& stage_times();

// Prints the summary for wall_seconds of wall clock and resets the accumulators.
void print_timing_summary(double wall_seconds);

inline double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace engine_internal
