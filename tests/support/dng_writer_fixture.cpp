/*
 * Stores template DNGs, sends a frame through the DNG writer with such a file as its template, and
 * computes the samples the result should hold. write_back turns a fixture into a file and passes
 * its path to write_back_file, which parses it, obtains a frame and calls the writer. A failed
 * step is reported through a non-fatal EXPECT and also kept in WrittenBack::ok, so a caller has to
 * test ok before relying on the output file.
 */
#include "tests/support/dng_writer_fixture.h"

#include <gtest/gtest.h>

#include "formats/dng/dng.h"
#include "formats/tiff/tiff_tags.h"
#include "tests/support/peers.h"

namespace testsupport {

DngTemplatePtr open_dng_template(const std::string& path) { return DngTemplatePtr(dng_writer_open(path.c_str())); }

// Gives 2 x 3 x 2 x 4 = 48 layouts, the CFA phase changing fastest. Compression, strip and tile
// fields keep their defaults, so each layout is one uncompressed strip.
std::vector<DngFixture> dng_writer_layouts(int width, int height) {
  std::vector<DngFixture> layouts;
  for (const bool big_endian : {false, true}) {
    for (const int bits : {12, 14, 16}) {
      for (const bool sub_ifd : {false, true}) {
        for (int cfa = 0; cfa < 4; ++cfa) {
          DngFixture f;
          f.width = width;
          f.height = height;
          f.bits = bits;
          f.big_endian = big_endian;
          f.raw_in_sub_ifd = sub_ifd;
          f.cfa = cfa;
          layouts.push_back(f);
        }
      }
    }
  }
  return layouts;
}

DngFixture dng_writer_tag_fixture(int bits, bool big_endian, bool sub_ifd, int tile) {
  DngFixture f;
  f.width = 32;
  f.height = 20;
  f.bits = bits;
  f.big_endian = big_endian;
  f.raw_in_sub_ifd = sub_ifd;
  // Tiles are square. A tile of 16 divides the 32 columns evenly, but the 20 rows need two rows of
  // tiles, the second overhanging by 12.
  f.tile_width = f.tile_length = tile;
  return f;
}

// The unused int gives this function the TemplateAdjust signature, so it can be passed straight to
// write_back.
void add_exif_and_gps(tiff::TiffBuilder& builder, int) {
  using tiff::TiffType;
  const int exif = builder.add_ifd(), interop = builder.add_ifd(), gps = builder.add_ifd();
  // Rationals are listed as numerator, denominator: {1, 50} is the single value 1/50, and the
  // latitude below is three values, 48, 51 and 24.00.
  builder.set(exif, tiff::exposure_time, TiffType::rational, {1, 50});
  builder.set(exif, 33437, TiffType::rational, {28, 10});  // FNumber
  builder.set(exif, tiff::iso_speed_ratings, TiffType::short_, {800});
  builder.set_bytes(exif, 36864, TiffType::undefined, {'0', '2', '3', '1'});  // ExifVersion
  builder.set_ascii(exif, tiff::date_time_original, "2026:03:14 15:09:26");
  builder.set(exif, 37386, TiffType::rational, {35, 1});  // FocalLength
  // Offsets inside a MakerNote are relative to its own start, so the blob moves as it is.
  builder.set_bytes(exif, tiff::maker_note, TiffType::undefined,
                    {'Q', 'N', 'R', 0, 0x01, 0x00, 0x07, 0x00, 0x01, 0x00, 0x00, 0x00, 0x2A, 0x00, 0x00, 0x00});
  builder.set_ascii(exif, tiff::lens_model, "Quenra 35mm F2.8");
  builder.set_ascii(interop, 1, "R98");                                      // InteropIndex
  builder.set_bytes(interop, 2, TiffType::undefined, {'0', '1', '0', '0'});  // InteropVersion
  builder.link_ifds(exif, tiff::interoperability_ifd, {interop});
  builder.set_bytes(gps, 0, TiffType::byte, {2, 3, 0, 0});  // GPSVersionID
  builder.set_ascii(gps, 1, "N");
  builder.set(gps, tiff::gps_latitude, TiffType::rational, {48, 1, 51, 1, 2400, 100});
  builder.set_ascii(gps, 3, "E");
  builder.set(gps, 4, TiffType::rational, {2, 1, 21, 1, 700, 100});
  builder.link_ifds(0, tiff::exif_ifd, {exif});
  builder.link_ifds(0, tiff::gps_ifd, {gps});
}

WrittenBack write_back_file(const std::string& template_path, const std::string& output_path,
                            const std::vector<uint16_t>* frame, int compression) {
  WrittenBack w;
  w.template_path = template_path;
  w.output_path = output_path;
  DngImageInfo info;
  const int parsed = dng_parse(template_path.c_str(), &info);
  EXPECT_EQ(parsed, 0) << template_path;
  if (parsed != 0) return w;
  const size_t samples = size_t(info.width) * size_t(info.height);
  // Stays 0 when the caller supplies the frame, so that ok then depends on the write alone.
  int read = 0;
  if (frame) {
    EXPECT_EQ(frame->size(), samples);
    w.frame = *frame;
    // Keeps the buffer at width x height samples even if the size expectation has just failed,
    // since the writer is told those dimensions.
    w.frame.resize(samples);
  } else {
    w.frame.resize(samples);
    read =
        dng_read_image(template_path.c_str(), w.frame.data(), info.width, info.height, info.bits_per_sample, info.cfa);
    EXPECT_EQ(read, 0) << template_path;
  }
  const DngTemplatePtr t = open_dng_template(template_path);
  EXPECT_TRUE(t) << template_path;
  if (!t) return w;
  const int written = dng_writer_write(t.get(), w.frame.data(), info.width, info.height, output_path.c_str(),
                                       info.bits_per_sample, info.cfa, compression);
  EXPECT_EQ(written, 0) << output_path;
  // A failed read does not stop the write above, so both results count here.
  w.ok = read == 0 && written == 0;
  return w;
}

WrittenBack write_back(const DngFixture& f, const std::vector<uint16_t>& samples, const std::string& dir,
                       TemplateAdjust adjust) {
  const std::string template_path = dir + "/template.dng";
  int raw_ifd = 0;
  auto builder = dng_fixture_builder(f, samples, &raw_ifd);
  if (adjust) adjust(builder, raw_ifd);
  const bool stored = write_bytes(template_path, builder.finish());
  EXPECT_TRUE(stored) << template_path;
  WrittenBack w = write_back_file(template_path, dir + "/out.dng");
  // Storing the template counts as a step too: a template.dng left in dir from before could
  // otherwise make the run look successful.
  w.ok = w.ok && stored;
  return w;
}

std::vector<uint16_t> expected_stored(const std::vector<uint16_t>& samples, const DngFixture& f) {
  std::vector<uint16_t> out(samples.size());
  // Samples keep their positions; just the first column (dx) or row (dy) becomes zero. With cfa 3
  // both do, with cfa 0 neither, and elsewhere a 12-bit 0x0ABC becomes 0xABC0.
  const int dx = f.cfa == 1 || f.cfa == 3, dy = f.cfa == 2 || f.cfa == 3;
  for (int y = 0; y < f.height; ++y) {
    for (int x = 0; x < f.width; ++x) {
      const size_t i = size_t(y) * size_t(f.width) + size_t(x);
      out[i] = x < dx || y < dy ? uint16_t(0) : uint16_t(samples[i] << (16 - f.bits));
    }
  }
  return out;
}

}  // namespace testsupport
