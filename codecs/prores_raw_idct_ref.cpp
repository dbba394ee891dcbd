// The block kernels of ProRes RAW as plain scalar code, one step of the arithmetic at a time:
// what the vector copies in prores_raw_idct.cpp must equal bit for bit.
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "codecs/prores_raw_idct.h"

namespace prores_raw {
namespace {

// Sums and products modulo 2^32, shifted as signed 32-bit values: 32-bit hardware arithmetic,
// with no undefined overflow on hostile coefficients.
int32_t shift_down(uint32_t value, int shift) { return int32_t(value) >> shift; }

// One 1-D pass over x[0], x[stride], ..., x[7 * stride] in place.
void inverse_pass(int32_t* x, size_t stride, uint32_t rounding, int shift) {
  uint32_t in[8];
  for (size_t j = 0; j < 8; ++j) in[j] = uint32_t(x[j * stride]);
  const uint32_t e0 = W4 * in[0] + rounding + W4 * in[4] + W2 * in[2] + W6 * in[6];
  const uint32_t e1 = W4 * in[0] + rounding - W4 * in[4] + W6 * in[2] - W2 * in[6];
  const uint32_t e2 = W4 * in[0] + rounding - W4 * in[4] - W6 * in[2] + W2 * in[6];
  const uint32_t e3 = W4 * in[0] + rounding + W4 * in[4] - W2 * in[2] - W6 * in[6];
  const uint32_t o0 = W1 * in[1] + W3 * in[3] + W5 * in[5] + W7 * in[7];
  const uint32_t o1 = W3 * in[1] - W7 * in[3] - W1 * in[5] - W5 * in[7];
  const uint32_t o2 = W5 * in[1] - W1 * in[3] + W7 * in[5] + W3 * in[7];
  const uint32_t o3 = W7 * in[1] - W5 * in[3] + W3 * in[5] - W1 * in[7];
  const uint32_t out[8] = {e0 + o0, e1 + o1, e2 + o2, e3 + o3, e3 - o3, e2 - o2, e1 - o1, e0 - o0};
  for (size_t k = 0; k < 8; ++k) x[k * stride] = shift_down(out[k], shift);
}

int32_t round_half_away(double value) { return int32_t(std::lround(value)); }

struct Reconstruction {
  int32_t minimum;
  int32_t maximum;
  int64_t sum;
};

// The decoder's samples of a quantised block, before the clamp.
Reconstruction reconstruct(const Block& quantised) {
  Block samples;
  for (size_t i = 0; i < 64; ++i) samples[i] = int32_t(uint32_t(quantised[i]) * uint32_t(kQuantiserStep));
  inverse_transform_ref(samples);
  Reconstruction r{samples[0], samples[0], 0};
  for (const int32_t v : samples) {
    r.minimum = std::min(r.minimum, v);
    r.maximum = std::max(r.maximum, v);
    r.sum += v;
  }
  return r;
}

}  // namespace

void inverse_transform_ref(Block& block) {
  // Rows (K 32768, shift 16); a row with nothing but DC is flat.
  for (size_t r = 0; r < 8; ++r) {
    int32_t* row = block.data() + 8 * r;
    if (std::all_of(row + 1, row + 8, [](int32_t v) { return v == 0; })) {
      std::fill(row, row + 8, shift_down(uint32_t(row[0]) + 1u, 1));
    } else {
      inverse_pass(row, 1, 32768, 16);
    }
  }
  // Mid-grey for a zero block, then the columns (K 65534, shift 17).
  for (size_t c = 0; c < 8; ++c) block[c] = int32_t(uint32_t(block[c]) + 8192u);
  for (size_t c = 0; c < 8; ++c) inverse_pass(block.data() + c, 8, 65534, 17);
}

void forward_transform_ref(Block& block) {
  // The inverse's column pass (shift 17) is undone first, then its row pass (shift 16). Each
  // sum starts at 0 and adds its eight products in order.
  static const TransformMatrix columns = forward_pass_matrix(17), rows = forward_pass_matrix(16);
  double samples[8][8], half[8][8];
  for (size_t r = 0; r < 8; ++r)
    for (size_t c = 0; c < 8; ++c) samples[r][c] = double(block[8 * r + c]) - 2048.0;
  for (size_t r = 0; r < 8; ++r)
    for (size_t c = 0; c < 8; ++c) {
      double sum = 0;
      for (size_t k = 0; k < 8; ++k) sum += columns[r][k] * samples[k][c];
      half[r][c] = sum;
    }
  for (size_t r = 0; r < 8; ++r)
    for (size_t c = 0; c < 8; ++c) {
      double sum = 0;
      for (size_t k = 0; k < 8; ++k) sum += rows[c][k] * half[r][k];
      block[8 * r + c] = round_half_away(sum);
    }
}

void quantise_ref(Block& coefficients) {
  constexpr int64_t half = kQuantiserStep / 2;
  for (int32_t& w : coefficients) {
    const int64_t wide = w;
    w = int32_t(wide >= 0 ? (wide + half) / kQuantiserStep : -((half - wide) / kQuantiserStep));
  }
}

void limit_overshoot_ref(Block& quantised, int32_t minimum, int32_t maximum) {
  const int32_t lo = std::max(minimum, 0), hi = std::min(maximum, 4095);
  Reconstruction r = reconstruct(quantised);
  const auto fits = [&] { return lo <= r.minimum && r.maximum <= hi; };
  if (fits()) return;
  const float mean = float(r.sum) / 64.0f;
  float scale = 1.0f;
  if (r.minimum < lo && float(lo) + 0.5f < mean) scale = std::min(1.0f, (mean - float(lo)) / (mean - float(r.minimum)));
  if (r.maximum > hi && float(hi) - 0.5f > mean)
    scale = std::min(scale, (float(hi) - mean) / (float(r.maximum) - mean));
  scale = std::max(scale, 0.0f);
  for (size_t i = 1; i < 64; ++i) quantised[i] = int32_t(std::lround(float(quantised[i]) * scale));
  r = reconstruct(quantised);
  for (int round = 0; round < 10 && !fits(); ++round) {
    size_t largest = 1;
    for (size_t i = 2; i < 64; ++i)
      if (std::abs(quantised[i]) > std::abs(quantised[largest])) largest = i;
    if (quantised[largest] == 0) break;
    quantised[largest] += quantised[largest] > 0 ? -1 : 1;
    r = reconstruct(quantised);
  }
}

void reconstruct_into_ref(const Block& coefficients, const std::array<uint32_t, 64>& factors, uint16_t* row,
                          size_t row_stride, bool odd_sites) {
  Block samples;
  for (size_t i = 0; i < 64; ++i) samples[i] = int32_t(uint32_t(coefficients[i]) * factors[i]);
  inverse_transform_ref(samples);
  for (size_t r = 0; r < 8; ++r)
    for (size_t c = 0; c < 8; ++c)
      row[r * row_stride + 2 * c + (odd_sites ? 1 : 0)] = uint16_t(std::clamp(samples[8 * r + c], 4, 4091) << 4);
}

void quantise_block_ref(const uint16_t* row, size_t row_stride, bool odd_sites, Block& quantised) {
  int32_t minimum = 4095, maximum = 0;
  for (size_t r = 0; r < 8; ++r)
    for (size_t c = 0; c < 8; ++c) {
      const int32_t sample = row[r * row_stride + 2 * c + (odd_sites ? 1 : 0)] >> 4;
      quantised[8 * r + c] = sample;
      minimum = std::min(minimum, sample);
      maximum = std::max(maximum, sample);
    }
  forward_transform_ref(quantised);
  quantise_ref(quantised);
  limit_overshoot_ref(quantised, minimum, maximum);
}

}  // namespace prores_raw
