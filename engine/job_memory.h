// What a RAW job needs in memory, estimated from the buffers the pipeline sizes, and whether the
// system can still give it: checked before any frame-sized buffer exists.
#pragma once

#include <cstdint>

#include "engine/engine.h"

namespace engine_internal {

// Bytes a job over width x height frames with a window of `window` frames holds at its peak:
// the frame ring, planes and flow sets, output frames, the reader's, filter's, flow's and
// writer's scratch. An estimate from the buffers the pipeline allocates, on the safe side.
uint64_t job_memory_bytes(const DenoiseParams& params, int window, int width, int height);
// The largest window up to `window` whose job fits in `available` bytes; 0 when none does.
int window_that_fits(const DenoiseParams& params, int window, int width, int height, uint64_t available);

// Whether the job fits in what the system can still give; if not, says so with the figures.
bool job_memory_fits(const DenoiseParams& params, int window, int width, int height);
// The line of a job whose buffers could not be allocated after all, with their size.
void report_job_memory_failure(const DenoiseParams& params, int window, int width, int height);

}  // namespace engine_internal
