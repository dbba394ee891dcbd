// Hostile DNG files: truncations, broken headers, IFD loops and absurd counts, offsets and
// sizes. The reader must answer -1 (or decode entropy garbage to some frame), never crash,
// hang or allocate on the strength of a declared size.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "codecs/ljpeg.h"
#include "formats/clip.h"
#include "formats/dng/dng.h"
#include "formats/tiff/tiff_tags.h"
#include "tests/support/dng_fixture.h"
#include "tests/support/peers.h"

namespace {

using testsupport::DngFixture;
using tiff::TiffType;

// Both ways in: parsing the bytes, and reading the file as a one-frame sequence.
struct Outcome {
  int parse = 0;
  int read = 0;
};
Outcome try_read(const std::vector<uint8_t>& bytes, const DngFixture& f) {
  Outcome outcome;
  DngImageInfo info;
  outcome.parse = dng_parse_bytes(bytes.data(), bytes.size(), &info);
  const std::string path = testsupport::make_temp_dir("hostile") + "/H_0001.dng";
  EXPECT_TRUE(testsupport::write_bytes(path, bytes));
  std::vector<uint16_t> frame(size_t(f.width) * size_t(f.height));
  outcome.read = dng_read_image(path.c_str(), frame.data(), f.width, f.height, f.bits, f.cfa);
  ClipReader reader{};
  if (clip_open(&reader, path.c_str()) == 0) {
    // Geometry that differs from the fixture's is refused before anything is written.
    if (reader.width == f.width && reader.height == f.height) {
      EXPECT_EQ(clip_read_frame(&reader, frame.data()), outcome.read);
    }
    clip_close(&reader);
  }
  return outcome;
}

// Overwrites count and value field of a tag in the IFD at ifd_offset.
void patch_entry(std::vector<uint8_t>& bytes, bool big_endian, uint32_t ifd_offset, uint16_t tag, uint32_t count,
                 uint32_t value) {
  const auto get16 = [&](size_t at) {
    return big_endian ? uint16_t(bytes[at] << 8 | bytes[at + 1]) : uint16_t(bytes[at] | bytes[at + 1] << 8);
  };
  const auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes[at + size_t(i)] = uint8_t(v >> (big_endian ? 24 - 8 * i : 8 * i));
  };
  const uint16_t entries = get16(ifd_offset);
  for (size_t i = 0; i < entries; ++i) {
    const size_t at = ifd_offset + 2 + 12 * i;
    if (get16(at) != tag) continue;
    put32(at + 4, count);
    put32(at + 8, value);
    return;
  }
  ADD_FAILURE() << "tag " << tag << " not found";
}

std::vector<uint16_t> source(const DngFixture& f) {
  return testsupport::textured_mosaic(f.width, f.height, f.bits, 11);
}

std::vector<DngFixture> truncation_layouts() {
  std::vector<DngFixture> layouts(4);
  layouts[0].bits = 12;
  layouts[0].rows_per_strip = 5;
  layouts[1].tile_width = 24;  // overhangs on the right only: the last tile row ends the data
  layouts[1].tile_length = 16;
  layouts[1].big_endian = true;
  layouts[2].compression = 7;
  layouts[2].ljpeg_components = 2;
  layouts[2].tile_width = 32;
  layouts[2].tile_length = 16;
  layouts[3].compression = 7;
  layouts[3].raw_in_sub_ifd = true;
  layouts[3].rows_per_strip = 16;
  return layouts;
}

TEST(DngHostile, TruncatedFilesFail) {
  for (const DngFixture& f : truncation_layouts()) {
    SCOPED_TRACE(testsupport::describe(f));
    const auto whole = testsupport::make_dng_fixture(f, source(f));
    ASSERT_EQ(try_read(whole, f).read, 0);
    std::vector<size_t> cuts;
    for (size_t cut = 0; cut < 64; ++cut) cuts.push_back(cut);
    for (size_t cut = 64; cut + 2 < whole.size(); cut += whole.size() / 41 + 1) cuts.push_back(cut);
    cuts.push_back(whole.size() - 2);  // the image data always runs to the end
    for (const size_t cut : cuts) {
      const std::vector<uint8_t> part(whole.begin(), whole.begin() + std::ptrdiff_t(cut));
      EXPECT_EQ(try_read(part, f).read, -1) << "cut at " << cut << " of " << whole.size();
    }
  }
}

TEST(DngHostile, BrokenHeadersFail) {
  DngFixture f;
  const auto good = testsupport::make_dng_fixture(f, source(f));
  const auto with_header = [&good](std::vector<uint8_t> header) {
    auto bytes = good;
    std::memcpy(bytes.data(), header.data(), header.size());
    return bytes;
  };
  const std::vector<std::vector<uint8_t>> cases = {
      with_header({'I', 'M', 42, 0}),
      with_header({'M', 'M', 42, 0}),                          // little-endian body under a big-endian mark
      with_header({'I', 'I', 43, 0}),                          // BigTIFF
      with_header({'I', 'I', 42, 0, 0, 0, 0, 0}),              // IFD0 at offset 0
      with_header({'I', 'I', 42, 0, 0xF0, 0xFF, 0xFF, 0xFF}),  // IFD0 beyond the file
      with_header({'I', 'I', 42, 0, 0xFE, 0xFF, 0xFF, 0xFF}),  // IFD0 straddling the end
      {},
      {'I', 'I', 42, 0, 8, 0, 0},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Outcome outcome = try_read(cases[i], f);
    EXPECT_EQ(outcome.parse, -1) << "case " << i;
    EXPECT_EQ(outcome.read, -1) << "case " << i;
  }
}

TEST(DngHostile, EntryCountsOutsideOneTo500Fail) {
  DngFixture f;
  for (const uint16_t count : {uint16_t(0), uint16_t(501), uint16_t(0xFFFF)}) {
    SCOPED_TRACE(count);
    std::vector<uint8_t> bytes = {'I', 'I', 42, 0, 8, 0, 0, 0, uint8_t(count), uint8_t(count >> 8)};
    bytes.resize(bytes.size() + size_t(count) * 12 + 4, 0);
    // The entries would be valid: a width tag repeated.
    for (size_t i = 0; i < count; ++i) {
      uint8_t* entry = bytes.data() + 10 + 12 * i;
      entry[0] = uint8_t(tiff::image_width);
      entry[1] = uint8_t(tiff::image_width >> 8);
      entry[2] = 4;
      entry[4] = 1;
      entry[8] = 64;
    }
    const Outcome outcome = try_read(bytes, f);
    EXPECT_EQ(outcome.parse, -1);
    EXPECT_EQ(outcome.read, -1);
  }
}

TEST(DngHostile, SubIfdLoopsAreNotFollowed) {
  DngFixture f;
  f.raw_in_sub_ifd = true;  // IFD0 is a preview, so the reader must follow SubIFDs
  const auto samples = source(f);
  const auto expected = testsupport::expected_rggb_frame(samples, f.width, f.height, f.bits, f.cfa);
  {
    SCOPED_TRACE("SubIFD is IFD0: no full-resolution raw image is reachable");
    auto builder = testsupport::dng_fixture_builder(f, samples);
    builder.link_sub_ifds(0, {0});
    EXPECT_EQ(try_read(builder.finish(), f).read, -1);
  }
  {
    SCOPED_TRACE("raw SubIFD lists itself and IFD0");
    int raw_ifd = 0;
    auto builder = testsupport::dng_fixture_builder(f, samples, &raw_ifd);
    builder.link_sub_ifds(raw_ifd, {raw_ifd, 0});
    const auto bytes = builder.finish();
    EXPECT_EQ(try_read(bytes, f).read, 0);
    const std::string path = testsupport::make_temp_dir("loop") + "/L_1.dng";
    ASSERT_TRUE(testsupport::write_bytes(path, bytes));
    std::vector<uint16_t> frame(expected.size());
    ASSERT_EQ(dng_read_image(path.c_str(), frame.data(), f.width, f.height, f.bits, f.cfa), 0);
    EXPECT_TRUE(frame == expected);
  }
}

// A valid file with one entry of IFD0 given a count and value field that make no sense.
struct EntryPatch {
  const char* what;
  uint16_t tag;
  uint32_t count;
  uint32_t value;
  bool must_fail;  // false: any clean answer (the tag is not needed for the image)
};

TEST(DngHostile, AbsurdCountsAndOffsetsFail) {
  const EntryPatch patches[] = {
      {"strip offset beyond the file", tiff::strip_offsets, 1, 0xFFFFFFF0u, true},
      // Uncompressed rows are located by geometry and checked against the file, so a wrong
      // byte count alone does not make the image unreadable.
      {"strip byte count beyond the file", tiff::strip_byte_counts, 1, 0xFFFFFFF0u, false},
      {"strip offsets count x 4 overflowing 32 bits", tiff::strip_offsets, 0x40000001u, 8, true},
      {"strip offsets array beyond the file", tiff::strip_offsets, 3, 0xFFFFFFF0u, true},
      {"byte counts count x 4 overflowing 32 bits", tiff::strip_byte_counts, 0x40000001u, 8, true},
      {"width 0", tiff::image_width, 1, 0, true},
      {"length 0", tiff::image_length, 1, 0, true},
      {"width 2^32-1", tiff::image_width, 1, 0xFFFFFFFFu, true},
      {"length 2^31", tiff::image_length, 1, 0x80000000u, true},
      {"compression array beyond the file", tiff::compression, 0x7FFFFFFFu, 0xFFFFFF00u, true},
      {"CFA pattern beyond the file", tiff::cfa_pattern, 0xFFFFFFFFu, 0xFFFFFF00u, false},
      {"AsShotNeutral beyond the file", tiff::as_shot_neutral, 0x20000000u, 0xFFFFFF00u, false},
      {"BlackLevel array beyond the file", tiff::black_level, 0x7FFFFFFFu, 0x10u, false},
      {"Make beyond the file", tiff::make, 0x7FFFFFFFu, 0x10u, false},
      {"Model of 2^32-1 characters", tiff::model, 0xFFFFFFFFu, 0x10u, false},
  };
  for (const bool big_endian : {false, true}) {
    DngFixture f;
    f.bits = 14;
    f.rows_per_strip = 16;
    f.big_endian = big_endian;
    const auto good = testsupport::make_dng_fixture(f, source(f));
    for (const EntryPatch& p : patches) {
      SCOPED_TRACE(std::string(p.what) + (big_endian ? " MM" : " II"));
      auto bytes = good;
      patch_entry(bytes, big_endian, 8, p.tag, p.count, p.value);
      const Outcome outcome = try_read(bytes, f);
      if (p.must_fail) {
        EXPECT_EQ(outcome.read, -1);
      }
    }
  }
}

// Tags that only describe the image (the black pattern, the Exif IFD) cannot spoil it: an
// absurd repeat, a pattern shorter than it claims, an Exif IFD at IFD0 itself or beyond the
// file leave a readable frame and a black level of the first value.
TEST(DngHostile, AbsurdBlackPatternAndExifIfdAreHarmless) {
  using tiff::TiffType;
  struct Case {
    const char* what;
    uint16_t tag;
    TiffType type;
    std::vector<uint32_t> values;
  };
  const Case cases[] = {
      {"repeat 65535 x 65535", tiff::black_level_repeat_dim, TiffType::short_, {65535, 65535}},
      {"repeat 0 x 2", tiff::black_level_repeat_dim, TiffType::short_, {0, 2}},
      {"repeat 4 x 4 of one value", tiff::black_level_repeat_dim, TiffType::short_, {4, 4}},
      {"Exif IFD at IFD0", tiff::exif_ifd, TiffType::long_, {8}},
      {"Exif IFD beyond the file", tiff::exif_ifd, TiffType::long_, {0xFFFFFFF0u}},
      {"Exif IFD at the header", tiff::exif_ifd, TiffType::long_, {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DngFixture f;
    f.bits = 12;
    f.black_level = 64;
    int raw_ifd = 0;
    auto builder = testsupport::dng_fixture_builder(f, source(f), &raw_ifd);
    builder.set(c.tag == tiff::exif_ifd ? 0 : raw_ifd, c.tag, c.type, c.values);
    const auto bytes = builder.finish();
    const Outcome outcome = try_read(bytes, f);
    EXPECT_EQ(outcome.parse, 0);
    EXPECT_EQ(outcome.read, 0);
    DngImageInfo info;
    ASSERT_EQ(dng_parse_bytes(bytes.data(), bytes.size(), &info), 0);
    for (const float black : info.site_black) EXPECT_EQ(black, 64.0f);
  }
}

TEST(DngHostile, AbsurdTileGeometryFails) {
  struct TileCase {
    const char* what;
    uint32_t width, length;
    int compression;
  };
  const TileCase cases[] = {
      {"tile width 0", 0, 16, 1},
      {"tile length 0", 32, 0, 1},
      {"65535 x 65535 tiles", 65535, 65535, 1},
      {"2^31 tile width", 0x80000000u, 16, 1},
      {"tiles too small for the grid", 8, 8, 7},
  };
  for (const TileCase& c : cases) {
    SCOPED_TRACE(c.what);
    DngFixture f;
    f.tile_width = 32;
    f.tile_length = 16;
    f.compression = c.compression;
    int raw_ifd = 0;
    auto builder = testsupport::dng_fixture_builder(f, source(f), &raw_ifd);
    builder.set(raw_ifd, tiff::tile_width, TiffType::long_, {c.width});
    builder.set(raw_ifd, tiff::tile_length, TiffType::long_, {c.length});
    EXPECT_EQ(try_read(builder.finish(), f).read, -1);
  }
}

TEST(DngHostile, TileOffsetsCountBeyondTheFileFails) {
  DngFixture f;
  f.tile_width = 32;
  f.tile_length = 16;
  auto bytes = testsupport::make_dng_fixture(f, source(f));
  patch_entry(bytes, false, 8, tiff::tile_offsets, 0xFFFFFFFFu, 8);
  EXPECT_EQ(try_read(bytes, f).read, -1);
}

TEST(DngHostile, LosslessJpegGarbageIsContained) {
  DngFixture f;
  f.compression = 7;
  f.tile_width = 32;
  f.tile_length = 16;
  const auto samples = source(f);
  auto good = testsupport::encode_dng_segments(f, samples);

  // No JPEG at all: a structural failure.
  std::vector<std::vector<uint8_t>> noise = good;
  uint32_t state = 1;
  for (auto& tile : noise) {
    for (auto& byte : tile) byte = uint8_t((state = state * 1103515245u + 12345u) >> 16);
  }
  EXPECT_EQ(try_read(testsupport::make_dng_from_segments(f, noise), f).read, -1);

  // Valid headers, scrambled entropy data: some frame or -1, within bounds.
  std::vector<std::vector<uint8_t>> scrambled = good;
  for (auto& tile : scrambled) {
    for (size_t i = tile.size() / 2; i + 2 < tile.size(); ++i) tile[i] = uint8_t(tile[i] * 31 + 7);
  }
  const int rc = try_read(testsupport::make_dng_from_segments(f, scrambled), f).read;
  EXPECT_TRUE(rc == 0 || rc == -1);

  // Each tile's JPEG claims a far larger image than the tile.
  const std::vector<uint16_t> big(size_t(512) * 256, 100);
  const auto oversized = ljpeg::ljpeg_encode(big.data(), 512, 256, 1, 16, 1);
  std::vector<std::vector<uint8_t>> large(good.size(), oversized);
  const int large_rc = try_read(testsupport::make_dng_from_segments(f, large), f).read;
  EXPECT_TRUE(large_rc == 0 || large_rc == -1);

  // Tiles declared far larger than their JPEG images: decoded where the images reach.
  int raw_ifd = 0;
  auto builder = testsupport::dng_fixture_builder(f, samples, &raw_ifd);
  builder.set(raw_ifd, tiff::tile_width, TiffType::long_, {65535});
  builder.set(raw_ifd, tiff::tile_length, TiffType::long_, {65535});
  const int huge_tile_rc = try_read(builder.finish(), f).read;
  EXPECT_TRUE(huge_tile_rc == 0 || huge_tile_rc == -1);

  // Truncated streams inside correct byte counts (a half-length tile).
  std::vector<std::vector<uint8_t>> halves = good;
  for (auto& tile : halves) tile.resize(tile.size() / 2);
  const int half_rc = try_read(testsupport::make_dng_from_segments(f, halves), f).read;
  EXPECT_TRUE(half_rc == 0 || half_rc == -1);
}

// A small file claiming a huge frame is refused when the clip opens, before a frame buffer of
// the claimed size exists; the flattest lossless JPEG (one bit per sample) still opens.
TEST(DngHostile, DeclaredSizeBeyondTheDataIsRefusedAtOpen) {
  std::vector<DngFixture> layouts(4);
  layouts[1].bits = 12;
  layouts[2].compression = 7;
  layouts[3].compression = 7;
  layouts[3].ljpeg_components = 2;
  const struct { uint32_t width, height; } claims[] = {{16384, 16384}, {65535, 48}, {64, 65534}};
  for (const DngFixture& f : layouts) {
    SCOPED_TRACE(testsupport::describe(f));
    const std::vector<uint16_t> flat(size_t(f.width) * size_t(f.height), 0);
    const std::string dir = testsupport::make_temp_dir("claims");
    ASSERT_TRUE(testsupport::write_bytes(dir + "/F_0001.dng", testsupport::make_dng_fixture(f, flat)));
    ClipReader reader{};
    ASSERT_EQ(clip_open(&reader, dir.c_str()), 0);
    clip_close(&reader);
    for (const auto& claim : claims) {
      SCOPED_TRACE(std::to_string(claim.width) + "x" + std::to_string(claim.height));
      int raw_ifd = 0;
      auto builder = testsupport::dng_fixture_builder(f, flat, &raw_ifd);
      builder.set(raw_ifd, tiff::image_width, TiffType::long_, {claim.width});
      builder.set(raw_ifd, tiff::image_length, TiffType::long_, {claim.height});
      builder.set(raw_ifd, tiff::rows_per_strip, TiffType::long_, {claim.height});  // one strip of every row
      const std::string claimed = testsupport::make_temp_dir("claims") + "/C_0001.dng";
      ASSERT_TRUE(testsupport::write_bytes(claimed, builder.finish()));
      EXPECT_NE(clip_open(&reader, claimed.c_str()), 0);
      clip_close(&reader);
    }
  }
}

TEST(DngHostile, SubIfdOffsetsOutsideTheFileFail) {
  DngFixture f;
  f.raw_in_sub_ifd = true;
  for (const uint32_t offset : {0u, 7u, 0xFFFFFFF0u}) {
    SCOPED_TRACE(offset);
    auto bytes = testsupport::make_dng_fixture(f, source(f));
    patch_entry(bytes, false, 8, tiff::sub_ifds, 1, offset);
    EXPECT_EQ(try_read(bytes, f).read, -1);
  }
}

}  // namespace
