// High-quality temporal filter for raw RGGB mosaics (CPU). Every sample is variance-stabilised
// with the sensor's noise model (generalised Anscombe, unit noise), each neighbour's four colour
// planes are warped to the centre along the flow, and each neighbour is weighted per pixel by
// how well a 5 x 5 x 4-colour patch around it matches the centre at that known noise level
// (its unmoved samples stand in where they match better), so occluded or mis-tracked areas
// fall back to the centre. A neighbour brighter or darker than the centre as a whole (a fade,
// a flash) is first mapped to the centre's level; one whose local mean still differs beyond
// the noise (flicker) is left out there. A clipped centre sample (at the white level or the
// code-0 floor) stays clipped where the temporal estimate puts its level at the clip; a mapped
// neighbour's clipped samples are left out where the centre's are not. Each neighbour also
// tries the flow of a velocity fitted per pixel over all the window's flows and refined
// against the frames (steady motion is then tracked far more closely than any one noisy flow
// tracks it), keeping whichever matches better. The fused planes, whose per-pixel noise
// variance is tracked, then go through a sliding 8 x 8 DCT stage across the four colours (hard
// thresholds, then a Wiener pass on that pilot) before an unbiased inverse transform.
#pragma once

#include <cstdint>

#include "filters/temporal_filter.h"

// Sensor noise (as SensorNoise) and where the sensor clips.
struct HqNoiseModel {
  float black_level = kDefaultSensorNoise.black_level;
  float shot_gain = kDefaultSensorNoise.shot_gain;    // code values per photo-electron
  float read_noise = kDefaultSensorNoise.read_noise;  // standard deviation
  float white_level = 65535.0f;                       // where the sensor clips (full scale if not above black)
};

// Denoises frames[centre] (width x height) into out (width * height values). For every window
// index i != centre with flow_x[i] non-null, frames[i] and flow_y[i] must be given too and hold
// raw (not yet denoised) samples of the same noise; flow planes are (width/2) x (height/2) in
// plane pixels, pointing from the centre to frame i. strength scales every threshold (1 is the
// default, 0 keeps only exact temporal matches and no spatial stage). A trailing odd row or
// column keeps the centre's values; so does the whole frame when a size is below 2, the model
// is unusable (gain not positive, read noise negative, either not finite) or memory runs out. out must not
// overlap any frame. Results do not depend on the number of threads.
void hq_filter(uint16_t* out, const uint16_t* const* frames, const float* const* flow_x, const float* const* flow_y,
               int count, int centre, int width, int height, const HqNoiseModel& noise, float strength);
