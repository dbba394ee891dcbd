/*
 * Builds small synthetic DNG files in memory, together with mosaics to put in them and the frame a
 * reader should get back. Samples are cut into tiles or strips, each packed or coded as lossless
 * JPEG, and the resulting segments are placed with their tags in IFD0 or a SubIFD of a
 * TiffBuilder. Callers may stop at the segments, at the unfinished builder or at the finished
 * bytes, or supply segments of their own. The layout table lists fixtures that vary depth, byte
 * order, CFA phase, segment shape and JPEG settings, and the pixel generators repeat exactly for a
 * given seed.
 */
#include "tests/support/dng_fixture.h"

#include <algorithm>
#include <cmath>

#include "codecs/ljpeg.h"
#include "formats/tiff/tiff_tags.h"

namespace testsupport {
namespace {

using tiff::TiffType;

using enum tiff::TiffTag;

// Largest value of a sample: 12 bits give 4095. The shift is done in 32 bits, so bits must stay
// below 32.
uint32_t sample_mask(int bits) { return (uint32_t(1) << bits) - 1; }

// The state must not be zero, because xorshift maps zero to itself. The generators below add a
// constant to the scaled seed, so seed 0 still starts from a nonzero state.
uint32_t next_random(uint32_t& state) {
  // xorshift32: fast, deterministic across platforms
  state ^= state << 13;
  state ^= state >> 17;
  state ^= state << 5;
  return state;
}

// A small 8-bit RGB image for preview and reduced-resolution IFDs.
void add_rgb_thumbnail(tiff::TiffBuilder& builder, int ifd, int width, int height) {
  // Subfile type 1 marks a reduced-resolution image, which is how a reader tells it from the raw
  // one, tagged 0.
  builder.set(ifd, new_subfile_type, TiffType::long_, {1});
  builder.set(ifd, image_width, TiffType::long_, {uint32_t(width)});
  builder.set(ifd, image_length, TiffType::long_, {uint32_t(height)});
  builder.set(ifd, bits_per_sample, TiffType::short_, {8, 8, 8});
  builder.set(ifd, compression, TiffType::short_, {1});
  // Photometric 2 is RGB; with compression 1 the pixels are stored as they are.
  builder.set(ifd, photometric_interpretation, TiffType::short_, {2});
  builder.set(ifd, samples_per_pixel, TiffType::short_, {3});
  builder.set(ifd, rows_per_strip, TiffType::long_, {uint32_t(height)});
  builder.set(ifd, planar_configuration, TiffType::short_, {1});
  std::vector<uint8_t> pixels(size_t(width) * size_t(height) * 3);
  // The cast wraps at 256, so byte 7 is 259 - 256 = 3.
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = uint8_t(i * 37);
  builder.set_segments(ifd, strip_offsets, strip_byte_counts, {pixels});
}

// Tags a DNG carries once per file, in IFD0.
void add_file_tags(tiff::TiffBuilder& builder, const DngFixture& f) {
  builder.set_bytes(0, dng_version, TiffType::byte, {1, 4, 0, 0});
  builder.set_bytes(0, dng_backward_version, TiffType::byte, {1, 1, 0, 0});
  builder.set_ascii(0, make, "Quenra");
  builder.set_ascii(0, model, "Fixture");
  builder.set_ascii(0, unique_camera_model, "Quenra Fixture");
  builder.set(0, orientation, TiffType::short_, {1});
  // Pairs of numerator and denominator. Negative numerators go in as their two's complement bits,
  // which the signed rational type reads back: -15371 over 10000 is -1.5371.
  builder.set(0, color_matrix_1, TiffType::srational,
              {32404, 10000, uint32_t(-15371), 10000, uint32_t(-4985), 10000, uint32_t(-9692), 10000, 18760, 10000, 415,
               10000, 556, 10000, uint32_t(-2040), 10000, 10572, 10000});
  builder.set(0, calibration_illuminant_1, TiffType::short_, {21});
  std::vector<uint32_t> neutral;
  for (const float n : f.as_shot_neutral) {
    // Stored in millionths, so 0.5 becomes 500000/1000000. The type is unsigned, so the neutral
    // values must not be negative.
    neutral.push_back(uint32_t(std::lround(double(n) * 1000000.0)));
    neutral.push_back(1000000);
  }
  builder.set(0, as_shot_neutral, TiffType::rational, neutral);
}

// Both tile sides must be set; with only one of them the fixture falls back to strips.
bool tiled(const DngFixture& f) { return f.tile_width > 0 && f.tile_length > 0; }

// Zero or less means one strip for the whole frame, and a value above the height is capped to it.
int strip_rows(const DngFixture& f) { return f.rows_per_strip > 0 ? std::min(f.rows_per_strip, f.height) : f.height; }

// The segments must already match the layout in f, in count and order, since only the tags are
// derived from it here.
void add_raw_tags(tiff::TiffBuilder& builder, int ifd, const DngFixture& f,
                  const std::vector<std::vector<uint8_t>>& segments) {
  builder.set(ifd, new_subfile_type, TiffType::long_, {0});
  builder.set(ifd, image_width, TiffType::long_, {uint32_t(f.width)});
  builder.set(ifd, image_length, TiffType::long_, {uint32_t(f.height)});
  builder.set(ifd, bits_per_sample, TiffType::short_, {uint32_t(f.bits)});
  builder.set(ifd, compression, TiffType::short_, {uint32_t(f.compression)});
  // 32803 is the colour filter array photometric, which marks the samples as a mosaic.
  builder.set(ifd, photometric_interpretation, TiffType::short_, {32803});
  builder.set(ifd, samples_per_pixel, TiffType::short_, {1});
  builder.set(ifd, planar_configuration, TiffType::short_, {1});
  builder.set(ifd, cfa_repeat_pattern_dim, TiffType::short_, {2, 2});
  builder.set_bytes(ifd, cfa_pattern, TiffType::byte, tiff::cfa_pattern_bytes(f.cfa));
  builder.set(ifd, cfa_plane_color, TiffType::byte, {0, 1, 2});
  builder.set(ifd, cfa_layout, TiffType::short_, {1});
  builder.set(ifd, black_level, TiffType::long_, {f.black_level});
  // A white level of 0 stands for the full range of the depth, 4095 at 12 bits, so a fixture
  // cannot ask for a literal 0.
  builder.set(ifd, white_level, TiffType::long_, {f.white_level ? f.white_level : sample_mask(f.bits)});
  if (tiled(f)) {
    builder.set(ifd, tile_width, TiffType::long_, {uint32_t(f.tile_width)});
    builder.set(ifd, tile_length, TiffType::long_, {uint32_t(f.tile_length)});
    builder.set_segments(ifd, tile_offsets, tile_byte_counts, segments);
  } else {
    builder.set(ifd, rows_per_strip, TiffType::long_, {uint32_t(strip_rows(f))});
    builder.set_segments(ifd, strip_offsets, strip_byte_counts, segments);
  }
}

tiff::TiffBuilder builder_with_segments(const DngFixture& f, const std::vector<std::vector<uint8_t>>& segments,
                                        int* raw_ifd_out) {
  tiff::TiffBuilder builder(f.big_endian);
  add_file_tags(builder, f);
  std::vector<int> children;
  // The thumbnails grow with i, 8x6 then 10x7, so the reduced images can be told apart by size.
  for (int i = 0; i < f.reduced_sub_ifds_before; ++i) {
    const int reduced = builder.add_ifd();
    add_rgb_thumbnail(builder, reduced, 8 + 2 * i, 6 + i);
    children.push_back(reduced);
  }
  int raw_ifd = 0;
  // With the raw image in a SubIFD, IFD0 holds a 16x12 preview instead. Otherwise IFD0 is the raw
  // IFD itself and any children are reduced images only.
  if (f.raw_in_sub_ifd) {
    add_rgb_thumbnail(builder, 0, 16, 12);
    raw_ifd = builder.add_ifd();
    children.push_back(raw_ifd);
  }
  add_raw_tags(builder, raw_ifd, f, segments);
  for (int i = 0; i < f.reduced_sub_ifds_after; ++i) {
    const int reduced = builder.add_ifd();
    add_rgb_thumbnail(builder, reduced, 12 + 2 * i, 10 + i);
    children.push_back(reduced);
  }
  // Linked once all the IFDs exist. The list keeps the order reduced, raw, reduced, which is what
  // lets a fixture place the raw image behind a thumbnail.
  if (!children.empty()) builder.link_sub_ifds(0, children);
  if (raw_ifd_out) *raw_ifd_out = raw_ifd;
  return builder;
}

// One segment's samples: `columns` x `rows` from (x0, y0); outside the frame the segment
// carries the maximum value, so a reader that lets it leak into the frame is caught.
std::vector<uint16_t> segment_samples(const DngFixture& f, const std::vector<uint16_t>& samples, int x0, int y0,
                                      int columns, int rows) {
  std::vector<uint16_t> out(size_t(columns) * size_t(rows), uint16_t(sample_mask(f.bits)));
  // Both loops stop at the frame edge and leave the fill beyond it. In a 46-wide frame with
  // 16-wide tiles, the tile at x0 = 32 copies 14 columns and keeps 2 of fill.
  for (int y = 0; y < rows && y0 + y < f.height; ++y) {
    for (int x = 0; x < columns && x0 + x < f.width; ++x) {
      out[size_t(y) * size_t(columns) + size_t(x)] = samples[size_t(y0 + y) * size_t(f.width) + size_t(x0 + x)];
    }
  }
  return out;
}

// For JPEG, neighbouring samples of a row become the components of one pixel: 48 columns with 2
// components are coded as 24 wide. The component count must therefore divide the segment width.
// Any compression other than 7 is packed uncompressed.
std::vector<uint8_t> encode_segment(const DngFixture& f, const std::vector<uint16_t>& block, int columns, int rows) {
  std::vector<uint8_t> bytes =
      f.compression == 7 ? ljpeg::ljpeg_encode(block.data(), columns / f.ljpeg_components, rows, f.ljpeg_components,
                                               f.bits, f.ljpeg_predictor)
                         : tiff::pack_uncompressed(block.data(), size_t(columns), size_t(rows), f.bits, f.big_endian);
  // The gap is part of the segment given to the builder, so the next segment does not begin right
  // where this one's samples end.
  bytes.insert(bytes.end(), f.segment_gap, uint8_t(0xA5));
  return bytes;
}

}  // namespace

// Gives, for example, "46x30 12-bit II cfa2 uncompressed strips of 7 rows gap 3". Black level,
// white level and neutral are left out, so fixtures differing only in those read alike.
std::string describe(const DngFixture& f) {
  std::string text = std::to_string(f.width) + "x" + std::to_string(f.height) + " " + std::to_string(f.bits) + "-bit " +
                     (f.big_endian ? "MM" : "II") + " cfa" + std::to_string(f.cfa);
  text += f.compression == 7
              ? " ljpeg(Nf=" + std::to_string(f.ljpeg_components) + ",pred=" + std::to_string(f.ljpeg_predictor) + ")"
              : " uncompressed";
  if (tiled(f)) {
    text += " tiles " + std::to_string(f.tile_width) + "x" + std::to_string(f.tile_length);
  } else {
    text += " strips of " + std::to_string(strip_rows(f)) + " rows";
  }
  if (f.raw_in_sub_ifd) text += " raw in SubIFD";
  if (f.reduced_sub_ifds_before || f.reduced_sub_ifds_after) {
    text += " reduced SubIFDs " + std::to_string(f.reduced_sub_ifds_before) + "+" +
            std::to_string(f.reduced_sub_ifds_after);
  }
  if (f.segment_gap) text += " gap " + std::to_string(f.segment_gap);
  return text;
}

std::vector<DngFixture> dng_layout_table() {
  std::vector<DngFixture> table;
  // Takes a copy, so the code below can go on changing the same fixture and each entry inherits
  // whatever was not reset.
  const auto add = [&table](DngFixture f) { table.push_back(f); };
  // Uncompressed: 46 columns makes 14-bit rows end mid-byte (W % 4 == 2).
  int cfa = 0;
  for (const int bits : {8, 12, 14, 16}) {
    for (const bool big_endian : {false, true}) {
      DngFixture f;
      f.width = 46;
      f.height = 30;
      f.bits = bits;
      f.big_endian = big_endian;
      // The counter runs across both loops, so all four CFA phases appear: little-endian entries
      // get 0 and 2, big-endian ones 1 and 3.
      f.cfa = cfa++ % 4;
      add(f);
      f.rows_per_strip = 7;  // the last strip is short
      add(f);
      f.segment_gap = 3;
      add(f);
      // The gap must be cleared here or it would carry over into the tiled entry.
      f.rows_per_strip = 0;
      f.segment_gap = 0;
      f.tile_width = 16;
      // Three tile columns and two rows: the last column holds 14 real columns, the last row 14
      // real rows.
      f.tile_length = 16;  // both edges overhang
      add(f);
    }
  }
  for (int c = 0; c < 4; ++c) {
    DngFixture f;
    f.width = 45;  // odd: 12-bit rows end on a half byte
    f.height = 31;
    f.bits = 12;
    f.cfa = c;
    add(f);
  }
  {
    DngFixture f;
    f.width = 46;
    f.height = 30;
    f.bits = 14;
    f.big_endian = true;
    f.cfa = 3;
    f.tile_width = 32;
    f.tile_length = 8;
    add(f);
    f.raw_in_sub_ifd = true;
    add(f);
    // Tiles take precedence over strips, so they are cleared for the strip height to count. The 30
    // rows then make seven strips of 4 and one of 2.
    f.tile_width = f.tile_length = 0;
    f.rows_per_strip = 4;
    f.bits = 16;
    f.big_endian = false;
    add(f);
    f.reduced_sub_ifds_before = 1;
    f.reduced_sub_ifds_after = 1;
    add(f);
    f.raw_in_sub_ifd = false;  // raw in IFD0 beside reduced SubIFDs
    add(f);
  }
  // Lossless JPEG.
  for (const int components : {1, 2, 4}) {
    for (int predictor = 1; predictor <= 7; ++predictor) {
      DngFixture f;
      f.width = 48;
      f.height = 30;
      f.compression = 7;
      // Depth cycles with the predictor: 1 gives 14 bits, 2 gives 16, 3 gives 12, then round
      // again.
      f.bits = (predictor % 3 == 0) ? 12 : (predictor % 3 == 1) ? 14 : 16;
      f.cfa = (predictor + components) % 4;
      f.big_endian = predictor % 2 == 0;
      f.ljpeg_components = components;
      f.ljpeg_predictor = predictor;
      add(f);
    }
  }
  for (const int components : {1, 2, 4}) {
    DngFixture f;
    // Both 56 and the tile width 32 divide by 1, 2 and 4, as the component split needs.
    f.width = 56;
    f.height = 30;
    f.compression = 7;
    f.bits = components == 1 ? 12 : components == 2 ? 14 : 16;
    f.cfa = components % 4;
    f.ljpeg_components = components;
    f.rows_per_strip = 8;
    add(f);
    f.rows_per_strip = 0;
    f.tile_width = 32;  // the right tile column overhangs by 8
    f.tile_length = 16;
    add(f);
    f.big_endian = true;
    f.raw_in_sub_ifd = true;
    f.reduced_sub_ifds_before = 1;
    f.ljpeg_predictor = 6;
    add(f);
  }
  return table;
}

// Uncompressed data passes only in strips, and several strips only without a gap; a gap after a
// single strip is accepted. Compressed data passes as tiles or as one strip, whatever the gap.
bool libraw_reads_layout(const DngFixture& f) {
  const bool several_strips = !tiled(f) && strip_rows(f) < f.height;
  if (f.compression == 1) return !tiled(f) && !(several_strips && f.segment_gap > 0);
  return !several_strips;
}

// Samples are row-major, width times height. Segments come out left to right, then top to bottom,
// the order in which TIFF numbers them. Edge tiles are coded at full size with fill, as TIFF
// requires.
std::vector<std::vector<uint8_t>> encode_dng_segments(const DngFixture& f, const std::vector<uint16_t>& samples) {
  std::vector<std::vector<uint8_t>> segments;
  if (tiled(f)) {
    for (int y = 0; y < f.height; y += f.tile_length) {
      for (int x = 0; x < f.width; x += f.tile_width) {
        const auto block = segment_samples(f, samples, x, y, f.tile_width, f.tile_length);
        segments.push_back(encode_segment(f, block, f.tile_width, f.tile_length));
      }
    }
    return segments;
  }
  const int rows = strip_rows(f);
  for (int y = 0; y < f.height; y += rows) {
    // Unlike a tile, the last strip is cut to the rows that remain, so strips never carry fill: 30
    // rows in strips of 7 end with one of 2.
    const int strip = std::min(rows, f.height - y);
    const auto block = segment_samples(f, samples, 0, y, f.width, strip);
    segments.push_back(encode_segment(f, block, f.width, strip));
  }
  return segments;
}

// The builder comes back unfinished, so a caller can still change tags, using raw_ifd to find the
// raw image's IFD, before calling finish().
tiff::TiffBuilder dng_fixture_builder(const DngFixture& fixture, const std::vector<uint16_t>& samples, int* raw_ifd) {
  return builder_with_segments(fixture, encode_dng_segments(fixture, samples), raw_ifd);
}

std::vector<uint8_t> make_dng_fixture(const DngFixture& fixture, const std::vector<uint16_t>& samples) {
  return dng_fixture_builder(fixture, samples).finish();
}

// The segments go in as given, neither encoded nor checked against the fixture.
std::vector<uint8_t> make_dng_from_segments(const DngFixture& fixture,
                                            const std::vector<std::vector<uint8_t>>& segments) {
  return builder_with_segments(fixture, segments, nullptr).finish();
}

// Shifts the mosaic so that it starts on a red site: phase 1 drops the first column, 2 the first
// row, 3 both. The column or row this leaves vacant at the far edge stays 0. Samples are moved to
// the top of 16 bits, so 4095 at 12 bits becomes 65520.
std::vector<uint16_t> expected_rggb_frame(const std::vector<uint16_t>& samples, int width, int height, int bits,
                                          int cfa) {
  const int dx = (cfa == 1 || cfa == 3) ? 1 : 0;
  const int dy = (cfa == 2 || cfa == 3) ? 1 : 0;
  std::vector<uint16_t> out(size_t(width) * size_t(height), 0);
  for (int y = 0; y + dy < height; ++y) {
    for (int x = 0; x + dx < width; ++x) {
      const uint32_t v = samples[size_t(y + dy) * size_t(width) + size_t(x + dx)];
      out[size_t(y) * size_t(width) + size_t(x)] = uint16_t(v << (16 - bits));
    }
  }
  return out;
}

std::vector<uint16_t> random_mosaic(int width, int height, int bits, uint32_t seed) {
  uint32_t state = seed * 2654435761u + 0x9E3779B9u;
  std::vector<uint16_t> out(size_t(width) * size_t(height));
  // Every code value of the depth can occur. The output type limits bits to 16.
  for (auto& v : out) v = uint16_t(next_random(state) & sample_mask(bits));
  return out;
}

std::vector<uint16_t> textured_mosaic(int width, int height, int bits, uint32_t seed) {
  uint32_t state = seed * 2654435761u + 0x7F4A7C15u;
  const double full = double(sample_mask(bits));
  // The phase repeats every 17 seeds, but the noise still differs: seeds 3 and 20 share the wave,
  // not the random state.
  const double phase = double(seed % 17) * 0.37;
  std::vector<uint16_t> out(size_t(width) * size_t(height));
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // Each CFA site has its own level, as colour channels do.
      const double channel = 0.15 * double((y & 1) * 2 + (x & 1));
      const double wave = 0.5 + 0.25 * std::sin(0.11 * x + phase) * std::cos(0.07 * y - phase);
      // Converted to int before subtracting, so the result runs from -4 to 4 instead of wrapping
      // as unsigned.
      const double noise = double(int(next_random(state) % 9) - 4);  // a few LSB at any depth
      // The wave lies between 0.25 and 0.75 and the site offset between 0 and 0.45, so the level
      // before noise spans 0.225 to 0.925 of full scale. At 8 bits that tops out near 240 with
      // noise, so the clamp matters only at smaller depths.
      const double level = (0.1 + 0.5 * wave + channel) * full + noise;
      out[size_t(y) * size_t(width) + size_t(x)] = uint16_t(std::lround(std::clamp(level, 0.0, full)));
    }
  }
  return out;
}

}  // namespace testsupport
