// Flow-guided non-local-means temporal filter on raw Bayer mosaics (CPU). Every pixel follows the
// flow of its 2 x 2 quad to one candidate in each neighbour, compares 3 x 3 same-colour patches
// and averages the warped neighbour values; the centre pixel always counts with weight 1.
#pragma once

#include <cstdint>
#include <vector>

#include "filters/temporal_filter.h"

// Fine-tuning of the weights; nlm_filter uses these defaults when given none.
struct NlmShape {
  float parity_gain = 1.0f;  // range sigma factor for pixels whose row and column parities agree
  float flow_sigma = 1.5f;   // plane pixels; motion weight exp(-|f|^2 / (2 flow_sigma^2)), cut at 3 flow_sigma
  float motion_k = 3.0f;     // how fast the patch threshold tightens with motion
};

// Denoises frames[centre] (width x height) into out (width * height values). For every window
// index i != centre with flow_x[i] non-null, frames[i] and flow_y[i] must be given too; flow
// planes are (width/2) x (height/2) in plane pixels, pointing from the centre to frame i.
// sigma <= 0 estimates the noise from the centre's green pairs; shape may be null. A trailing
// odd row or column has no flow vector and keeps the centre's values. out must not overlap
// any frame.
void nlm_filter(uint16_t* out, const uint16_t* const* frames, const float* const* flow_x, const float* const* flow_y,
                int count, int centre, int width, int height, float strength, float sigma, const NlmShape* shape);

// The accumulator planes and neighbour list of one filter call, kept by the caller so a job
// allocates them once per frame size. One call at a time per workspace.
struct NlmWorkspace {
  std::vector<Neighbour> neighbours;
  std::vector<float> weight_sum;
  std::vector<float> value_sum;
};

// As nlm_filter, with the caller's workspace (nlm_filter uses one of the process's, one call
// at a time).
void nlm_filter_window(NlmWorkspace& workspace, uint16_t* out, const TemporalWindow& window, float strength,
                       float sigma, const NlmShape* shape);

// The green-pair noise estimate nlm_filter uses for sigma <= 0 (already raised to at least 1).
[[nodiscard]] float nlm_estimate_sigma(const uint16_t* frame, int width, int height);
