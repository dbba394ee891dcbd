#include "codecs/prores_raw_idct.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace prores_raw {
namespace {

// Products and sums are formed modulo 2^32 (unsigned) and shifted as signed values, which is
// 32-bit two's-complement arithmetic without undefined overflow on hostile coefficients.
constexpr uint32_t W1 = 45451, W2 = 42813, W3 = 38531, W4 = 32767, W5 = 25746, W6 = 17734, W7 = 9041;

// Eight 1-D passes side by side: lane l of x[j] is input j of pass l, lane l of out[k] its
// output k. GCC vectors, since the build's -O2 does not vectorise the lane loop by itself.
using Lane = uint32_t __attribute__((vector_size(32)));
using SignedLane = int32_t __attribute__((vector_size(32)));
using Lanes = Lane[8];

// By reference: 32-byte vectors passed by value would tie the ABI to AVX.
[[gnu::always_inline]] inline void shift_down(const Lane& value, int shift, Lane& out) {
  out = Lane(SignedLane(value) >> shift);
}

[[gnu::always_inline]] inline void passes(const Lanes& x, uint32_t rounding, int shift, Lanes& out) {
  const Lane e0 = W4 * x[0] + rounding + W4 * x[4] + W2 * x[2] + W6 * x[6];
  const Lane e1 = W4 * x[0] + rounding - W4 * x[4] + W6 * x[2] - W2 * x[6];
  const Lane e2 = W4 * x[0] + rounding - W4 * x[4] - W6 * x[2] + W2 * x[6];
  const Lane e3 = W4 * x[0] + rounding + W4 * x[4] - W2 * x[2] - W6 * x[6];
  const Lane o0 = W1 * x[1] + W3 * x[3] + W5 * x[5] + W7 * x[7];
  const Lane o1 = W3 * x[1] - W7 * x[3] - W1 * x[5] - W5 * x[7];
  const Lane o2 = W5 * x[1] - W1 * x[3] + W7 * x[5] + W3 * x[7];
  const Lane o3 = W7 * x[1] - W5 * x[3] + W3 * x[5] - W1 * x[7];
  shift_down(e0 + o0, shift, out[0]);
  shift_down(e1 + o1, shift, out[1]);
  shift_down(e2 + o2, shift, out[2]);
  shift_down(e3 + o3, shift, out[3]);
  shift_down(e3 - o3, shift, out[4]);
  shift_down(e2 - o2, shift, out[5]);
  shift_down(e1 - o1, shift, out[6]);
  shift_down(e0 - o0, shift, out[7]);
}

// std::lround for the magnitudes a block holds, without a library call: x minus its
// truncation is exact there, so the halfway test is too.
template <typename Real, typename Whole>
[[nodiscard]] int32_t round_half_away(Real x) {
  const Whole truncated = Whole(x);
  const Real fraction = x - Real(truncated);
  return int32_t(truncated + Whole(fraction >= Real(0.5)) - Whole(fraction <= Real(-0.5)));
}

// One inverse pass as a matrix, y[k] = sum_j A[k][j] x[j], without rounding or shift.
using Matrix = std::array<std::array<double, 8>, 8>;

[[nodiscard]] Matrix inverse_pass_matrix() {
  const double w[8] = {0, W1, W2, W3, W4, W5, W6, W7};
  // Outputs 0..3 are even + odd parts, outputs 7..4 even - odd, as in pass().
  const double even[4][4] = {{w[4], w[2], w[4], w[6]},
                             {w[4], w[6], -w[4], -w[2]},
                             {w[4], -w[6], -w[4], w[2]},
                             {w[4], -w[2], w[4], -w[6]}};
  const double odd[4][4] = {{w[1], w[3], w[5], w[7]},
                            {w[3], -w[7], -w[1], -w[5]},
                            {w[5], -w[1], w[7], w[3]},
                            {w[7], -w[5], w[3], -w[1]}};
  Matrix a{};
  for (size_t k = 0; k < 4; ++k)
    for (size_t i = 0; i < 4; ++i) {
      a[k][2 * i] = a[7 - k][2 * i] = even[k][i];
      a[k][2 * i + 1] = odd[k][i];
      a[7 - k][2 * i + 1] = -odd[k][i];
    }
  return a;
}

// The inverse of a pass with the given shift: the columns of A are orthogonal (up to the
// rounding of the constants), so A^-1 is A^T scaled by their squared norms.
[[nodiscard]] Matrix forward_pass_matrix(int shift) {
  const Matrix a = inverse_pass_matrix();
  Matrix f{};
  for (size_t j = 0; j < 8; ++j) {
    double norm = 0;
    for (size_t k = 0; k < 8; ++k) norm += a[k][j] * a[k][j];
    for (size_t k = 0; k < 8; ++k) f[j][k] = std::ldexp(a[k][j], shift) / norm;
  }
  return f;
}

}  // namespace

// Both transforms get an AVX2 copy picked at load time where the CPU has it: the same operations
// in the same order (no fused multiply-add), so the same bits as the baseline copy.
[[gnu::target_clones("avx2", "default")]] void forward_transform(Block& block) {
  // Undoes the inverse in reverse order: its column pass (shift 17) first, then its row pass.
  static const Matrix columns = forward_pass_matrix(17), rows = forward_pass_matrix(16);
  // Each output sums its eight products in input order, as a plain matrix product would; the
  // loops only run eight of those sums side by side.
  double v[8][8], w[8][8];
  for (size_t i = 0; i < 64; ++i) v[i / 8][i % 8] = double(block[i]) - 2048.0;
  for (size_t j = 0; j < 8; ++j) {
    for (size_t c = 0; c < 8; ++c) w[j][c] = 0.0;
    for (size_t k = 0; k < 8; ++k)
      for (size_t c = 0; c < 8; ++c) w[j][c] += columns[j][k] * v[k][c];
  }
  for (size_t r = 0; r < 8; ++r) {
    double out[8] = {};
    for (size_t k = 0; k < 8; ++k)
      for (size_t j = 0; j < 8; ++j) out[j] += rows[j][k] * w[r][k];
    for (size_t j = 0; j < 8; ++j) block[r * 8 + j] = round_half_away<double, int64_t>(out[j]);
  }
}

[[gnu::target_clones("avx2", "default")]] void inverse_transform(Block& block) {
  // Rows first, as eight lanes of a transposed block; a row with nothing but DC is flat.
  Lanes transposed, rows, columns;
  for (size_t r = 0; r < 8; ++r)
    for (size_t j = 0; j < 8; ++j) transposed[j][r] = uint32_t(block[r * 8 + j]);
  passes(transposed, 32768, 16, columns);
  const Lane ac = transposed[1] | transposed[2] | transposed[3] | transposed[4] | transposed[5] | transposed[6] |
                  transposed[7];
  Lane flat;
  shift_down(transposed[0] + 1u, 1, flat);
  for (size_t k = 0; k < 8; ++k) columns[k] = ac == 0 ? flat : columns[k];
  for (size_t r = 0; r < 8; ++r)
    for (size_t k = 0; k < 8; ++k) rows[r][k] = columns[k][r];
  // Lifts a zero block to mid-grey (2048 on the 12-bit scale) once the columns are done.
  rows[0] += 8192u;
  passes(rows, 65534, 17, columns);
  std::memcpy(block.data(), columns, sizeof columns);
}

void quantise(Block& block) {
  constexpr int32_t half = kQuantiserStep / 2;
  for (int32_t& w : block) w = w >= 0 ? (w + half) / kQuantiserStep : -((half - w) / kQuantiserStep);
}

namespace {

struct Reconstruction {
  int32_t minimum;
  int32_t maximum;
  int64_t sum;
};

[[nodiscard]] Reconstruction reconstruct(const Block& quantised) {
  Block samples;
  for (size_t j = 0; j < 64; ++j) samples[j] = quantised[j] * kQuantiserStep;
  inverse_transform(samples);
  const auto [low, high] = std::minmax_element(samples.begin(), samples.end());
  int64_t sum = 0;
  for (const int32_t s : samples) sum += s;
  return {*low, *high, sum};
}

}  // namespace

void limit_overshoot(Block& quantised, int32_t minimum, int32_t maximum) {
  const int32_t lo = std::max(minimum, 0), hi = std::min(maximum, 4095);
  Reconstruction r = reconstruct(quantised);
  const auto fits = [&] { return lo <= r.minimum && r.maximum <= hi; };
  if (fits()) return;
  // First shrink the AC part as a whole about the block's mean, which keeps its shape.
  const float mean = float(r.sum) / 64.0f;
  float scale = 1.0f;
  if (r.minimum < lo && float(lo) + 0.5f < mean)
    scale = std::min(1.0f, (mean - float(lo)) / (mean - float(r.minimum)));
  if (r.maximum > hi && float(hi) - 0.5f > mean) scale = std::min(scale, (float(hi) - mean) / (float(r.maximum) - mean));
  scale = std::max(scale, 0.0f);
  for (size_t j = 1; j < 64; ++j) quantised[j] = round_half_away<float, int64_t>(float(quantised[j]) * scale);
  r = reconstruct(quantised);
  // Then trim the largest AC coefficient a step at a time; what is left after that is coded.
  for (int round = 0; round < 10 && !fits(); ++round) {
    const auto largest = std::max_element(quantised.begin() + 1, quantised.end(),
                                          [](int32_t a, int32_t b) { return std::abs(a) < std::abs(b); });
    if (*largest == 0) break;
    *largest += *largest > 0 ? -1 : 1;
    r = reconstruct(quantised);
  }
}

}  // namespace prores_raw
