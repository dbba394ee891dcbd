// The DNG sequence reader against fixtures whose delivered frame is known from the source
// samples: every storage layout, the sequence's file order and file selection, and failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "formats/clip.h"
#include "formats/dng/dng.h"
#include "formats/tiff/tiff_tags.h"
#include "tests/support/dng_fixture.h"
#include "tests/support/peers.h"

namespace {

using testsupport::DngFixture;

// A failed write is recorded with EXPECT because gtest's ASSERT macros need a void function. The
// path is returned either way, so the caller carries on and its own open or parse fails next.
std::string write_file(const std::string& dir, const std::string& name, const std::vector<uint8_t>& bytes) {
  const std::string path = dir + "/" + name;
  EXPECT_TRUE(testsupport::write_bytes(path, bytes)) << path;
  return path;
}

// Index and value of the first difference, or "" when equal.
std::string first_difference(const std::vector<uint16_t>& got, const std::vector<uint16_t>& want, int width) {
  // Sizes are compared first so that the loop can index both vectors with one bound.
  if (got.size() != want.size()) return "size " + std::to_string(got.size()) + " vs " + std::to_string(want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    if (got[i] != want[i]) {
      // The linear index becomes column and row: with width 40, index 85 is reported as (5, 2).
      // The width must be that of the frame, or the position is misleading.
      return "at (" + std::to_string(i % size_t(width)) + ", " + std::to_string(i / size_t(width)) + "): got " +
             std::to_string(got[i]) + ", want " + std::to_string(want[i]);
    }
  }
  return "";
}

// A one-frame clip of this fixture; frame_seed varies the content.
struct WrittenFixture {
  std::string dir;
  std::string path;
  std::vector<uint16_t> expected;
};
// The expected frame is worked out from the samples in memory and not read back from the file, so
// it is independent of the reader under test. It is already in RGGB phase and at the delivered
// scale, ready to compare with what a read gives.
WrittenFixture write_fixture(const DngFixture& f, uint32_t seed, const std::string& name = "A_0001.dng") {
  WrittenFixture w;
  w.dir = testsupport::make_temp_dir("dng");
  const auto samples = testsupport::textured_mosaic(f.width, f.height, f.bits, seed);
  w.path = write_file(w.dir, name, testsupport::make_dng_fixture(f, samples));
  w.expected = testsupport::expected_rggb_frame(samples, f.width, f.height, f.bits, f.cfa);
  return w;
}

// Each layout is read by two routes, the clip layer and dng_read_image, and both must give the
// same expected frame. The ASSERT on opening ends the whole test, so layouts after a file that
// does not open are not tried.
TEST(DngReader, EveryLayoutDeliversTheShiftedRephasedSourceFrame) {
  uint32_t seed = 1;
  for (const DngFixture& f : testsupport::dng_layout_table()) {
    // The seed advances with each layout, so the content differs from one to the next and a frame
    // left over from another layout does not pass.
    SCOPED_TRACE(testsupport::describe(f));
    // Random samples catch bit-packing faults that smooth data would hide.
    const auto samples = testsupport::random_mosaic(f.width, f.height, f.bits, seed++);
    const auto expected = testsupport::expected_rggb_frame(samples, f.width, f.height, f.bits, f.cfa);
    const std::string dir = testsupport::make_temp_dir("layout");
    const std::string path = write_file(dir, "F_0001.dng", testsupport::make_dng_fixture(f, samples));

    ClipReader reader{};
    ASSERT_EQ(clip_open(&reader, path.c_str()), 0);
    EXPECT_EQ(reader.width, f.width);
    EXPECT_EQ(reader.height, f.height);
    EXPECT_EQ(reader.frame_count, 1);
    EXPECT_EQ(reader.format, uint32_t(dng_sequence));
    // The buffer starts with a non-zero pattern. Pixels the reader forgets to write, including the
    // zero fill at a shifted edge, then show up as differences.
    std::vector<uint16_t> frame(expected.size(), 0x1234);
    EXPECT_EQ(clip_read_frame(&reader, frame.data()), 0);
    EXPECT_EQ(first_difference(frame, expected, f.width), "");
    EXPECT_EQ(clip_read_frame(&reader, frame.data()), -1) << "read past the end";
    clip_close(&reader);

    std::vector<uint16_t> direct(expected.size(), 0x4321);
    // This route needs no reader, but the caller must already know the size, depth and CFA phase.
    // The buffer has its own fill value, so nothing from the first read can help it pass.
    EXPECT_EQ(dng_read_image(path.c_str(), direct.data(), f.width, f.height, f.bits, f.cfa), 0);
    EXPECT_EQ(first_difference(direct, expected, f.width), "");
  }
}

TEST(DngReader, ParseReportsTheRawIfdAndIfd0Neutral) {
  DngFixture f;
  f.bits = 14;
  f.cfa = cfa_gbrg;
  f.black_level = 512;
  f.white_level = 15000;
  // Only the red and blue components are set. The middle one keeps the fixture's default, which
  // the last checks expect to be read back as 1.
  f.as_shot_neutral[0] = 0.4f;
  f.as_shot_neutral[2] = 0.8f;
  f.tile_width = 32;
  f.tile_length = 16;
  f.raw_in_sub_ifd = true;
  // A reduced image on each side of the raw one means that neither the first nor the last SubIFD
  // is the right answer; the parser has to tell them apart by content.
  f.reduced_sub_ifds_before = 1;
  f.reduced_sub_ifds_after = 1;
  const auto bytes = testsupport::make_dng_fixture(f, testsupport::textured_mosaic(f.width, f.height, f.bits, 3));
  DngImageInfo info;
  ASSERT_EQ(dng_parse_bytes(bytes.data(), bytes.size(), &info), 0);
  EXPECT_EQ(info.width, f.width);
  EXPECT_EQ(info.height, f.height);
  EXPECT_EQ(info.bits_per_sample, 14);
  EXPECT_EQ(info.cfa, cfa_gbrg);
  EXPECT_EQ(info.black_level, 512);
  EXPECT_EQ(info.white_level, 15000);
  EXPECT_TRUE(info.white_level_present);
  EXPECT_EQ(info.tile_width, 32);
  EXPECT_EQ(info.tile_length, 16);
  // The count depends on the fixture's default width and height as well as the 32 x 16 tiles, so a
  // change to those defaults can change it.
  EXPECT_EQ(info.tiles.size(), 2u * 3u);
  EXPECT_TRUE(info.full_resolution);
  ASSERT_TRUE(info.as_shot_neutral_present);
  EXPECT_FLOAT_EQ(info.as_shot_neutral[0], 0.4f);
  EXPECT_FLOAT_EQ(info.as_shot_neutral[1], 1.0f);
  EXPECT_FLOAT_EQ(info.as_shot_neutral[2], 0.8f);
}

TEST(DngReader, SequenceIsInNaturalOrderWhicheverFileIsOpened) {
  DngFixture f;
  const std::string dir = testsupport::make_temp_dir("order");
  // Written out of order on purpose; seeds 1, 10, 2 identify the files.
  std::vector<std::vector<uint16_t>> expected_by_seed(11);
  // Plain string order would give A_1, A_10, A_2, which is also the order of writing. Natural
  // order compares the digits as numbers and gives 1, 2, 10, so a reader that uses either of the
  // other orders fails on its second frame.
  for (const int number : {1, 10, 2}) {
    const auto samples = testsupport::textured_mosaic(f.width, f.height, f.bits, uint32_t(number));
    write_file(dir, "A_" + std::to_string(number) + ".dng", testsupport::make_dng_fixture(f, samples));
    expected_by_seed[size_t(number)] = testsupport::expected_rggb_frame(samples, f.width, f.height, f.bits, f.cfa);
  }
  // Opening a member file selects the whole sequence and does not start at that file: with
  // A_10.dng opened, the first frame is still A_1.
  for (const std::string& opened : {dir, dir + "/A_10.dng"}) {
    SCOPED_TRACE(opened);
    ClipReader reader{};
    ASSERT_EQ(clip_open(&reader, opened.c_str()), 0);
    EXPECT_EQ(reader.frame_count, 3);
    const char* first = nullptr;
    int bits = 0, cfa = -1;
    ASSERT_EQ(clip_dng_info(&reader, &bits, &cfa, &first), 0);
    EXPECT_EQ(bits, 16);
    EXPECT_EQ(cfa, cfa_rggb);
    // This has to be fatal, because building a std::string from a null pointer is undefined.
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(std::string(first), dir + "/A_1.dng");
    std::vector<uint16_t> frame(size_t(f.width) * size_t(f.height));
    for (const int number : {1, 2, 10}) {
      ASSERT_EQ(clip_read_frame(&reader, frame.data()), 0) << number;
      EXPECT_EQ(first_difference(frame, expected_by_seed[size_t(number)], f.width), "") << "file A_" << number;
    }
    EXPECT_EQ(clip_read_frame(&reader, frame.data()), -1);
    clip_close(&reader);
    clip_close(&reader);  // harmless twice
    // After closing, the query must fail and not hand out what it knew of the earlier clip.
    EXPECT_EQ(clip_dng_info(&reader, &bits, &cfa, &first), -1) << "closed reader";
  }
}

// The files are written as 2, 1, 3, so the expected list also shows that the result is sorted by
// name and not by creation. Names come back with their extension's case unchanged, since they are
// used as paths.
TEST(DngReader, ListingKeepsDngFilesOfAnyCaseAndSkipsDotCompanions) {
  DngFixture f;
  const std::string dir = testsupport::make_temp_dir("listing");
  const auto bytes = testsupport::make_dng_fixture(f, testsupport::textured_mosaic(f.width, f.height, f.bits, 5));
  write_file(dir, "C_0002.DNG", bytes);
  write_file(dir, "C_0001.dng", bytes);
  write_file(dir, "C_0003.Dng", bytes);
  // AppleDouble companion: not a TIFF file, and it would sort first.
  write_file(dir, "._C_0001.dng", {0x00, 0x05, 0x16, 0x07, 0x00, 0x02, 0x00, 0x00});
  write_file(dir, "notes.txt", {'h', 'i'});
  // The content is a complete DNG, so only the name, an extension with nothing before its dot, can
  // be the reason for leaving it out.
  write_file(dir, ".dng", bytes);

  std::vector<std::string> files;
  ASSERT_EQ(list_dng_files(dir.c_str(), files), 0);
  const std::vector<std::string> want = {dir + "/C_0001.dng", dir + "/C_0002.DNG", dir + "/C_0003.Dng"};
  EXPECT_EQ(files, want);

  EXPECT_EQ(clip_probe_frame_count(dir.c_str()), 3);
  ClipReader reader{};
  ASSERT_EQ(clip_open(&reader, (dir + "/C_0002.DNG").c_str()), 0);
  EXPECT_EQ(reader.frame_count, 3);
  clip_close(&reader);

  const std::string empty = testsupport::make_temp_dir("empty");
  write_file(empty, "x.txt", {1});
  std::vector<std::string> none;
  // A directory without DNG files is a failure, not a successful listing of length zero, and
  // clip_open passes that failure on.
  EXPECT_EQ(list_dng_files(empty.c_str(), none), -1);
  EXPECT_EQ(clip_open(&reader, empty.c_str()), -1);
}

TEST(DngReader, LaterFrameOfOtherSizeFailsOnlyThatFrame) {
  DngFixture f;
  DngFixture other = f;
  // Two more columns would not fit the buffer below, which is sized for the first file. The reader
  // therefore has to refuse this frame and not deliver it at its own size.
  other.width = f.width + 2;
  const std::string dir = testsupport::make_temp_dir("mismatch");
  const auto first = testsupport::textured_mosaic(f.width, f.height, f.bits, 1);
  const auto third = testsupport::textured_mosaic(f.width, f.height, f.bits, 3);
  write_file(dir, "M_1.dng", testsupport::make_dng_fixture(f, first));
  write_file(dir, "M_2.dng",
             testsupport::make_dng_fixture(other, testsupport::textured_mosaic(other.width, other.height, 16, 2)));
  write_file(dir, "M_3.dng", testsupport::make_dng_fixture(f, third));

  // The sequence state is used directly, without the clip layer, because the test has to look at
  // next_frame and move it.
  DngSequenceState state;
  // Opening succeeds although M_2 does not match: a different size in a later file is reported
  // when that frame is read.
  ASSERT_EQ(dng_sequence_open(&state, dir.c_str()), 0);
  std::vector<uint16_t> frame(size_t(f.width) * size_t(f.height));
  ASSERT_EQ(dng_sequence_read_frame(&state, frame.data()), 0);
  EXPECT_EQ(first_difference(frame, testsupport::expected_rggb_frame(first, f.width, f.height, 16, 0), f.width), "");
  EXPECT_EQ(dng_sequence_read_frame(&state, frame.data()), -1);
  EXPECT_EQ(state.next_frame, 1) << "a failed frame is not consumed";
  EXPECT_EQ(dng_sequence_read_frame(&state, frame.data()), -1) << "retry fails the same way";
  // The index counts from zero, so 2 is M_3. A reader that is not moved on like this stays at the
  // failing frame for good, as the retry above shows.
  state.next_frame = 2;  // the caller skips it
  ASSERT_EQ(dng_sequence_read_frame(&state, frame.data()), 0);
  EXPECT_EQ(first_difference(frame, testsupport::expected_rggb_frame(third, f.width, f.height, 16, 0), f.width), "");
  EXPECT_EQ(dng_sequence_read_frame(&state, frame.data()), -1) << "past the end";
  dng_sequence_close(&state);
  EXPECT_EQ(state.frame_count, 0);
}

TEST(DngReader, CompressionOtherThanUncompressedOrLosslessJpegFails) {
  for (const uint32_t compression : {0u, 6u, 8u, 34892u}) {
    SCOPED_TRACE(compression);
    DngFixture f;
    // The builder reports which IFD holds the raw image, and the override must go there, since
    // that is the IFD whose compression governs the samples.
    int raw_ifd = 0;
    auto builder =
        testsupport::dng_fixture_builder(f, testsupport::textured_mosaic(f.width, f.height, 16, 1), &raw_ifd);
    builder.set(raw_ifd, tiff::compression, tiff::TiffType::short_, {compression});
    const std::string dir = testsupport::make_temp_dir("compression");
    const std::string path = write_file(dir, "X_1.dng", builder.finish());
    std::vector<uint16_t> frame(size_t(f.width) * size_t(f.height));
    EXPECT_EQ(dng_read_image(path.c_str(), frame.data(), f.width, f.height, 16, 0), -1);
    ClipReader reader{};
    // Refusal may come at opening or at the first read, and both are accepted. What must not
    // happen is a frame being delivered.
    if (clip_open(&reader, path.c_str()) == 0) {
      EXPECT_EQ(clip_read_frame(&reader, frame.data()), -1);
      clip_close(&reader);
    }
  }
}

TEST(DngReader, ProbesReportGeometryCountAndNeutralFromIfd0) {
  DngFixture f;
  f.width = 40;
  f.height = 26;
  f.raw_in_sub_ifd = true;  // the neutral is in IFD0, the raw image in the SubIFD
  f.as_shot_neutral[0] = 0.5f;
  f.as_shot_neutral[1] = 1.0f;
  f.as_shot_neutral[2] = 0.625f;
  const auto w = write_fixture(f, 7);
  int width = 0, height = 0;
  ASSERT_EQ(clip_probe_dimensions(w.path.c_str(), &width, &height), 0);
  EXPECT_EQ(width, 40);
  EXPECT_EQ(height, 26);
  EXPECT_EQ(clip_probe_frame_count(w.dir.c_str()), 1);
  float r = 0, b = 0;
  ASSERT_EQ(clip_probe_wb(w.path.c_str(), &r, &b), 0);
  // The gains are the inverse of the neutral, relative to green: 1 / 0.5 = 2 for red and 1 / 0.625
  // = 1.6 for blue. The tolerance covers rounding in the file and in the division.
  EXPECT_NEAR(r, 2.0f, 1e-4);
  EXPECT_NEAR(b, 1.6f, 1e-4);

  // A zero neutral component gives no white balance, and the outputs stay neutral.
  DngFixture zero = f;
  zero.as_shot_neutral[2] = 0.0f;
  const auto z = write_fixture(zero, 8);
  // Starting from 5 shows that the failing probe itself writes 1 to both outputs. A caller that
  // ignores the result then applies no gain.
  r = b = 5.0f;
  EXPECT_EQ(clip_probe_wb(z.path.c_str(), &r, &b), -1);
  EXPECT_EQ(r, 1.0f);
  EXPECT_EQ(b, 1.0f);
}

TEST(DngReader, BitsAndCfaComeFromTheFirstFile) {
  DngFixture f;
  f.bits = 12;
  f.cfa = cfa_bggr;
  const auto w = write_fixture(f, 9);
  ClipReader reader{};
  ASSERT_EQ(clip_open(&reader, w.dir.c_str()), 0);
  int bits = 0, cfa = 0;
  // The path output is optional: null is passed when only depth and phase are wanted.
  ASSERT_EQ(clip_dng_info(&reader, &bits, &cfa, nullptr), 0);
  EXPECT_EQ(bits, 12);
  EXPECT_EQ(cfa, cfa_bggr);
  std::vector<uint16_t> frame(w.expected.size());
  ASSERT_EQ(clip_read_frame(&reader, frame.data()), 0);
  EXPECT_EQ(first_difference(frame, w.expected, f.width), "");
  // The last row and column are vacated by the BGGR shift.
  for (int x = 0; x < f.width; ++x) EXPECT_EQ(frame[size_t(f.height - 1) * size_t(f.width) + size_t(x)], 0);
  // BGGR becomes RGGB by moving up and left one pixel, so output column x comes from source column
  // x + 1. The last column would need a source column beyond the frame.
  for (int y = 0; y < f.height; ++y) EXPECT_EQ(frame[size_t(y) * size_t(f.width) + size_t(f.width - 1)], 0);
  clip_close(&reader);
}

}  // namespace

// Black levels per CFA colour reach the clip layer in the phase and scale of the delivered
// frame: a file whose every sample is its own site's black level is delivered as exactly the
// levels clip_levels reports, site by site.
TEST(DngReader, LevelsFollowTheDeliveredPhaseAndScale) {
  using tiff::TiffType;
  struct Case {
    const char* name;
    int bits, cfa;
    // Called with the builder and the raw IFD's index once the fixture's own tags are in place, so
    // what it sets replaces the fixture's black level.
    std::function<void(tiff::TiffBuilder&, int)> tags;
    float file_black[4];  // file phase: top-left, top-right, bottom-left, bottom-right
    uint32_t white;       // 0 = 2^bits - 1
  };
  const std::vector<uint32_t> no_values;
  const auto repeat = [](uint32_t rows, uint32_t cols, TiffType type, std::vector<uint32_t> values) {
    // The closure captures by value because the parameters are gone by the time a case runs. For
    // RATIONAL the values are numerator and denominator in turn, so a 2 x 2 pattern takes eight
    // numbers.
    return [=](tiff::TiffBuilder& b, int raw) {
      b.set(raw, tiff::black_level_repeat_dim, TiffType::short_, {rows, cols});
      b.set(raw, tiff::black_level, type, values);
    };
  };
  DngFixture f;
  // Deltas: +8 on even columns, +4 on odd ones; +10 on even rows, +20 on odd ones.
  std::vector<uint32_t> delta_h, delta_v;
  // Each column adds one numerator and denominator pair: 16/2 = 8 on even columns and 8/2 = 4 on
  // odd ones. Unequal numerators over 2 show that the division is really done.
  for (int x = 0; x < f.width; ++x) delta_h.insert(delta_h.end(), {x % 2 ? 8u : 16u, 2u});
  for (int y = 0; y < f.height; ++y) delta_v.insert(delta_v.end(), {y % 2 ? 20u : 10u, 1u});
  const std::vector<Case> cases = {
      {"12-bit, one SHORT value",
       12,
       cfa_rggb,
       [](tiff::TiffBuilder& b, int raw) { b.set(raw, tiff::black_level, TiffType::short_, {256}); },
       {256, 256, 256, 256},
       0},
      {"12-bit GRBG, 2 x 2 LONG",
       12,
       cfa_grbg,
       repeat(2, 2, TiffType::long_, {100, 200, 300, 400}),
       {100, 200, 300, 400},
       4000},
      {"14-bit BGGR, 2 x 2 RATIONAL and column deltas",
       14,
       cfa_bggr,
       [&](tiff::TiffBuilder& b, int raw) {
         // The pattern is 1000, 1100, 1200, 1300 after division. Adding the column deltas 8 and 4
         // gives 1008, 1104, 1208, 1304.
         repeat(2, 2, TiffType::rational, {2000, 2, 2200, 2, 2400, 2, 2600, 2})(b, raw);
         b.set(raw, tiff::black_level_delta_h, TiffType::srational, delta_h);
       },
       {1008, 1104, 1208, 1304},
       15000},
      {"16-bit GBRG, 1 x 2 SHORT and row deltas",
       16,
       cfa_gbrg,
       [&](tiff::TiffBuilder& b, int raw) {
         // The single row of the pattern repeats downwards, and the row deltas separate the rows:
         // 500 + 10 and 600 + 10 on even rows, 500 + 20 and 600 + 20 on odd ones.
         repeat(1, 2, TiffType::short_, {500, 600})(b, raw);
         b.set(raw, tiff::black_level_delta_v, TiffType::srational, delta_v);
       },
       {510, 610, 520, 620},
       0},
      {"pattern shorter than its repeat: the first value",
       12,
       cfa_gbrg,
       repeat(2, 2, TiffType::short_, {300}),
       {300, 300, 300, 300},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The size stays that of f, which the delta lists were built for, one entry per column or row.
    DngFixture g = f;
    g.bits = c.bits;
    g.cfa = c.cfa;
    g.white_level = c.white;
    std::vector<uint16_t> samples(size_t(g.width) * size_t(g.height));
    for (int y = 0; y < g.height; ++y)
      for (int x = 0; x < g.width; ++x)
        samples[size_t(y) * size_t(g.width) + size_t(x)] = uint16_t(c.file_black[2 * (y % 2) + x % 2]);
    int raw = 0;
    tiff::TiffBuilder builder = testsupport::dng_fixture_builder(g, samples, &raw);
    c.tags(builder, raw);
    const std::string dir = testsupport::make_temp_dir("levels");
    write_file(dir, "L_0001.dng", builder.finish());

    ClipReader reader{};
    ASSERT_EQ(clip_open(&reader, dir.c_str()), 0);
    ClipBlackWhite levels{};
    ASSERT_EQ(clip_levels(&reader, &levels), 0);
    std::vector<uint16_t> frame(samples.size());
    ASSERT_EQ(clip_read_frame(&reader, frame.data()), 0);
    clip_close(&reader);
    EXPECT_EQ(clip_levels(&reader, &levels), -1) << "closed reader";

    // Delivered samples fill 16 bits: the factor is 16 for 12-bit files, 4 for 14-bit and 1 for
    // 16-bit.
    const float scale = float(1 << (16 - c.bits));
    const uint32_t white = c.white ? c.white : (1u << c.bits) - 1;
    EXPECT_EQ(levels.bits, c.bits);
    EXPECT_EQ(levels.file_white, float(white));
    EXPECT_EQ(levels.white, std::min(65535.0f, float(white) * scale));
    // Both arrays are in delivered order, not file order. In the GRBG case red sits at the file's
    // top right with level 200, so black[0] is 200 x 16 = 3200. The products are whole numbers
    // small enough for a float to hold exactly, so equality is fair here and in the frame check
    // below.
    for (int site = 0; site < 4; ++site) EXPECT_EQ(levels.black[site], levels.file_black[site] * scale) << site;
    // The last row and column are the re-phase's zero fill.
    for (int y = 0; y + 1 < g.height; ++y)
      for (int x = 0; x + 1 < g.width; ++x)
        ASSERT_EQ(float(frame[size_t(y) * size_t(g.width) + size_t(x)]), levels.black[2 * (y % 2) + x % 2])
            << "at (" << x << ", " << y << ")";
  }
}

// Make, Model and ISO: from IFD0 and its Exif IFD in the exiftool sample, from IFD0 alone in
// a fixture (TIFF/EP puts ISOSpeedRatings there); names keep inner quotes and lose padding.
TEST(DngReader, ParseReadsCameraTags) {
  DngFixture f;
  int raw = 0;
  const auto samples = testsupport::textured_mosaic(f.width, f.height, f.bits, 4);
  tiff::TiffBuilder builder = testsupport::dng_fixture_builder(f, samples, &raw);
  builder.set_ascii(0, tiff::make, "Acme \"Pro\"   ");
  builder.set_ascii(0, tiff::model, "X-1");
  // 65535 is the largest value a SHORT can hold, so a higher speed such as 102400 has to come from
  // the LONG tag.
  builder.set(0, tiff::iso_speed_ratings, tiff::TiffType::short_, {65535});
  builder.set(0, tiff::recommended_exposure_index, tiff::TiffType::long_, {102400});
  const auto bytes = builder.finish();
  DngImageInfo info;
  ASSERT_EQ(dng_parse_bytes(bytes.data(), bytes.size(), &info), 0);
  EXPECT_EQ(info.make, "Acme \"Pro\"");
  EXPECT_EQ(info.model, "X-1");
  EXPECT_EQ(info.iso, 102400) << "ISOSpeedRatings 65535 defers to the Exif 2.3 tag";

  const std::string samples_dir = testsupport::samples_dir();
  // Skipping marks the whole test as skipped, although the fixture half above has already run and
  // any failure there still counts.
  if (samples_dir.empty()) GTEST_SKIP() << "no shared samples";
  // A fresh struct keeps values parsed from the fixture from satisfying the checks on the sample.
  DngImageInfo stub;
  ASSERT_EQ(dng_parse((samples_dir + "/dng/exiftool_stub/exiftool_DNG_stub.dng").c_str(), &stub), 0);
  EXPECT_EQ(stub.make, "Canon");
  EXPECT_EQ(stub.model, "Canon EOS 350D DIGITAL");
  EXPECT_EQ(stub.iso, 400);
}
