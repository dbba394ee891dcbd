// The table of temporal filters a job can run. The pipeline (and the preview, which runs the
// pipeline up to one frame) looks its filter up once by tfMode and reads every decision that
// depends on the filter from the row, never from the mode.
//
// New filters are new rows, each selected by its own lookup key and left to its own entry point
// through a run adapter:
// - the GPU bilateral filter: a row of tfMode 2 placed before the CPU one, usable when
//   gpu_available(); temporal_filter_for then takes the first usable row of a mode;
// - its CPU executor (the GPU kernels' arithmetic run on the host, for checking them): a row
//   of the same mode usable only when the reference switch asks for it, placed before both;
// - the RGB filter: a row the RGB pipeline looks up, with a run over the three colour planes.
#pragma once

#include <cstdint>
#include <span>

#include "filters/nlm_filter.h"
#include "filters/temporal_filter.h"

namespace engine_internal {

// Scratch the filters keep between the frames of one job, owned by the job's pipeline.
struct TemporalScratch {
  NlmWorkspace nlm;
};

// What a filter gets from the job beyond its window.
struct TemporalJob {
  SensorNoise noise;
  float white_level;    // where the sensor clips, 16-bit code values
  float strength;       // the job's (kDefaultStrength when the caller gave none)
  float noise_sigma;    // resolved: the job's additive noise
  NlmShape nlm_shape;   // the job's NLM weight shape
  int neighbour_limit;  // frames the bilateral filter may use (the frame's switches)
  // Ring slot of each window index, and whether it is read from the denoised ring, for the
  // filters that read their frames from the ring (tf_frame_slot, tf_denoised_slot).
  const int* slot_of;
  const int* use_denoised;
  TemporalScratch* scratch;
};

// Denoises window.frames[window.centre] into out (window.width * window.height samples).
using TemporalRun = void (*)(uint16_t* out, const TemporalWindow& window, const TemporalJob& job);

struct TemporalFilter {
  int tf_mode;              // the DenoiseParams::tfMode that selects it; -1: every mode no row names
  const char* name;         // in the frame-0 line
  const char* tag;          // in the per-frame lines
  int flow_radius;          // neighbours within it get computed flow (engine/window_flow.h)
  bool reads_denoised;      // earlier frames may come from the denoised ring (the frame's cache switch)
  bool flow_before_filter;  // the next window's flow starts before this frame is filtered
  bool guided_pass;         // filtered again with flow from its own result (the frame's guided switch)
  bool fits_noise_model;    // without a given model, measures one over the job's range
  // Filter scratch in frames and planes of 16-bit samples, for the job's memory estimate.
  int scratch_frames, scratch_planes;
  TemporalRun run;
};

// Every row, in lookup order.
std::span<const TemporalFilter> temporal_filters();

// The row tf_mode selects: the first that names it, else the one for every other mode.
const TemporalFilter& temporal_filter_for(int tf_mode);

}  // namespace engine_internal
