// Files from the DNG writer read by independent readers: LibRaw for the stored samples,
// exiftool for the rewritten tags and the file's structure.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/process.h"
#include "formats/dng/dng.h"
#include "formats/tiff/tiff_tags.h"
#include "tests/support/dng_fixture.h"
#include "tests/support/dng_writer_fixture.h"
#include "tests/support/peers.h"

namespace {

using testsupport::DngFixture;

TEST(DngWriterPeer, LibRawReadsTheSamplesInTheSourcePhase) {
  const std::string dir = testsupport::make_temp_dir("dngw_libraw");
  for (const DngFixture& f : testsupport::dng_writer_layouts(40, 26)) {
    SCOPED_TRACE(testsupport::describe(f));
    // The seed depends on the CFA phase, so layouts that differ in phase also differ in content.
    const auto samples = testsupport::random_mosaic(f.width, f.height, f.bits, uint32_t(7 + f.cfa));
    const testsupport::WrittenBack w = testsupport::write_back(f, samples, dir);
    ASSERT_TRUE(w.ok);
    const auto image = testsupport::libraw_read_raw(w.output_path);
    ASSERT_TRUE(image.error.empty()) << image.error;
    ASSERT_EQ(image.width, f.width);
    // Size mismatches are fatal because the loop below indexes LibRaw's samples with the expected
    // count.
    ASSERT_EQ(image.height, f.height);
    // The expectation is in the source's own phase: the reader delivers RGGB, so the writer has to
    // undo that shift for the stored samples to line up again.
    const std::vector<uint16_t> want = testsupport::expected_stored(samples, f);
    size_t differing = 0;
    // Differences are counted and checked once, so a broken layout gives one failure and not one
    // for each pixel.
    for (size_t i = 0; i < want.size(); ++i) differing += image.samples[i] != want[i];
    EXPECT_EQ(differing, 0u);
  }
}

// exiftool's "-a -G1 -s -n" listing of the selected tags as "Group:Tag" -> value.
std::map<std::string, std::string> exiftool_tags(const std::string& path, std::vector<std::string> selection) {
  // With -G1 each line starts with its group in brackets, -s prints tag names instead of
  // descriptions, -n leaves values unconverted, and -a keeps duplicate tags, which exiftool
  // otherwise suppresses.
  std::vector<std::string> args = {"exiftool", "-a", "-G1", "-s", "-n"};
  args.insert(args.end(), selection.begin(), selection.end());
  args.push_back(path);
  const auto r = base::run_process(args, 60000);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::map<std::string, std::string> tags;
  std::istringstream lines(r.out);
  std::string line;
  while (std::getline(lines, line)) {
    // A line such as "[IFD0] Make : Quenra" becomes the key "IFD0:Make" with the value "Quenra".
    // The first " : " is the separator, so a value that contains another one stays whole.
    const size_t close = line.find(']'), colon = line.find(" : ");
    if (line.empty() || line[0] != '[' || close == std::string::npos || colon == std::string::npos) continue;
    std::string name = line.substr(close + 1, colon - close - 1);
    name.erase(0, name.find_first_not_of(' '));
    name.erase(name.find_last_not_of(' ') + 1);
    // A group and tag listed twice share one key, and the later value replaces the earlier.
    tags[line.substr(1, close - 1) + ":" + name] = line.substr(colon + 3);
  }
  return tags;
}

TEST(DngWriterPeer, ExiftoolSeesTheRewrittenRawIfd) {
  REQUIRE_PEER(base::program_on_path("exiftool"), "exiftool (libimage-exiftool-perl)");
  struct Case {
    const char* name;
    DngFixture fixture;
    // May be null, which leaves the fixture's tags as they are.
    testsupport::TemplateAdjust adjust;
    const char* black;
    const char* white;
  };
  // A black level of 100 applies unless a case's adjust replaces it, so the tiled 12-bit case
  // expects 100 x 16 = 1600 and the 16-bit one 100.
  const auto fixture = [](int bits, bool big_endian, bool sub_ifd, int tile) {
    DngFixture f = testsupport::dng_writer_tag_fixture(bits, big_endian, sub_ifd, tile);
    f.black_level = 100;
    return f;
  };
  // Levels are expected at the 16-bit scale of the written samples. For 12 bits the factor is 16,
  // so 256 becomes 4096 and full scale 4095 becomes 65520; for 14 bits it is 4, so 16383 becomes
  // 65532 and the four blacks are scaled one by one.
  const std::vector<Case> cases = {
      {"12-bit, BlackLevel SHORT 256", fixture(12, false, false, 0),
       [](tiff::TiffBuilder& b, int raw) { b.set(raw, tiff::black_level, tiff::TiffType::short_, {256}); }, "4096",
       "65520"},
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
    // With -f a requested tag that is not found is still listed, with "-" as its value. The tile
    // checks below rely on this: looking up a key that was never listed gives an empty string,
    // which does not equal "-".
    auto tags = exiftool_tags(
        out, {"-f", "-BitsPerSample", "-Compression", "-BlackLevel", "-WhiteLevel", "-RowsPerStrip", "-StripByteCounts",
              "-TileWidth", "-TileOffsets", "-Make", "-UniqueCameraModel", "-ExifByteOrder"});
    const std::string raw = f.raw_in_sub_ifd ? "SubIFD:" : "IFD0:";
    EXPECT_EQ(tags[raw + "BitsPerSample"], "16");
    EXPECT_EQ(tags[raw + "Compression"], "1");
    EXPECT_EQ(tags[raw + "BlackLevel"], c.black);
    EXPECT_EQ(tags[raw + "WhiteLevel"], c.white);
    // One strip covers the whole image, also when the source was tiled, so its byte count is a
    // single number: two bytes for each pixel.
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
    // The whole output is compared, so a single warning or error line after the summary fails the
    // check.
    EXPECT_EQ(validate.out, "Validate                        : OK\n");
  }
}

// The files a job that changes nothing writes back: every shared sample our reader reads, and
// generated 12- and 14-bit sources whose white points lie below full scale, with Exif and GPS.
struct Source {
  std::string name;
  std::string path;
};

// A sample is kept only if its pixels decode, since a file can parse and still hold samples that
// cannot be read. The two generated files are always added, so the list is not empty on a machine
// without samples. They are written into the caller's directory.
std::vector<Source> readable_sources(const std::string& dir) {
  std::vector<Source> sources;
  for (const std::string& path : testsupport::sample_dng_files()) {
    DngImageInfo info;
    if (dng_parse(path.c_str(), &info) != 0) continue;
    std::vector<uint16_t> frame(size_t(info.width) * size_t(info.height));
    if (dng_read_image(path.c_str(), frame.data(), info.width, info.height, info.bits_per_sample, info.cfa) == 0) {
      sources.push_back({std::filesystem::path(path).filename().string(), path});
    }
  }
  struct Generated {
    const char* name;
    int bits;
    bool big_endian, sub_ifd;
    uint32_t black, white;
  };
  for (const Generated& g : {Generated{"12-bit, white 3900", 12, false, false, 256, 3900},
                             Generated{"14-bit big-endian in a SubIFD, white 15000", 14, true, true, 2048, 15000}}) {
    DngFixture f = testsupport::dng_writer_tag_fixture(g.bits, g.big_endian, g.sub_ifd, 0);
    f.width = 128;
    f.height = 96;
    f.black_level = g.black;
    f.white_level = g.white;
    // The name is built from the depth alone, so two generated sources of equal depth would
    // overwrite each other.
    const std::string path = dir + "/" + std::to_string(g.bits) + "-bit.dng";
    int raw_ifd = 0;
    // A scene between black and half the white point: nothing clips after white balance.
    std::vector<uint16_t> scene = testsupport::textured_mosaic(f.width, f.height, g.bits, 11);
    // Shifting by one bit more than the depth halves the range above black. At 12 bits, 4095 gives
    // 256 + (4095 x 3644 >> 13) = 2077, just under the midpoint between black 256 and white 3900,
    // and 0 gives 256. The product is taken in 64 bits before the shift.
    for (uint16_t& v : scene) v = uint16_t(g.black + (uint64_t(v) * (g.white - g.black) >> (g.bits + 1)));
    auto builder = testsupport::dng_fixture_builder(f, scene, &raw_ifd);
    testsupport::add_exif_and_gps(builder, raw_ifd);
    EXPECT_TRUE(testsupport::write_bytes(path, builder.finish()));
    sources.push_back({g.name, path});
  }
  return sources;
}

TEST(DngWriterPeer, WrittenBackFramesRenderLikeTheirSources) {
  REQUIRE_PEER(base::program_on_path("dcraw_emu"), "dcraw_emu (libraw-bin)");
  REQUIRE_PEER(!testsupport::python_with_tifffile().empty(), "/usr/bin/python3 with numpy and tifffile");
  const std::string dir = testsupport::make_temp_dir("dngw_render");
  for (const Source& source : readable_sources(dir)) {
    SCOPED_TRACE(source.name);
    // Copies under their own names: dcraw_emu writes NAME.tiff beside its input.
    const std::string in = dir + "/source.dng";
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(base::read_file(source.path, bytes));
    ASSERT_TRUE(testsupport::write_bytes(in, bytes));
    // The source is rendered once, and both written forms are compared with that same result. Its
    // path is reused by the next source, so the means must be taken before the copy is replaced.
    const std::vector<double> want = testsupport::dcraw_emu_means(in);
    ASSERT_EQ(want.size(), 3u);
    for (const int compression : {dng_uncompressed, dng_lossless_jpeg}) {
      SCOPED_TRACE(compression == dng_uncompressed ? "uncompressed" : "lossless JPEG");
      ASSERT_TRUE(testsupport::write_back_file(in, dir + "/written.dng", nullptr, compression).ok);
      const std::vector<double> got = testsupport::dcraw_emu_means(dir + "/written.dng");
      ASSERT_EQ(got.size(), 3u);
      for (size_t c = 0; c < 3; ++c) {
        // These bounds give the ratio below its meaning: two renders that are both black or both
        // saturated would agree whatever the writer had done to the levels.
        EXPECT_GT(want[c], 1000.0) << "channel " << c << " renders black";
        EXPECT_LT(want[c], 60000.0) << "channel " << c << " renders white";
        EXPECT_NEAR(got[c] / want[c], 1.0, 0.01) << "channel " << c << ": " << got[c] << " against " << want[c];
      }
    }
  }
}

// exiftool's warnings for a file, one line each.
std::set<std::string> exiftool_warnings(const std::string& path) {
  // Repeating -s three times prints bare values without tag names, so each line is the text of a
  // message and can be compared between files.
  const auto r = base::run_process({"exiftool", "-validate", "-warning", "-a", "-s", "-s", "-s", path}, 60000);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::set<std::string> warnings;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) warnings.insert(line);
  }
  // With no output there is nothing to dereference, and erasing the empty string has no effect
  // because blank lines were not inserted.
  warnings.erase(warnings.empty() ? std::string() : *warnings.begin());  // the "Validate" summary comes first
  return warnings;
}

TEST(DngWriterPeer, ExiftoolFindsNothingNewAndTheSourcesExifValues) {
  REQUIRE_PEER(base::program_on_path("exiftool"), "exiftool (libimage-exiftool-perl)");
  const std::string dir = testsupport::make_temp_dir("dngw_validate");
  std::vector<Source> sources = readable_sources(dir);
  // Templates whose pixels cannot be read still lend their metadata to a frame of our own.
  const std::string samples = testsupport::samples_dir();
  if (!samples.empty())
    sources.push_back({"stripped 350D template", samples + "/dng/exiftool_stub/exiftool_DNG_stub.dng"});
  // These are the groups that must survive rewriting unchanged. The raw image's own tags are left
  // out because the writer has to change them.
  const std::vector<std::string> exif = {"-ExifIFD:all", "-GPS:all", "-InteropIFD:all", "-MakerNotes:all"};
  for (const Source& source : sources) {
    SCOPED_TRACE(source.name);
    if (!std::filesystem::exists(source.path)) continue;
    const std::string out = dir + "/written.dng";
    DngImageInfo info;
    ASSERT_EQ(dng_parse(source.path.c_str(), &info), 0);
    // Stays zero if the pixels cannot be decoded. It is then the frame handed to the writer, so
    // the file still tests the copying of metadata.
    std::vector<uint16_t> frame(size_t(info.width) * size_t(info.height), 0);
    const bool readable =
        dng_read_image(source.path.c_str(), frame.data(), info.width, info.height, info.bits_per_sample, info.cfa) == 0;
    // Taken from the source before writing, so that warnings it already causes are not blamed on
    // the writer. Only messages absent from this set fail the test.
    const std::set<std::string> before = exiftool_warnings(source.path);
    const auto want = exiftool_tags(source.path, exif);
    // Without any values to begin with, the comparison after writing would succeed on two empty
    // lists.
    EXPECT_FALSE(want.empty());
    for (const int compression : {dng_uncompressed, dng_lossless_jpeg}) {
      SCOPED_TRACE(compression == dng_uncompressed ? "uncompressed" : "lossless JPEG");
      ASSERT_TRUE(testsupport::write_back_file(source.path, out, readable ? nullptr : &frame, compression).ok);
      for (const std::string& warning : exiftool_warnings(out)) {
        EXPECT_EQ(before.count(warning), 1u) << "new: " << warning;
      }
      // Comparing whole maps catches tags that were lost, added or altered.
      EXPECT_EQ(exiftool_tags(out, exif), want);
    }
  }
}

TEST(DngWriterPeer, LibRawDecodesTheLosslessJpegTilesToTheUncompressedSamples) {
  const std::string dir = testsupport::make_temp_dir("dngw_libraw_ljpeg");
  std::vector<Source> sources = readable_sources(dir);
  // Every byte order, depth, raw IFD and phase, with tiles overhanging the frame both ways.
  for (const DngFixture& f : testsupport::dng_writer_layouts(300, 260)) {
    // The list grows by one on each pass, so its size gives each layout a file name of its own.
    const std::string path = dir + "/layout" + std::to_string(sources.size()) + ".dng";
    ASSERT_TRUE(testsupport::write_bytes(
        path, testsupport::make_dng_fixture(f, testsupport::random_mosaic(f.width, f.height, f.bits, 31))));
    sources.push_back({testsupport::describe(f), path});
  }
  for (const Source& source : sources) {
    SCOPED_TRACE(source.name);
    const std::string plain = dir + "/plain.dng", tiled = dir + "/tiled.dng";
    ASSERT_TRUE(testsupport::write_back_file(source.path, plain).ok);
    ASSERT_TRUE(testsupport::write_back_file(source.path, tiled, nullptr, dng_lossless_jpeg).ok);
    // The uncompressed file is the reference, decoded by the same library, so a difference points
    // to the lossless JPEG tiles. That the uncompressed samples match their source is checked by
    // the first test in this file.
    const auto want = testsupport::libraw_read_raw(plain), got = testsupport::libraw_read_raw(tiled);
    ASSERT_TRUE(want.error.empty()) << want.error;
    ASSERT_TRUE(got.error.empty()) << got.error;
    // Equal sizes also show that the padding of tiles overhanging the frame does not become part
    // of the image, and they must hold before samples are compared by index.
    ASSERT_EQ(got.width, want.width);
    ASSERT_EQ(got.height, want.height);
    size_t differing = 0;
    for (size_t i = 0; i < want.samples.size(); ++i) differing += got.samples[i] != want.samples[i];
    EXPECT_EQ(differing, 0u);
  }
}

}  // namespace
