// The records every temporal filter shares: the sensor's noise (base/sensor_noise.h), the
// window of frames and flows a filter fuses into its centre frame, and one neighbour of that
// centre. Each filter keeps its own entry point; the engine's table of filters (engine/temporal_filters.h) adapts them
// to these records.
#pragma once

#include <cstdint>

#include "base/sensor_noise.h"

// frames[centre] and the frames around it, width x height mosaics (even sizes for flow). For
// every index i != centre, flow_x[i] and flow_y[i] are (width/2) x (height/2) planes in plane
// pixels from the centre to frame i, or null where frame i has no flow.
struct TemporalWindow {
  const uint16_t* const* frames;
  const float* const* flow_x;
  const float* const* flow_y;
  int count;
  int centre;
  int width, height;
};

// One frame fused into the centre, with its flow planes (as TemporalWindow's).
struct Neighbour {
  const uint16_t* frame;
  const float* flow_x;
  const float* flow_y;
};

// Window index i as a neighbour.
inline Neighbour window_neighbour(const TemporalWindow& window, int i) {
  return {window.frames[i], window.flow_x[i], window.flow_y[i]};
}
