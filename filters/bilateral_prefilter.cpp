#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "base/parallel.h"
#include "filters/flow.h"

// All weights and sums are double, which keeps 25 weighted 16-bit samples far more exact than
// the final 0.5 rounding step needs. The fast path below reproduces, operation for operation, the
// plain per-sample evaluation (t = d^2 / (4 sigma^2), L[trunc(t * 102.3)], w = L * spatial,
// sums in window order), so precomputing per |d| changes no bit of the result.

namespace {

constexpr int kRadius = 2;
constexpr int kSide = 2 * kRadius + 1;

// exp(-(dx^2 + dy^2) / 2) rounded to four places, row dy + 2, column dx + 2.
constexpr double kSpatial[kSide][kSide] = {
    {0.0183, 0.0821, 0.1353, 0.0821, 0.0183}, {0.0821, 0.3679, 0.6065, 0.3679, 0.0821},
    {0.1353, 0.6065, 1.0, 0.6065, 0.1353},    {0.0821, 0.3679, 0.6065, 0.3679, 0.0821},
    {0.0183, 0.0821, 0.1353, 0.0821, 0.0183},
};

constexpr int kRangeEntries = 1024;
constexpr double kRangeScale = 102.3;
constexpr double kRangeCutoff = 10.0;

const std::array<double, kRangeEntries>& range_table() {
  static const std::array<double, kRangeEntries> table = [] {
    std::array<double, kRangeEntries> t{};
    for (int i = 0; i < kRangeEntries; ++i) t[size_t(i)] = std::exp(-double(i) / kRangeScale);
    return t;
  }();
  return table;
}

// Range weight for every |q - p|. The last entry is 0 and stands for every difference at or
// beyond the cutoff (t grows with |d|), so lookups clamp instead of branching.
struct RangeWeights {
  std::vector<double> weight;
  int last = 0;

  explicit RangeWeights(double sigma) {
    const auto& table = range_table();
    const double denominator = 4.0 * sigma * sigma;
    for (int d = 0; d <= 65535; ++d) {
      const double t = double(d) * double(d) / denominator;
      if (!(t < kRangeCutoff)) break;
      weight.push_back(table[size_t(int(t * kRangeScale))]);
    }
    weight.push_back(0.0);
    last = int(weight.size()) - 1;
  }

  double operator()(int difference) const { return weight[size_t(std::min(std::abs(difference), last))]; }
};

uint16_t rounded(double sum_wq, double sum_w) {
  // The centre sample always has weight 1, so sum_w > 0.
  return uint16_t(std::clamp(std::trunc(sum_wq / sum_w + 0.5), 0.0, 65535.0));
}

// Any one output sample; the window rows y0..y1 and columns x0..x1 are offsets from (u, v) already
// cut at the border.
uint16_t smooth_sample(const uint16_t* in, int pw, int u, int v, int y0, int y1, int x0, int x1,
                       const RangeWeights& range) {
  const int p = in[size_t(v) * size_t(pw) + size_t(u)];
  double sum_w = 0.0;
  double sum_wq = 0.0;
  for (int dy = y0; dy <= y1; ++dy) {
    const uint16_t* row = in + size_t(v + dy) * size_t(pw) + size_t(u);
    for (int dx = x0; dx <= x1; ++dx) {
      const int q = row[dx];
      const double w = range(q - p) * kSpatial[dy + kRadius][dx + kRadius];
      sum_w += w;
      sum_wq += w * double(q);
    }
  }
  return rounded(sum_wq, sum_w);
}

// kLanes neighbouring interior samples at once. Each keeps its own sums in window order (so
// the result equals the one-sample evaluation); running the lanes side by side gives the CPU
// independent addition chains instead of one chain of 25 dependent adds.
constexpr int kLanes = 8;

void smooth_interior_samples(const uint16_t* in, int pw, int u, int v, const RangeWeights& range, uint16_t* out) {
  const uint16_t* centre = in + size_t(v) * size_t(pw) + size_t(u);
  double sum_w[kLanes] = {};
  double sum_wq[kLanes] = {};
#pragma GCC unroll 5
  for (int dy = -kRadius; dy <= kRadius; ++dy) {
    const uint16_t* row = centre + std::ptrdiff_t(dy) * pw;
#pragma GCC unroll 5
    for (int dx = -kRadius; dx <= kRadius; ++dx) {
      const double spatial = kSpatial[dy + kRadius][dx + kRadius];
#pragma GCC unroll kLanes
      for (int lane = 0; lane < kLanes; ++lane) {
        const int q = row[dx + lane];
        const double w = range(q - int(centre[lane])) * spatial;
        sum_w[lane] += w;
        sum_wq[lane] += w * double(q);
      }
    }
  }
  for (int lane = 0; lane < kLanes; ++lane) out[lane] = rounded(sum_wq[lane], sum_w[lane]);
}

void smooth_row(const uint16_t* in, int pw, int ph, int v, const RangeWeights& range, uint16_t* out) {
  const int y0 = std::max(-kRadius, -v);
  const int y1 = std::min(kRadius, ph - 1 - v);
  const auto border = [&](int u) {
    out[u] = smooth_sample(in, pw, u, v, y0, y1, std::max(-kRadius, -u), std::min(kRadius, pw - 1 - u), range);
  };
  int u = 0;
  if (y0 == -kRadius && y1 == kRadius) {
    for (; u < kRadius; ++u) border(u);
    for (; u + kLanes <= pw - kRadius; u += kLanes) smooth_interior_samples(in, pw, u, v, range, out + u);
  }
  for (; u < pw; ++u) border(u);
}

}  // namespace

void bilateral_prefilter(uint16_t* plane, int pw, int ph, float sigma) {
  if (!(sigma > 0.0f) || pw < kSide || ph < kSide) return;
  const size_t count = size_t(pw) * size_t(ph);
  const std::unique_ptr<uint16_t[]> filtered(new (std::nothrow) uint16_t[count]);
  if (!filtered) return;
  const RangeWeights range{double(sigma)};
  base::parallel_for_ranges(size_t(ph), 8, [&](size_t begin, size_t end) {
    for (size_t v = begin; v < end; ++v) smooth_row(plane, pw, ph, int(v), range, filtered.get() + v * size_t(pw));
  });
  std::memcpy(plane, filtered.get(), count * sizeof(uint16_t));
}
