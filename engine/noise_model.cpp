// The noise measurements: green-pair sigma over a frame and the three-parameter noise model
// (black level, shot gain, read noise) of a rectangle. All sums are in double precision: a
// 4K frame has millions of squared 16-bit differences.
#include "engine/noise_model.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "engine/engine.h"

namespace {

// Mean and variance of differences, accumulated one at a time.
struct DifferenceSums {
  double sum = 0, sum_squares = 0;
  int64_t count = 0;

  void add(double d) {
    sum += d;
    sum_squares += d * d;
    ++count;
  }
  // Half the variance of a difference of two samples is one sample's noise variance.
  [[nodiscard]] double sigma() const {
    const double n = double(count), mean = sum / n;
    return std::sqrt(std::max(0.0, sum_squares / n - mean * mean) * 0.5);
  }
};

// One side of the patch rectangle clipped to [0, limit) and moved to an even start, so the
// rectangle keeps the frame's RGGB phase.
struct Span {
  int64_t start;
  int64_t length;
};
Span clip_span(int64_t origin, int64_t length, int64_t limit) {
  Span span{std::max<int64_t>(origin, 0),
            origin + length > limit ? limit - std::max<int64_t>(origin, 0) : length + std::min<int64_t>(origin, 0)};
  if (span.start % 2 != 0) {
    ++span.start;
    --span.length;
  }
  return span;
}

constexpr int block_size = 16;
constexpr size_t max_blocks = 4096;

struct BlockStatistics {
  double mean;
  double variance;
};

// The 64 samples of a block at the first green site of each quad.
BlockStatistics green_block(const uint16_t* mosaic, int64_t width, int64_t top, int64_t left) {
  double sum = 0, sum_squares = 0;
  for (int64_t r = 0; r < block_size; r += 2) {
    const uint16_t* row = mosaic + (top + r) * width + left;
    for (int64_t c = 1; c < block_size; c += 2) {
      const double v = row[c];
      sum += v;
      sum_squares += v * v;
    }
  }
  constexpr double n = (block_size / 2) * (block_size / 2);
  const double mean = sum / n;
  return {mean, std::max(0.0, sum_squares / n - mean * mean)};
}

struct NoiseLine {
  double intercept;  // read noise variance
  double slope;      // shot gain
};

// Least squares of block variance against block level above black.
NoiseLine fit_noise_line(const std::vector<BlockStatistics>& blocks, double black) {
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (const BlockStatistics& b : blocks) {
    const double x = std::max(0.0, b.mean - black), y = b.variance;
    sx += x;
    sy += y;
    sxx += x * x;
    sxy += x * y;
  }
  const double s = double(blocks.size());
  const double determinant = s * sxx - sx * sx;
  if (std::abs(determinant) < 1e-6) return {sy / s, 0.0};
  return {(sxx * sy - sxy * sx) / determinant, (s * sxy - sy * sx) / determinant};
}

// Standard error of the line's slope: the scatter of the block variances about the line over
// the spread of the levels (infinite when the levels do not spread).
double slope_standard_error(const std::vector<BlockStatistics>& blocks, double black, const NoiseLine& line) {
  const double n = double(blocks.size());
  if (n < 3) return std::numeric_limits<double>::infinity();
  double sx = 0;
  for (const BlockStatistics& b : blocks) sx += std::max(0.0, b.mean - black);
  const double mean_x = sx / n;
  double residual = 0, spread = 0;
  for (const BlockStatistics& b : blocks) {
    const double x = std::max(0.0, b.mean - black);
    const double r = b.variance - line.intercept - line.slope * x;
    residual += r * r;
    spread += (x - mean_x) * (x - mean_x);
  }
  return spread > 0 ? std::sqrt(residual / (n - 2) / spread) : std::numeric_limits<double>::infinity();
}

}  // namespace

// Above this ratio of the mean block variance to the green-pair variance, the block variances
// carry texture: adjacent green pairs see little of it, 16 x 16 blocks all of it. Pure noise
// gives a ratio near 1 (both average the noise over the same levels).
constexpr double kTexturedVarianceRatio = 2.0;
constexpr double kGainStandardErrors = 2.0;

int profile_noise_patch_with_black(const uint16_t* mosaic, int width, int height, int x, int y, int w, int h,
                                   float black_level, NoisePatchResult* result) {
  if (!result) return -1;
  std::memset(result, 0, sizeof *result);
  if (!mosaic || width <= 0 || height <= 0) return -1;
  const Span columns = clip_span(x, w, width), rows = clip_span(y, h, height);
  if (columns.length <= 31 || rows.length <= 31) return -1;
  const int64_t stride = width, x0 = columns.start, y0 = rows.start;

  DifferenceSums pairs;
  double level_sum = 0;
  for (int64_t r = 0; r + 1 < rows.length; r += 2) {
    const uint16_t* even = mosaic + (y0 + r) * stride + x0;
    const uint16_t* odd = even + stride;
    for (int64_t k = 0; k + 2 < columns.length; k += 2) {
      const double g1 = even[k + 1], g2 = odd[k];
      pairs.add(g1 - g2);
      level_sum += (g1 + g2) / 2;
    }
  }
  const double mean_level = level_sum / double(pairs.count);
  const double pair_sigma = pairs.sigma();
  result->sigma = float(pair_sigma);
  result->meanLevel = float(mean_level);

  std::vector<BlockStatistics> blocks;
  for (int64_t top = y0; top + block_size <= y0 + rows.length && blocks.size() < max_blocks; top += block_size)
    for (int64_t left = x0; left + block_size <= x0 + columns.length && blocks.size() < max_blocks; left += block_size)
      blocks.push_back(green_block(mosaic, stride, top, left));

  double black = black_level;
  if (!(black > 0)) {
    // The darkest blocks (about the 5th percentile) stand for the black level.
    std::vector<double> means(blocks.size());
    std::transform(blocks.begin(), blocks.end(), means.begin(), [](const BlockStatistics& b) { return b.mean; });
    std::sort(means.begin(), means.end());
    black = means[means.size() / 20];
  }
  const NoiseLine line = fit_noise_line(blocks, black);

  result->blackLevel = float(black);
  result->shotGain = float(std::max(0.0, line.slope));
  result->readNoise = float(std::sqrt(std::max(0.0, line.intercept)));
  result->valid = 1;
  const double variance = std::max(0.0, mean_level - black) * double(result->shotGain) + std::max(0.0, line.intercept);
  if (variance > 0) result->sigma = float(std::sqrt(variance));
  double block_variance = 0;
  for (const BlockStatistics& b : blocks) block_variance += b.variance;
  block_variance /= double(blocks.size());
  if (block_variance > kTexturedVarianceRatio * pair_sigma * pair_sigma) return noise_patch_textured;
  // A gain within two standard errors of 0 is not measured: the blocks' levels spread too little
  // (a single flat grey, or all at black) to tell shot noise from read noise.
  if (!(line.slope > kGainStandardErrors * slope_standard_error(blocks, black, line))) return noise_patch_narrow_levels;
  return 0;
}

void profile_noise_patch(const uint16_t* mosaic, int width, int height, int x, int y, int w, int h,
                         NoisePatchResult* result) {
  (void)profile_noise_patch_with_black(mosaic, width, height, x, y, w, h, 0.0f, result);
}

float motion_statistics(const float* const* flow_x, const float* const* flow_y, int count, int centre, int pw, int ph,
                        float* mean_flow) {
  const size_t plane = pw > 0 && ph > 0 ? size_t(pw) * size_t(ph) : 0;
  double neighbour_sum = 0;
  int neighbours = 0;
  for (int j = 0; flow_x && flow_y && j < count; ++j) {
    if (j == centre || !flow_x[j] || !flow_y[j]) continue;
    double sum = 0;
    int used = 0;
    for (size_t i = 0; i < plane; i += 16) {
      const double fx = flow_x[j][i], fy = flow_y[j][i];
      const double magnitude = std::sqrt(fx * fx + fy * fy);
      if (magnitude < 20) {
        sum += magnitude;
        ++used;
      }
    }
    if (used == 0) continue;
    neighbour_sum += sum / used;
    ++neighbours;
  }
  const float mean = neighbours ? float(neighbour_sum / neighbours) : 0.0f;
  if (mean_flow) *mean_flow = mean;
  return 0.3f + 0.3f * std::min(1.0f, mean / 3.0f);
}
