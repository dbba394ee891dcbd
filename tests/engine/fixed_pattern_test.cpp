// Dark-frame subtraction and estimation, HPXL profiles (choice of block, hostile files, write
// and read back), hot-pixel repair, the job-level set-up and the hotpixels command.
#include "engine/fixed_pattern.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/files.h"
#include "formats/tiff_writer.h"
#include "tests/support/cli_run.h"
#include "tests/support/peers.h"

namespace {

using Frame = std::vector<uint16_t>;

// Lets a unique_ptr give profiles back through the engine's own release call. A unique_ptr does
// not call its deleter on null, so a load that fails needs no special care.
struct ProfileDeleter {
  void operator()(HotPixelProfile* profile) const { hotpixel_profile_free(profile); }
};
using Profile = std::unique_ptr<HotPixelProfile, ProfileDeleter>;
using DarkFrame = std::unique_ptr<uint16_t, decltype(&std::free)>;

// A 16-bit DNG sequence of the given frames, in order.
std::string write_clip(int width, int height, const std::vector<Frame>& frames) {
  // The helper relies on a fresh directory for each call: one test below writes four clips, which
  // must not mix.
  const std::string dir = testsupport::make_temp_dir("clip");
  tiff::DngFrameDescription d;
  d.width = width;
  d.height = height;
  // The zero-padded number makes name order equal frame order. Some tests overwrite or read
  // F_0000.dng by name, so the pattern cannot change alone.
  for (size_t i = 0; i < frames.size(); ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "/F_%04zu.dng", i);
    // Each frame must hold width * height samples; that is up to the caller, as only the data
    // pointer is passed on.
    EXPECT_TRUE(base::write_file_atomic(dir + name, tiff::build_dng_frame(d, frames[i].data())));
  }
  return dir;
}

std::string write_file(const std::vector<uint8_t>& bytes) {
  const std::string path = testsupport::make_temp_dir("hpxl") + "/profile.hpxl";
  EXPECT_TRUE(testsupport::write_bytes(path, bytes));
  return path;
}

// The two lists are not required to have the same length here, since the encoding test builds an
// uneven block on purpose.
HotPixelList block(int32_t iso, std::vector<uint16_t> rows, std::vector<uint16_t> columns) {
  HotPixelList list;
  list.iso = iso;
  list.rows = std::move(rows);
  list.columns = std::move(columns);
  return list;
}

std::string write_profile(const std::vector<HotPixelList>& blocks) {
  // Empty bytes mean that the encoder refused the blocks. A profile of no blocks still has its
  // header, so it passes the check below.
  const auto bytes = hotpixel_profile_encode(blocks);
  EXPECT_FALSE(bytes.empty());
  return write_file(bytes);
}

// Copies a C array into a vector so that it can be compared, and printed on failure, as a whole.
std::vector<uint16_t> listed(const uint16_t* values, int32_t count) { return {values, values + count}; }

// The result is the larger of raw - dark and 16: 307 - 290 gives 17, 300 - 290 = 10 is raised to
// 16, and a raw value of 0 under a dark value of 1000 gives 16 instead of wrapping round.
TEST(DarkFrameSubtraction, KeepsOnlyWhatStandsMoreThan16AboveTheDarkFrame) {
  const struct {
    uint16_t raw, dark, expected;
  } cases[] = {{20, 0, 20},   {16, 0, 16},       {300, 290, 16},     {307, 290, 17},     {306, 290, 16},    {0, 0, 16},
               {0, 1000, 16}, {65535, 0, 65535}, {65535, 65535, 16}, {65535, 65519, 16}, {65535, 65518, 17}};
  // Long enough to be split across threads: every element must still get the rule.
  const size_t n = std::size(cases), samples = 200003;
  Frame frame(samples), dark(samples);
  // The eleven cases repeat through the array, so each stretch of it, wherever a split falls,
  // meets results at the floor of 16 and above it.
  for (size_t i = 0; i < samples; ++i) {
    frame[i] = cases[i % n].raw;
    dark[i] = cases[i % n].dark;
  }
  subtract_dark_frame(frame.data(), dark.data(), samples);
  for (size_t i = 0; i < samples; ++i) {
    // ASSERT stops at the first wrong element; EXPECT could print up to 200003 failures.
    ASSERT_EQ(frame[i], cases[i % n].expected) << "raw " << cases[i % n].raw << " dark " << cases[i % n].dark;
  }
}

TEST(DarkFrameLoad, AveragesEveryFrameOfTheClip) {
  constexpr int w = 6, h = 4;
  std::vector<Frame> frames;
  for (int k = 0; k < 3; ++k) {
    Frame f(w * h);
    // Pixel i holds 100 + i, 200 + i and 300 + i in the three frames, so the mean is 200 + i,
    // which neither a single frame nor a mean of two neighbouring ones would give.
    for (size_t i = 0; i < f.size(); ++i) f[i] = uint16_t(size_t(100 * (k + 1)) + i);
    frames.push_back(f);
  }
  frames[2][5] = 401;  // (105 + 205 + 401) / 3 = 237, the integer mean
  const std::string clip = write_clip(w, h, frames);
  // The caller owns the returned buffer and releases it with free, so it has to come from malloc
  // or one of its relatives.
  const DarkFrame dark(load_dark_frame(clip.c_str(), w, h), &std::free);
  ASSERT_NE(dark, nullptr);
  for (size_t i = 0; i < size_t(w * h); ++i) {
    // Only pixel 5 departs from the ramp: it would be 205 had its third value not been changed.
    EXPECT_EQ(dark.get()[i], i == 5 ? 237 : 200 + i) << i;
  }
}

TEST(DarkFrameLoad, RefusesOtherSizesAndMissingOrUnreadableClips) {
  const std::string clip = write_clip(6, 4, {Frame(24, 100)});
  EXPECT_EQ(load_dark_frame(clip.c_str(), 8, 4), nullptr);
  EXPECT_EQ(load_dark_frame(clip.c_str(), 6, 6), nullptr);
  EXPECT_EQ(load_dark_frame("/nonexistent/dark", 6, 4), nullptr);
  // Replaces the clip's only frame with the first four bytes of a little-endian TIFF header, cut
  // off before the offset of the first directory, so the file has the right name but no image.
  ASSERT_TRUE(testsupport::write_bytes(clip + "/F_0000.dng", {'I', 'I', 42, 0}));
  EXPECT_EQ(load_dark_frame(clip.c_str(), 6, 4), nullptr);
}

// A flat frame of `background` with one pixel of `value` at (5, 6).
constexpr int kW = 12, kH = 10, kRow = 5, kColumn = 6;
Frame flat_with_pixel(uint16_t background, uint16_t value) {
  Frame f(kW * kH, background);
  f[kRow * kW + kColumn] = value;
  return f;
}

TEST(DarkFrameEstimate, MarksPixelsFarAboveTheirSameColourMedian) {
  // An offset of 0 stands for a pixel that is not hot; otherwise it is the value less the
  // background.
  const struct {
    uint16_t background, value, offset;
  } cases[] = {
      {240, 700, 0},    // above median + 200 but not three times the median
      {240, 800, 560},  // hot
      {100, 500, 0},    // not above 500
      {100, 501, 401},  // hot
      {0, 150, 0},      // not 200 above the median
  };
  // The second case passes each limit: 800 is above 240 + 200, above 3 * 240 = 720 and above 500,
  // so its offset is 800 - 240 = 560.
  for (const auto& c : cases) {
    const std::string clip = write_clip(kW, kH, {flat_with_pixel(c.background, c.value)});
    Frame dark(kW * kH, 7);  // stale values must be overwritten
    // Starts at a count that cannot be a result, so a call that leaves it unset is noticed.
    int hot = -1;
    ASSERT_EQ(estimate_dark_frame(clip.c_str(), kW, kH, dark.data(), &hot), 0);
    EXPECT_EQ(hot, c.offset ? 1 : 0) << c.value;
    for (int i = 0; i < kW * kH; ++i) {
      EXPECT_EQ(dark[size_t(i)], i == kRow * kW + kColumn ? c.offset : 0) << c.value << " at " << i;
    }
  }
}

TEST(DarkFrameEstimate, UsesTheMinimumOverTheSampledFrames) {
  // The bright pixel of frame 1 is scene content (it is dark in frame 0); the one present in
  // every frame is a defect and keeps its lowest level.
  Frame first = flat_with_pixel(240, 2000), second = flat_with_pixel(240, 1500);
  // Over the three frames this pixel is 240, 3000 and 240, so its minimum is the background level
  // and it is no defect.
  first[1 * kW + 2] = 240;
  second[1 * kW + 2] = 3000;
  const std::string clip = write_clip(kW, kH, {first, second, flat_with_pixel(240, 1800)});
  Frame dark(kW * kH, 0);
  int hot = 0;
  ASSERT_EQ(estimate_dark_frame(clip.c_str(), kW, kH, dark.data(), &hot), 0);
  EXPECT_EQ(hot, 1);
  // The lowest of 2000, 1500 and 1800 is 1500, so the offset is 1260; the first frame alone would
  // give 1760.
  EXPECT_EQ(dark[kRow * kW + kColumn], 1500 - 240);
  EXPECT_EQ(dark[1 * kW + 2], 0);
}

TEST(DarkFrameEstimate, KeepsHighlightsThatReachTheAdjacentSites) {
  // 2000 on a field of 240 is a defect while its eight adjacent sites (other colours) stay at
  // the field's level; once they carry light as well it is a static highlight.
  const struct {
    // The level given to the eight sites around the bright pixel; the switch from defect to
    // highlight lies between 600 and 700 for this field and peak.
    uint16_t adjacent;
    bool hot;
  } cases[] = {{240, true}, {600, true}, {700, false}, {1900, false}};
  for (const auto& c : cases) {
    Frame f = flat_with_pixel(240, 2000);
    // In a colour mosaic the nearest sites of the same colour are two steps away, so raising these
    // eight leaves the same-colour median at 240. Only the check on adjacent sites can change the
    // outcome.
    for (int dy = -1; dy <= 1; ++dy)
      for (int dx = -1; dx <= 1; ++dx)
        if (dx != 0 || dy != 0) f[size_t((kRow + dy) * kW + kColumn + dx)] = c.adjacent;
    const std::string clip = write_clip(kW, kH, {f});
    Frame dark(kW * kH, 0);
    int hot = -1;
    ASSERT_EQ(estimate_dark_frame(clip.c_str(), kW, kH, dark.data(), &hot), 0);
    EXPECT_EQ(hot, c.hot ? 1 : 0) << c.adjacent;
    EXPECT_EQ(dark[kRow * kW + kColumn], c.hot ? 2000 - 240 : 0) << c.adjacent;
  }
}

TEST(DarkFrameEstimate, FailsForUnreadableOrMismatchedClips) {
  Frame dark(kW * kH);
  int hot = 0;
  EXPECT_EQ(estimate_dark_frame("/nonexistent/clip", kW, kH, dark.data(), &hot), -1);
  const std::string clip = write_clip(kW, kH, {flat_with_pixel(240, 800)});
  // The size asked for is smaller than the clip's, so the refusal comes from the mismatch and the
  // output buffer is large enough either way.
  EXPECT_EQ(estimate_dark_frame(clip.c_str(), kW - 2, kH, dark.data(), &hot), -1);
  // Comes last because it destroys the clip that the size check above needs in a readable state.
  ASSERT_TRUE(testsupport::write_bytes(clip + "/F_0000.dng", {'I', 'I', 42, 0}));
  EXPECT_EQ(estimate_dark_frame(clip.c_str(), kW, kH, dark.data(), &hot), -1);
}

TEST(HotPixelProfile, ChoosesTheNearestIsoAndTheFirstOfEquallyNearOnes) {
  // The blocks differ in length as well as in content, so a count taken from one and entries from
  // the other would show.
  const std::string path = write_profile({block(800, {1, 2}, {3, 4}), block(1600, {5, 6, 7}, {8, 9, 10})});
  const struct {
    int requested, iso;
  } cases[] = {{1200, 800}, {1201, 1600}, {100, 800}, {800, 800}, {1600, 1600}, {1000000, 1600}};
  // 1200 is 400 away from both blocks, so the first one wins; 1201 is 401 from 800 and 399 from
  // 1600, so the second does. A request outside the range takes the block at that end, however far
  // away.
  for (const auto& c : cases) {
    const Profile profile(hotpixel_profile_load(path.c_str(), c.requested));
    ASSERT_NE(profile, nullptr) << c.requested;
    EXPECT_EQ(profile->iso, uint32_t(c.iso)) << c.requested;
    const std::vector<uint16_t> rows = c.iso == 800 ? std::vector<uint16_t>{1, 2} : std::vector<uint16_t>{5, 6, 7};
    const std::vector<uint16_t> columns = c.iso == 800 ? std::vector<uint16_t>{3, 4} : std::vector<uint16_t>{8, 9, 10};
    EXPECT_EQ(listed(profile->rows, profile->count), rows);
    EXPECT_EQ(listed(profile->columns, profile->count), columns);
  }
}

TEST(HotPixelProfile, RefusesABestBlockWithIsoZeroOrNoPixels) {
  // For ISO 100 the block at 0 is nearer than the one at 3200, 100 against 3100. It is refused,
  // and the loader must not fall back to the usable block.
  const std::string iso_zero = write_profile({block(0, {1}, {1}), block(3200, {2}, {2})});
  EXPECT_EQ(hotpixel_profile_load(iso_zero.c_str(), 100), nullptr);
  // The same rule for a block without pixels: 900 is 100 from the empty block and 2300 from the
  // other, yet nothing is returned.
  const std::string empty = write_profile({block(800, {}, {}), block(3200, {2}, {2})});
  EXPECT_EQ(hotpixel_profile_load(empty.c_str(), 900), nullptr);
  const std::string none = write_profile({});
  EXPECT_EQ(hotpixel_profile_load(none.c_str(), 800), nullptr);
}

TEST(HotPixelProfile, WritesAndReadsBackEveryBlock) {
  // Covers both ends of the 16-bit coordinates, a negative ISO and a block with no pixels, each of
  // which the encoder accepts.
  std::vector<HotPixelList> blocks = {block(100, {0, 65535, 7}, {65535, 0, 9}), block(-50, {3}, {4}),
                                      block(6400, {}, {})};
  HotPixelList large;
  large.iso = 25600;
  for (int i = 0; i < 10000; ++i) {  // more entries than one read chunk
    // Both products pass 65535 near the end of the loop and wrap, for example 9999 * 7 = 69993
    // becomes 4457. That does no harm, as the wrapped values are both written and expected.
    large.rows.push_back(uint16_t(i * 7));
    large.columns.push_back(uint16_t(i * 13));
  }
  blocks.push_back(large);
  const std::string path = write_profile(blocks);
  // ISO 6400 is left out because a block without pixels is refused on loading. The large block
  // follows it in the file, so finding 25600 shows that the empty one is stepped over correctly.
  for (const int iso : {100, -50, 25600}) {
    const Profile profile(hotpixel_profile_load(path.c_str(), iso));
    ASSERT_NE(profile, nullptr) << iso;
    const HotPixelList& expected = *std::find_if(blocks.begin(), blocks.end(), [&](auto& b) { return b.iso == iso; });
    // The profile holds the ISO unsigned, so -50 is compared in its wrapped form, 4294967246.
    EXPECT_EQ(profile->iso, uint32_t(iso));
    EXPECT_EQ(listed(profile->rows, profile->count), expected.rows) << iso;
    EXPECT_EQ(listed(profile->columns, profile->count), expected.columns) << iso;
  }
}

TEST(HotPixelProfile, EncodingRefusesWhatTheFormatCannotHold) {
  // Two rows and one column do not make pairs, so the encoder answers with no bytes.
  EXPECT_TRUE(hotpixel_profile_encode(std::vector<HotPixelList>{block(100, {1, 2}, {3})}).empty());
  // The block count is a 16-bit field: 65536 would wrap to 0, while 65535 still fits. An empty
  // block takes 8 bytes, its ISO and its entry count, after a header of 12.
  EXPECT_TRUE(hotpixel_profile_encode(std::vector<HotPixelList>(65536)).empty());
  EXPECT_EQ(hotpixel_profile_encode(std::vector<HotPixelList>(65535)).size(), 12u + 65535u * 8u);
}

// HPXL bytes: header with `blocks` as the block count, then the given block words.
std::vector<uint8_t> hpxl(uint16_t blocks, const std::vector<int32_t>& words) {
  // Bytes 4 to 7 are filled with nonzero values, and files built here still load, so the reader
  // must not insist on their being zero. The block count follows, low byte first.
  std::vector<uint8_t> out = {'H', 'P', 'X', 'L', 0xAA, 0xBB, 0xCC, 0xDD, uint8_t(blocks), uint8_t(blocks >> 8), 0, 0};
  for (const int32_t word : words) {
    // Words are stored low byte first, so 800 becomes 0x20, 0x03, 0, 0.
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(uint32_t(word) >> (8 * i)));
  }
  return out;
}

// One entry word holding row r and column c.
int32_t entry(uint16_t r, uint16_t c) { return int32_t(uint32_t(r) | uint32_t(c) << 16); }

TEST(HotPixelProfile, HostileFilesFailCleanlyOrKeepOnlyWhatIsPresent) {
  // Takes the bytes by value, so one intact file can serve for several cuts.
  auto cut = [](std::vector<uint8_t> bytes, size_t size) {
    bytes.resize(size);
    return bytes;
  };
  // This file is 28 bytes long: the header to byte 12, the ISO at 12, the count at 16, the entries
  // at 20 and 24. A cut at 18 splits the count, one at 20 leaves the block header alone, and one
  // at 27 spoils only the second entry.
  const auto good = hpxl(1, {800, 2, entry(1, 2), entry(3, 4)});
  const struct {
    const char* name;
    std::vector<uint8_t> bytes;
    int32_t count;  // -1: no profile
    uint32_t iso;
  } cases[] = {
      {"empty file", {}, -1, 0},
      {"short magic", {'H', 'P', 'X'}, -1, 0},
      {"wrong magic", {'H', 'P', 'X', 'M', 0, 0, 0, 0, 1, 0, 0, 0}, -1, 0},
      {"truncated header", cut(good, 10), -1, 0},
      {"blocks announced, none present", hpxl(3, {}), -1, 0},
      {"block header cut", cut(good, 18), -1, 0},
      {"last entry cut", cut(good, good.size() - 1), 1, 800},
      {"all entries missing", cut(good, 20), 0, 800},
      {"absurd count in a tiny file", hpxl(1, {800, 0x7fffffff, entry(5, 6)}), 1, 800},
      {"negative count", hpxl(1, {800, -4, entry(5, 6)}), -1, 0},
      {"negative count after a block", hpxl(2, {800, 1, entry(5, 6), 1600, int32_t(0x80000000)}), 1, 800},
      {"more blocks announced than present", hpxl(0xFFFF, {800, 1, entry(5, 6)}), 1, 800},
      // the absurd count hides the ISO 800 block: ISO 100 is used, with the 3 entries left
      {"absurd count hides the next block", hpxl(2, {100, 0x7fffffff, 800, 1, entry(5, 6)}), 3, 100},
  };
  for (const auto& c : cases) {
    const std::string path = write_file(c.bytes);
    const Profile profile(hotpixel_profile_load(path.c_str(), 800));
    if (c.count < 0) {
      EXPECT_EQ(profile, nullptr) << c.name;
      continue;
    }
    // A profile may come back with a count of 0, when its block announces entries but the file
    // ends before the first. A block that itself announces none is refused instead, as the test
    // for best blocks shows.
    ASSERT_NE(profile, nullptr) << c.name;
    EXPECT_EQ(profile->count, c.count) << c.name;
    EXPECT_EQ(profile->iso, c.iso) << c.name;
  }
  EXPECT_EQ(hotpixel_profile_load("/nonexistent/profile.hpxl", 800), nullptr);
  // The path of a directory exists but cannot be read as a profile, so it must fail like a missing
  // file.
  EXPECT_EQ(hotpixel_profile_load(testsupport::make_temp_dir("dir").c_str(), 800), nullptr);
  // Freeing null must do nothing.
  hotpixel_profile_free(nullptr);
}

// A frame whose value at (r, c) is 10 * (r * 8 + c) + 100, so every neighbour is distinct.
constexpr int kRepairW = 8, kRepairH = 8;
Frame ramp() {
  Frame f(kRepairW * kRepairH);
  // The values run from 100 to 730, so none of them comes near the 60000 used for a bad pixel.
  for (size_t i = 0; i < f.size(); ++i) f[i] = uint16_t(10 * i + 100);
  return f;
}
// There is no range check, so row and column must lie inside the 8x8 frame.
uint16_t at(const Frame& f, int r, int c) { return f[size_t(r * kRepairW + c)]; }

TEST(HotPixelRepair, UsesTheMedianOfTheSameColourNeighboursInsideTheFrame) {
  const Frame original = ramp();
  const struct {
    int row, column;
    uint16_t expected;
  } cases[] = {
      // corner: (0,2), (2,0), (2,2) -> 120, 260, 280
      {0, 0, 260},
      // edge: (0,1), (0,5), (2,1), (2,3), (2,5) -> 110, 150, 270, 290, 310
      {0, 3, 270},
      // inside: eight neighbours, the mean of the two middle ones (350 + 390) >> 1
      {3, 3, 370},
      // opposite corner: (5,5), (5,7), (7,5) -> 550, 570, 710
      {7, 7, 570},
  };
  for (const auto& c : cases) {
    Frame frame = original;
    // The bad value must not take part in its own median: counted in, it would turn the corner's
    // 260 into (260 + 280) >> 1 = 270.
    frame[size_t(c.row * kRepairW + c.column)] = 60000;
    // This profile points at local variables, so it must never be given to hotpixel_profile_free.
    HotPixelProfile profile{1, nullptr, nullptr, 800};
    uint16_t row = uint16_t(c.row), column = uint16_t(c.column);
    profile.rows = &row;
    profile.columns = &column;
    hotpixel_apply(&profile, frame.data(), kRepairW, kRepairH);
    // Checks the whole frame, because a repair may change the listed pixel and nothing else.
    for (int r = 0; r < kRepairH; ++r) {
      for (int q = 0; q < kRepairW; ++q) {
        const uint16_t want = (r == c.row && q == c.column) ? c.expected : at(original, r, q);
        EXPECT_EQ(at(frame, r, q), want) << c.row << "," << c.column << " at " << r << "," << q;
      }
    }
  }
}

TEST(HotPixelRepair, RepairsInListOrderAndSkipsPixelsOutsideTheFrame) {
  Frame frame = ramp();
  frame[0] = 60000;
  frame[2] = 60000;
  frame[2 * kRepairW + 0] = 20;
  frame[2 * kRepairW + 2] = 30;
  // The last three pairs lie outside the frame. For (2, 8) the index 2 * 8 + 8 = 24 is still
  // inside the buffer, at pixel (3, 0), so only a check on the column itself keeps that pixel from
  // being changed.
  uint16_t rows[] = {0, 0, 8, 2, 65535};
  uint16_t columns[] = {0, 2, 0, 8, 65535};
  const HotPixelProfile profile{5, rows, columns, 800};
  Frame expected = frame;
  // (0,0) from 60000, 20, 30 -> 30; then (0,2) from the repaired 30 and 140, 20, 30, 300 -> 30
  // (it would be 140 had (0,0) still been 60000).
  expected[0] = 30;
  expected[2] = 30;
  hotpixel_apply(&profile, frame.data(), kRepairW, kRepairH);
  EXPECT_EQ(frame, expected);

  Frame untouched = ramp();
  // A missing profile and one with no entries both leave the frame as it is; the second still has
  // valid arrays, so the count alone must decide.
  hotpixel_apply(nullptr, untouched.data(), kRepairW, kRepairH);
  const HotPixelProfile empty{0, rows, columns, 800};
  hotpixel_apply(&empty, untouched.data(), kRepairW, kRepairH);
  EXPECT_EQ(untouched, ramp());
}

TEST(FixedPatternCorrection, SetsUpTheSourcesTheParamsSelect) {
  // The minimum of 800 and 900 is 800, which gives the 560 expected of the estimate.
  const std::string clip = write_clip(kW, kH, {flat_with_pixel(240, 800), flat_with_pixel(240, 900)});
  const std::string clean_clip = write_clip(kW, kH, {Frame(kW * kH, 240)});
  // The mean of 100 and 102 is 101, a value that the estimate from the clip cannot give, so the
  // first case shows which source was used.
  const std::string dark_clip = write_clip(kW, kH, {Frame(kW * kH, 100), Frame(kW * kH, 102)});
  const std::string small_clip = write_clip(kW - 2, kH, {Frame((kW - 2) * kH, 100)});
  const std::string profile = write_profile({block(1600, {2}, {2})});
  const struct {
    const char* name;
    const char* dark_path;
    // Several cases set this together with a dark clip that does not load: the job must then fail
    // rather than fall back to the estimate.
    int automatic;
    const char* profile_path;
    int iso;
    const char* input;
    bool has_dark, has_profile;
    // Read only where a dark frame is expected, so it is 0 in the other cases.
    uint16_t dark_at_hot_pixel;
    int result;  // a named file that does not load fails the job
  } cases[] = {
      {"loaded dark frame wins over estimation", dark_clip.c_str(), 1, nullptr, 0, clip.c_str(), true, false, 101, 0},
      {"dark clip of another size", small_clip.c_str(), 1, nullptr, 0, clip.c_str(), false, false, 0, -1},
      {"missing dark clip", "/nonexistent/dark", 1, nullptr, 0, clip.c_str(), false, false, 0, -1},
      {"estimated", "", 1, nullptr, 0, clip.c_str(), true, false, 560, 0},
      {"estimated, nothing hot", nullptr, 1, nullptr, 0, clean_clip.c_str(), false, false, 0, 0},
      {"profile only", nullptr, 0, profile.c_str(), 1600, clip.c_str(), false, true, 0, 0},
      {"profile without an ISO", nullptr, 0, profile.c_str(), 0, clip.c_str(), false, false, 0, 0},
      {"missing profile", nullptr, 0, "/nonexistent.hpxl", 800, clip.c_str(), false, false, 0, -1},
      {"missing profile, estimate released", nullptr, 1, "/nonexistent.hpxl", 800, clip.c_str(), false, false, 0, -1},
      {"nothing asked", nullptr, 0, "", 800, clip.c_str(), false, false, 0, 0},
  };
  for (const auto& c : cases) {
    DenoiseParams params{};
    params.darkFramePath = c.dark_path;
    params.autoHotPixels = c.automatic;
    params.hotPixelProfilePath = c.profile_path;
    params.iso = c.iso;
    FixedPatternCorrection correction;
    // An estimate that finds nothing hot and a profile given without an ISO both count as success
    // with no correction set up; a named file that fails to load does not.
    EXPECT_EQ(fixed_pattern_open(&correction, params, c.input, kW, kH, FixedPatternReport::job), c.result) << c.name;
    // Checked after failures too: when the profile is missing, the estimate made before it must
    // already be gone.
    EXPECT_EQ(correction.dark_frame != nullptr, c.has_dark) << c.name;
    EXPECT_EQ(correction.profile != nullptr, c.has_profile) << c.name;
    if (correction.dark_frame) {
      EXPECT_EQ(correction.dark_frame[kRow * kW + kColumn], c.dark_at_hot_pixel) << c.name;
    }
    // Releasing sets both pointers to null, which is what makes the second call below harmless.
    fixed_pattern_release(&correction);
    EXPECT_EQ(correction.dark_frame, nullptr);
    EXPECT_EQ(correction.profile, nullptr);
    fixed_pattern_release(&correction);
  }
}

TEST(FixedPatternCorrection, SubtractsTheDarkFrameBeforeRepairingListedPixels) {
  const std::string clip = write_clip(kW, kH, {flat_with_pixel(240, 800)});  // offset 560 at (5, 6)
  // The listed pixel (3, 6) is two rows above the hot one, so each is a same-colour neighbour of
  // the other and the order of the two corrections shows in the result.
  const std::string profile = write_profile({block(800, {3}, {6})});
  DenoiseParams params{};
  params.autoHotPixels = 1;
  params.hotPixelProfilePath = profile.c_str();
  params.iso = 800;
  FixedPatternCorrection correction;
  ASSERT_EQ(fixed_pattern_open(&correction, params, clip.c_str(), kW, kH, FixedPatternReport::job), 0);
  ASSERT_NE(correction.dark_frame, nullptr);
  ASSERT_NE(correction.profile, nullptr);
  Frame frame(kW * kH, 500);
  // The dark frame is 0 here, but subtraction still raises the value to its floor of 16.
  frame[0] = 10;
  frame[3 * kW + 6] = 9000;  // listed
  // Three of the eight neighbours of the listed pixel are raised, so that the subtracted hot pixel
  // falls in the middle of the sorted values.
  for (const int i : {3 * kW + 8, 5 * kW + 4, 5 * kW + 8}) frame[size_t(i)] = 2000;
  frame[kRow * kW + kColumn] = 1600;  // a neighbour of the listed pixel, 1040 once subtracted
  fixed_pattern_apply(correction, frame.data(), kW, kH);
  // 1600 - 560 = 1040. This pixel is not in the profile, so only the subtraction touches it.
  EXPECT_EQ(frame[kRow * kW + kColumn], 1040);
  EXPECT_EQ(frame[0], 16);
  // neighbours 500 x 4, 1040, 2000 x 3: the middle pair is 500 and 1040 (1600 unsubtracted)
  EXPECT_EQ(frame[3 * kW + 6], (500 + 1040) >> 1);
  EXPECT_EQ(frame[1], 500);
  fixed_pattern_release(&correction);
}

using testsupport::run_cli;

TEST(HotPixelsCommand, WritesTheHotPixelsOfALensCappedClip) {
  std::vector<Frame> frames;
  for (int k = 0; k < 4; ++k) {
    Frame f(kW * kH, uint16_t(300 + k));
    f[0] = 5000;                 // corner
    f[3 * kW + 9] = 7000;        // inside
    f[(kH - 1) * kW + 4] = 900;  // below 3 x the median: not hot
    frames.push_back(f);
  }
  const std::string clip = write_clip(kW, kH, frames);
  const std::string out = testsupport::make_temp_dir("out") + "/sensor.hpxl";
  const auto r = run_cli({"hotpixels", clip, out, "--iso", "1600"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The count in the message covers the corner and the inner pixel but not the third one.
  EXPECT_NE(r.out.find("2 hot pixels at ISO 1600"), std::string::npos) << r.out;
  const Profile profile(hotpixel_profile_load(out.c_str(), 1600));
  ASSERT_NE(profile, nullptr);
  // The entries are listed row by row: (0, 0), then (3, 9).
  EXPECT_EQ(listed(profile->rows, profile->count), (std::vector<uint16_t>{0, 3}));
  EXPECT_EQ(listed(profile->columns, profile->count), (std::vector<uint16_t>{0, 9}));
}

TEST(HotPixelsCommand, RefusesToOverwriteTheClipAndReportsBadInput) {
  const std::string clip = write_clip(kW, kH, {flat_with_pixel(240, 800)});
  std::vector<uint8_t> before;
  // Keeps the frame's bytes so that the end of the test can show that no run changed them.
  ASSERT_TRUE(base::read_file(clip + "/F_0000.dng", before));
  const struct {
    std::vector<std::string> arguments;
    int exit_code;
  } cases[] = {
      {{"hotpixels", clip, clip + "/F_0000.dng", "--iso", "800"}, 3},
      {{"hotpixels", clip, clip, "--iso", "800"}, 3},
      {{"hotpixels", "/nonexistent/clip", testsupport::make_temp_dir("out") + "/a.hpxl", "--iso", "800"}, 2},
      {{"hotpixels", clip, "/nonexistent/dir/a.hpxl", "--iso", "800"}, 3},
      {{"hotpixels", clip, testsupport::make_temp_dir("out") + "/a.hpxl", "--iso", "0"}, 1},
      {{"hotpixels", clip, testsupport::make_temp_dir("out") + "/a.hpxl"}, 1},
  };
  // Exit code 3 stands for an output that is refused or cannot be written, 2 for a clip that
  // cannot be read, and 1 for an ISO that is zero or absent. Naming the clip's directory as the
  // output is refused just as naming one of its frames is.
  for (const auto& c : cases) {
    const auto r = run_cli(c.arguments);
    // Argument 2 is the output path, which tells most of the cases apart in a failure message.
    EXPECT_EQ(r.exit_code, c.exit_code) << c.arguments[2] << ": " << r.err;
  }
  std::vector<uint8_t> after;
  ASSERT_TRUE(base::read_file(clip + "/F_0000.dng", after));
  EXPECT_EQ(after, before);
}

}  // namespace
