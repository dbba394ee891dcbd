// DNG test files of every layout the reader meets in the field: 8/12/14/16-bit, either byte
// order, one or several strips, tiles (edge tiles overhanging the frame), raw in IFD0 or in a
// SubIFD behind an RGB preview, uncompressed or lossless JPEG with 1, 2 or 4 components.
// Plus the frame the reader should deliver for given source samples.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "formats/tiff_writer.h"

namespace testsupport {

struct DngFixture {
  int width = 64;
  int height = 48;
  int bits = 16;
  int cfa = 0;  // 0 RGGB, 1 GRBG, 2 GBRG, 3 BGGR
  bool big_endian = false;
  int compression = 1;     // 1 uncompressed, 7 lossless JPEG
  int rows_per_strip = 0;  // strips of this many rows; 0 = one strip
  int tile_width = 0;      // both tile sizes > 0: tiles instead of strips
  int tile_length = 0;
  // Lossless JPEG: one JPEG pixel packs this many adjacent mosaic samples (1, 2 or 4).
  int ljpeg_components = 1;
  int ljpeg_predictor = 1;
  // Raw image in a SubIFD, IFD0 holding a small RGB preview (NewSubFileType 1).
  bool raw_in_sub_ifd = false;
  // Reduced-resolution SubIFDs listed before and after the raw one.
  int reduced_sub_ifds_before = 0;
  int reduced_sub_ifds_after = 0;
  // Filler bytes after every segment, inside its byte count: segments are then not one run.
  size_t segment_gap = 0;
  uint32_t black_level = 0;
  uint32_t white_level = 0;  // 0 = 2^bits - 1
  float as_shot_neutral[3] = {0.5f, 1.0f, 0.625f};
};

// The layouts the reader tests walk through: every depth, both byte orders, all CFA codes,
// strips, gapped strips, tiles with overhanging edges, SubIFD placements, and lossless JPEG
// with 1, 2 and 4 components and predictors 1-7 in one strip, several strips and tiles.
std::vector<DngFixture> dng_layout_table();

// Whether LibRaw 0.20 reads the layout as the file describes it. It does not for uncompressed
// tiles, for uncompressed strips that are not one contiguous run, and for lossless JPEG in
// several strips (it decodes the first only).
bool libraw_reads_layout(const DngFixture& fixture);

// A readable one-line summary for test messages.
std::string describe(const DngFixture& fixture);

// The file's builder before finish(), so a test can replace tags; raw_ifd receives the index
// of the IFD holding the raw image.
tiff::TiffBuilder dng_fixture_builder(const DngFixture& fixture, const std::vector<uint16_t>& samples,
                                      int* raw_ifd = nullptr);
std::vector<uint8_t> make_dng_fixture(const DngFixture& fixture, const std::vector<uint16_t>& samples);

// A DNG whose raw image is the given, already encoded segments (strips, or tiles when the
// fixture is tiled), stored with the fixture's compression.
std::vector<uint8_t> make_dng_from_segments(const DngFixture& fixture,
                                            const std::vector<std::vector<uint8_t>>& segments);

// The segments make_dng_fixture stores for these samples.
std::vector<std::vector<uint8_t>> encode_dng_segments(const DngFixture& fixture, const std::vector<uint16_t>& samples);

// What the reader delivers for source samples of `bits` significance in CFA phase `cfa`:
// samples << (16 - bits), then moved to RGGB phase (zeros where the shift leaves a gap).
std::vector<uint16_t> expected_rggb_frame(const std::vector<uint16_t>& samples, int width, int height, int bits,
                                          int cfa);

// Deterministic source mosaics: uniformly random over the full range, or smooth gradients
// with a little noise (what a camera sees, and what lossless JPEG compresses well).
std::vector<uint16_t> random_mosaic(int width, int height, int bits, uint32_t seed);
std::vector<uint16_t> textured_mosaic(int width, int height, int bits, uint32_t seed);

}  // namespace testsupport
