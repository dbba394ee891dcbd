// The 3 x 3 grid of samples two pixels apart around a mosaic pixel: in a 2 x 2 colour-filter
// pattern these are exactly the nearest samples of the same colour.
#pragma once

#include <cstddef>
#include <cstdint>

namespace engine_internal {

enum class Centre { included, excluded };

// Writes the samples at (row + dr, column + dc), dr, dc in {-2, 0, +2}, that lie inside the
// frame into out (row-major order) and returns how many there are (at most 9).
inline int gather_same_colour(const uint16_t* frame, int width, int height, int row, int column, Centre centre,
                              uint16_t out[9]) {
  int count = 0;
  for (int dr = -2; dr <= 2; dr += 2) {
    const int r = row + dr;
    if (r < 0 || r >= height) continue;
    const uint16_t* line = frame + size_t(r) * size_t(width);
    for (int dc = -2; dc <= 2; dc += 2) {
      const int c = column + dc;
      if (c < 0 || c >= width || (dr == 0 && dc == 0 && centre == Centre::excluded)) continue;
      out[count++] = line[c];
    }
  }
  return count;
}

// Ascending insertion sort for the few values gathered above.
inline void sort_few(uint16_t* values, int count) {
  for (int i = 1; i < count; ++i) {
    const uint16_t value = values[i];
    int j = i;
    for (; j > 0 && values[j - 1] > value; --j) values[j] = values[j - 1];
    values[j] = value;
  }
}

}  // namespace engine_internal
