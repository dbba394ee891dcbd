#include "codecs/prores_raw_idct.h"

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

}  // namespace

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

}  // namespace prores_raw
