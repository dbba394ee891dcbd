// Brightness of a neighbour against the centre for hq_filter. A fade, a flash or an exposure
// change scales every level above black by one factor; the fusion maps such a neighbour to the
// centre's level instead of averaging the two. The factor is the median over blocks of the
// ratio of their sums along the flow: blocks too dark for a ratio within a few per cent, or
// holding clipped samples, are left out, and blocks that disagree (a cut to another scene, much
// motion) mean there is no one factor.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "filters/hq_internal.h"

namespace hq_internal {

namespace {

constexpr int kBlockSide = 16;           // plane pixels
constexpr double kMaxRatioNoise = 0.04;  // relative standard deviation of a block's level
constexpr size_t kMinBlocks = 8;
constexpr double kMaxSpread = 0.1;       // interquartile range of the blocks' log ratios
constexpr double kMinLogGain = 0.005;    // below this the neighbour stays as it is
constexpr double kMaxLogGain = 2.7725887;  // ln 16: beyond, no gain of one scene

// Sum of a block's samples above black over the four colours; false when one is clipped.
bool block_sum(const uint16_t* frame, int width, int x0, int y0, float black, uint16_t clip_low,
               uint16_t clip_high, double* sum) {
  double s = 0.0;
  for (int y = 2 * y0; y < 2 * (y0 + kBlockSide); ++y) {
    const uint16_t* row = frame + size_t(y) * size_t(width);
    for (int x = 2 * x0; x < 2 * (x0 + kBlockSide); ++x) {
      const uint16_t v = row[x];
      if (v <= clip_low || v >= clip_high) return false;
      s += double(v);
    }
  }
  *sum = s - double(black) * double(4 * kBlockSide * kBlockSide);
  return true;
}

}  // namespace

float neighbour_gain(const uint16_t* centre, const Neighbour& n, int width, int height, const HqNoiseModel& noise,
                     uint16_t clip_low, uint16_t clip_high) {
  const int pw = width / 2, ph = height / 2;
  const double samples = 4.0 * kBlockSide * kBlockSide;
  const double read = double(noise.read_noise) / double(noise.shot_gain);
  // A level of lambda electrons per sample is known to kMaxRatioNoise from the block's sum.
  const auto reliable = [&](double sum) {
    const double lambda = sum / (samples * double(noise.shot_gain));
    return lambda > 0.0 && std::sqrt((lambda + read * read) / samples) <= kMaxRatioNoise * lambda;
  };
  std::vector<double> ratios;
  for (int by = 0; by + kBlockSide <= ph; by += kBlockSide)
    for (int bx = 0; bx + kBlockSide <= pw; bx += kBlockSide) {
      const size_t middle = size_t(by + kBlockSide / 2) * size_t(pw) + size_t(bx + kBlockSide / 2);
      const float fx = n.flow_x[middle], fy = n.flow_y[middle];
      if (!(std::fabs(fx) < float(pw) && std::fabs(fy) < float(ph))) continue;
      const int x = bx + int(std::lround(fx)), y = by + int(std::lround(fy));
      if (x < 0 || y < 0 || x + kBlockSide > pw || y + kBlockSide > ph) continue;
      double own = 0.0, other = 0.0;
      if (!block_sum(centre, width, bx, by, noise.black_level, clip_low, clip_high, &own) ||
          !block_sum(n.frame, width, x, y, noise.black_level, clip_low, clip_high, &other) || !reliable(own) ||
          !reliable(other))
        continue;
      ratios.push_back(std::log(other / own));
    }
  if (ratios.size() < kMinBlocks) return 1.0f;
  std::sort(ratios.begin(), ratios.end());
  const size_t last = ratios.size() - 1;
  const double median = 0.5 * (ratios[last / 2] + ratios[(last + 1) / 2]);
  const double spread = ratios[(3 * last) / 4] - ratios[last / 4];
  if (spread > kMaxSpread || std::fabs(median) < kMinLogGain || std::fabs(median) > kMaxLogGain) return 1.0f;
  return float(std::exp(median));
}

}  // namespace hq_internal
