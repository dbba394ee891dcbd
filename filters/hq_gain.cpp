// Brightness of a neighbour against the centre for hq_filter. A fade, a flash or an exposure
// change scales every level above black by one factor; the fusion maps such a neighbour to the
// centre's level instead of averaging the two. The factor is the median over blocks of the
// ratio of their sums along the flow (clipped samples left out of both): blocks too dark for a
// ratio within a few per cent are left out, and blocks that disagree (a cut to another scene, much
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
constexpr double kMaxSpread = 0.1;         // interquartile range of the blocks' log ratios
constexpr double kMinLogGain = 0.005;      // below this the neighbour stays as it is
constexpr double kSignificance = 3.0;      // standard errors of the median a gain must exceed
constexpr double kMaxLogGain = 2.7725887;  // ln 16: beyond, no gain of one scene

// Sums above black of the centre's block at (x0, y0) and the neighbour's at (x1, y1) over the
// four colours, where neither sample is clipped; false when fewer than half are left.
bool block_sums(const uint16_t* centre, const uint16_t* other, int width, int x0, int y0, int x1, int y1, float black,
                uint16_t clip_low, uint16_t clip_high, double* own, double* theirs, double* samples) {
  // 1024 samples of 16 bits fit 32-bit sums; branch-free so the rows vectorise.
  uint32_t a = 0, b = 0, n = 0;
  for (int y = 0; y < 2 * kBlockSide; ++y) {
    const uint16_t* row0 = centre + size_t(2 * y0 + y) * size_t(width) + size_t(2 * x0);
    const uint16_t* row1 = other + size_t(2 * y1 + y) * size_t(width) + size_t(2 * x1);
    for (int x = 0; x < 2 * kBlockSide; ++x) {
      const uint32_t u = row0[x], v = row1[x];
      const uint32_t keep =
          uint32_t(u > clip_low) & uint32_t(u < clip_high) & uint32_t(v > clip_low) & uint32_t(v < clip_high);
      a += keep * u;
      b += keep * v;
      n += keep;
    }
  }
  if (2 * n < 4 * kBlockSide * kBlockSide) return false;
  *own = double(a) - double(black) * double(n);
  *theirs = double(b) - double(black) * double(n);
  *samples = double(n);
  return true;
}

}  // namespace

float neighbour_gain(const uint16_t* centre, const Neighbour& n, int width, int height, const HqNoiseModel& noise,
                     uint16_t clip_low, uint16_t clip_high) {
  const int pw = width / 2, ph = height / 2;
  const double read = double(noise.read_noise) / double(noise.shot_gain);
  double samples = 0.0;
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
      if (!block_sums(centre, n.frame, width, bx, by, x, y, noise.black_level, clip_low, clip_high, &own, &other,
                      &samples) ||
          !reliable(own) || !reliable(other))
        continue;
      ratios.push_back(std::log(other / own));
    }
  if (ratios.size() < kMinBlocks) return 1.0f;
  std::sort(ratios.begin(), ratios.end());
  const size_t last = ratios.size() - 1;
  const double median = 0.5 * (ratios[last / 2] + ratios[(last + 1) / 2]);
  const double spread = ratios[(3 * last) / 4] - ratios[last / 4];
  // The median's standard error, from the spread as a normal sample's: a gain it could explain
  // is no gain (a few blocks of a small frame with motion scatter by a per cent or two).
  const double error = 1.2533 * (spread / 1.349) / std::sqrt(double(ratios.size()));
  const double least = std::max(kMinLogGain, kSignificance * error);
  if (spread > kMaxSpread || std::fabs(median) < least || std::fabs(median) > kMaxLogGain) return 1.0f;
  return float(std::exp(median));
}

}  // namespace hq_internal
