// Temporal filter for RGB clips (CPU). Each RGB pixel is held as a quad R, G / G, B, so that
// the HQ filter's machinery fuses it unchanged: the window's neighbours are warped to the
// centre along full-resolution flow and weighted per pixel by a 5 x 5 patch match at the
// frame's noise level, then the fused frame goes through the sliding 8 x 8 DCT stage taken
// across the quad's colours — a decorrelated space of luma (R + 2G + B), R - B and
// R + B - 2G — with hard thresholds and a Wiener pass. The noise is white, one level for the
// three channels, measured on the frame when not given.
#pragma once

#include <cstdint>

struct RgbTemporalSettings {
  int32_t window = 15;    // frames
  float strength = 1.5f;  // 1.5 is the default filtering; 0 keeps only exact temporal matches
  float noise = 0.0f;     // standard deviation of each channel in 16-bit code values
};

// RGB frame (R, G, B planes of width * height) to its quads: a (2 width) x (2 height) mosaic
// holding R, G / G, B for every pixel. Over the pool.
void rgb_to_quads(const uint16_t* rgb, int width, int height, uint16_t* quads);

// Denoises the centre of a window into out (an RGB frame). quads[i] are the window's frames
// through rgb_to_quads; flow_x[i], flow_y[i] are width x height planes in pixels from the
// centre to frame i, null for the centre and for frames without flow. A noise not above 0 or
// not finite, a size below 2 or a shortage of memory copies the centre through. Results do
// not depend on the number of threads.
void rgb_temporal_filter(uint16_t* out, const uint16_t* const* quads, const float* const* flow_x,
                         const float* const* flow_y, int count, int centre, int width, int height,
                         const RgbTemporalSettings& settings);

// The noise standard deviation of an RGB frame in 16-bit code values, the mean of the three
// channels': each the median absolute response of a 3 x 3 mask that cancels smooth shading,
// scaled to a standard deviation, over the pixels whose neighbourhood is not clipped at 0 or
// 65535. 0 for frames below 3 x 3 or wholly clipped.
[[nodiscard]] float estimate_rgb_noise(const uint16_t* rgb, int width, int height);
