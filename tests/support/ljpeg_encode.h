// A small lossless JPEG (SOF3) encoder for test fixtures: optimal length-limited Huffman codes
// built from the data, one scan, no restart markers.
#pragma once

#include <cstdint>
#include <vector>

namespace testsupport {

// samples: rows of columns * components values, components interleaved. Like any lossless JPEG
// encoder it codes sample >> point_transform and predicts from those values, so a round trip
// returns (sample >> point_transform) << point_transform for samples below 2^precision.
// table_per_component gives component c its own table c.
std::vector<uint8_t> ljpeg_encode(const uint16_t* samples, int columns, int rows, int components,
                                  int precision, int predictor, int point_transform = 0,
                                  bool table_per_component = false);

}  // namespace testsupport
