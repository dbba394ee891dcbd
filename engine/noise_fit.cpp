// Noise-model fit. The spatial high-pass is the separable [1 -2 1] x [1 -2 1] kernel on one
// colour plane: it cancels every signal that is linear along rows or columns, and on white
// noise of variance s^2 its output has variance 36 s^2. A block's mean square output / 36 is
// thus its noise variance plus whatever texture survives. The temporal measure is half the
// variance of a block's difference to the same scene in the next frame, its mean removed: the
// noise of two frames without the texture, plus whatever motion the global shift leaves. Both
// only add to the noise, so within a brightness bin the low quantile of block variances belongs
// to the flat (or static) blocks.
#include "engine/noise_fit.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <tuple>
#include <utility>
#include <vector>

#include "base/parallel.h"
#include "formats/clip.h"

namespace {

constexpr int kBlock = 8;  // colour-plane samples per block side
// Bins of equal width in sqrt(level - black), where shot noise is even: 43 bins over 16 bits,
// narrow in the shadows that fix the read noise.
constexpr double kBinWidth = 6.0;
constexpr int kBins = 43;
constexpr int kMinBlocksPerBin = 12;
constexpr size_t kMinBins = 4;
constexpr double kQuantile = 0.25;
// For pure noise the 25 % quantile of 8 x 8 block variances is this share of the true
// variance, and its relative spread over n blocks is spread / sqrt(n) (measured on 160 000 and
// 200 000 Gaussian blocks): the high-pass outputs are correlated, the 64 differences are not.
constexpr double kSpatialBias = 0.768, kSpatialSpread = 0.45;
constexpr double kTemporalBias = 0.861, kTemporalSpread = 0.25;
// A bin further than this many spreads (or 5 %, for model error) from the line is dropped.
constexpr double kRejectSpreads = 4.0;
constexpr double kRejectFloor = 0.05;
// A bin within this many noise deviations of a clip level is left out.
constexpr double kClipMargin = 3.0;
// A block whose mean moves by more than this many standard errors of the mean difference,
// beyond the frame's global brightness change, is not static.
constexpr double kStaticDeviations = 4.0;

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
  // One running pair of extremes per thread; merging counts where values tie makes the order
  // of the merge irrelevant.
  base::PerThread<Extremes> parts;
  (void)base::parallel_run(
      chunks,
      [&](int threads) {
        parts.resize(threads);
        return 0;
      },
      [&](size_t c, int thread) {
        Extremes& e = parts[thread];
        const size_t end = std::min(samples, (c + 1) * chunk);
        for (size_t i = c * chunk; i < end; ++i) {
          merge_extreme(mosaic[i], 1, true, e.low, e.at_low);
          merge_extreme(mosaic[i], 1, false, e.high, e.at_high);
        }
        return 0;
      });
  Extremes all;
  for (const Extremes& e : parts.slots()) {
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

// --- global alignment of two frames ---------------------------------------------------------

// One colour plane of a mosaic (site 1, the top-right green), box-averaged by `factor` and
// scaled so that its mean above black is 1: frames of a fade compare as the same scene.
struct Plane {
  int width = 0, height = 0;
  std::vector<float> values;
};

Plane green_plane_scaled(const uint16_t* mosaic, int width, int height, float black, int factor) {
  Plane p;
  p.width = width / 2 / factor;
  p.height = height / 2 / factor;
  p.values.assign(size_t(p.width) * size_t(p.height), 0.0f);
  base::parallel_for(size_t(p.height), [&](size_t y) {
    for (int x = 0; x < p.width; ++x) {
      double sum = 0;
      for (int j = 0; j < factor; ++j) {
        const uint16_t* row = mosaic + (2 * (y * size_t(factor) + size_t(j))) * size_t(width) + 1;
        for (int i = 0; i < factor; ++i) sum += row[2 * (x * factor + i)];
      }
      p.values[y * size_t(p.width) + size_t(x)] = float(sum / (factor * factor) - black);
    }
  });
  double sum = 0;
  for (const float v : p.values) sum += v;
  const double mean = sum / double(std::max<size_t>(p.values.size(), 1));
  const float scale = mean > 1 ? float(1.0 / mean) : 1.0f;
  for (float& v : p.values) v *= scale;
  return p;
}

struct Shift {
  int x = 0, y = 0;
};

// Mean square difference of a(p) and b(p + s) over their overlap; infinite when it is under a
// quarter of the plane.
double shifted_difference(const Plane& a, const Plane& b, Shift s) {
  const int x0 = std::max(0, -s.x), x1 = std::min(a.width, a.width - s.x);
  const int y0 = std::max(0, -s.y), y1 = std::min(a.height, a.height - s.y);
  if (x1 <= x0 || y1 <= y0 || 4 * (x1 - x0) * (y1 - y0) < a.width * a.height)
    return std::numeric_limits<double>::infinity();
  double sum = 0;
  for (int y = y0; y < y1; ++y) {
    const float* pa = a.values.data() + size_t(y) * size_t(a.width);
    const float* pb = b.values.data() + size_t(y + s.y) * size_t(b.width) + s.x;
    for (int x = x0; x < x1; ++x) {
      const double d = double(pa[x]) - double(pb[x]);
      sum += d * d;
    }
  }
  return sum / (double(x1 - x0) * double(y1 - y0));
}

// The candidate within `radius` of `centre` with the least difference; ties go to the first
// in row-major order, so the result does not depend on the thread count.
Shift best_shift(const Plane& a, const Plane& b, Shift centre, int radius) {
  const int side = 2 * radius + 1;
  std::vector<double> cost(size_t(side) * size_t(side));
  base::parallel_for(cost.size(), [&](size_t i) {
    const Shift s = {centre.x + int(i % size_t(side)) - radius, centre.y + int(i / size_t(side)) - radius};
    cost[i] = shifted_difference(a, b, s);
  });
  const size_t best = size_t(std::min_element(cost.begin(), cost.end()) - cost.begin());
  if (!std::isfinite(cost[best])) return centre;
  return {centre.x + int(best % size_t(side)) - radius, centre.y + int(best / size_t(side)) - radius};
}

// The whole-sample shift (in colour-plane samples) that carries frame a's scene onto frame
// b's: an exhaustive search on a plane coarse enough to be about 128 samples wide, refined by
// halving the scale, a step of a sample either way, down to the full plane. The coarse search
// reaches 12 of its samples, at least 48 plane samples.
Shift global_shift(const uint16_t* a, const uint16_t* b, int width, int height, float black) {
  int factor = 4;
  while (width / 2 / factor > 128) factor *= 2;
  constexpr int kCoarseRadius = 12;
  Shift s;
  bool searched = false;
  for (int f = factor; f >= 1; f /= 2) {
    const Plane pa = green_plane_scaled(a, width, height, black, f);
    const Plane pb = green_plane_scaled(b, width, height, black, f);
    if (pa.width < 8 || pa.height < 8) continue;
    s = best_shift(pa, pb, {2 * s.x, 2 * s.y}, searched ? 1 : kCoarseRadius);
    searched = true;
  }
  return s;
}

// --- block statistics -------------------------------------------------------------------------

// Block (px, py) of colour `colour` in frame a against the block displaced by `shift` in frame
// b: half the variance of their difference, its mean removed, at their mean level. Unusable
// (variance < 0) when it touches a clip in either frame, leaves frame b, or its mean moves
// beyond the frames' brightness ratio `ratio` (levels above black).
Block temporal_block(const uint16_t* a, const uint16_t* b, int width, int height, int colour, int px, int py,
                     Shift shift, double black, double ratio, const ClipLevels& clip) {
  const int qx = px + shift.x, qy = py + shift.y;
  const int plane_w = width / 2, plane_h = height / 2;
  if (qx < 0 || qy < 0 || qx + kBlock > plane_w || qy + kBlock > plane_h) return {0, -1.0, colour};
  const size_t row_step = 2 * size_t(width);
  const size_t site = size_t(colour >> 1) * size_t(width) + size_t(colour & 1);
  const uint16_t* oa = a + size_t(py) * row_step + 2 * size_t(px) + site;
  const uint16_t* ob = b + size_t(qy) * row_step + 2 * size_t(qx) + site;
  int64_t sum_a = 0, sum_b = 0, sum_d2 = 0;
  uint16_t low = UINT16_MAX, high = 0;
  for (int j = 0; j < kBlock; ++j) {
    const uint16_t* ra = oa + size_t(j) * row_step;
    const uint16_t* rb = ob + size_t(j) * row_step;
    for (int i = 0; i < kBlock; ++i) {
      const uint16_t va = ra[2 * i], vb = rb[2 * i];
      low = std::min({low, va, vb});
      high = std::max({high, va, vb});
      sum_a += va;
      sum_b += vb;
      const int64_t d = int64_t(va) - int64_t(vb);
      sum_d2 += d * d;
    }
  }
  constexpr double n = kBlock * kBlock;
  const double mean_a = double(sum_a) / n, mean_b = double(sum_b) / n;
  const Block unusable{(mean_a + mean_b) / 2, -1.0, colour};
  if (double(low) <= clip.low || double(high) >= clip.high) return unusable;
  const double mean_d = mean_a - mean_b;
  const double variance_d = std::max(double(sum_d2) / n - mean_d * mean_d, 0.0);
  const double moved = (mean_b - black) - ratio * (mean_a - black);
  if (moved * moved > kStaticDeviations * kStaticDeviations * variance_d / n) return unusable;
  return {(mean_a + mean_b) / 2, variance_d / 2, colour};
}

// The ratio of b's levels above black to a's over the overlap of the shifted green planes.
double brightness_ratio(const uint16_t* a, const uint16_t* b, int width, int height, Shift s, double black) {
  const int pw = width / 2, ph = height / 2;
  const int x0 = std::max(0, -s.x), x1 = std::min(pw, pw - s.x), y0 = std::max(0, -s.y), y1 = std::min(ph, ph - s.y);
  double sum_a = 0, sum_b = 0;
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x) {
      sum_a += double(a[size_t(2 * y) * size_t(width) + size_t(2 * x + 1)]) - black;
      sum_b += double(b[size_t(2 * (y + s.y)) * size_t(width) + size_t(2 * (x + s.x) + 1)]) - black;
    }
  return sum_a > 0 && sum_b > 0 ? sum_b / sum_a : 1.0;
}

// A noise line: variance against level above black, and the curve that texture the global shift
// could not align (a fractional pan) adds. That residual is the scene's contrast times its
// level, so it grows with the square of the level, where noise grows only linearly.
struct Line {
  double intercept, slope, curve;
  double slope_error;  // standard error
  double at(double x) const { return intercept + (slope + curve * x) * x; }
};

// --- bins ---------------------------------------------------------------------------------------

struct Measure {
  std::vector<float> variances, levels;  // per block; levels above black
  double level_sum = 0;
};

struct Bin {
  Measure spatial, temporal;
  double lowest = std::numeric_limits<double>::infinity(), highest = -lowest;
};

struct BinPoint {
  double level;     // mean above black of the bin's blocks
  double variance;  // noise variance of its flat (static) blocks
  double spread;    // relative standard error of that variance
  double temporal;  // share of the variance's weight from temporal differences
};

// The noise variance a measure gives at its mean level (its low quantile, unbiased), with its
// spread; false when it has too few blocks. A bin spans levels whose noise differs by up to a
// quarter in the shadows, and the low quantile would pick its darker blocks: with a line from
// an earlier pass, each block's variance is first carried to the mean level along it.
bool quantile_variance(const Measure& m, double bias, double spread, const Line* line, double* variance,
                       double* relative_error) {
  const size_t n = m.variances.size();
  if (n < size_t(kMinBlocksPerBin)) return false;
  std::vector<float> v = m.variances;
  if (line) {
    const double mean = m.level_sum / double(n);
    const double at_mean = line->at(mean);
    for (size_t i = 0; i < n; ++i) {
      const double at_block = line->at(double(m.levels[i]));
      if (at_mean > 0 && at_block > 0) v[i] = float(double(v[i]) * at_mean / at_block);
    }
  }
  const auto q = v.begin() + std::ptrdiff_t(kQuantile * double(n - 1));
  std::nth_element(v.begin(), q, v.end());
  *variance = double(*q) / bias;
  *relative_error = spread / std::sqrt(double(n));
  return *variance > 0;
}

// A bin's point: the measure available, or both combined by their precision where they agree
// within kRejectSpreads of their joint error; where they do not, the lower one (texture or
// motion has inflated the other).
bool bin_point(const Bin& bin, const Line* line, BinPoint* point) {
  double vs = 0, es = 0, vt = 0, et = 0;
  const bool spatial = quantile_variance(bin.spatial, kSpatialBias, kSpatialSpread, line, &vs, &es);
  const bool temporal = quantile_variance(bin.temporal, kTemporalBias, kTemporalSpread, line, &vt, &et);
  if (!spatial && !temporal) return false;
  const double ns = double(bin.spatial.variances.size()), nt = double(bin.temporal.variances.size());
  const double ls = spatial ? bin.spatial.level_sum / ns : 0, lt = temporal ? bin.temporal.level_sum / nt : 0;
  if (!temporal || (spatial && vs < vt && std::abs(vt / vs - 1) > kRejectSpreads * std::hypot(es, et))) {
    *point = {ls, vs, es, 0.0};
  } else if (!spatial || std::abs(vs / vt - 1) > kRejectSpreads * std::hypot(es, et)) {
    *point = {lt, vt, et, 1.0};
  } else {
    const double ws = 1 / (es * es), wt = 1 / (et * et);
    *point = {(ws * ls + wt * lt) / (ws + wt), (ws * vs + wt * vt) / (ws + wt), 1 / std::sqrt(ws + wt), wt / (ws + wt)};
  }
  return true;
}

// Dropping blocks that touch a clip selects the quieter ones near it, so bins whose blocks
// come within kClipMargin noise deviations of a clip are dropped as a whole.
std::vector<BinPoint> bin_points(const std::vector<Bin>& bins, const ClipLevels& clip, const Line* line) {
  std::vector<BinPoint> points;
  for (const Bin& bin : bins) {
    BinPoint p{};
    if (!bin_point(bin, line, &p)) continue;
    const double reach = kClipMargin * std::sqrt(p.variance);
    if (bin.lowest - reach <= clip.low || bin.highest + reach >= clip.high) continue;
    points.push_back(p);
  }
  return points;
}

// --- the line -------------------------------------------------------------------------------

// Weighted least squares of variance on 1, level and level^2 (curve >= 0; a line where the
// curve would bend down); false when the levels do not spread. Levels are scaled to about 1
// to keep the normal equations well conditioned.
bool fit_line(const std::vector<BinPoint>& points, const std::vector<double>& weights, Line* line) {
  constexpr double kScale = 1.0 / 32768;
  for (const int terms : {3, 2}) {
    double m[3][4] = {};  // normal equations, right-hand side in the last column
    for (size_t i = 0; i < points.size(); ++i) {
      const double u = points[i].level * kScale, basis[3] = {1, u, u * u};
      for (int r = 0; r < terms; ++r) {
        for (int c = 0; c < terms; ++c) m[r][c] += weights[i] * basis[r] * basis[c];
        m[r][3] += weights[i] * basis[r] * points[i].variance;
      }
    }
    // Gauss-Jordan with the inverse alongside, for the slope's error.
    double inverse[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    bool singular = false;
    for (int k = 0; k < terms && !singular; ++k) {
      const double pivot = m[k][k];
      if (!(std::abs(pivot) > 1e-12 * std::abs(m[0][0]))) {
        singular = true;
        break;
      }
      for (int r = 0; r < terms; ++r) {
        if (r == k) continue;
        const double f = m[r][k] / pivot;
        for (int c = 0; c < 4; ++c) m[r][c] -= f * m[k][c];
        for (int c = 0; c < 3; ++c) inverse[r][c] -= f * inverse[k][c];
      }
      for (int c = 0; c < 4; ++c) m[k][c] /= pivot;
      for (int c = 0; c < 3; ++c) inverse[k][c] /= pivot;
    }
    if (singular || (terms == 3 && (points.size() < kMinBins + 1 || m[2][3] < 0))) continue;
    line->intercept = m[0][3];
    line->slope = m[1][3] * kScale;
    line->curve = terms == 3 ? m[2][3] * kScale * kScale : 0.0;
    line->slope_error = std::sqrt(std::max(inverse[1][1], 0.0)) * kScale;
    return true;
  }
  return false;
}

// A bin's variance is known to its spread, relative: weigh it by 1 / (spread * variance)^2,
// taking the variance from the line once there is one, so low outcomes do not pull it down.
bool fit_weighted(const std::vector<BinPoint>& points, Line* line) {
  std::vector<double> weights(points.size());
  for (size_t i = 0; i < points.size(); ++i) weights[i] = 1 / std::pow(points[i].spread * points[i].variance, 2);
  if (!fit_line(points, weights, line)) return false;
  for (int pass = 0; pass < 3; ++pass) {
    for (size_t i = 0; i < points.size(); ++i) {
      const double expected = std::max(line->at(points[i].level), 0.5 * points[i].variance);
      weights[i] = 1 / std::pow(points[i].spread * expected, 2);
    }
    if (!fit_line(points, weights, line)) return false;
  }
  return true;
}

// How far a bin lies from the line, in units of the tolerance its spread allows.
double excess(const BinPoint& p, const Line& line) {
  const double expected = line.at(p.level);
  if (!(expected > 0)) return std::numeric_limits<double>::infinity();
  const double tolerance = std::max(kRejectFloor, kRejectSpreads * p.spread);
  return std::abs(p.variance / expected - 1.0) / tolerance;
}

// Drops the bin furthest from the line while one is beyond the tolerance, refitting each time;
// then takes back every dropped bin the final line explains (an early line, pulled by outliers,
// may have dropped good ones) and starts over, until the kept set settles.
bool fit_robust(const std::vector<BinPoint>& all, Line* line, std::vector<BinPoint>* kept_out) {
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
    if (explained.size() == kept.size()) {
      *kept_out = std::move(kept);
      return true;
    }
    kept = std::move(explained);
  }
  if (kept.size() < kMinBins || !fit_weighted(kept, line)) return false;
  *kept_out = std::move(kept);
  return true;
}

// --- plausibility ---------------------------------------------------------------------------

bool plausible(const NoiseLimits& limits, double gain, double read) {
  return gain >= limits.min_gain && gain <= limits.max_gain && read >= limits.read_floor(gain) &&
         read <= limits.max_read;
}

// The largest plausible model that stays under every bin's measurement (each an upper bound of
// the noise, to two of its spreads): over gains spread evenly in log between the limits, the
// read noise each leaves under the bins, the model closest to the bins winning. A model of less
// noise than the truth smooths less, never more. Without any such model, the least noise the
// limits allow.
std::pair<double, double> plausible_under(const std::vector<BinPoint>& points, const NoiseLimits& limits) {
  constexpr int kSteps = 512;
  std::pair<double, double> best = {limits.min_gain, limits.read_floor(limits.min_gain)};
  double best_score = std::numeric_limits<double>::infinity();
  for (int k = 0; k <= kSteps; ++k) {
    const double gain = limits.min_gain * std::pow(limits.max_gain / limits.min_gain, double(k) / kSteps);
    double room = limits.max_read * limits.max_read;
    for (const BinPoint& p : points) room = std::min(room, p.variance * (1 + 2 * p.spread) - gain * p.level);
    const double floor = limits.read_floor(gain);
    if (room < floor * floor) continue;
    double score = 0;
    for (const BinPoint& p : points) score += std::pow(((gain * p.level + room) / p.variance - 1) / p.spread, 2);
    if (score < best_score) {
      best_score = score;
      best = {gain, std::sqrt(room)};
    }
  }
  return best;
}

}  // namespace

// Full wells from 33 to 262 144 electrons; read noise from a third of an electron or the
// quantisation of the stored depth, whichever is more, up to an eighth of the range and at
// most the black pedestal (a sensor puts its black high enough to hold the read noise).
double NoiseLimits::read_floor(double gain) const { return std::max(min_read, gain / 3); }

NoiseLimits noise_limits(const SensorRange& sensor) {
  const double black = mean_black(sensor.black);
  const double range = std::max(double(sensor.white) - black, 1.0);
  const double step = std::ldexp(1.0, 16 - std::clamp(sensor.bits, 1, 16));
  NoiseLimits limits{};
  limits.min_gain = range / 262144;
  limits.max_gain = 0.03 * range;
  limits.min_read = step / std::sqrt(12.0);
  limits.max_read = std::max(limits.min_read, black > 0 ? std::min(range / 8, black) : range / 8);
  return limits;
}

const char* noise_fit_method_name(NoiseFitMethod method) {
  switch (method) {
    case NoiseFitMethod::temporal:
      return "temporal";
    case NoiseFitMethod::mixed:
      return "temporal+spatial";
    default:
      return "spatial";
  }
}

struct NoiseFitter::Evidence {
  Evidence(int w, int h, const SiteBlack& b) : width(w), height(h), black(b), usable(w >= 4 && h >= 4) {
    for (const float v : b)
      if (!std::isfinite(v)) usable = false;
  }
  int width, height;
  SiteBlack black;
  bool usable;
  std::vector<Bin> bins = std::vector<Bin>(kBins);
  ClipLevels clip;  // the narrowest of the frames added

  void add(const Block& b, bool temporal) {
    if (b.variance < 0) return;
    // Below black there is no signal, only read noise: such blocks count as black.
    const double above = std::max(b.level - double(black[size_t(b.colour)]), 0.0);
    Bin& bin = bins[size_t(std::min(kBins - 1, int(std::sqrt(above) / kBinWidth)))];
    Measure& m = temporal ? bin.temporal : bin.spatial;
    m.variances.push_back(float(b.variance));
    m.levels.push_back(float(above));
    m.level_sum += above;
    bin.lowest = std::min(bin.lowest, b.level);
    bin.highest = std::max(bin.highest, b.level);
  }

  // The frame's spatial blocks; returns its clip levels.
  ClipLevels add_spatial(const uint16_t* frame) {
    const ClipLevels c = find_clip_levels(frame, size_t(width) * size_t(height));
    clip.low = std::max(clip.low, c.low);
    clip.high = std::min(clip.high, c.high);
    for (const Block& b : measure_blocks(frame, width, height, c)) add(b, false);
    return c;
  }
};

NoiseFitter::NoiseFitter(int width, int height, const SiteBlack& black)
    : evidence_(std::make_unique<Evidence>(width, height, black)) {}

NoiseFitter::~NoiseFitter() = default;

void NoiseFitter::add_frame(const uint16_t* frame) {
  Evidence& e = *evidence_;
  if (frame && e.usable) (void)e.add_spatial(frame);
}

void NoiseFitter::add_pair(const uint16_t* frame, const uint16_t* next) {
  Evidence& e = *evidence_;
  if (!frame || !next || !e.usable) return;
  const ClipLevels clip_frame = e.add_spatial(frame), clip_next = e.add_spatial(next);
  const ClipLevels clip = {std::max(clip_frame.low, clip_next.low), std::min(clip_frame.high, clip_next.high)};
  const double green = green_black(e.black);
  const Shift shift = global_shift(frame, next, e.width, e.height, float(green));
  const double ratio = brightness_ratio(frame, next, e.width, e.height, shift, green);
  const int blocks_x = e.width / 2 / kBlock, blocks_y = e.height / 2 / kBlock;
  std::vector<Block> blocks(size_t(4) * size_t(blocks_x) * size_t(blocks_y));
  base::parallel_for(size_t(4) * size_t(blocks_y), [&](size_t row) {
    const int colour = int(row % 4), by = int(row / 4);
    for (int bx = 0; bx < blocks_x; ++bx)
      blocks[row * size_t(blocks_x) + size_t(bx)] =
          temporal_block(frame, next, e.width, e.height, colour, bx * kBlock, by * kBlock, shift,
                         double(e.black[size_t(colour)]), ratio, clip);
  });
  for (const Block& b : blocks) e.add(b, true);
}

NoiseFit NoiseFitter::fit(const SensorRange& sensor) const {
  NoiseFit result;
  const Evidence& e = *evidence_;
  if (!e.usable) return result;
  // The first pass's line evens out the levels within each bin for the second.
  std::vector<BinPoint> points = bin_points(e.bins, e.clip, nullptr);
  Line line{};
  std::vector<BinPoint> kept;
  if (!fit_robust(points, &line, &kept) || !(line.slope > 0)) return result;
  const Line first = line;
  points = bin_points(e.bins, e.clip, &first);
  if (!fit_robust(points, &line, &kept) || !(line.slope > 0)) return result;
  result.valid = true;
  result.bins = int(kept.size());
  double temporal = 0, weight = 0;
  for (const BinPoint& p : kept) {
    const double w = 1 / (p.spread * p.spread);
    temporal += w * p.temporal;
    weight += w;
  }
  result.temporal_share = float(temporal / weight);
  result.method = result.temporal_share >= 0.9f  ? NoiseFitMethod::temporal
                  : result.temporal_share > 0.1f ? NoiseFitMethod::mixed
                                                 : NoiseFitMethod::spatial;
  const NoiseLimits limits = noise_limits(sensor);
  double gain = line.slope, read = std::sqrt(std::max(line.intercept, 0.0));
  result.line = {mean_black(e.black), float(gain), float(read)};
  // The measured variances hold the quantisation of the stored depth: a read noise below it is
  // the line's error in the shadows, not a doubt about the fit.
  read = std::max(read, limits.min_read);
  result.plausible = plausible(limits, gain, read);
  // The line's gain to 5 % relative standard error is worth 0.5; a fallback, half as much.
  const double relative = line.slope_error / line.slope;
  result.confidence = float(1 / (1 + std::pow(relative / 0.05, 2)) * double(kept.size()) / double(points.size()));
  if (!result.plausible) {
    std::tie(gain, read) = plausible_under(points, limits);
    result.confidence *= 0.5f;
  }
  result.model = {mean_black(e.black), float(gain), float(read)};
  return result;
}

namespace {

ClipNoiseFit fit_clip_noise_frames(ClipReader* reader, int start, int end, const SensorRange& sensor) {
  ClipNoiseFit out;
  if (!reader || reader->width < 4 || reader->height < 4 || start < 0 || end <= start) return out;
  const int range = end - start;
  const int pairs = std::min(kNoiseFitPairs, range / 2);
  const size_t samples = size_t(reader->width) * size_t(reader->height);
  std::vector<uint16_t> frame(samples), next(pairs > 0 ? samples : 0);
  NoiseFitter fitter(reader->width, reader->height, sensor.black);
  // Moves the reader to frame `index`, reading what cannot be skipped.
  const auto seek = [&](int index, std::vector<uint16_t>& scratch) {
    while (reader->frame_index < index) {
      if (clip_skip_frame(reader) != 0 && clip_read_frame(reader, scratch.data()) != 0) return false;
    }
    return reader->frame_index == index;
  };
  const auto read = [&](int index, std::vector<uint16_t>& into) {
    if (!seek(index, into)) return false;
    if (clip_read_frame(reader, into.data()) == 0) {
      ++out.frames_read;
      if (out.first_frame < 0) out.first_frame = index;
      out.last_frame = index;
      return true;
    }
    (void)clip_skip_frame(reader);
    return false;
  };
  if (pairs == 0) {
    if (read(start, frame)) fitter.add_frame(frame.data());
  }
  for (int k = 0; k < pairs; ++k) {
    // Pairs evenly spread: the first at the range's start, the last ending at its end.
    const int first = start + (pairs > 1 ? (range - 2) * k / (pairs - 1) : 0);
    if (!read(first, frame)) continue;
    if (read(first + 1, next)) {
      fitter.add_pair(frame.data(), next.data());
      ++out.pairs;
    } else {
      fitter.add_frame(frame.data());
    }
  }
  out.fit = fitter.fit(sensor);
  return out;
}

}  // namespace

ClipNoiseFit fit_clip_noise(ClipReader* reader, int start, int end, const SensorRange& sensor) {
  // A fit that cannot get its memory is a failed fit, not a failed job.
  try {
    return fit_clip_noise_frames(reader, start, end, sensor);
  } catch (const std::bad_alloc&) {
    return {};
  }
}
