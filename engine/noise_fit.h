// The sensor noise model of a clip measured from its frames, for the HQ temporal filter, which
// needs variance(level) = gain * (level - black) + read^2 to hold across the whole range.
//
// Two kinds of evidence, both measured per 8 x 8 block of each colour plane from that colour's
// own black: the spatial one, a same-colour second-difference high-pass of one frame, and the
// temporal one, half the variance of the difference of two consecutive frames after aligning
// them by their global shift. Texture only adds to the first and motion only to the second, so
// per brightness bin each gives the low quantile of its blocks; where both exist and agree they
// are combined, where they disagree the lower one stands. A weighted line through the bins,
// outlying bins dropped, gives gain and read noise, which must then pass a check against the
// sensor's physics or be replaced by the largest plausible model under the measurements.
#pragma once

#include <cstdint>
#include <memory>

#include "engine/job_settings.h"

struct ClipReader;

// What the plausibility check knows of the sensor; 16-bit code values.
struct SensorRange {
  SiteBlack black = uniform_black(0);
  float white = 65535;
  int bits = 16;  // stored depth: one code step of it is 2^(16 - bits) 16-bit code values
};

// The limits a model must keep on a sensor, in 16-bit code values.
struct NoiseLimits {
  double min_gain, max_gain;  // per electron
  double min_read, max_read;  // at min_gain; the read floor also rises with the gain
  double read_floor(double gain) const;
};
NoiseLimits noise_limits(const SensorRange& sensor);

// Accumulates the block statistics of frames of one geometry (RGGB mosaics of 16-bit code
// values), then fits. Memory: a few floats per block of the frames added.
class NoiseFitter {
 public:
  NoiseFitter(int width, int height, const SiteBlack& black);
  ~NoiseFitter();
  NoiseFitter(const NoiseFitter&) = delete;
  NoiseFitter& operator=(const NoiseFitter&) = delete;

  // Spatial statistics of one frame.
  void add_frame(const uint16_t* frame);
  // Spatial statistics of both frames and temporal statistics of their difference; `next`
  // follows `frame` in the clip.
  void add_pair(const uint16_t* frame, const uint16_t* next);
  [[nodiscard]] NoiseFit fit(const SensorRange& sensor) const;

 private:
  struct Evidence;
  std::unique_ptr<Evidence> evidence_;
};

// The fit of a clip over its frames [start, end): up to kNoiseFitPairs pairs of consecutive
// frames spread over the range (a single frame when the range has one), read through `reader`,
// which must be open at its frame 0 and is left somewhere inside the range. Frames that cannot
// be read are passed over.
inline constexpr int kNoiseFitPairs = 5;
[[nodiscard]] ClipNoiseFit fit_clip_noise(ClipReader* reader, int start, int end, const SensorRange& sensor);

// "temporal", "spatial" or "temporal+spatial".
const char* noise_fit_method_name(NoiseFitMethod method);
