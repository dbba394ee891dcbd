// The stages of hq_filter, one file each: the transform pair, the temporal fusion and the
// spatial stage. Packed planes are stored colour after colour, each pw * ph floats.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "filters/hq_filter.h"
#include "filters/hq_math.h"

namespace hq_internal {

// Entries per unit of transformed value of the tables on a grid of z.
inline constexpr int kZEntriesPerUnit = 64;

// A neighbour's view of the centre's level: whose clean levels above black are `gain` times the
// centre's. Its forward table takes each code value to the centre's level (the centre's expected
// transform at the level whose samples average to the neighbour's transform, divided by gain),
// and variance gives the noise variance of a mapped sample relative to a centre sample, on the
// grid of the centre's transformed values.
struct GainMap {
  float gain = 1.0f;
  std::vector<float> forward;   // every 16-bit code value
  std::vector<float> variance;  // centre z * kZEntriesPerUnit, clamped to the last entry
};

// Forward table over every 16-bit code value and the unbiased inverse of one noise model.
class Transform {
 public:
  // False when the model is unusable or memory ran out.
  [[nodiscard]] bool build(const HqNoiseModel& noise);
  [[nodiscard]] bool matches(const HqNoiseModel& noise) const;

  float forward(uint16_t v) const { return forward_[v]; }
  const float* forward_table() const { return forward_.data(); }
  // The code value whose noisy samples transform to z on average, rounded and clamped.
  uint16_t inverse(float z) const;
  // The same, unrounded.
  float clean_value(float z) const;
  // The expected transformed value of a sample with lambda photo-electrons on average.
  double expected(double lambda) const;
  // Fills map for a gain (positive, finite); false when memory ran out.
  [[nodiscard]] bool build_gain_map(float gain, GainMap& map) const;

 private:
  HqNoiseModel model_{};
  bool built_ = false;
  std::vector<float> forward_;
  std::vector<float> inverse_;    // code values on a uniform grid of z
  std::vector<double> expected_;  // expected transform on a lambda grid up to the closed form
  double lambda_min_ = 0.0;       // the first point of that grid
  double sigma_ = 0.0;            // read noise in electrons
  float z_scale_ = 0.0f;          // grid entries per unit of z
};

// The expected transformed value of a sample with lambda photo-electrons on average (negative
// lambda: a pure Gaussian offset below black), sigma = read / gain. Exposed for the tests.
[[nodiscard]] double expected_vst(double lambda, double sigma);

struct Neighbour {
  const uint16_t* frame;
  const float* flow_x;
  const float* flow_y;
  const GainMap* gain = nullptr;  // null: at the centre's level
  float time = 0.0f;              // frames from the centre, signed: the fitted flow is time * velocity
};

struct FusionJob {
  const Neighbour* neighbours = nullptr;
  int neighbour_count = 0;
  int width = 0;  // mosaic row length
  int pw = 0, ph = 0;
  const float* forward = nullptr;  // transform table
  float sharpness = 0.0f;          // match_weight's
  const float* centre = nullptr;   // 4 planes
  float* fused = nullptr;          // 4 planes out
  float* variance = nullptr;       // 1 plane out: noise variance of the fused value
  // Neighbour samples at or below clip_low or at or above clip_high are clipped; they are
  // left out where the centre's same sample is not.
  const uint16_t* centre_frame = nullptr;
  uint16_t clip_low = 0, clip_high = 65535;
  // Per-pixel velocity fitted over the window (plane pixels per frame), or null: each
  // neighbour then also tries the fitted flow and keeps whichever matches better.
  const float* velocity_x = nullptr;
  const float* velocity_y = nullptr;
};

// Fills job.fused and job.variance. Tiles run in parallel; each pixel's sums run in neighbour
// order.
void fuse(const FusionJob& job);
// One tile of fuse, counted in tiles down and across.
void fuse_tile(const FusionJob& job, int tile_row, int tile_column);

// The gain of a neighbour's brightness over the centre's (above black), from block sums along
// the flow; 1 where the blocks that carry a reliable ratio are too few or disagree (another
// scene, strong motion) or the gain is too small to matter.
[[nodiscard]] float neighbour_gain(const uint16_t* centre, const Neighbour& n, int width, int height,
                                   const HqNoiseModel& noise, uint16_t clip_low, uint16_t clip_high);

// The least-squares velocity through the origin of every pixel's flows, each neighbour's flow
// taken as time * velocity: sum(time * flow) / sum(time^2) over the neighbours whose flow at
// that pixel is usable (finite and under a plane size). Flow estimated on noisy frames errs
// independently from neighbour to neighbour, so where the motion is steady the fit is far more
// accurate than any one flow. Pixels without a usable flow get velocity 0. Rows run in
// parallel; each pixel's sums run in neighbour order.
void fit_velocity(const Neighbour* neighbours, int count, int pw, int ph, float* velocity_x, float* velocity_y);

struct RefineJob {
  const Neighbour* neighbours = nullptr;
  int neighbour_count = 0;
  int width = 0;  // mosaic row length
  int pw = 0, ph = 0;
  const float* forward = nullptr;     // transform table
  const float* centre = nullptr;      // 4 planes
  const float* velocity_x = nullptr;  // 1 plane each, plane pixels per frame
  const float* velocity_y = nullptr;
  float* sums = nullptr;   // 5 * refine_grid_size(pw, ph) floats of scratch
  float* out_x = nullptr;  // 1 plane each; may not alias the velocity
  float* out_y = nullptr;
};

// Samples of the grid on which refine_velocity corrects the velocity.
[[nodiscard]] size_t refine_grid_size(int pw, int ph);

// One Gauss-Newton step on the velocity: every neighbour, moved by time * velocity, leaves a
// residual against the centre that the centre's gradient explains as a velocity error
// (residual + time * gradient . correction = 0, in least squares over all neighbours, colours
// and a window). Detail moved by a fraction of a pixel off cannot match; the fit of noisy
// flows leaves errors of that size. The sums are taken on every second pixel both ways and
// the correction, at most kMaxCorrection, holds for the 2 x 2 pixels of each. Neighbours whose
// residual is far above the noise (occlusion) count less, and where the window's detail does
// not stand above the noise the correction shrinks towards none. Rows run in parallel; every sum runs
// in a fixed order.
void refine_velocity(const RefineJob& job);

// How fast a neighbour's weight falls with the patch distance's excess over noise, at strength 1.
inline constexpr float kSharpness = 8.0f;
inline constexpr float kExactOnly = 1e30f;  // sharpness for strength 0

struct SpatialJob {
  int pw = 0, ph = 0;
  const float* input = nullptr;     // 4 planes
  const float* variance = nullptr;  // 1 plane
  const float* pilot = nullptr;     // 4 planes for the Wiener pass, null for hard thresholds
  float threshold = 0.0f;           // hard threshold in noise standard deviations
  float variance_scale = 1.0f;      // applied to the variance plane (strength squared)
  int step = 2;                     // spacing of the sliding blocks
  float* output = nullptr;          // 4 planes
  float* weights = nullptr;         // 1 plane of scratch
};

// Sliding 8 x 8 DCT across the four colours, aggregated. Planes smaller than a block are
// copied through.
void spatial(const SpatialJob& job);
// The DCT stage of the fused planes: hard thresholds into pilot, then the Wiener pass on that
// pilot into result (both 4 planes; weights 1 plane of scratch). Returns result.
const float* dct_stage(int pw, int ph, const float* fused, const float* variance, float strength, float* weights,
                       float* pilot, float* result);
// One block of spatial at origin (bx, by), added into job.output and job.weights.
void shrink_block(const SpatialJob& job, int bx, int by);

}  // namespace hq_internal
