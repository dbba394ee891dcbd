// The DNG reader against independent readers: LibRaw's raw_image for the layouts LibRaw reads
// as written, tifffile for those it does not, the shared sample files, and lossless JPEG
// streams from an independent encoder wrapped in a DNG.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/process.h"
#include "formats/dng/dng.h"
#include "formats/tiff/tiff_tags.h"
#include "tests/support/dng_fixture.h"
#include "tests/support/ljpeg_peer.h"
#include "tests/support/peers.h"

namespace {

using testsupport::DngFixture;

// Count of differing samples plus the first one, "" when equal.
std::string compare_frames(const std::vector<uint16_t>& got, const std::vector<uint16_t>& want, int width) {
  if (got.size() != want.size()) return "size " + std::to_string(got.size()) + " vs " + std::to_string(want.size());
  size_t differing = 0, first = 0;
  for (size_t i = got.size(); i-- > 0;) {
    if (got[i] != want[i]) {
      ++differing;
      first = i;
    }
  }
  if (!differing) return "";
  return std::to_string(differing) + " samples differ, first at (" + std::to_string(first % size_t(width)) + ", " +
         std::to_string(first / size_t(width)) + "): got " + std::to_string(got[first]) + ", want " +
         std::to_string(want[first]);
}

// Our delivered frame, or an empty vector when the reader fails.
std::vector<uint16_t> read_ours(const std::string& path, int width, int height, int bits, int cfa) {
  std::vector<uint16_t> frame(size_t(width) * size_t(height));
  if (dng_read_image(path.c_str(), frame.data(), width, height, bits, cfa) != 0) return {};
  return frame;
}

// LibRaw's mosaic in our delivery form: scaled to 16 bits and re-phased to RGGB.
std::vector<uint16_t> libraw_as_delivered(const std::string& path, int width, int height, int bits, int cfa,
                                          std::string* error) {
  const auto image = testsupport::libraw_read_raw(path);
  if (!image.error.empty()) {
    *error = "LibRaw: " + image.error;
    return {};
  }
  if (image.width != width || image.height != height) {
    *error = "LibRaw size " + std::to_string(image.width) + "x" + std::to_string(image.height);
    return {};
  }
  return testsupport::expected_rggb_frame(image.samples, width, height, bits, cfa);
}

// tifffile's array for the full-resolution page (IFD0 or a SubIFD) of that size, 8/16-bit only.
std::vector<uint16_t> tifffile_as_delivered(const std::string& path, int width, int height, int bits, int cfa,
                                            std::string* error) {
  const std::string out = path + ".u16";
  const char* script =
      "import sys, numpy, tifffile\n"
      "path, out, w, h = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])\n"
      "with tifffile.TiffFile(path) as t:\n"
      "    pages = []\n"
      "    for p in t.pages:\n"
      "        pages.append(p)\n"
      "        pages.extend(p.pages or [])\n"
      "    for p in pages:\n"
      "        if p.shape == (h, w):\n"
      "            numpy.ascontiguousarray(p.asarray(), dtype='<u2').tofile(out)\n"
      "            sys.exit(0)\n"
      "sys.exit(3)\n";
  const auto result = base::run_process(
      {testsupport::python_with_tifffile(), "-c", script, path, out, std::to_string(width), std::to_string(height)},
      120000);
  std::vector<uint8_t> bytes;
  if (result.exit_code != 0 || !base::read_file(out, bytes) || bytes.size() != size_t(width) * size_t(height) * 2) {
    *error = "tifffile failed: " + result.err;
    return {};
  }
  std::vector<uint16_t> samples(size_t(width) * size_t(height));
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = uint16_t(bytes[2 * i] | (bytes[2 * i + 1] << 8));
  return testsupport::expected_rggb_frame(samples, width, height, bits, cfa);
}

std::string write_in_fresh_dir(const std::string& tag, const std::vector<uint8_t>& bytes) {
  const std::string path = testsupport::make_temp_dir(tag) + "/P_0001.dng";
  EXPECT_TRUE(testsupport::write_bytes(path, bytes));
  return path;
}

TEST(DngPeer, FixtureLayoutsMatchLibRawOrTifffile) {
  const bool have_tifffile = !testsupport::python_with_tifffile().empty();
  REQUIRE_PEER(have_tifffile, "/usr/bin/python3 with numpy and tifffile");
  uint32_t seed = 100;
  int against_libraw = 0, against_tifffile = 0;
  for (const DngFixture& f : testsupport::dng_layout_table()) {
    SCOPED_TRACE(testsupport::describe(f));
    // Full-range noise: the largest differences and categories in lossless JPEG layouts, every
    // bit of every sample in packed ones. Smooth lossless JPEG data meets LibRaw in the
    // peer-encoded test below.
    const auto samples = testsupport::random_mosaic(f.width, f.height, f.bits, seed++);
    const std::string path = write_in_fresh_dir("peer", testsupport::make_dng_fixture(f, samples));
    const auto ours = read_ours(path, f.width, f.height, f.bits, f.cfa);
    ASSERT_FALSE(ours.empty());
    std::string error;
    if (testsupport::libraw_reads_layout(f)) {
      const auto theirs = libraw_as_delivered(path, f.width, f.height, f.bits, f.cfa, &error);
      ASSERT_FALSE(theirs.empty()) << error;
      EXPECT_EQ(compare_frames(ours, theirs, f.width), "") << "against LibRaw";
      ++against_libraw;
    } else if (f.compression == 1 && (f.bits == 8 || f.bits == 16)) {
      // LibRaw 0.20 misreads uncompressed tiles and takes strips as one run from the first offset.
      const auto theirs = tifffile_as_delivered(path, f.width, f.height, f.bits, f.cfa, &error);
      ASSERT_FALSE(theirs.empty()) << error;
      EXPECT_EQ(compare_frames(ours, theirs, f.width), "") << "against tifffile";
      ++against_tifffile;
    } else {
      // No peer reads this layout (LibRaw decodes only the first of several lossless JPEG
      // strips; tifffile unpacks 12/14-bit only with imagecodecs): the source decides.
      const auto expected = testsupport::expected_rggb_frame(samples, f.width, f.height, f.bits, f.cfa);
      EXPECT_EQ(compare_frames(ours, expected, f.width), "") << "against the source";
    }
  }
  EXPECT_GT(against_libraw, 30);
  EXPECT_GT(against_tifffile, 4);
}

// Whether the parsed file's strips or tiles cover the frame and lie inside the file: stripped
// stubs keep their tags but not their data.
bool carries_image_data(const DngImageInfo& info, uint64_t file_size) {
  const bool tiled = !info.tiles.empty();
  const auto& segments = tiled ? info.tiles : info.strips;
  if (segments.empty() || info.width <= 0 || info.height <= 0) return false;
  for (const DngSegment& s : segments) {
    if (s.offset > file_size || s.byte_count > file_size - s.offset) return false;
  }
  if (tiled) {
    if (info.tile_width <= 0 || info.tile_length <= 0) return false;
    const uint64_t across = (uint64_t(info.width) + uint64_t(info.tile_width) - 1) / uint64_t(info.tile_width);
    const uint64_t down = (uint64_t(info.height) + uint64_t(info.tile_length) - 1) / uint64_t(info.tile_length);
    return segments.size() >= across * down;
  }
  const uint64_t rows = info.rows_per_strip > 0 ? uint64_t(info.rows_per_strip) : uint64_t(info.height);
  return segments.size() * rows >= uint64_t(info.height);
}

TEST(DngPeer, SampleFilesMatchLibRawOrFailCleanly) {
  const std::vector<std::string> samples = testsupport::sample_dng_files();
  if (samples.empty()) GTEST_SKIP() << "no shared DNG samples";
  int compared = 0;
  for (const std::string& path : samples) {
    SCOPED_TRACE(path);
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(base::read_file(path, bytes));
    DngImageInfo info;
    const bool parsed = dng_parse_bytes(bytes.data(), bytes.size(), &info) == 0;
    if (!parsed || !carries_image_data(info, bytes.size())) {
      // Stripped or truncated: the reader must refuse, not invent a frame.
      const int width = parsed ? info.width : 16, height = parsed ? info.height : 16;
      EXPECT_TRUE(read_ours(path, width, height, info.bits_per_sample, info.cfa).empty());
      continue;
    }
    const auto ours = read_ours(path, info.width, info.height, info.bits_per_sample, info.cfa);
    ASSERT_FALSE(ours.empty());
    std::string error;
    const auto theirs = libraw_as_delivered(path, info.width, info.height, info.bits_per_sample, info.cfa, &error);
    ASSERT_FALSE(theirs.empty()) << error;
    EXPECT_EQ(compare_frames(ours, theirs, info.width), "");
    ++compared;
  }
  EXPECT_GE(compared, 1) << "no sample with image data";
}

// Make, Model (IFD0) and ISO (Exif IFD) of every sample file our parser reads, as exiftool
// reads them; exiftool's "-" is an absent tag (empty, 0 for us).
TEST(DngPeer, SampleCameraTagsMatchExiftool) {
  REQUIRE_PEER(base::program_on_path("exiftool"), "exiftool (libimage-exiftool-perl)");
  const std::vector<std::string> samples = testsupport::sample_dng_files();
  if (samples.empty()) GTEST_SKIP() << "no shared DNG samples";
  int compared = 0;
  for (const std::string& path : samples) {
    SCOPED_TRACE(path);
    DngImageInfo info;
    if (dng_parse(path.c_str(), &info) != 0) continue;
    const auto r =
        base::run_process({"exiftool", "-n", "-s3", "-f", "-IFD0:Make", "-IFD0:Model", "-ExifIFD:ISO", path}, 60000);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::istringstream lines(r.out);
    std::string make, model, iso;
    ASSERT_TRUE(std::getline(lines, make) && std::getline(lines, model) && std::getline(lines, iso)) << r.out;
    EXPECT_EQ(info.make, make == "-" ? "" : make);
    EXPECT_EQ(info.model, model == "-" ? "" : model);
    EXPECT_EQ(info.iso, iso == "-" ? 0 : std::stoi(iso));
    ++compared;
  }
  EXPECT_GE(compared, 2);
}

// Black levels per CFA site as LibRaw applies them: one value, a 2 x 2 pattern in each phase,
// a 1 x 2 pattern; and the real Canon sample.
TEST(DngPeer, SiteBlackLevelsMatchLibRaw) {
  using tiff::TiffType;
  struct Case {
    const char* name;
    int bits, cfa;
    std::vector<uint32_t> repeat, levels;
  };
  const Case cases[] = {
      {"12-bit one value", 12, cfa_rggb, {}, {256}},
      {"12-bit GRBG 2 x 2", 12, cfa_grbg, {2, 2}, {100, 200, 300, 400}},
      {"14-bit BGGR 2 x 2", 14, cfa_bggr, {2, 2}, {1000, 1100, 1200, 1300}},
      {"16-bit GBRG 2 x 2", 16, cfa_gbrg, {2, 2}, {500, 600, 700, 800}},
      {"12-bit RGGB 1 x 2", 12, cfa_rggb, {1, 2}, {60, 70}},
  };
  const std::string dir = testsupport::make_temp_dir("black_peer");
  std::vector<std::string> paths;
  for (const Case& c : cases) {
    DngFixture f;
    f.bits = c.bits;
    f.cfa = c.cfa;
    int raw = 0;
    tiff::TiffBuilder b =
        testsupport::dng_fixture_builder(f, testsupport::textured_mosaic(f.width, f.height, f.bits, 9), &raw);
    if (!c.repeat.empty()) b.set(raw, tiff::black_level_repeat_dim, TiffType::short_, c.repeat);
    b.set(raw, tiff::black_level, TiffType::short_, c.levels);
    paths.push_back(dir + "/" + std::to_string(paths.size()) + ".dng");
    ASSERT_TRUE(testsupport::write_bytes(paths.back(), b.finish()));
  }
  const std::string samples = testsupport::samples_dir();
  if (!samples.empty()) paths.push_back(samples + "/dng/colorchart_550d/tinydng_colorchart_canon_kissx4.dng");
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    DngImageInfo info;
    ASSERT_EQ(dng_parse(path.c_str(), &info), 0);
    const testsupport::LibRawBlack theirs = testsupport::libraw_site_black(path);
    ASSERT_EQ(theirs.error, "");
    for (int site = 0; site < 4; ++site) EXPECT_EQ(double(info.site_black[site]), theirs.site[site]) << site;
  }
}

TEST(DngPeer, PeerEncodedLosslessJpegInDngMatchesLibRawAndSource) {
  REQUIRE_PEER(testsupport::peer_ljpeg_available(testsupport::LjpegPeer::dcmtk), "dcmtk (dcmcjpeg)");
  uint32_t seed = 300;
  for (const int bits : {12, 14, 16}) {
    for (int predictor = 1; predictor <= 7; ++predictor) {
      DngFixture f;
      f.width = 48;
      f.height = 32;
      f.bits = bits;
      f.compression = 7;
      f.cfa = predictor % 4;
      f.big_endian = predictor % 2 == 1;
      SCOPED_TRACE(testsupport::describe(f));
      const auto samples = testsupport::textured_mosaic(f.width, f.height, bits, seed++);
      std::string error;
      const auto stream = testsupport::peer_ljpeg_encode(samples.data(), f.width, f.height, bits, predictor, &error);
      ASSERT_TRUE(stream.has_value()) << error;
      const std::string path = write_in_fresh_dir("peerljpeg", testsupport::make_dng_from_segments(f, {*stream}));
      const auto ours = read_ours(path, f.width, f.height, bits, f.cfa);
      ASSERT_FALSE(ours.empty());
      EXPECT_EQ(
          compare_frames(ours, testsupport::expected_rggb_frame(samples, f.width, f.height, bits, f.cfa), f.width), "")
          << "against the source";
      const auto theirs = libraw_as_delivered(path, f.width, f.height, bits, f.cfa, &error);
      ASSERT_FALSE(theirs.empty()) << error;
      EXPECT_EQ(compare_frames(ours, theirs, f.width), "") << "against LibRaw";
    }
  }
}

}  // namespace
