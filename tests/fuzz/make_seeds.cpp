// Writes the seed corpora of the fuzz targets from the test fixture writers:
// fuzz_make_seeds <folder> fills <folder>/<target>/seed-*. The seeds are committed; this is
// how they were made, and how to remake them when a format grows.
#include <bit>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/files.h"
#include "codecs/ljpeg.h"
#include "codecs/prores_raw.h"
#include "engine/fixed_pattern.h"
#include "filters/dncnn.h"
#include "formats/cineform/cineform_clip.h"
#include "tests/support/dng_fixture.h"
#include "tests/support/dng_writer_fixture.h"
#include "tests/support/mov_fixture.h"
#include "tests/support/peers.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Numbers the seeds of each target separately from 1, so a file's name depends on the order of the
// add calls: a seed inserted in the middle renames those after it. Files from an earlier run are
// not deleted, so a target that now gets fewer seeds keeps its old higher numbers. A failed write
// is remembered while the remaining seeds still go out.
class SeedWriter {
 public:
  explicit SeedWriter(std::filesystem::path root) : root_(std::move(root)) {}
  void add(const std::string& target, const Bytes& bytes) {
    const auto folder = root_ / target;
    std::filesystem::create_directories(folder);
    const auto path = folder / ("seed-" + std::to_string(++counts_[target]));
    if (!testsupport::write_bytes(path.string(), bytes)) {
      std::fprintf(stderr, "fuzz_make_seeds: cannot write %s\n", path.c_str());
      failed_ = true;
    }
  }
  [[nodiscard]] bool failed() const { return failed_; }

 private:
  std::filesystem::path root_;
  std::map<std::string, int> counts_;
  bool failed_ = false;
};

// Puts the leading bytes a fuzz body takes its parameters from in front of the payload it hands to
// the codec.
Bytes prefixed(std::initializer_list<uint8_t> prefix, const Bytes& body) {
  Bytes out(prefix);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Each layout reaches a different path of the DNG code: strips or tiles, both byte orders, several
// bit depths, lossless JPEG (compression 7), and a raw image placed in a sub-IFD.
void dng_seeds(SeedWriter& seeds) {
  std::vector<testsupport::DngFixture> layouts(6);
  layouts[0] = {.width = 16, .height = 8, .bits = 16};
  // 8 rows in strips of 3 make strips of 3, 3 and 2 rows, so the last one is short.
  layouts[1] = {.width = 16, .height = 8, .bits = 12, .cfa = 3, .big_endian = true, .rows_per_strip = 3};
  // 20 x 10 is not a multiple of the 16 x 8 tile: the grid is 2 x 2, and its right and bottom
  // tiles reach past the image.
  layouts[2] = {.width = 20, .height = 10, .bits = 14, .tile_width = 16, .tile_length = 8};
  layouts[3] = {.width = 16, .height = 8, .bits = 16, .compression = 7, .ljpeg_components = 2};
  layouts[4] = {.width = 32,
                .height = 16,
                .bits = 14,
                .cfa = 1,
                .compression = 7,
                .tile_width = 16,
                .tile_length = 16,
                .ljpeg_components = 4,
                .ljpeg_predictor = 6};
  layouts[5] = {.width = 16, .height = 8, .bits = 8, .raw_in_sub_ifd = true, .reduced_sub_ifds_before = 1};
  uint32_t seed = 1;
  for (const auto& layout : layouts) {
    const Bytes file = testsupport::make_dng_fixture(
        layout, testsupport::textured_mosaic(layout.width, layout.height, layout.bits, seed++));
    // The three DNG targets take a whole file with no leading parameter bytes, so the same bytes
    // serve them all.
    seeds.add("dng_parse", file);
    seeds.add("dng_read", file);
    seeds.add("dng_writer", file);
  }
  // A template with Exif, Interoperability and GPS IFDs, whose pointers the writer relocates.
  const testsupport::DngFixture exif = {
      .width = 16, .height = 8, .bits = 14, .big_endian = true, .raw_in_sub_ifd = true};
  auto builder = testsupport::dng_fixture_builder(exif, testsupport::textured_mosaic(16, 8, 14, seed));
  testsupport::add_exif_and_gps(builder, 1);
  seeds.add("dng_writer", builder.finish());
}

void ljpeg_seeds(SeedWriter& seeds) {
  struct Case {
    int columns, rows, components, precision, predictor;
    // The fuzz body adds 1 to the first three bytes, so 15, 7, 15 means 16 columns, 8 rows and a
    // layout width of 16. In the fourth, the low four bits are the shift and 16 turns zeroing on.
    std::initializer_list<uint8_t> target;  // columns, rows, layout width, shift | zeroing
  };
  // Precision plus shift is 16 in each case: 12 + 4, 14 + 2, 16 + 0. The last case changes the row
  // length: 4 columns of 4 components over 6 rows are 96 samples, which at a layout width of 7 + 1
  // = 8 make the 12 rows of its target.
  const Case cases[] = {
      {16, 8, 1, 12, 1, {15, 7, 15, 4}}, {8, 8, 2, 14, 6, {15, 7, 15, 2 | 16}}, {4, 6, 4, 16, 7, {15, 11, 7, 0}}};
  uint32_t seed = 7;
  for (const Case& c : cases) {
    // A JPEG column holds one sample per component, so the mosaic must be columns * components
    // wide.
    const auto samples = testsupport::textured_mosaic(c.columns * c.components, c.rows, c.precision, seed++);
    seeds.add("ljpeg", prefixed(c.target, ljpeg::ljpeg_encode(samples.data(), c.columns, c.rows, c.components,
                                                              c.precision, c.predictor)));
  }
}

void movie_seeds(SeedWriter& seeds) {
  testsupport::MovFixture plain, wide, timecode;
  wide.co64 = true;
  wide.large_moov = true;
  wide.common_size = true;
  timecode.timecode_first = true;
  timecode.large_mdat = true;
  for (const auto& fixture : {plain, wide, timecode}) seeds.add("quicktime", testsupport::make_mov(fixture));

  testsupport::WbMeta bracketed{.table = {{3200, 0.6f, 1.9f}, {5600, 0.5f, 1.6f}, {7500, 0.45f, 1.4f}}};
  testsupport::WbMeta iso_style{
      .table = {{6500, 0.5f, 1.5f}}, .in_udta = true, .version_flags = true, .key_position = 3};
  for (const auto& meta : {bracketed, iso_style}) {
    testsupport::MovFixture fixture;
    fixture.frame_sizes = {16};
    fixture.moov_extra = testsupport::make_wb_meta(meta);
    const Bytes movie = testsupport::make_mov(fixture);
    // The white-balance body looks up the top-level 'moov' itself, so it can take the whole movie,
    // as the quicktime body does.
    seeds.add("mov_wb", movie);
    seeds.add("quicktime", movie);
  }
}

void prores_seeds(SeedWriter& seeds) {
  struct Size {
    int width, height;
  };
  uint32_t seed = 11;
  // The fuzz body reduces width modulo 1024 and height modulo 128, so a size has to stay within
  // those limits to be decoded at the size it was encoded. For example 300 x 32 is stored as 299
  // and 31, the bytes 01 2B 00 1F.
  for (const Size size : {Size{256, 16}, Size{300, 32}, Size{64, 20}}) {
    const auto mosaic = testsupport::textured_mosaic(size.width, size.height, 16, seed++);
    Bytes frame(size_t(1) << 20);
    const int64_t length = prores_raw_enc(mosaic.data(), size.width, size.height, frame.data(), frame.size());
    // A size the encoder turns down is left out without marking a failure; only failed writes
    // change the exit code.
    if (length <= 0) continue;
    frame.resize(size_t(length));
    // The body reads width - 1 and height - 1 from the first four bytes.
    const uint16_t w = uint16_t(size.width - 1), h = uint16_t(size.height - 1);
    seeds.add("prores_raw_dec", prefixed({uint8_t(w >> 8), uint8_t(w), uint8_t(h >> 8), uint8_t(h)}, frame));
  }
}

void cineform_seeds(SeedWriter& seeds, const std::string& scratch) {
  struct Size {
    int width, height, quality;
  };
  for (const Size size : {Size{48, 32, 0}, Size{96, 40, 7}, Size{64, 36, 12}}) {
    const size_t pixels = size_t(size.width) * size_t(size.height);
    // Two samples per pixel: a full-size first plane, then two of half its width. For 48 x 32 that
    // is 1536 + 768 + 768 samples, with the later planes starting at 1536 and 2304. The planes
    // only point into this buffer, so it must outlive both the encoder and the writer below.
    std::vector<uint16_t> yuv(pixels * 2);
    // The modulo keeps samples within 10 bits.
    for (size_t i = 0; i < yuv.size(); ++i) yuv[i] = uint16_t((i * 37 + (i / 7) * 11) % 1024);
    CfhdPlanes planes;
    planes.plane = {yuv.data(), yuv.data() + pixels, yuv.data() + pixels * 3 / 2};
    planes.stride = {size_t(size.width), size_t(size.width / 2), size_t(size.width / 2)};
    CfhdEncoderPtr encoder = cfhd_encoder_create(size.width, size.height, size.quality);
    if (!encoder) continue;
    Bytes frame(cfhd_encode_capacity(size.width, size.height));
    const int64_t length = cfhd_encode_frame(encoder.get(), planes, frame);
    if (length <= 0) continue;
    frame.resize(size_t(length));
    // The body reads width - 1 and height - 1 from the first four bytes.
    const uint16_t w = uint16_t(size.width - 1), h = uint16_t(size.height - 1);
    seeds.add("cineform_dec", prefixed({uint8_t(w >> 8), uint8_t(w), uint8_t(h >> 8), uint8_t(h)}, frame));

    const std::string movie = scratch + "/seed.mov";
    CfhdWriter writer;
    if (cfhd_writer_open(&writer, movie.c_str(), size.width, size.height, 25, size.quality) != 0) continue;
    for (int k = 0; k < 2; ++k) static_cast<void>(cfhd_writer_add_frame(&writer, planes));
    Bytes bytes;
    // The movie is read back only after a successful close, and before the next size reuses the
    // same path.
    if (cfhd_writer_close(&writer) == 0 && base::read_file(movie, bytes)) seeds.add("cineform_mov", bytes);
  }
  // A Bayer frame: four quarter-size channels at 12 bits.
  const int width = 64, height = 48;
  const auto mosaic = testsupport::textured_mosaic(width, height, 16, 5);
  CfhdEncoderPtr bayer = cfhd_encoder_create(width, height, 0, cfhd_bayer);
  Bytes frame(cfhd_encode_capacity(width, height));
  // A missing encoder becomes a length of -1, so one test covers both failures.
  const int64_t length = bayer ? cfhd_encode_mosaic(bayer.get(), mosaic.data(), frame) : -1;
  if (length > 0) {
    frame.resize(size_t(length));
    // 63 and 47 fit in one byte, so the high bytes are 0.
    seeds.add("cineform_dec", prefixed({0, uint8_t(width - 1), 0, uint8_t(height - 1)}, frame));
  }
}

void hotpixel_seeds(SeedWriter& seeds) {
  // Row 47 and column 63 are the last of the 64 x 48 frame the fuzz body corrects, so the edges
  // are covered.
  const HotPixelList low{.iso = 400, .rows = {1, 10, 47}, .columns = {2, 63, 0}};
  const HotPixelList high{.iso = 3200, .rows = {5, 6, 7, 8}, .columns = {5, 6, 7, 8}};
  const HotPixelList empty{.iso = 100, .rows = {}, .columns = {}};
  const std::vector<HotPixelList> both = {low, high}, three = {empty, high, low};
  seeds.add("hotpixel_profile", prefixed({0x90, 0x01}, hotpixel_profile_encode(both)));   // ISO 400
  // No list has ISO 3072, the nearest being 3200, so this seed asks for a value the profile lacks,
  // while the one above matches exactly. The lists are also out of ISO order, and one is empty.
  seeds.add("hotpixel_profile", prefixed({0x00, 0x0C}, hotpixel_profile_encode(three)));  // ISO 3072
}

// Builds a chain that starts and ends with one channel: 4 features and 4 layers give 1-4, 4-4,
// 4-4, 4-1. The parser's fuzz body expects 9 weights per channel pair, so a middle layer here
// holds 4 * 4 * 9 = 144. Both networks made below stay under that body's feature limit and are
// therefore run as well.
dncnn::Network network_of(int features, int layers) {
  dncnn::Network network{.in_channels = 1, .features = features, .layers = {}};
  for (int j = 0; j < layers; ++j) {
    dncnn::Layer layer{.in_channels = j == 0 ? 1 : features,
                       .out_channels = j == layers - 1 ? 1 : features,
                       .weights = {},
                       .bias = {}};
    layer.weights.assign(size_t(layer.in_channels) * size_t(layer.out_channels) * 9, 0.01f * float(j + 1));
    layer.bias.assign(size_t(layer.out_channels), -0.002f);
    network.layers.push_back(std::move(layer));
  }
  return network;
}

void dncnn_seeds(SeedWriter& seeds) {
  seeds.add("dncnn_weights", dncnn::serialize_weights(network_of(2, 2)));
  seeds.add("dncnn_weights", dncnn::serialize_weights(network_of(4, 4)));
}

void flow_seeds(SeedWriter& seeds) {
  for (const int side : {3, 8}) {
    Bytes file = {uint8_t(side - 1), uint8_t(side - 1)};
    for (int i = 0; i < side * side; ++i) {
      // Displacements cycle from -0.75 to 0.75 in steps of 0.25, covering both signs, zero and
      // fractions. The shifts write them as little-endian floats whatever the host's byte order.
      const uint32_t bits = std::bit_cast<uint32_t>(0.25f * float(i % 7) - 0.75f);
      for (int b = 0; b < 4; ++b) file.push_back(uint8_t(bits >> (8 * b)));
    }
    seeds.add("flow_file", file);
  }
}

}  // namespace

// Exits with 2 on wrong usage and 1 if a seed could not be written. No two of these functions add
// to the same target, so their order does not affect the numbering.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_make_seeds <corpus folder>\n");
    return 2;
  }
  SeedWriter seeds(argv[1]);
  dng_seeds(seeds);
  ljpeg_seeds(seeds);
  movie_seeds(seeds);
  prores_seeds(seeds);
  cineform_seeds(seeds, testsupport::make_temp_dir("cineformseeds"));
  hotpixel_seeds(seeds);
  dncnn_seeds(seeds);
  flow_seeds(seeds);
  return seeds.failed() ? 1 : 0;
}
