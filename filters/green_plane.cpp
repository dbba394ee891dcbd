/*
 * Averages greens quad by quad; an odd last row or column is left out.
 */
#include <cstddef>

#include "filters/flow.h"

void green_plane(const uint16_t* mosaic, int width, int height, uint16_t* plane) {
  const int pw = width / 2;
  const int ph = height / 2;
  for (int v = 0; v < ph; ++v) {
    const uint16_t* even_row = mosaic + size_t(2 * v) * size_t(width);
    const uint16_t* odd_row = even_row + width;
    uint16_t* out = plane + size_t(v) * size_t(pw);
    // Promotion to int keeps 65535 + 65535 from wrapping before the shift.
    for (int u = 0; u < pw; ++u) out[u] = uint16_t((even_row[2 * u + 1] + odd_row[2 * u]) >> 1);
  }
}
