#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "base/parallel.h"
#include "filters/spatial.h"

namespace {

constexpr int kMaxLevels = 3;
constexpr int kHistogramBins = 4096;
// Rows per task for the streaming passes, and coefficients per task for the reductions.
constexpr size_t kRowGrain = 8;
constexpr size_t kReductionGrainSamples = size_t(1) << 14;

// A rectangle of floats inside a buffer with the given row stride.
struct Region {
  float* origin;
  size_t stride;
  int width, height;

  [[nodiscard]] float* row(int y) const { return origin + size_t(y) * stride; }
};

// The averaging Haar step of rows r0 and r1 (pairs along the row, then the two rows against
// each other) into the low and high halves of the top and bottom output rows.
void forward_row_pair(const float* __restrict r0, const float* __restrict r1, float* __restrict top_low,
                      float* __restrict top_high, float* __restrict bottom_low, float* __restrict bottom_high,
                      int half_w) {
  for (int x = 0; x < half_w; ++x) {
    const float low0 = (r0[2 * x] + r0[2 * x + 1]) * 0.5f, high0 = (r0[2 * x] - r0[2 * x + 1]) * 0.5f;
    const float low1 = (r1[2 * x] + r1[2 * x + 1]) * 0.5f, high1 = (r1[2 * x] - r1[2 * x + 1]) * 0.5f;
    top_low[x] = (low0 + low1) * 0.5f;
    bottom_low[x] = (low0 - low1) * 0.5f;
    top_high[x] = (high0 + high1) * 0.5f;
    bottom_high[x] = (high0 - high1) * 0.5f;
  }
}

// One level of the averaging Haar transform of src (dst's size) into dst: every row, then every
// column, fused per row pair so the region is read and written once. An unpaired last column
// is still column-transformed and an unpaired last row still row-transformed, as the separate
// passes would do.
void forward_level(const float* src, size_t src_stride, const Region& dst) {
  const int w = dst.width, h = dst.height, half_w = w / 2, half_h = h / 2;
  base::parallel_for_ranges(size_t(half_h), kRowGrain, [&](size_t begin, size_t end) {
    for (int i = int(begin); i < int(end); ++i) {
      const float* r0 = src + size_t(2 * i) * src_stride;
      const float* r1 = r0 + src_stride;
      float* top = dst.row(i);
      float* bottom = dst.row(i + half_h);
      forward_row_pair(r0, r1, top, top + half_w, bottom, bottom + half_w, half_w);
      if (w % 2 != 0) {
        top[w - 1] = (r0[w - 1] + r1[w - 1]) * 0.5f;
        bottom[w - 1] = (r0[w - 1] - r1[w - 1]) * 0.5f;
      }
    }
  });
  if (h % 2 != 0) {
    const float* last = src + size_t(h - 1) * src_stride;
    float* out = dst.row(h - 1);
    for (int x = 0; x < half_w; ++x) {
      out[x] = (last[2 * x] + last[2 * x + 1]) * 0.5f;
      out[x + half_w] = (last[2 * x] - last[2 * x + 1]) * 0.5f;
    }
    if (w % 2 != 0) out[w - 1] = last[w - 1];
  }
}

// The inverse of forward_level: every column, then every row (a = L + H, b = L - H), from src
// (dst's size) into dst; with kAdd the result is added to dst instead of stored.
template <bool kAdd>
void inverse_level(const Region& src, float* dst, size_t dst_stride) {
  const int w = src.width, h = src.height, half_w = w / 2, half_h = h / 2;
  const auto put = [](float& to, float value) {
    if constexpr (kAdd) {
      to += value;
    } else {
      to = value;
    }
  };
  const auto row_pair = [&](int i) {
    const float* top = src.row(i);
    const float* bottom = src.row(i + half_h);
    float* out0 = dst + size_t(2 * i) * dst_stride;
    float* out1 = out0 + dst_stride;
    for (int x = 0; x < half_w; ++x) {
      const float low0 = top[x] + bottom[x], low1 = top[x] - bottom[x];
      const float high0 = top[x + half_w] + bottom[x + half_w], high1 = top[x + half_w] - bottom[x + half_w];
      put(out0[2 * x], low0 + high0);
      put(out0[2 * x + 1], low0 - high0);
      put(out1[2 * x], low1 + high1);
      put(out1[2 * x + 1], low1 - high1);
    }
    if (w % 2 != 0) {
      put(out0[w - 1], top[w - 1] + bottom[w - 1]);
      put(out1[w - 1], top[w - 1] - bottom[w - 1]);
    }
  };
  base::parallel_for_ranges(size_t(half_h), kRowGrain, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) row_pair(int(i));
  });
  if (h % 2 != 0) {
    const float* last = src.row(h - 1);
    float* out = dst + size_t(h - 1) * dst_stride;
    for (int x = 0; x < half_w; ++x) {
      put(out[2 * x], last[x] + last[x + half_w]);
      put(out[2 * x + 1], last[x] - last[x + half_w]);
    }
    if (w % 2 != 0) put(out[w - 1], last[w - 1]);
  }
}

// A reduction over the region's rows: body(first_row, end_row, partial) in tasks of about
// kReductionGrainSamples coefficients, each adding into its thread's partial (value-initialised).
// The partials, or none when memory for them ran out.
template <typename Partial, typename Body>
std::vector<Partial> reduce_row_blocks(const Region& band, const Body& body) {
  const size_t grain = std::max<size_t>(1, kReductionGrainSamples / size_t(band.width));
  base::PerThread<Partial> partials;
  const int rc = base::parallel_run((size_t(band.height) + grain - 1) / grain,
                                    [&](int threads) {
                                      try {
                                        partials.resize(threads);
                                        return 0;
                                      } catch (const std::bad_alloc&) {
                                        return -1;
                                      }
                                    },
                                    [&](size_t task, int thread) {
                                      const size_t begin = task * grain,
                                                   end = std::min(size_t(band.height), begin + grain);
                                      body(int(begin), int(end), partials[thread]);
                                      return 0;
                                    });
  if (rc != 0) return {};
  return std::move(partials.slots());
}

// Compares the bit patterns of |k|: for finite non-negative floats they order as integers,
// and an integer maximum vectorises where a float one may not (NaN and -0 rules).
// 0 when memory ran out.
float max_abs(const Region& band) {
  const std::vector<int32_t> partials = reduce_row_blocks<int32_t>(band, [&](int begin, int end, int32_t& local) {
    for (int y = begin; y < end; ++y) {
      const float* row = band.row(y);
      for (int x = 0; x < band.width; ++x) local = std::max(local, std::bit_cast<int32_t>(row[x]) & 0x7fffffff);
    }
  });
  int32_t result = 0;
  for (const int32_t local : partials) result = std::max(result, local);
  return std::bit_cast<float>(result);
}

// The median absolute coefficient over 0.6745, from a histogram of |k| over 0..max rather than
// a sort; 0 (the band is left as it is) when memory ran out.
float robust_sigma(const Region& band) {
  const size_t count = size_t(band.width) * size_t(band.height);
  if (count < 2) return 0.0f;
  const float peak = max_abs(band);
  if (!(peak > 0.0f)) return 0.0f;

  using Histogram = std::array<size_t, kHistogramBins>;
  const std::vector<Histogram> partials = reduce_row_blocks<Histogram>(band, [&](int begin, int end, Histogram& local) {
    // Bins are computed a chunk at a time so the division vectorises; the counting cannot.
    constexpr int kChunk = 256;
    std::array<int32_t, kChunk> bins;
    for (int y = begin; y < end; ++y) {
      const float* row = band.row(y);
      for (int x0 = 0; x0 < band.width; x0 += kChunk) {
        const int n = std::min(kChunk, band.width - x0);
        for (int x = 0; x < n; ++x) {
          const float scaled = std::fabs(row[x0 + x]) * float(kHistogramBins - 1) / peak;
          bins[size_t(x)] = int32_t(std::min(scaled, float(kHistogramBins - 1)));
        }
        for (int x = 0; x < n; ++x) ++local[size_t(bins[size_t(x)])];
      }
    }
  });
  if (partials.empty()) return 0.0f;
  Histogram histogram{};
  for (const Histogram& local : partials)
    for (int b = 0; b < kHistogramBins; ++b) histogram[size_t(b)] += local[size_t(b)];

  const size_t half = count / 2;
  size_t running = 0;
  int median_bin = kHistogramBins - 1;
  for (int b = 0; b < kHistogramBins; ++b) {
    running += histogram[size_t(b)];
    if (running > half) {
      median_bin = b;
      break;
    }
  }
  return ((float(median_bin) + 0.5f) * peak / float(kHistogramBins - 1)) / 0.6745f;
}

// BayesShrink: noise^2 / signal sigma, or 3 band sigmas where the band looks like noise alone.
float bayes_threshold(float band_sigma, float noise) {
  const float signal_variance = band_sigma * band_sigma - noise * noise;
  return signal_variance <= 0.0f ? 3.0f * band_sigma : noise * noise / std::sqrt(signal_variance);
}

void soft_threshold(const Region& band, float t) {
  base::parallel_for_ranges(size_t(band.height), kRowGrain, [&](size_t begin, size_t end) {
    for (size_t y = begin; y < end; ++y) {
      float* row = band.row(int(y));
      for (int x = 0; x < band.width; ++x) {
        const float k = row[x];
        row[x] = k > t ? k - t : (k < -t ? k + t : 0.0f);
      }
    }
  });
}

// The three detail sub-bands of the level whose output is `level` (its full region).
void shrink_details(const Region& level, int j, float sigma, float strength) {
  const int cw = level.width / 2, ch = level.height / 2;
  const Region bands[3] = {
      {level.origin + cw, level.stride, cw, ch},
      {level.row(ch), level.stride, cw, ch},
      {level.row(ch) + cw, level.stride, cw, ch},
  };
  const float noise = std::ldexp(sigma, -j);
  for (const Region& band : bands) soft_threshold(band, bayes_threshold(robust_sigma(band), noise) * strength);
}

// Working memory of one call, sized for a whole plane.
struct Buffers {
  std::unique_ptr<float[]> plane, sum, levels[2];

  [[nodiscard]] bool allocate(size_t samples) {
    for (auto* b : {&plane, &sum, &levels[0], &levels[1]}) {
      b->reset(new (std::nothrow) float[samples]);
      if (!*b) return false;
    }
    return true;
  }
};

// Wavelet shrinkage of the width x height block at src (row stride `stride`), added into sum
// at the same layout. Levels alternate between the two level buffers (row stride width): a
// level reads the previous level's low band, which the level after next may overwrite.
void shrink_block_into(const float* src, float* sum, size_t stride, int width, int height, float sigma, float strength,
                       float* const level_buffers[2]) {
  int levels = 0;
  const float* in = src;
  size_t in_stride = stride;
  for (int w = width, h = height; levels < kMaxLevels && w > 3 && h > 3; w /= 2, h /= 2, ++levels) {
    const Region out{level_buffers[levels % 2], size_t(width), w, h};
    forward_level(in, in_stride, out);
    shrink_details(out, levels, sigma, strength);
    in = out.origin;
    in_stride = out.stride;
  }
  if (levels == 0) {
    base::parallel_for_ranges(size_t(height), kRowGrain, [&](size_t begin, size_t end) {
      for (size_t y = begin; y < end; ++y) {
        for (int x = 0; x < width; ++x) sum[y * stride + size_t(x)] += src[y * stride + size_t(x)];
      }
    });
    return;
  }
  for (int j = levels - 1; j >= 1; --j) {
    const Region level{level_buffers[j % 2], size_t(width), width >> j, height >> j};
    inverse_level<false>(level, level_buffers[(j - 1) % 2], size_t(width));
  }
  inverse_level<true>({level_buffers[0], size_t(width), width, height}, sum, stride);
}

// How many of the shifts 0 and 1 cover index i of n >= 2 when each takes the longest even run
// from its start: both, except at the two ends.
int shifts_covering(int i, int n) { return i == 0 || i == n - 1 ? 1 : 2; }

// Cycle spinning: the four one-sample shifts, each denoising the largest even-sized block from
// its offset, averaged per sample over the shifts that covered it. pw and ph are at least 2, so
// every sample is covered at least once.
void denoise_plane(Buffers& buffers, int pw, int ph, float sigma, float strength) {
  const float* plane = buffers.plane.get();
  float* sum = buffers.sum.get();
  base::parallel_for_ranges(size_t(ph), kRowGrain, [&](size_t begin, size_t end) {
    std::memset(sum + begin * size_t(pw), 0, (end - begin) * size_t(pw) * sizeof(float));
  });
  float* const level_buffers[2] = {buffers.levels[0].get(), buffers.levels[1].get()};
  constexpr int shifts[4][2] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};
  for (const auto& [sx, sy] : shifts) {
    const int w = (pw - sx) & ~1, h = (ph - sy) & ~1;
    if (w <= 0 || h <= 0) continue;
    const size_t offset = size_t(sy) * size_t(pw) + size_t(sx);
    shrink_block_into(plane + offset, sum + offset, size_t(pw), w, h, sigma, strength, level_buffers);
  }
  base::parallel_for_ranges(size_t(ph), kRowGrain, [&](size_t begin, size_t end) {
    for (size_t y = begin; y < end; ++y) {
      const int cover_y = shifts_covering(int(y), ph);
      float* row = sum + y * size_t(pw);
      row[0] /= float(cover_y);
      for (int x = 1; x < pw - 1; ++x) row[x] /= float(2 * cover_y);
      row[pw - 1] /= float(cover_y);
    }
  });
}

uint16_t to_code_value(float v) {
  const float rounded = v + 0.5f;
  return uint16_t(rounded > 0.0f ? std::min(rounded, 65535.0f) : 0.0f);
}

}  // namespace

void wavelet_denoise(uint16_t* mosaic, int width, int height, float sigma, float strength) {
  const int pw = width / 2, ph = height / 2;
  // A plane of one row or column fits no even block and stays as it is.
  if (mosaic == nullptr || pw < 2 || ph < 2) return;
  if (!(sigma >= 0.0f) || !(strength >= 0.0f) || !std::isfinite(sigma) || !std::isfinite(strength)) return;
  Buffers buffers;
  if (!buffers.allocate(size_t(pw) * size_t(ph))) return;

  constexpr int offsets[4][2] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};
  for (const auto& offset : offsets) {
    const int ox = offset[0], oy = offset[1];
    const auto site = [&](size_t y) { return mosaic + (2 * y + size_t(oy)) * size_t(width) + size_t(ox); };
    base::parallel_for_ranges(size_t(ph), kRowGrain, [&](size_t begin, size_t end) {
      for (size_t y = begin; y < end; ++y) {
        const uint16_t* in = site(y);
        float* out = buffers.plane.get() + y * size_t(pw);
        for (int x = 0; x < pw; ++x) out[x] = float(in[2 * x]);
      }
    });
    denoise_plane(buffers, pw, ph, sigma, strength);
    base::parallel_for_ranges(size_t(ph), kRowGrain, [&](size_t begin, size_t end) {
      for (size_t y = begin; y < end; ++y) {
        const float* in = buffers.sum.get() + y * size_t(pw);
        uint16_t* out = site(y);
        for (int x = 0; x < pw; ++x) out[2 * x] = to_code_value(in[x]);
      }
    });
  }
}
