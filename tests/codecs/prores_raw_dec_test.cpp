/*
 * Builds small ProRes RAW frames in memory and checks the entropy reader, inverse transform, tile
 * grid and frame decoder against them. Quantised blocks go through the bit writer into component
 * segments, four segments form a tile, and tiles follow a size table in a frame; the decode helper
 * then runs the real decoder on those bytes and returns its result code, samples and stderr text.
 * The encoder's own writer and the grid functions are used to construct input, so a layout change
 * there reaches both sides of many tests. Random content comes from fixed seeds, which makes a
 * failure repeatable.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "base/parallel.h"
#include "codecs/prores_raw.h"
#include "codecs/prores_raw_entropy.h"
#include "codecs/prores_raw_idct.h"

namespace {

using Bytes = std::vector<uint8_t>;
using prores_raw::Block;

// The bytes a module writer produces.
Bytes written(const std::function<void(prores_raw::BitWriter&)>& write) {
  Bytes buffer(prores_raw::kMaxSegmentBytes);
  prores_raw::BitWriter writer(buffer);
  write(writer);
  // The buffer starts at full segment size because the length is known only after writing. flush
  // returns the byte count, with the last partial byte filled up with zero bits, and the buffer is
  // cut to that.
  buffer.resize(writer.flush());
  return buffer;
}

// A component segment coding these quantised blocks, as the encoder lays it out.
Bytes encode_segment(const std::vector<Block>& blocks) {
  return written([&](prores_raw::BitWriter& out) { prores_raw::write_component(out, blocks); });
}

// High byte first, so 300 is stored as 1, 44. Values above 65535 lose their upper bits without
// notice, which limits the segments and tiles these helpers can describe.
void put16(Bytes& out, size_t value) {
  out.push_back(uint8_t(value >> 8));
  out.push_back(uint8_t(value));
}

// segments[k] is component k's segment; stored in the order 2, 1, 3, 0.
Bytes make_tile(uint8_t scale, const std::array<Bytes, 4>& segments) {
  // The tile header is 8 bytes: two single bytes and three 16-bit sizes. Component 0 has no size
  // field; its segment is whatever remains after the other three, which is why it must be stored
  // last. An empty segment is simply size 0, so a tile built from {} is the bare 8-byte header.
  Bytes tile = {64, scale};
  put16(tile, segments[2].size());
  put16(tile, segments[1].size());
  put16(tile, segments[3].size());
  for (const int k : {2, 1, 3, 0}) tile.insert(tile.end(), segments[size_t(k)].begin(), segments[size_t(k)].end());
  return tile;
}

Bytes make_frame(const std::vector<Bytes>& tiles) {
  // The first four bytes stay zero. The 88 counts from offset 8, so the tile table starts at 8 +
  // 88 = 96, the size the header is filled up to.
  Bytes frame = {0, 0, 0, 0, 'p', 'r', 'r', 'f'};
  put16(frame, 88);
  frame.resize(96, 0);
  // All the sizes come before any tile data. No offsets are stored: a tile begins where the sizes
  // before it add up to.
  for (const Bytes& tile : tiles) put16(frame, tile.size());
  for (const Bytes& tile : tiles) frame.insert(frame.end(), tile.begin(), tile.end());
  return frame;
}

// blocks_of(tile, component, n) gives the quantised blocks of each segment.
using Content = std::function<std::vector<Block>(size_t, int, int)>;

Bytes build_frame(int width, int height, uint8_t scale, const Content& blocks_of) {
  const ProresRawTileGrid grid = prores_raw_tile_grid(width, height);
  std::vector<Bytes> tiles;
  for (size_t t = 0; t < grid.tile_count; ++t) {
    // The block count has to come from the grid, because the tiles left over at the end of a row
    // hold fewer than 16 blocks and each segment must code exactly that many.
    const int n = prores_raw_tile_site(grid, t).blocks;
    std::array<Bytes, 4> segments;
    // Content is requested tile by tile and component by component in a fixed order, so a callback
    // that draws from a random generator yields the same frame on each run.
    for (int k = 0; k < 4; ++k) segments[size_t(k)] = encode_segment(blocks_of(t, k, n));
    tiles.push_back(make_tile(scale, segments));
  }
  return make_frame(tiles);
}

std::vector<Block> dc_blocks(int n, int32_t dc) {
  Block block{};
  block[0] = dc;
  return std::vector<Block>(size_t(n), block);
}

Bytes mid_grey_frame(int width, int height) {
  // DC 0 with no AC decodes to 2048 in 12 bits, stored as 32768. The callback ignores tile and
  // component, so all tiles come out the same size.
  return build_frame(width, height, 15, [](size_t, int, int n) { return dc_blocks(n, 0); });
}

std::vector<Block> random_blocks(std::mt19937& rng, int n) {
  std::uniform_int_distribution<int> dc(-600, 600), small(-6, 6), large(-3000, 3000), pick(0, 99);
  std::vector<Block> blocks(static_cast<size_t>(n));
  for (Block& block : blocks) {
    block.fill(0);
    block[0] = dc(rng);
    for (size_t j = 1; j < 64; ++j) {
      const int roll = pick(rng);
      // About 78 of 100 AC positions are zero, 20 get a small value (which may also be zero) and 2
      // a large one, giving zero runs of varied length and a wide range of magnitudes.
      block[j] = roll < 20 ? small(rng) : roll < 22 ? large(rng) : 0;
    }
  }
  return blocks;
}

// 0x1234 is not a multiple of 16, while decoded samples are, so a place the decoder never wrote
// cannot pass for output.
constexpr uint16_t kSentinel = 0x1234;

struct Decoded {
  int rc;
  std::vector<uint16_t> samples;
  std::string messages;
};

// The destination is sized for the geometry; an absurd one (which must be rejected before
// anything is written) gets a single sample. A guard past the destination must come back
// untouched, so a block reaching past the frame that is stored whole shows in any build.
Decoded decode(const Bytes& frame, int width, int height) {
  constexpr size_t kGuard = 256;
  // Zero or negative sides count as 1 so that the buffer is never empty, and the product is taken
  // in size_t because 2^30 x 2^20 would not fit an int.
  const size_t samples = size_t(std::max(width, 1)) * size_t(std::max(height, 1));
  const size_t sized = samples <= (size_t(1) << 24) ? samples : 1;
  Decoded out{0, std::vector<uint16_t>(sized + kGuard, kSentinel), {}};
  ::testing::internal::CaptureStderr();
  out.rc = prores_raw_dec(frame.data(), frame.size(), out.samples.data(), width, height);
  out.messages = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(std::all_of(out.samples.begin() + long(sized), out.samples.end(), [](uint16_t s) {
    return s == kSentinel;
  })) << "written past the frame";
  // The guard is dropped after its check, so tests that compare whole sample vectors see frame
  // samples alone.
  out.samples.resize(sized);
  return out;
}

Bytes bits_to_bytes(const std::string& bits) {
  return written([&](prores_raw::BitWriter& out) {
    for (const char c : bits) out.put(c == '1' ? 1 : 0, 1);
  });
}

TEST(ProresRawEntropy, CodewordsDecodeToTheirValuesAndConsumeExactlyTheirBits) {
  const std::string twelve_bit_6 = "000000000110", twelve_bit_7 = "000000000111";
  struct Case {
    uint16_t descriptor;
    std::string codeword, rest;
    uint32_t value;
  };
  // The rest is what the reader must leave unread. Under 49 the ranges join up: prefix 01 takes 3
  // suffix bits for 2 to 9, 001 takes 4 bits starting at 10, and so 0001 takes 5 bits starting at
  // 10 + 16 = 26.
  const Case cases[] = {
      {49, "10", "", 0},
      {49, "11", "0110", 1},
      {49, "01000", "1", 2},
      {49, "01111", "", 9},
      {49, "0010000", "11", 10},
      {700, "1" + twelve_bit_6, "", 6},
      {700, "1" + twelve_bit_7, "", 7},
      {100, "11010", "", 10},
      {49, std::string(31, '0'), "1", 0},          // prefix cap: 31 zeros read as 0
      {49, std::string(30, '0') + "1", "101", 0},  // exp-Golomb part of 32+ bits reads as 0
      {49, "1", "", 0},                            // missing rice bit: 0, nothing consumed
      {49, "0001", "01", 26},                      // 5 suffix bits wanted, 2 left: suffix 0, kept
      {49, "", "", 0},
  };
  for (const Case& c : cases) {
    const std::string all = c.codeword + c.rest;
    // The reader sees whole bytes, zero padding included: 0001 followed by 01 arrives as 00010100.
    // That is why the check below accepts extra zeros after the rest but no further 1.
    Bytes bytes = bits_to_bytes(all);
    prores_raw::SegmentReader reader(std::span(bytes.data(), bytes.size()));
    EXPECT_EQ(prores_raw::read_value(reader, c.descriptor), c.value) << c.descriptor << " " << all;
    std::string left;
    while (reader.has_bits()) left += reader.bits(1) ? '1' : '0';
    EXPECT_EQ(left.substr(0, c.rest.size()), c.rest) << c.descriptor << " " << all;
    EXPECT_EQ(left.find('1', c.rest.size()), std::string::npos) << "only padding may follow";
  }
}

// Mid-segment codewords are read from a 64-bit view of the stream, those near its end bit by
// bit: both must agree on every codeword that lies wholly inside the segment, including the
// hostile ones (long prefixes, exp-Golomb parts of 32 bits and more).
TEST(ProresRawEntropy, CodewordsReadAlikeMidSegmentAndAtItsEnd) {
  std::mt19937 rng(11);
  std::vector<uint16_t> descriptors = {prores_raw::kFirstDcCodebook, prores_raw::kDcRestartCodebook,
                                       prores_raw::kInitialCountCodebook, prores_raw::kInitialAcCodebook,
                                       prores_raw::kInitialRunCodebook};
  for (const auto* table : {prores_raw::ac_codebook_table.data(), prores_raw::run_codebook_table.data()})
    descriptors.insert(descriptors.end(), table, table + 13);
  // Arbitrary 16-bit descriptors are added so that the two reading paths must also agree on
  // parameter combinations the tables do not hold.
  for (int i = 0; i < 64; ++i) descriptors.push_back(uint16_t(rng()));
  std::uniform_int_distribution<int> zeros(0, 40);
  size_t compared = 0;
  for (const uint16_t descriptor : descriptors)
    for (int round = 0; round < 200; ++round) {
      Bytes bytes(16);
      for (uint8_t& b : bytes) b = uint8_t(rng());
      // A run of leading zeros reaches the long prefixes random bytes rarely give.
      const int prefix = round % 2 == 0 ? zeros(rng) : 0;
      // Clears bits from the most significant end of the stream; bit 10, for example, is mask 0x20
      // of byte 1.
      for (int bit = 0; bit < prefix; ++bit) bytes[size_t(bit / 8)] &= uint8_t(~(0x80u >> (bit % 8)));
      prores_raw::SegmentReader long_reader(bytes);
      const uint32_t value = prores_raw::read_value(long_reader, descriptor);
      const size_t consumed = bytes.size() * 8 - long_reader.remaining();
      // The short reader sees just the first 64 bits. A codeword running past them is cut off
      // there and may rightly read differently, so it is left out.
      if (consumed > 64) continue;
      prores_raw::SegmentReader short_reader(std::span(bytes.data(), 8));
      EXPECT_EQ(prores_raw::read_value(short_reader, descriptor), value) << descriptor << " round " << round;
      EXPECT_EQ(64 - short_reader.remaining(), consumed) << descriptor << " round " << round;
      ++compared;
    }
  // There are 5 + 26 + 64 = 95 descriptors with 200 rounds each. Demanding more than 150
  // comparisons per descriptor on average keeps the skip above from quietly emptying the test.
  EXPECT_GT(compared, descriptors.size() * 150);
}

TEST(ProresRawEntropy, FirstDcValueMapsEvenAndOddCodesToSignedValues) {
  // An even code c stands for c / 2 + 1 and an odd one for -(c - 1) / 2: 6 gives 4, 7 gives -3,
  // and zero is code 1.
  const std::pair<uint32_t, int32_t> cases[] = {{6, 4}, {7, -3}, {0, 1}, {1, 0}, {3, -1}};
  for (const auto& [code, dc] : cases) {
    const Bytes bytes =
        written([&](prores_raw::BitWriter& out) { prores_raw::put_value(out, code, prores_raw::kFirstDcCodebook); });
    prores_raw::SegmentReader reader(bytes);
    // Left uninitialised on purpose of the comparison below: the segment codes a DC value and
    // nothing else, so the reader itself has to set the other 63 coefficients to zero.
    std::array<Block, 1> block;
    prores_raw::read_component(reader, block);
    Block expected{};
    expected[0] = dc;
    EXPECT_EQ(block[0], expected) << code;
  }
}

TEST(ProresRawEntropy, SegmentsRoundTripThroughTheWriter) {
  std::mt19937 rng(7);
  // The generator carries on between passes, so the second 16 gets different blocks from the
  // first. The edits below force two edge cases: a list that does not end in zeros, and blocks
  // with no AC at all.
  for (const int n : {1, 2, 7, 16, 16}) {
    std::vector<Block> blocks = random_blocks(rng, n);
    if (n == 2) blocks[1][63] = -1;  // last position of the interleaved list
    if (n == 7) {
      for (Block& b : blocks) std::fill(b.begin() + 1, b.end(), 0);
    }
    const Bytes bytes = encode_segment(blocks);
    prores_raw::SegmentReader reader(bytes);
    std::vector<Block> decoded(static_cast<size_t>(n));
    decoded[0][5] = 99;  // stale content must be cleared
    prores_raw::read_component(reader, decoded);
    EXPECT_EQ(decoded, blocks) << n << " blocks";
  }
}

TEST(ProresRawEntropy, CorruptSegmentsLeaveUncodedCoefficientsZero) {
  const Bytes zeros(8, 0x00), ones(8, 0xFF);
  std::array<Block, 16> blocks;
  prores_raw::SegmentReader zero_reader(zeros);
  prores_raw::read_component(zero_reader, blocks);
  // Checking starts at index 1 because even an all-zero stream yields some DC values, and the test
  // makes no claim about those.
  for (const Block& b : blocks) EXPECT_TRUE(std::all_of(b.begin() + 1, b.end(), [](int32_t x) { return x == 0; }));
  prores_raw::SegmentReader ones_reader(ones);
  prores_raw::read_component(ones_reader, blocks);  // must simply terminate
}

TEST(ProresRawIdct, ZeroAndDcOnlyBlocksGiveFlatMidGreyLevels) {
  Block zero{};
  prores_raw::block_kernels().inverse_transform(zero);
  for (const int32_t v : zero) EXPECT_EQ(v, 2048);
  Block dc{};
  // A lone DC coefficient raises all 64 samples by an eighth of its value: 2048 + 16 / 8 = 2050.
  dc[0] = 16;
  prores_raw::block_kernels().inverse_transform(dc);
  for (const int32_t v : dc) EXPECT_EQ(v, 2050);
  Block hostile;
  for (size_t i = 0; i < 64; ++i) hostile[i] = i % 2 ? INT32_MIN : INT32_MAX;
  prores_raw::block_kernels().inverse_transform(hostile);  // wraps, never overflows (checked under UBSan)
}

// A row holds ceil(width / 16) blocks: tiles of 16, then one tile per binary digit of what is
// left, the larger first, so every tile holds a power of two of blocks; partial tile rows and
// partial last blocks are tiles like any other.
TEST(ProresRawTileGrid, CutsTheBlocksLeftOverInARowIntoPowersOfTwo) {
  struct Case {
    int width, height;
    int tiles_per_row, tile_rows;
    std::vector<std::pair<int, int>> row_sites;  // x0 and blocks of each tile of a row
  };
  const std::vector<std::pair<int, int>> hd_row = {{0, 16},    {256, 16},  {512, 16},  {768, 16},
                                                   {1024, 16}, {1280, 16}, {1536, 16}, {1792, 8}};
  std::vector<std::pair<int, int>> wide_row = hd_row;  // 1928: 121 blocks = 7 x 16 + 8 + 1
  wide_row.push_back({1920, 1});
  // An empty row_sites means that only the counts and the general layout rules are checked. For
  // width 200, 13 blocks split into 8 + 4 + 1, starting at x 0, 128 and 192.
  const Case cases[] = {
      {1920, 1080, 8, 68, hd_row}, {1928, 1084, 9, 68, wide_row},
      {4096, 2160, 16, 135, {}},   {200, 40, 3, 3, {{0, 8}, {128, 4}, {192, 1}}},  // 13 blocks, the last one partial
      {1984, 16, 9, 1, {}},                                                        // 124 blocks: 7 x 16 + 8 + 4
      {16, 2, 1, 1, {{0, 1}}},     {2049, 17, 9, 2, {}},
  };
  for (const Case& c : cases) {
    const ProresRawTileGrid grid = prores_raw_tile_grid(c.width, c.height);
    EXPECT_EQ(grid.tiles_per_row, c.tiles_per_row) << c.width;
    EXPECT_EQ(grid.tile_rows, c.tile_rows) << c.height;
    EXPECT_EQ(grid.tile_count, size_t(c.tiles_per_row) * size_t(c.tile_rows)) << c.width << "x" << c.height;
    // Every row is laid out alike, and the tiles of a row cover its blocks without gap or overlap.
    const size_t last_row = grid.tile_count - size_t(grid.tiles_per_row);
    int next_x = 0;
    for (size_t t = 0; t < size_t(grid.tiles_per_row); ++t) {
      const ProresRawTileSite top = prores_raw_tile_site(grid, t), bottom = prores_raw_tile_site(grid, last_row + t);
      EXPECT_EQ(top.y0, 0);
      EXPECT_EQ(bottom.y0, (c.tile_rows - 1) * 16);
      EXPECT_EQ(bottom.x0, top.x0);
      EXPECT_EQ(bottom.blocks, top.blocks);
      EXPECT_EQ(top.x0, next_x) << c.width << " tile " << t;
      EXPECT_EQ(std::popcount(unsigned(top.blocks)), 1) << c.width << " tile " << t;
      next_x = top.x0 + 16 * top.blocks;
      // The size test keeps the index in bounds if the grid returns more tiles than expected,
      // since the count check above does not stop the test.
      if (!c.row_sites.empty() && t < c.row_sites.size()) {
        EXPECT_EQ(std::make_pair(top.x0, top.blocks), c.row_sites[t]) << c.width << " tile " << t;
      }
    }
    // The row ends at the width rounded up to a whole block, which may lie past the frame: 208 for
    // a width of 200.
    EXPECT_EQ(next_x, (c.width + 15) / 16 * 16) << c.width;
  }
  // Every width: the format's count, blocks / 16 tiles plus one per set bit of blocks % 16, and
  // leftover tiles in falling sizes, side by side up to the last block.
  for (int width = 2; width <= 1100; width += 2) {
    const ProresRawTileGrid grid = prores_raw_tile_grid(width, 16);
    const int blocks = (width + 15) / 16;
    ASSERT_EQ(grid.tiles_per_row, blocks / 16 + std::popcount(unsigned(blocks % 16))) << width;
    int next_x = 0, previous = 16;
    for (size_t t = 0; t < size_t(grid.tiles_per_row); ++t) {
      const ProresRawTileSite site = prores_raw_tile_site(grid, t);
      EXPECT_EQ(site.x0, next_x) << width << " tile " << t;
      EXPECT_EQ(std::popcount(unsigned(site.blocks)), 1) << width << " tile " << t;
      // Starting previous at 16 lets the first tile be full or smaller. After that a full tile may
      // follow only full ones, and a leftover tile must be strictly smaller than the one before,
      // so no power of two appears twice.
      EXPECT_TRUE(site.blocks == 16 ? previous == 16 : site.blocks < previous) << width << " tile " << t;
      next_x = site.x0 + 16 * site.blocks;
      previous = site.blocks;
    }
    EXPECT_EQ(next_x, blocks * 16) << width;
  }
}

// Tile t's component k carries DC 16 * (t % 7 + k), which decodes (scale 2, factor 1) to
// 32768 + 32 * (t % 7 + k): every pixel shows which tile and site it was stored from.
TEST(ProresRawDec, BlocksReachingPastTheFrameStoreWhatLiesInside) {
  struct Size {
    int width, height;
  };
  for (const Size size : {Size{1920, 1080}, Size{1928, 1084}, Size{200, 40}, Size{16, 2}, Size{512, 32}}) {
    // Tiles per row in these sizes are 8, 9, 3, 1 and 2, none a multiple of 7, so a tile differs
    // at the same site from its neighbours beside and below it, and a misplaced tile shows.
    const auto level = [](size_t tile, int k) { return int32_t(tile % 7) + k; };
    const Bytes frame =
        build_frame(size.width, size.height, 2, [&](size_t t, int k, int n) { return dc_blocks(n, 16 * level(t, k)); });
    const Decoded d = decode(frame, size.width, size.height);
    ASSERT_EQ(d.rc, 0) << d.messages;
    const ProresRawTileGrid grid = prores_raw_tile_grid(size.width, size.height);
    size_t wrong = 0;
    for (size_t t = 0; t < grid.tile_count; ++t) {
      const ProresRawTileSite site = prores_raw_tile_site(grid, t);
      for (int y = site.y0; y < std::min(site.y0 + 16, size.height); ++y)
        for (int x = site.x0; x < std::min(site.x0 + 16 * site.blocks, size.width); ++x) {
          // Row parity picks the pair and column parity the member: components 0 and 1 alternate
          // on even rows, 2 and 3 on odd ones.
          const int k = (y & 1) * 2 + (x & 1);
          // Mismatches are counted and reported once per frame, as a failure message per pixel
          // could run to millions.
          wrong += d.samples[size_t(y) * size_t(size.width) + size_t(x)] != 32768 + 32 * level(t, k);
        }
    }
    EXPECT_EQ(wrong, 0u) << size.width << "x" << size.height;
  }
}

TEST(ProresRawDec, ComponentsLandOnTheirCfaSitesAndAbsentSegmentsWriteNothing) {
  const int32_t dcs[4] = {0, 16, 32, 48};
  const uint16_t expected[4] = {32768, 32800, 32832, 32864};
  std::array<Bytes, 4> segments;
  for (int k = 0; k < 4; ++k) segments[size_t(k)] = encode_segment(dc_blocks(16, dcs[k]));
  // -1 leaves all segments in place. Component 3 is absent through a stored size of 0, component 0
  // because nothing remains after the others, so both ways of being empty are covered.
  for (const int absent : {-1, 0, 3}) {
    std::array<Bytes, 4> present = segments;
    if (absent >= 0) present[size_t(absent)].clear();
    const Decoded d = decode(make_frame({make_tile(2, present)}), 256, 16);
    ASSERT_EQ(d.rc, 0) << d.messages;
    size_t wrong = 0;
    for (size_t y = 0; y < 16; ++y)
      for (size_t x = 0; x < 256; ++x) {
        const int k = int((y & 1) * 2 + (x & 1));
        wrong += d.samples[y * 256 + x] != (k == absent ? kSentinel : expected[k]);
      }
    EXPECT_EQ(wrong, 0u) << "absent component " << absent;
  }
}

TEST(ProresRawDec, OutputDoesNotDependOnThreadCount) {
  std::mt19937 rng(11);
  const Bytes frame = build_frame(1024, 80, 15, [&](size_t, int, int n) { return random_blocks(rng, n); });
  Decoded serial;
  {
    // The limit object lives in its own scope, so it is gone before the second decode starts.
    const base::ThreadLimit one(1);
    serial = decode(frame, 1024, 80);
  }
  const Decoded parallel = decode(frame, 1024, 80);
  ASSERT_EQ(serial.rc, 0) << serial.messages;
  ASSERT_EQ(parallel.rc, 0) << parallel.messages;
  EXPECT_EQ(serial.samples, parallel.samples);
  // The bounds are 4 and 4091 in 12 bits, times 16. An unwritten sample would fail here too, since
  // the sentinel is no multiple of 16.
  for (const uint16_t s : parallel.samples) ASSERT_TRUE(s % 16 == 0 && s >= 64 && s <= 65456) << s;
  // More than half of the 1024 x 80 samples must differ from mid-grey; otherwise two flat pictures
  // could satisfy the comparison.
  EXPECT_GT(std::count_if(parallel.samples.begin(), parallel.samples.end(), [](uint16_t s) { return s != 32768; }),
            1024 * 40);
}

TEST(ProresRawDec, MalformedFramesFailWithOneLine) {
  const Bytes good = mid_grey_frame(512, 32);  // 2 x 2 tiles
  const size_t table = 96, data = table + 8;
  const auto with = [&](const std::function<void(Bytes&)>& edit) {
    Bytes frame = good;
    edit(frame);
    return frame;
  };
  // The second tile has 5 bytes, fewer than the 8-byte tile header, though the table describes it
  // correctly. The fault is therefore found while decoding the tile, not while checking the table.
  const Bytes bad_tile = make_frame({make_tile(15, {}), Bytes{64, 15, 0, 0, 0}, make_tile(15, {}), make_tile(15, {})});
  // The three stored sizes add up to 4 + 4 + 4 = 12 bytes, but only 11 follow the tile header.
  const Bytes oversized_segments =
      make_frame({make_tile(15, {}), Bytes{64, 15, 0, 4, 0, 4, 0, 4, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11},
                  make_tile(15, {}), make_tile(15, {})});
  struct Case {
    const char* name;
    Bytes frame;
    int width, height;
    std::string message;
  };
  // Offsets in the messages follow from the layout: 0xFFFF + 8 = 65543 for the data start, and
  // 2^22 tiles per row times 2^16 rows = 274877906944. Reading a tile size from the low byte alone
  // (good[97], good[103]) works because these flat tiles are well under 256 bytes. A frame too
  // short for a header fails without any message.
  const Case cases[] = {
      {"shorter than a header", Bytes(good.begin(), good.begin() + 95), 512, 32, ""},
      {"wrong type", with([](Bytes& f) { f[7] = 'g'; }), 512, 32, "prores_raw_dec: not a prrf frame\n"},
      {"header length past the end", with([](Bytes& f) { f[8] = 0xFF, f[9] = 0xFF; }), 512, 32,
       "prores_raw_dec: frame too small for tile table (4 tiles, data_start=65543, frame_size=" +
           std::to_string(good.size()) + ")\n"},
      {"tile table past the end", Bytes(good.begin(), good.begin() + long(table) + 6), 512, 32,
       "prores_raw_dec: frame too small for tile table (4 tiles, data_start=96, frame_size=102)\n"},
      {"absurd tile count", good, 1 << 30, 1 << 20,
       "prores_raw_dec: frame too small for tile table (274877906944 tiles, data_start=96, frame_size=" +
           std::to_string(good.size()) + ")\n"},
      {"tiles missing", Bytes(good.begin(), good.begin() + long(data)), 512, 32,
       "prores_raw_dec: tile 0 overflows frame (offset=104, size=" + std::to_string(good[97]) + ", frame=104)\n"},
      {"last tile one byte short", Bytes(good.begin(), good.end() - 1), 512, 32,
       "prores_raw_dec: tile 3 overflows frame (offset=" + std::to_string(good.size() - good[103]) +
           ", size=" + std::to_string(good[103]) + ", frame=" + std::to_string(good.size() - 1) + ")\n"},
      {"tile of 5 bytes", bad_tile, 512, 32, "prores_raw_dec: parallel tile decode failed\n"},
      {"segments larger than the tile", oversized_segments, 512, 32, "prores_raw_dec: parallel tile decode failed\n"},
      {"no geometry", good, 0, 32, "prores_raw_dec: invalid destination (0x32)\n"},
  };
  for (const Case& c : cases) {
    const Decoded d = decode(c.frame, c.width, c.height);
    EXPECT_EQ(d.rc, -1) << c.name;
    EXPECT_EQ(d.messages, c.message) << c.name;
  }
  // The unedited frame must still decode, which ties each failure above to its own edit or
  // geometry.
  EXPECT_EQ(decode(good, 512, 32).rc, 0);
}

TEST(ProresRawDec, DamagedBytesNeverCrash) {
  std::mt19937 rng(3);
  const Bytes good = build_frame(512, 48, 15, [&](size_t, int, int n) { return random_blocks(rng, n); });
  std::uniform_int_distribution<size_t> where(0, good.size() - 1);
  std::uniform_int_distribution<int> byte(0, 255);
  for (int round = 0; round < 300; ++round) {
    Bytes frame = good;
    // The first half aims at the header and tile table, the second anywhere.
    const size_t span = round < 150 ? 140 : frame.size();
    for (int i = 0; i < 1 + round % 8; ++i) frame[where(rng) % span] = uint8_t(byte(rng));
    const Decoded d = decode(frame, 512, 48);
    // Damage may go unnoticed by the decoder, so both results are accepted; decode still checks
    // the guard past the destination each round.
    ASSERT_TRUE(d.rc == 0 || d.rc == -1);
    if (d.rc == -1) {
      // The frame keeps its length, so the silent refusal of a too short frame cannot occur and a
      // failure has to print exactly one line.
      EXPECT_EQ(std::count(d.messages.begin(), d.messages.end(), '\n'), 1) << d.messages;
    }
  }
}

}  // namespace
