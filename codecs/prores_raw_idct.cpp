#include "codecs/prores_raw_idct.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace prores_raw {
namespace {

// Products and sums are formed modulo 2^32 (unsigned) and shifted as signed values, which is
// 32-bit two's-complement arithmetic without undefined overflow on hostile coefficients.
constexpr uint32_t W1 = 45451, W2 = 42813, W3 = 38531, W4 = 32767, W5 = 25746, W6 = 17734, W7 = 9041;

[[nodiscard]] int32_t shift_down(uint32_t value, int shift) { return int32_t(value) >> shift; }

// One 1-D pass over eight values spaced `stride` apart.
void pass(int32_t* v, size_t stride, uint32_t rounding, int shift) {
  uint32_t x[8];
  for (size_t i = 0; i < 8; ++i) x[i] = uint32_t(v[i * stride]);
  const uint32_t e0 = W4 * x[0] + rounding + W4 * x[4] + W2 * x[2] + W6 * x[6];
  const uint32_t e1 = W4 * x[0] + rounding - W4 * x[4] + W6 * x[2] - W2 * x[6];
  const uint32_t e2 = W4 * x[0] + rounding - W4 * x[4] - W6 * x[2] + W2 * x[6];
  const uint32_t e3 = W4 * x[0] + rounding + W4 * x[4] - W2 * x[2] - W6 * x[6];
  const uint32_t o0 = W1 * x[1] + W3 * x[3] + W5 * x[5] + W7 * x[7];
  const uint32_t o1 = W3 * x[1] - W7 * x[3] - W1 * x[5] - W5 * x[7];
  const uint32_t o2 = W5 * x[1] - W1 * x[3] + W7 * x[5] + W3 * x[7];
  const uint32_t o3 = W7 * x[1] - W5 * x[3] + W3 * x[5] - W1 * x[7];
  v[0 * stride] = shift_down(e0 + o0, shift);
  v[1 * stride] = shift_down(e1 + o1, shift);
  v[2 * stride] = shift_down(e2 + o2, shift);
  v[3 * stride] = shift_down(e3 + o3, shift);
  v[4 * stride] = shift_down(e3 - o3, shift);
  v[5 * stride] = shift_down(e2 - o2, shift);
  v[6 * stride] = shift_down(e1 - o1, shift);
  v[7 * stride] = shift_down(e0 - o0, shift);
}

[[nodiscard]] bool only_first_nonzero(const int32_t* row) {
  for (size_t i = 1; i < 8; ++i)
    if (row[i] != 0) return false;
  return true;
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

void forward_pass(const Matrix& f, double* v, size_t stride) {
  double y[8];
  for (size_t k = 0; k < 8; ++k) y[k] = v[k * stride];
  for (size_t j = 0; j < 8; ++j) {
    double x = 0;
    for (size_t k = 0; k < 8; ++k) x += f[j][k] * y[k];
    v[j * stride] = x;
  }
}

}  // namespace

void forward_transform(Block& block) {
  // Undoes the inverse in reverse order: its column pass (shift 17) first, then its row pass.
  static const Matrix columns = forward_pass_matrix(17), rows = forward_pass_matrix(16);
  double v[64];
  for (size_t i = 0; i < 64; ++i) v[i] = double(block[i]) - 2048.0;
  for (size_t c = 0; c < 8; ++c) forward_pass(columns, &v[c], 8);
  for (size_t r = 0; r < 8; ++r) forward_pass(rows, &v[r * 8], 1);
  for (size_t i = 0; i < 64; ++i) block[i] = int32_t(std::lround(v[i]));
}

void inverse_transform(Block& block) {
  for (size_t r = 0; r < 8; ++r) {
    int32_t* row = &block[r * 8];
    if (only_first_nonzero(row)) {
      const int32_t flat = shift_down(uint32_t(row[0]) + 1u, 1);
      for (size_t i = 0; i < 8; ++i) row[i] = flat;
    } else {
      pass(row, 1, 32768, 16);
    }
  }
  // Lifts a zero block to mid-grey (2048 on the 12-bit scale) once the columns are done.
  for (size_t c = 0; c < 8; ++c) block[c] = int32_t(uint32_t(block[c]) + 8192u);
  for (size_t c = 0; c < 8; ++c) pass(&block[c], 8, 65534, 17);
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
  for (size_t j = 1; j < 64; ++j) quantised[j] = int32_t(std::lround(float(quantised[j]) * scale));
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
