// The 8 x 8 integer inverse transform of ProRes RAW, shared by the decoder and by the encoder's
// local reconstruction, so both see exactly the same samples, the encoder's forward transform,
// quantiser and overshoot limiter.
#pragma once

#include "codecs/prores_raw_entropy.h"

namespace prores_raw {

// The inverse transform's constants.
inline constexpr uint32_t W1 = 45451, W2 = 42813, W3 = 38531, W4 = 32767, W5 = 25746, W6 = 17734, W7 = 9041;

// The encoder's flat quantiser; the decoder's factor for scale byte 15 undoes it.
constexpr int32_t kQuantiserStep = 7;

// The block kernels. Each has a plain reference (the _ref functions below) and faster copies
// that give the same bits; block_kernels_for picks among them.
struct BlockKernels {
  // In place: dequantised coefficients in, 12-bit-scale samples out (a zero block gives 2048),
  // not clamped. Intermediate arithmetic wraps modulo 2^32 like 32-bit hardware integers.
  void (*inverse_transform)(Block& block);

  // In place: 12-bit samples in, unquantised coefficients out, rounded to nearest (halves away
  // from zero). Undone by inverse_transform to within +-1 sample.
  void (*forward_transform)(Block& block);

  // Coefficient w becomes w / kQuantiserStep rounded to nearest, halves away from zero.
  void (*quantise)(Block& coefficients);

  // Keeps a quantised block's reconstruction inside [minimum, maximum] (its source samples'
  // range, clipped to 12 bits) where ringing would overshoot it: the AC part is first scaled
  // toward the block mean, then its largest coefficient trimmed a step at a time, ten at most.
  // The DC value is never changed.
  void (*limit_overshoot)(Block& quantised, int32_t minimum, int32_t maximum);

  // The decoder's work on one entropy-decoded block: coefficients times factors, the inverse
  // transform, samples clamped to [4, 4091] and moved to the top 12 bits of 16. Row r of the
  // block lands on the even (odd_sites false) or odd samples of row[r * row_stride .. + 16);
  // the other eight samples of each such span keep their values.
  void (*reconstruct_into)(const Block& coefficients, const std::array<uint32_t, 64>& factors, uint16_t* row,
                           size_t row_stride, bool odd_sites);

  // The encoder's work on one block, the mirror of reconstruct_into: the even (odd_sites false)
  // or odd samples of row[r * row_stride .. + 16) as row r of 12-bit samples, transformed,
  // quantised and kept from overshooting their range.
  void (*quantise_block)(const uint16_t* row, size_t row_stride, bool odd_sites, Block& quantised);
};

// The references, then every faster entry that cpu_flags (base/cpu.h) allows.
[[nodiscard]] BlockKernels block_kernels_for(unsigned cpu_flags);
// The process's kernels: block_kernels_for(base::cpu_flags()), filled once.
[[nodiscard]] const BlockKernels& block_kernels();

// The references, written for clarity: one scalar step of the arithmetic at a time.
void inverse_transform_ref(Block& block);
void forward_transform_ref(Block& block);
void quantise_ref(Block& coefficients);
void limit_overshoot_ref(Block& quantised, int32_t minimum, int32_t maximum);
void reconstruct_into_ref(const Block& coefficients, const std::array<uint32_t, 64>& factors, uint16_t* row,
                          size_t row_stride, bool odd_sites);
void quantise_block_ref(const uint16_t* row, size_t row_stride, bool odd_sites, Block& quantised);

// One inverse pass as a matrix, y[k] = sum_j A[k][j] x[j], without rounding or shift; and the
// forward pass that undoes an inverse pass of the given shift, F[j][k] = 2^shift A[k][j] /
// sum_k A[k][j]^2 (the columns of A are orthogonal up to the rounding of the constants, so
// A^-1 is A^T scaled by their squared norms). Shared by the references and the fast copies,
// so both multiply by the same doubles.
using TransformMatrix = std::array<std::array<double, 8>, 8>;
[[nodiscard]] TransformMatrix inverse_pass_matrix();
[[nodiscard]] TransformMatrix forward_pass_matrix(int shift);

}  // namespace prores_raw
