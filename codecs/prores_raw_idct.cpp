#include "codecs/prores_raw_idct.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "base/cpu.h"

namespace prores_raw {
namespace {

// Products and sums are formed modulo 2^32 (unsigned) and shifted as signed values, which is
// 32-bit two's-complement arithmetic without undefined overflow on hostile coefficients.
// Eight 1-D passes side by side: lane l of x[j] is input j of pass l, lane l of out[k] its
// output k. GCC vectors, since -O2 does not vectorise the lane loop by itself.
using Lane = uint32_t __attribute__((vector_size(32)));
using SignedLane = int32_t __attribute__((vector_size(32)));
using Lanes = Lane[8];
static_assert(sizeof(Lanes) == sizeof(Block));

// Row by row, so each row is one vector load or store rather than a copy through the stack.
template <typename Whole>
[[gnu::always_inline]] inline void load_rows(const std::array<Whole, 64>& from, Lanes& rows) {
#pragma GCC unroll 8
  for (size_t r = 0; r < 8; ++r) std::memcpy(&rows[r], from.data() + 8 * r, sizeof rows[r]);
}
[[gnu::always_inline]] inline void store_rows(const Lanes& rows, Block& to) {
#pragma GCC unroll 8
  for (size_t r = 0; r < 8; ++r) std::memcpy(to.data() + 8 * r, &rows[r], sizeof rows[r]);
}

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

// An 8 x 8 transpose in three rounds of two-vector shuffles, each of which AVX2 has as one
// instruction (unpack within 128-bit halves, then swap of halves). __builtin_shufflevector takes
// the lane indices literally and is understood by both GCC and clang.
[[gnu::always_inline]] inline void transpose(const Lanes& in, Lanes& out) {
  Lanes pairs, quads;
#pragma GCC unroll 8
  for (size_t i = 0; i < 8; i += 2) {
    pairs[i] = __builtin_shufflevector(in[i], in[i + 1], 0, 8, 1, 9, 4, 12, 5, 13);
    pairs[i + 1] = __builtin_shufflevector(in[i], in[i + 1], 2, 10, 3, 11, 6, 14, 7, 15);
  }
#pragma GCC unroll 8
  for (size_t i = 0; i < 8; i += 4)
#pragma GCC unroll 2
    for (size_t h = 0; h < 2; ++h) {
      quads[i + 2 * h] = __builtin_shufflevector(pairs[i + h], pairs[i + h + 2], 0, 1, 8, 9, 4, 5, 12, 13);
      quads[i + 2 * h + 1] = __builtin_shufflevector(pairs[i + h], pairs[i + h + 2], 2, 3, 10, 11, 6, 7, 14, 15);
    }
#pragma GCC unroll 4
  for (size_t k = 0; k < 4; ++k) {
    out[k] = __builtin_shufflevector(quads[k], quads[k + 4], 0, 1, 2, 3, 8, 9, 10, 11);
    out[k + 4] = __builtin_shufflevector(quads[k], quads[k + 4], 4, 5, 6, 7, 12, 13, 14, 15);
  }
}

// The whole inverse on raster rows: in[r] holds row r of the dequantised block, out[r] row r of
// the samples.
[[gnu::always_inline]] inline void inverse_rows(const Lanes& in, Lanes& out) {
  // Rows first, as eight lanes of a transposed block; a row with nothing but DC is flat.
  Lanes transposed, columns, rows;
  transpose(in, transposed);
  passes(transposed, 32768, 16, columns);
  const Lane ac =
      transposed[1] | transposed[2] | transposed[3] | transposed[4] | transposed[5] | transposed[6] | transposed[7];
  Lane flat;
  shift_down(transposed[0] + 1u, 1, flat);
#pragma GCC unroll 8
  for (size_t k = 0; k < 8; ++k) columns[k] = ac == 0 ? flat : columns[k];
  transpose(columns, rows);
  // Lifts a zero block to mid-grey (2048 on the 12-bit scale) once the columns are done.
  rows[0] += 8192u;
  passes(rows, 65534, 17, out);
}

using Quad = double __attribute__((vector_size(32)));
using Quarter = int32_t __attribute__((vector_size(16)));

// std::lround on each lane, without a library call: x minus its truncation is exact, so the
// halfway test is too. Truncating to 32 bits equals truncating to 64 (as the scalar form of
// this did) for anything a block of 12-bit samples gives: transform coefficients stay under
// 2^15, scaled quantised ones under their unscaled values.
template <typename Real, typename Whole>
[[gnu::always_inline]] inline void round_half_away(const Real& x, Whole& out) {
  const Whole truncated = __builtin_convertvector(x, Whole);
  const Real fraction = x - __builtin_convertvector(truncated, Real);
  // Comparisons give -1 where true, in lanes as wide as Real's.
  const Whole up = __builtin_convertvector(fraction >= 0.5, Whole);
  const Whole down = __builtin_convertvector(fraction <= -0.5, Whole);
  out = truncated - up + down;
}

}  // namespace

TransformMatrix inverse_pass_matrix() {
  const double w[8] = {0, W1, W2, W3, W4, W5, W6, W7};
  // Outputs 0..3 are even + odd parts, outputs 7..4 even - odd, as in passes().
  const double even[4][4] = {
      {w[4], w[2], w[4], w[6]}, {w[4], w[6], -w[4], -w[2]}, {w[4], -w[6], -w[4], w[2]}, {w[4], -w[2], w[4], -w[6]}};
  const double odd[4][4] = {
      {w[1], w[3], w[5], w[7]}, {w[3], -w[7], -w[1], -w[5]}, {w[5], -w[1], w[7], w[3]}, {w[7], -w[5], w[3], -w[1]}};
  TransformMatrix a{};
  for (size_t k = 0; k < 4; ++k)
    for (size_t i = 0; i < 4; ++i) {
      a[k][2 * i] = a[7 - k][2 * i] = even[k][i];
      a[k][2 * i + 1] = odd[k][i];
      a[7 - k][2 * i + 1] = -odd[k][i];
    }
  return a;
}

TransformMatrix forward_pass_matrix(int shift) {
  const TransformMatrix a = inverse_pass_matrix();
  TransformMatrix f{};
  for (size_t j = 0; j < 8; ++j) {
    double norm = 0;
    for (size_t k = 0; k < 8; ++k) norm += a[k][j] * a[k][j];
    for (size_t k = 0; k < 8; ++k) f[j][k] = std::ldexp(a[k][j], shift) / norm;
  }
  return f;
}

namespace {

// Column k of the forward pass F[.][k], as two vectors.
using ForwardColumns = std::array<std::array<Quad, 2>, 8>;

[[nodiscard]] ForwardColumns forward_pass_columns(int shift) {
  const TransformMatrix f = forward_pass_matrix(shift);
  ForwardColumns columns{};
  for (size_t j = 0; j < 8; ++j)
    for (size_t k = 0; k < 8; ++k) columns[k][j / 4][j % 4] = f[j][k];
  return columns;
}

// out[i] = sum over k of f[.][k] * x[8 k + i], for the eight outputs i: each output vector sums
// its eight products in k order from 0.0, as the plain matrix product F x does.
[[gnu::always_inline]] inline void forward_pass(const ForwardColumns& f, const double* x, Quad (&out)[8][2]) {
#pragma GCC unroll 8
  for (size_t i = 0; i < 8; ++i) {
    Quad low = {}, high = {};
#pragma GCC unroll 8
    for (size_t k = 0; k < 8; ++k) {
      low += f[k][0] * x[8 * k + i];
      high += f[k][1] * x[8 * k + i];
    }
    out[i][0] = low;
    out[i][1] = high;
  }
}

// The bodies of the kernels, each compiled twice below: for the x86-64 baseline and for AVX2.
// The same operations in the same order (no fused multiply-add), so the same bits.
[[gnu::always_inline]] inline void forward_transform_body(Block& block) {
  // Undoes the inverse in reverse order: its column pass (shift 17) first, then its row pass.
  static const ForwardColumns columns = forward_pass_columns(17), rows = forward_pass_columns(16);
  alignas(32) double samples[64];
#pragma GCC unroll 16
  for (size_t i = 0; i < 64; i += 4) {
    Quarter s;
    std::memcpy(&s, block.data() + i, sizeof s);
    const Quad centred = __builtin_convertvector(s, Quad) - 2048.0;
    std::memcpy(samples + i, &centred, sizeof centred);
  }
  // The column pass for input column c gives column c of the intermediate as out[c]: stored
  // that way, the intermediate is transposed, which is what the row pass wants as input.
  Quad transposed[8][2], out[8][2];
  forward_pass(columns, samples, transposed);
  alignas(32) double intermediate[64];
  std::memcpy(intermediate, transposed, sizeof intermediate);
  forward_pass(rows, intermediate, out);
#pragma GCC unroll 8
  for (size_t r = 0; r < 8; ++r)
#pragma GCC unroll 2
    for (size_t h = 0; h < 2; ++h) {
      Quarter rounded;
      round_half_away(out[r][h], rounded);
      std::memcpy(block.data() + 8 * r + 4 * h, &rounded, sizeof rounded);
    }
}

[[gnu::always_inline]] inline void inverse_transform_body(Block& block) {
  Lanes rows;
  load_rows(block, rows);
  inverse_rows(rows, rows);
  store_rows(rows, block);
}

[[gnu::always_inline]] inline void reconstruct_into_body(const Block& coefficients,
                                                         const std::array<uint32_t, 64>& factors, uint16_t* row,
                                                         size_t row_stride, bool odd_sites) {
  constexpr int32_t kSampleMin = 4, kSampleMax = 4091;
  Lanes samples, scale;
  load_rows(coefficients, samples);
  load_rows(factors, scale);
  for (size_t r = 0; r < 8; ++r) samples[r] *= scale[r];
  inverse_rows(samples, samples);
  // Each 32-bit lane of a 16-sample span holds an even sample in its low half (little-endian).
  const int shift = odd_sites ? 20 : 4;
  const Lane keep = odd_sites ? Lane{} + 0xFFFFu : Lane{} + 0xFFFF0000u;
  for (size_t r = 0; r < 8; ++r, row += row_stride) {
    SignedLane clamped = SignedLane(samples[r]);
    clamped = clamped < kSampleMin ? kSampleMin : clamped;
    clamped = clamped > kSampleMax ? kSampleMax : clamped;
    Lane span;
    std::memcpy(&span, row, sizeof span);
    span = (span & keep) | (Lane(clamped) << shift);
    std::memcpy(row, &span, sizeof span);
  }
}

[[gnu::always_inline]] inline void quantise_body(Block& block) {
  constexpr uint32_t half = kQuantiserStep / 2;
  Lanes rows;
  load_rows(block, rows);
  for (Lane& w : rows) {
    const SignedLane negative = SignedLane(w) < 0;
    const Lane step = ((negative ? -w : w) + half) / uint32_t(kQuantiserStep);
    w = negative ? -step : step;
  }
  store_rows(rows, block);
}

struct Reconstruction {
  int32_t minimum;
  int32_t maximum;
  int64_t sum;
};

struct Range {
  int32_t minimum;
  int32_t maximum;
};

[[gnu::always_inline]] inline Range range_of(const Lanes& samples) {
  SignedLane low = SignedLane(samples[0]), high = low;
#pragma GCC unroll 8
  for (size_t r = 1; r < 8; ++r) {
    const SignedLane row = SignedLane(samples[r]);
    low = row < low ? row : low;
    high = row > high ? row : high;
  }
  Range range{low[0], high[0]};
  for (size_t i = 1; i < 8; ++i) {
    range.minimum = std::min(range.minimum, low[i]);
    range.maximum = std::max(range.maximum, high[i]);
  }
  return range;
}

// Every sample is a 32-bit value shifted down by 17, so under 2^14 in magnitude: the lane sums
// below cannot overflow.
[[gnu::always_inline]] inline Reconstruction reconstruct(const Block& quantised) {
  Lanes samples;
  load_rows(quantised, samples);
  for (Lane& row : samples) row *= uint32_t(kQuantiserStep);
  inverse_rows(samples, samples);
  SignedLane sum = SignedLane(samples[0]);
#pragma GCC unroll 8
  for (size_t r = 1; r < 8; ++r) sum += SignedLane(samples[r]);
  const Range range = range_of(samples);
  Reconstruction out{range.minimum, range.maximum, sum[0]};
  for (size_t i = 1; i < 8; ++i) out.sum += sum[i];
  return out;
}

using Floats = float __attribute__((vector_size(32)));

// Multiplies the AC coefficients by scale (0..1), rounding each product halves away from zero.
[[gnu::always_inline]] inline void scale_ac(Block& quantised, float scale) {
  const int32_t dc = quantised[0];
  Lanes rows;
  load_rows(quantised, rows);
  for (Lane& row : rows) {
    SignedLane rounded;
    round_half_away(__builtin_convertvector(SignedLane(row), Floats) * scale, rounded);
    row = Lane(rounded);
  }
  store_rows(rows, quantised);
  quantised[0] = dc;
}

// The first AC coefficient of the largest magnitude.
[[gnu::always_inline]] inline int32_t& largest_ac(Block& quantised) {
  Lanes rows;
  load_rows(quantised, rows);
  rows[0][0] = 0;
  SignedLane largest = {};
  for (Lane& row : rows) {
    const SignedLane magnitude = SignedLane(row) < 0 ? -SignedLane(row) : SignedLane(row);
    row = Lane(magnitude);
    largest = magnitude > largest ? magnitude : largest;
  }
  int32_t maximum = 0;
  for (size_t i = 0; i < 8; ++i) maximum = std::max(maximum, largest[i]);
  size_t j = 1;
  while (j < 63 && int32_t(rows[j / 8][j % 8]) != maximum) ++j;
  return quantised[j];
}

[[gnu::always_inline]] inline void limit_overshoot_body(Block& quantised, int32_t minimum, int32_t maximum) {
  const int32_t lo = std::max(minimum, 0), hi = std::min(maximum, 4095);
  Reconstruction r = reconstruct(quantised);
  const auto fits = [&] { return lo <= r.minimum && r.maximum <= hi; };
  if (fits()) return;
  // First shrink the AC part as a whole about the block's mean, which keeps its shape.
  const float mean = float(r.sum) / 64.0f;
  float scale = 1.0f;
  if (r.minimum < lo && float(lo) + 0.5f < mean) scale = std::min(1.0f, (mean - float(lo)) / (mean - float(r.minimum)));
  if (r.maximum > hi && float(hi) - 0.5f > mean)
    scale = std::min(scale, (float(hi) - mean) / (float(r.maximum) - mean));
  scale_ac(quantised, std::max(scale, 0.0f));
  r = reconstruct(quantised);
  // Then trim the largest AC coefficient a step at a time; what is left after that is coded.
  for (int round = 0; round < 10 && !fits(); ++round) {
    int32_t& largest = largest_ac(quantised);
    if (largest == 0) break;
    largest += largest > 0 ? -1 : 1;
    r = reconstruct(quantised);
  }
}

[[gnu::always_inline]] inline void quantise_block_body(const uint16_t* row, size_t row_stride, bool odd_sites,
                                                       Block& quantised) {
  Lanes samples;
  for (size_t r = 0; r < 8; ++r, row += row_stride) {
    Lane span;
    std::memcpy(&span, row, sizeof span);
    // Each 32-bit lane holds an even sample in its low half (little-endian), an odd one above.
    samples[r] = odd_sites ? span >> 20 : (span & 0xFFFFu) >> 4;
  }
  const Range range = range_of(samples);
  store_rows(samples, quantised);
  forward_transform_body(quantised);
  quantise_body(quantised);
  limit_overshoot_body(quantised, range.minimum, range.maximum);
}

void inverse_transform_sse2(Block& block) { inverse_transform_body(block); }
void forward_transform_sse2(Block& block) { forward_transform_body(block); }
void quantise_sse2(Block& block) { quantise_body(block); }
void limit_overshoot_sse2(Block& quantised, int32_t minimum, int32_t maximum) {
  limit_overshoot_body(quantised, minimum, maximum);
}
void reconstruct_into_sse2(const Block& coefficients, const std::array<uint32_t, 64>& factors, uint16_t* row,
                           size_t row_stride, bool odd_sites) {
  reconstruct_into_body(coefficients, factors, row, row_stride, odd_sites);
}
void quantise_block_sse2(const uint16_t* row, size_t row_stride, bool odd_sites, Block& quantised) {
  quantise_block_body(row, row_stride, odd_sites, quantised);
}

[[gnu::target("avx2")]] void inverse_transform_avx2(Block& block) { inverse_transform_body(block); }
[[gnu::target("avx2")]] void forward_transform_avx2(Block& block) { forward_transform_body(block); }
[[gnu::target("avx2")]] void quantise_avx2(Block& block) { quantise_body(block); }
[[gnu::target("avx2")]] void limit_overshoot_avx2(Block& quantised, int32_t minimum, int32_t maximum) {
  limit_overshoot_body(quantised, minimum, maximum);
}
[[gnu::target("avx2")]] void reconstruct_into_avx2(const Block& coefficients, const std::array<uint32_t, 64>& factors,
                                                   uint16_t* row, size_t row_stride, bool odd_sites) {
  reconstruct_into_body(coefficients, factors, row, row_stride, odd_sites);
}
[[gnu::target("avx2")]] void quantise_block_avx2(const uint16_t* row, size_t row_stride, bool odd_sites,
                                                 Block& quantised) {
  quantise_block_body(row, row_stride, odd_sites, quantised);
}

}  // namespace

BlockKernels block_kernels_for(unsigned cpu_flags) {
  BlockKernels k{inverse_transform_ref, forward_transform_ref, quantise_ref,
                 limit_overshoot_ref,   reconstruct_into_ref,  quantise_block_ref};
  if (cpu_flags & base::kCpuBaseline)
    k = {inverse_transform_sse2, forward_transform_sse2, quantise_sse2,
         limit_overshoot_sse2,   reconstruct_into_sse2,  quantise_block_sse2};
  if ((cpu_flags & base::kCpuAvx2) && (cpu_flags & base::kCpuBaseline))
    k = {inverse_transform_avx2, forward_transform_avx2, quantise_avx2,
         limit_overshoot_avx2,   reconstruct_into_avx2,  quantise_block_avx2};
  return k;
}

const BlockKernels& block_kernels() {
  static const BlockKernels kernels = block_kernels_for(base::cpu_flags());
  return kernels;
}

}  // namespace prores_raw
