// Noise-model fit. The high-pass is the separable [1 -2 1] x [1 -2 1] kernel on one colour
// plane: it cancels every signal that is linear along rows or columns, and on white noise of
// variance s^2 its output has variance 36 s^2. A block's mean square output / 36 is thus its
// noise variance plus whatever texture survives; texture only adds, so within a brightness bin
// the low quantile of block variances belongs to the flat blocks.
#include "engine/noise_fit.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "base/parallel.h"

namespace {

constexpr int kBlock = 8;  // colour-plane samples per block side
// Bins of equal width in sqrt(level - black), where shot noise is even: 43 bins over 16 bits,
// narrow in the shadows that fix the read noise.
constexpr double kBinWidth = 6.0;
constexpr int kBins = 43;
constexpr int kMinBlocksPerBin = 12;
constexpr size_t kMinBins = 4;
constexpr double kQuantile = 0.25;
// For pure noise the 25 % quantile of 8 x 8 block variances is 0.768 of the true variance, and
// its relative spread over n blocks is 0.45 / sqrt(n) (measured on 160 000 Gaussian blocks).
constexpr double kQuantileBias = 0.768;
constexpr double kQuantileSpread = 0.45;
// A bin further than this many spreads (or 5 %, for model error) from the line is dropped.
constexpr double kRejectSpreads = 4.0;
constexpr double kRejectFloor = 0.05;
// A bin within this many noise deviations of a clip level is left out.
constexpr double kClipMargin = 3.0;
constexpr double kMinReadVariance = 1.0;

struct Block {
  double level;
  double variance;  // < 0: unusable
  int colour;       // site of the RGGB quad
};

// Levels at which the frame is clipped: an extreme value that many samples share. Noise alone
// leaves only a handful at its extremes.
struct ClipLevels {
  double low = -std::numeric_limits<double>::infinity();
  double high = std::numeric_limits<double>::infinity();
};

struct Extremes {
  uint16_t low = UINT16_MAX, high = 0;
  size_t at_low = 0, at_high = 0;
};

void merge_extreme(uint16_t value, size_t count, bool lower, uint16_t& extreme, size_t& at) {
  if (value == extreme) {
    at += count;
  } else if (lower ? value < extreme : value > extreme) {
    extreme = value;
    at = count;
  }
}

ClipLevels find_clip_levels(const uint16_t* mosaic, size_t samples) {
  constexpr size_t chunk = size_t(1) << 16;
  const size_t chunks = (samples + chunk - 1) / chunk;
  std::vector<Extremes> parts(chunks);
  base::parallel_for(chunks, [&](size_t c) {
    Extremes e;
    const size_t end = std::min(samples, (c + 1) * chunk);
    for (size_t i = c * chunk; i < end; ++i) {
      merge_extreme(mosaic[i], 1, true, e.low, e.at_low);
      merge_extreme(mosaic[i], 1, false, e.high, e.at_high);
    }
    parts[c] = e;
  });
  Extremes all;
  for (const Extremes& e : parts) {
    merge_extreme(e.low, e.at_low, true, all.low, all.at_low);
    merge_extreme(e.high, e.at_high, false, all.high, all.at_high);
  }
  const size_t populated = std::max<size_t>(16, samples >> 14);
  ClipLevels clip;
  if (all.at_low >= populated) clip.low = all.low;
  if (all.at_high >= populated) clip.high = all.high;
  return clip;
}

// The block of colour plane `colour` whose top-left plane sample is (px, py); the kernel
// reaches one plane sample beyond the block on every side. A block touching a clipped sample
// is unusable.
Block measure_block(const uint16_t* mosaic, size_t width, int colour, int px, int py, const ClipLevels& clip) {
  const size_t row_step = 2 * width;
  const uint16_t* origin = mosaic + (size_t(2 * py + (colour >> 1))) * width + size_t(2 * px + (colour & 1));
  int32_t across[kBlock + 2][kBlock];  // second differences along the rows
  int64_t sum = 0;
  uint16_t low = UINT16_MAX, high = 0;
  for (int j = -1; j <= kBlock; ++j) {
    const uint16_t* row = origin + std::ptrdiff_t(j) * std::ptrdiff_t(row_step);
    for (int i = -1; i <= kBlock; ++i) {
      low = std::min(low, row[2 * i]);
      high = std::max(high, row[2 * i]);
    }
    for (int i = 0; i < kBlock; ++i) {
      const int32_t centre = row[2 * i];
      across[j + 1][i] = int32_t(row[2 * i - 2]) - 2 * centre + int32_t(row[2 * i + 2]);
      if (j >= 0 && j < kBlock) sum += centre;
    }
  }
  constexpr double n = kBlock * kBlock;
  if (double(low) <= clip.low || double(high) >= clip.high) return {double(sum) / n, -1.0, colour};
  double energy = 0;
  for (int j = 0; j < kBlock; ++j)
    for (int i = 0; i < kBlock; ++i) {
      const double h = double(across[j][i] - 2 * across[j + 1][i] + across[j + 2][i]);
      energy += h * h;
    }
  return {double(sum) / n, energy / (36.0 * n), colour};
}

std::vector<Block> measure_blocks(const uint16_t* mosaic, int width, int height, const ClipLevels& clip) {
  const int blocks_x = (width / 2 - 2) / kBlock, blocks_y = (height / 2 - 2) / kBlock;
  if (blocks_x <= 0 || blocks_y <= 0) return {};
  std::vector<Block> blocks(size_t(4) * size_t(blocks_x) * size_t(blocks_y));
  base::parallel_for(size_t(4) * size_t(blocks_y), [&](size_t row) {
    const int colour = int(row % 4), by = int(row / 4);
    Block* out = blocks.data() + row * size_t(blocks_x);
    for (int bx = 0; bx < blocks_x; ++bx)
      out[bx] = measure_block(mosaic, size_t(width), colour, 1 + bx * kBlock, 1 + by * kBlock, clip);
  });
  return blocks;
}

struct BinPoint {
  double level;     // mean above black of the bin's blocks
  double variance;  // noise variance of its flat blocks
  double blocks;
};

// Dropping blocks that touch a clip selects the quieter ones near it, so bins whose blocks
// come within kClipMargin noise deviations of a clip are dropped as a whole.
std::vector<BinPoint> bin_points(const std::vector<Block>& blocks, const SiteBlack& black, const ClipLevels& clip) {
  struct Bin {
    std::vector<double> variances;
    double level_sum = 0;
    double lowest = std::numeric_limits<double>::infinity(), highest = -lowest;
  };
  std::vector<Bin> bins(kBins);
  for (const Block& b : blocks) {
    if (b.variance < 0) continue;
    // Below black there is no signal, only read noise: such blocks count as black.
    const double above = std::max(b.level - double(black[size_t(b.colour)]), 0.0);
    Bin& bin = bins[size_t(std::min(kBins - 1, int(std::sqrt(above) / kBinWidth)))];
    bin.variances.push_back(b.variance);
    bin.level_sum += above;
    bin.lowest = std::min(bin.lowest, b.level);
    bin.highest = std::max(bin.highest, b.level);
  }
  std::vector<BinPoint> points;
  for (Bin& bin : bins) {
    std::vector<double>& v = bin.variances;
    if (v.size() < size_t(kMinBlocksPerBin)) continue;
    const auto q = v.begin() + std::ptrdiff_t(kQuantile * double(v.size() - 1));
    std::nth_element(v.begin(), q, v.end());
    const double variance = *q / kQuantileBias;
    const double reach = kClipMargin * std::sqrt(variance);
    if (variance <= 0 || bin.lowest - reach <= clip.low || bin.highest + reach >= clip.high) continue;
    const double n = double(v.size());
    points.push_back({bin.level_sum / n, variance, n});
  }
  return points;
}

struct Line {
  double intercept, slope;
  double at(double x) const { return intercept + slope * x; }
};

// Weighted least squares; false when the levels do not spread.
bool fit_line(const std::vector<BinPoint>& points, const std::vector<double>& weights, Line* line) {
  double sw = 0, sx = 0, sy = 0;
  for (size_t i = 0; i < points.size(); ++i) {
    sw += weights[i];
    sx += weights[i] * points[i].level;
    sy += weights[i] * points[i].variance;
  }
  const double mx = sx / sw, my = sy / sw;
  double sxx = 0, sxy = 0;
  for (size_t i = 0; i < points.size(); ++i) {
    const double dx = points[i].level - mx;
    sxx += weights[i] * dx * dx;
    sxy += weights[i] * dx * (points[i].variance - my);
  }
  if (!(sxx > 0)) return false;
  line->slope = sxy / sxx;
  line->intercept = my - line->slope * mx;
  return true;
}

// A bin's variance is known to kQuantileSpread / sqrt(n) relative: weigh it by n / variance^2,
// taking the variance from the line once there is one, so low outcomes do not pull it down.
bool fit_weighted(const std::vector<BinPoint>& points, Line* line) {
  std::vector<double> weights(points.size());
  for (size_t i = 0; i < points.size(); ++i) weights[i] = points[i].blocks / (points[i].variance * points[i].variance);
  if (!fit_line(points, weights, line)) return false;
  for (int pass = 0; pass < 3; ++pass) {
    for (size_t i = 0; i < points.size(); ++i) {
      const double expected = std::max(line->at(points[i].level), 0.5 * points[i].variance);
      weights[i] = points[i].blocks / (expected * expected);
    }
    if (!fit_line(points, weights, line)) return false;
  }
  return true;
}

// How far a bin lies from the line, in units of the tolerance its block count allows.
double excess(const BinPoint& p, const Line& line) {
  const double expected = line.at(p.level);
  if (!(expected > 0)) return std::numeric_limits<double>::infinity();
  const double tolerance = std::max(kRejectFloor, kRejectSpreads * kQuantileSpread / std::sqrt(p.blocks));
  return std::abs(p.variance / expected - 1.0) / tolerance;
}

// Drops the bin furthest from the line while one is beyond the tolerance, refitting each time;
// then takes back every dropped bin the final line explains (an early line, pulled by outliers,
// may have dropped good ones) and starts over, until the kept set settles.
bool fit_robust(const std::vector<BinPoint>& all, Line* line) {
  std::vector<BinPoint> kept = all;
  for (int round = 0; round < 4; ++round) {
    for (;;) {
      if (kept.size() < kMinBins || !fit_weighted(kept, line)) return false;
      const auto worst = std::max_element(kept.begin(), kept.end(), [&](const BinPoint& a, const BinPoint& b) {
        return excess(a, *line) < excess(b, *line);
      });
      if (excess(*worst, *line) <= 1.0) break;
      kept.erase(worst);
    }
    std::vector<BinPoint> explained;
    for (const BinPoint& p : all)
      if (excess(p, *line) <= 1.0) explained.push_back(p);
    if (explained.size() == kept.size()) return true;
    kept = std::move(explained);
  }
  return kept.size() >= kMinBins && fit_weighted(kept, line);
}

}  // namespace

bool fit_noise_model(const uint16_t* mosaic, int width, int height, const SiteBlack& black, NoiseModel* model) {
  if (!mosaic || !model || width < 4 || height < 4) return false;
  for (const float b : black)
    if (!std::isfinite(b)) return false;
  const ClipLevels clip = find_clip_levels(mosaic, size_t(width) * size_t(height));
  const std::vector<BinPoint> points = bin_points(measure_blocks(mosaic, width, height, clip), black, clip);
  Line line{};
  if (!fit_robust(points, &line) || !(line.slope > 0)) return false;
  *model = {mean_black(black), float(line.slope), float(std::sqrt(std::max(line.intercept, kMinReadVariance)))};
  return true;
}
