// Lossless JPEG (ITU T.81 process 14, marker SOF3) as DNG compression 7 stores it: up to four
// interleaved components, predictors 1-7, point transform, precision up to 16 bits. The
// component-interleaved JPEG rows are laid out onto output rows of a given width, which is how
// DNG encoders pack two or four mosaic columns into one JPEG column.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ljpeg {

// Where decoded samples go: sample (row r, column c) of the laid-out image is written to
// samples[r * stride + c] when r < rows and c < columns. layout_width is the width W of the
// layout rule (output rows of W samples); stride >= columns. Positions outside the rectangle
// stay untouched; positions inside it that the image does not reach stay untouched too,
// unless zero_uncovered is set. Every written sample is shifted left by the point transform
// and then by `shift` (a reader scaling to 16 bits), keeping the low 16 bits.
struct LjpegTarget {
  uint16_t* samples = nullptr;
  size_t stride = 0;
  int layout_width = 0;
  int columns = 0;
  int rows = 0;
  int shift = 0;  // 0..15
  bool zero_uncovered = false;
};

// Decodes one image. Returns 0, or -1 for a structural failure (missing SOI, segment outside
// the data, more than 4 components, bad table id, no usable Huffman table, zero size). A scan
// that ends early reads the missing bits as zeros; it never waits for more data.
[[nodiscard]] int ljpeg_decode_into(const uint8_t* data, size_t length, const LjpegTarget& target);

// The plain form: output holds width * rows samples, width also the layout width.
[[nodiscard]] int ljpeg_decode(const uint8_t* data, size_t length, uint16_t* output, int width, int rows);

// Encodes one image: rows of columns * components samples, components interleaved, with Huffman
// codes built from the data (one table, or table c for component c), one scan, no restarts.
// Like any lossless JPEG encoder it codes sample >> point_transform and predicts from those
// values, so decoding returns (sample >> point_transform) << point_transform for samples below
// 2^precision. Differences are taken mod 2^16, so decoders that reconstruct mod 2^16 rather
// than mod 2^precision read the stream too. Empty for invalid arguments (sizes 1..65535,
// components 1..4, precision 2..16, predictor 1..7, point_transform below precision).
[[nodiscard]] std::vector<uint8_t> ljpeg_encode(const uint16_t* samples, int columns, int rows, int components,
                                                int precision, int predictor, int point_transform = 0,
                                                bool table_per_component = false);

}  // namespace ljpeg
