// Files from the DNG writer read by independent readers: LibRaw for the stored samples,
// exiftool for the rewritten tags and the file's structure.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/process.h"
#include "codecs/tiff_tags.h"
#include "tests/support/dng_fixture.h"
#include "tests/support/dng_writer_fixture.h"
#include "tests/support/peers.h"

namespace {

using testsupport::DngFixture;

// Writes raw mosaics into DNG files with write_back, then has outside software judge each output
// file. One test decodes the raw image with LibRaw and compares its samples with expected_stored.
// The other runs exiftool twice per case: exiftool_tags turns a tag listing into a map that is
// checked against literal values, and a second run asks for a verdict on the structure. Both tests
// stop at the first layout or case that write_back cannot produce, because the later checks need
// its output path.
TEST(DngWriterPeer, LibRawReadsTheSamplesInTheSourcePhase) {
  const std::string dir = testsupport::make_temp_dir("dngw_libraw");
  for (const DngFixture& f : testsupport::dng_writer_layouts(40, 26)) {
    SCOPED_TRACE(testsupport::describe(f));
    const auto samples = testsupport::random_mosaic(f.width, f.height, f.bits, uint32_t(7 + f.cfa));
    const testsupport::WrittenBack w = testsupport::write_back(f, samples, dir);
    ASSERT_TRUE(w.ok);
    const auto image = testsupport::libraw_read_raw(w.output_path);
    ASSERT_TRUE(image.error.empty()) << image.error;
    ASSERT_EQ(image.width, f.width);
    ASSERT_EQ(image.height, f.height);
    const std::vector<uint16_t> want = testsupport::expected_stored(samples, f);
    size_t differing = 0;
    // Mismatches are summed into one count, so a shifted phase reports a single number instead of
    // one failure per sample.
    for (size_t i = 0; i < want.size(); ++i) differing += image.samples[i] != want[i];
    EXPECT_EQ(differing, 0u);
  }
}

// exiftool's "-a -G1 -s -f" listing as "Group:Tag" -> value.
std::map<std::string, std::string> exiftool_tags(const std::string& path) {
  // With -f a tag that is absent still gets a line, with "-" as its value, and -n prints
  // Compression as 1 rather than as words. The expectations below depend on both.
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
    // A line such as "[IFD0]  Make   : Quenra" becomes the key "IFD0:Make". Lines without a
    // leading group or a " : " separator are dropped.
    if (line.empty() || line[0] != '[' || close == std::string::npos || colon == std::string::npos) continue;
    std::string name = line.substr(close + 1, colon - close - 1);
    name.erase(0, name.find_first_not_of(' '));
    name.erase(name.find_last_not_of(' ') + 1);
    // A repeated key keeps its last value. Empty brackets give a key that starts with the colon,
    // which is how the absent tile tags are looked up.
    tags[line.substr(1, close - 1) + ":" + name] = line.substr(colon + 3);
  }
  return tags;
}

TEST(DngWriterPeer, ExiftoolSeesTheRewrittenRawIfd) {
  REQUIRE_PEER(base::program_on_path("exiftool"), "exiftool (libimage-exiftool-perl)");
  struct Case {
    const char* name;
    DngFixture fixture;
    testsupport::TemplateAdjust adjust;
    const char* black;
    const char* white;
  };
  // The cases without an adjust function rely on this black level of 100: it is expected as 100 *
  // 16 = 1600 at 12 bits and unchanged at 16.
  const auto fixture = [](int bits, bool big_endian, bool sub_ifd, int tile) {
    DngFixture f = testsupport::dng_writer_tag_fixture(bits, big_endian, sub_ifd, tile);
    f.black_level = 100;
    return f;
  };
  // Expected levels are scaled to 16 bits by the missing depth: 256 << 4 = 4096 and 4095 << 4 =
  // 65520 at 12 bits, 256 << 2 = 1024 and 16383 << 2 = 65532 at 14.
  const std::vector<Case> cases = {
      {"12-bit, BlackLevel SHORT 256", fixture(12, false, false, 0),
       [](tiff::TiffBuilder& b, int raw) { b.set(raw, tiff::black_level, tiff::TiffType::short_, {256}); }, "4096", "65520"},
      {"14-bit big-endian in a SubIFD, four BlackLevels", fixture(14, true, true, 0),
       [](tiff::TiffBuilder& b, int raw) {
         b.set(raw, tiff::black_level, tiff::TiffType::short_, {256, 257, 258, 259});
       },
       "1024 1028 1032 1036", "65532"},
      {"16-bit tiled", fixture(16, false, false, 16), nullptr, "100", "65535"},
      {"12-bit tiled big-endian in a SubIFD", fixture(12, true, true, 16), nullptr, "1600", "65520"},
  };
  const std::string dir = testsupport::make_temp_dir("dngw_exif");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DngFixture& f = c.fixture;
    const testsupport::WrittenBack w =
        testsupport::write_back(f, testsupport::random_mosaic(f.width, f.height, f.bits, 2), dir, c.adjust);
    ASSERT_TRUE(w.ok);
    const std::string& out = w.output_path;
    auto tags = exiftool_tags(out);
    const std::string raw = f.raw_in_sub_ifd ? "SubIFD:" : "IFD0:";
    EXPECT_EQ(tags[raw + "BitsPerSample"], "16");
    EXPECT_EQ(tags[raw + "Compression"], "1");
    // Indexing the map yields an empty string for a key that was not listed, so a tag in the wrong
    // IFD fails the comparison.
    EXPECT_EQ(tags[raw + "BlackLevel"], c.black);
    EXPECT_EQ(tags[raw + "WhiteLevel"], c.white);
    // One strip holds the whole image at two bytes per sample, for tiled sources too.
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
    // The whole output is compared because a warning or error would add text to it.
    EXPECT_EQ(validate.out, "Validate                        : OK\n");
  }
}

}  // namespace
