// Files from the DNG writer read by independent readers: LibRaw for the stored samples,
// exiftool for the rewritten tags and the file's structure.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/process.h"
#include "codecs/dng.h"
#include "codecs/dng_writer.h"
#include "codecs/tiff_tags.h"
#include "tests/support/dng_fixture.h"
#include "tests/support/peers.h"

namespace {

using testsupport::DngFixture;

struct TemplateDeleter {
  void operator()(DngTemplate* t) const { dng_writer_free(t); }
};

// Writes the template made from the fixture and the frame our reader delivers from it,
// written back by the writer; returns the output path ("" on failure).
std::string write_back(const DngFixture& f, const std::vector<uint16_t>& samples, const std::string& dir,
                       void (*adjust)(tiff::TiffBuilder&, int raw_ifd) = nullptr) {
  int raw_ifd = 0;
  auto builder = testsupport::dng_fixture_builder(f, samples, &raw_ifd);
  if (adjust) adjust(builder, raw_ifd);
  const std::string template_path = dir + "/template.dng", out = dir + "/out.dng";
  std::vector<uint16_t> frame(samples.size());
  if (!testsupport::write_bytes(template_path, builder.finish()) ||
      dng_read_image(template_path.c_str(), frame.data(), f.width, f.height, f.bits, f.cfa) != 0) {
    return "";
  }
  const std::unique_ptr<DngTemplate, TemplateDeleter> t(dng_writer_open(template_path.c_str()));
  if (!t || dng_writer_write(t.get(), frame.data(), f.width, f.height, out.c_str(), f.bits, f.cfa) != 0) return "";
  return out;
}

TEST(DngWriterPeer, LibRawReadsTheSamplesInTheSourcePhase) {
  const std::string dir = testsupport::make_temp_dir("dngw_libraw");
  for (const bool big_endian : {false, true}) {
    for (const int bits : {12, 14, 16}) {
      for (const bool sub_ifd : {false, true}) {
        for (int cfa = 0; cfa < 4; ++cfa) {
          DngFixture f;
          f.width = 40;
          f.height = 26;
          f.bits = bits;
          f.big_endian = big_endian;
          f.raw_in_sub_ifd = sub_ifd;
          f.cfa = cfa;
          SCOPED_TRACE(testsupport::describe(f));
          const auto samples = testsupport::random_mosaic(f.width, f.height, bits, uint32_t(7 + cfa));
          const std::string out = write_back(f, samples, dir);
          ASSERT_FALSE(out.empty());
          const auto image = testsupport::libraw_read_raw(out);
          ASSERT_TRUE(image.error.empty()) << image.error;
          ASSERT_EQ(image.width, f.width);
          ASSERT_EQ(image.height, f.height);
          const int dx = cfa == 1 || cfa == 3, dy = cfa == 2 || cfa == 3;
          size_t differing = 0;
          for (int y = 0; y < f.height; ++y) {
            for (int x = 0; x < f.width; ++x) {
              const size_t i = size_t(y) * size_t(f.width) + size_t(x);
              const uint16_t want = x < dx || y < dy ? 0 : uint16_t(samples[i] << (16 - bits));
              differing += image.samples[i] != want;
            }
          }
          EXPECT_EQ(differing, 0u);
        }
      }
    }
  }
}

// exiftool's "-a -G1 -s -f" listing as "Group:Tag" -> value.
std::map<std::string, std::string> exiftool_tags(const std::string& path) {
  const auto r = base::run_process({"exiftool", "-a", "-G1", "-s", "-f", "-n", "-BitsPerSample", "-Compression",
                                    "-BlackLevel", "-WhiteLevel", "-RowsPerStrip", "-StripByteCounts", "-TileWidth",
                                    "-TileOffsets", "-Make", "-UniqueCameraModel", "-ExifByteOrder", path},
                                   60000);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::map<std::string, std::string> tags;
  std::istringstream lines(r.out);
  std::string line;
  while (std::getline(lines, line)) {
    const size_t close = line.find(']'), colon = line.find(" : ");
    if (line.empty() || line[0] != '[' || close == std::string::npos || colon == std::string::npos) continue;
    std::string name = line.substr(close + 1, colon - close - 1);
    name.erase(0, name.find_first_not_of(' '));
    name.erase(name.find_last_not_of(' ') + 1);
    tags[line.substr(1, close - 1) + ":" + name] = line.substr(colon + 3);
  }
  return tags;
}

TEST(DngWriterPeer, ExiftoolSeesTheRewrittenRawIfd) {
  REQUIRE_PEER(base::program_on_path("exiftool"), "exiftool (libimage-exiftool-perl)");
  struct Case {
    const char* name;
    DngFixture fixture;
    void (*adjust)(tiff::TiffBuilder&, int raw_ifd);
    const char* black;
  };
  const auto fixture = [](int bits, bool big_endian, bool sub_ifd, int tile) {
    DngFixture f;
    f.width = 32;
    f.height = 20;
    f.bits = bits;
    f.big_endian = big_endian;
    f.raw_in_sub_ifd = sub_ifd;
    f.tile_width = f.tile_length = tile;
    f.black_level = 100;
    return f;
  };
  const std::vector<Case> cases = {
      {"12-bit, BlackLevel SHORT 256", fixture(12, false, false, 0),
       [](tiff::TiffBuilder& b, int raw) { b.set(raw, tiff::black_level, tiff::TiffType::short_, {256}); }, "4096"},
      {"14-bit big-endian in a SubIFD, four BlackLevels", fixture(14, true, true, 0),
       [](tiff::TiffBuilder& b, int raw) {
         b.set(raw, tiff::black_level, tiff::TiffType::short_, {256, 257, 258, 259});
       },
       "1024 1028 1032 1036"},
      {"16-bit tiled", fixture(16, false, false, 16), nullptr, "100"},
      {"12-bit tiled big-endian in a SubIFD", fixture(12, true, true, 16), nullptr, "1600"},
  };
  const std::string dir = testsupport::make_temp_dir("dngw_exif");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DngFixture& f = c.fixture;
    const std::string out = write_back(f, testsupport::random_mosaic(f.width, f.height, f.bits, 2), dir, c.adjust);
    ASSERT_FALSE(out.empty());
    auto tags = exiftool_tags(out);
    const std::string raw = f.raw_in_sub_ifd ? "SubIFD:" : "IFD0:";
    EXPECT_EQ(tags[raw + "BitsPerSample"], "16");
    EXPECT_EQ(tags[raw + "Compression"], "1");
    EXPECT_EQ(tags[raw + "BlackLevel"], c.black);
    EXPECT_EQ(tags[raw + "WhiteLevel"], "65535");
    EXPECT_EQ(tags[raw + "RowsPerStrip"], std::to_string(f.height));
    EXPECT_EQ(tags[raw + "StripByteCounts"], std::to_string(f.width * f.height * 2));
    EXPECT_EQ(tags[":TileWidth"], "-") << "no IFD has tile tags";
    EXPECT_EQ(tags[":TileOffsets"], "-") << "no IFD has tile tags";
    EXPECT_EQ(tags["IFD0:Make"], "Quenra");
    EXPECT_EQ(tags["IFD0:UniqueCameraModel"], "Quenra Fixture");
    EXPECT_EQ(tags["File:ExifByteOrder"], f.big_endian ? "MM" : "II");
    // exiftool's structural checks: entry order, offsets inside the file, value sizes.
    const auto validate = base::run_process({"exiftool", "-validate", "-warning", "-error", "-a", "-s", out}, 60000);
    EXPECT_EQ(validate.exit_code, 0) << validate.err;
    EXPECT_EQ(validate.out, "Validate                        : OK\n");
  }
}

}  // namespace
