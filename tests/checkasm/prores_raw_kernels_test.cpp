// Every ProRes RAW block kernel the CPU can run against its reference, on random and extreme
// blocks: integer results, so the same bits or a failure. The decoder's store must leave the
// other CFA sites of each span as they were.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "codecs/prores_raw_idct.h"
#include "tests/checkasm/kernel_levels.h"

namespace {

using prores_raw::Block;
using prores_raw::BlockKernels;

constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
constexpr int32_t kMax = std::numeric_limits<int32_t>::max();

// Blocks of every shape the kernels meet: hostile coefficients (the decoder's input is the
// file's), DC-only rows (the inverse's shortcut), and plain random values in given ranges.
std::vector<Block> coefficient_blocks(std::mt19937& rng) {
  std::vector<Block> blocks;
  // Appends count blocks with each coefficient drawn from lo to hi, both ends included.
  const auto fill = [&](int32_t lo, int32_t hi, int count) {
    std::uniform_int_distribution<int32_t> value(lo, hi);
    for (int n = 0; n < count; ++n) {
      Block b;
      for (int32_t& v : b) v = value(rng);
      blocks.push_back(b);
    }
  };
  fill(-64, 64, 200);
  fill(-4096, 4096, 200);
  // The full int32_t range, where sums and products in a kernel can exceed 32 bits; the copies
  // must agree there too.
  fill(kMin, kMax, 200);
  for (const int32_t v : {0, 1, -1, kMin, kMax, kMin + 1, 1 << 16, -(1 << 16)}) {
    Block b;
    b.fill(v);
    blocks.push_back(b);
    Block alternating;
    // Even positions take ~v and odd ones v. For kMin that is kMax beside kMin, the widest swing
    // an int32_t allows; for 0 it is -1 beside 0.
    for (size_t i = 0; i < 64; ++i) alternating[i] = i % 2 ? v : ~v;
    blocks.push_back(alternating);
  }
  std::uniform_int_distribution<int32_t> dc(kMin, kMax);
  for (int n = 0; n < 50; ++n) {
    Block b{};
    // Only the first coefficient of each row is set; the rest stay zero from the initialiser.
    for (size_t r = 0; r < 8; ++r) b[8 * r] = dc(rng);
    // Odd n spoils one row: n = 13 sets index 8 * 5 + 3 = 43, in row 5, so flat and other rows
    // meet in one block.
    if (n % 2) b[8 * size_t(n % 8) + 3] = 1;  // one row that is not flat
    blocks.push_back(b);
  }
  return blocks;
}

// 12-bit sample blocks: random, flat at either end, and full-swing patterns that ring.
std::vector<Block> sample_blocks(std::mt19937& rng) {
  std::vector<Block> blocks;
  std::uniform_int_distribution<int32_t> sample(0, 4095), narrow(1900, 2200);
  for (int n = 0; n < 300; ++n) {
    Block b;
    // Every third block stays within 1900 to 2200, a low-contrast block; the others use the whole
    // 12-bit range.
    for (int32_t& v : b) v = n % 3 ? sample(rng) : narrow(rng);
    blocks.push_back(b);
  }
  for (const int32_t v : {0, 4095, 2048}) {
    Block b;
    b.fill(v);
    blocks.push_back(b);
  }
  for (size_t pattern = 0; pattern < 4; ++pattern) {
    Block b;
    for (size_t i = 0; i < 64; ++i) {
      const size_t r = i / 8, c = i % 8;
      // In order: a checkerboard, a vertical edge between columns 3 and 4, a diagonal line, and a
      // single high sample at index 27, which is row 3, column 3.
      const bool high = pattern == 0 ? (r + c) % 2 : pattern == 1 ? c >= 4 : pattern == 2 ? r == c : i == 27;
      b[i] = high ? 4095 : 0;
    }
    blocks.push_back(b);
  }
  return blocks;
}

// One entry per level the CPU allows, in the order of fast_kernel_levels(), so the level number in
// a failure message is an index into that list. It can be empty.
std::vector<BlockKernels> fast_copies() {
  std::vector<BlockKernels> copies;
  for (const auto& level : testsupport::fast_kernel_levels())
    copies.push_back(prores_raw::block_kernels_for(level.flags));
  return copies;
}

// GoogleTest builds a new fixture for each test, so rng restarts from the same seed and a reported
// block number means the same block whichever tests run. The members are initialised before SetUp,
// which can therefore look at fast, and a skip there keeps the test body from running.
class ProresRawKernels : public ::testing::Test {
 protected:
  void SetUp() override {
    if (fast.empty()) GTEST_SKIP() << "QUENRA_CPUMASK allows no fast copy: only the references run";
  }
  // Flags of 0 select the reference kernels.
  const BlockKernels ref = prores_raw::block_kernels_for(0);
  const std::vector<BlockKernels> fast = fast_copies();
  std::mt19937 rng{20261221};
};

TEST_F(ProresRawKernels, TransformsAndQuantiserGiveTheReferenceBits) {
  const std::vector<Block> coefficients = coefficient_blocks(rng), samples = sample_blocks(rng);
  for (size_t level = 0; level < fast.size(); ++level) {
    const BlockKernels& k = fast[level];
    for (size_t n = 0; n < coefficients.size(); ++n) {
      // The kernels work in place, so each side needs its own copy of the input.
      Block expected = coefficients[n], got = coefficients[n];
      ref.inverse_transform(expected);
      k.inverse_transform(got);
      ASSERT_EQ(got, expected) << "inverse_transform, level " << level << ", block " << n;
      // Both blocks are refilled because the inverse transform overwrote them. The quantiser thus
      // sees the raw coefficients, extremes included, not transformed ones.
      expected = got = coefficients[n];
      ref.quantise(expected);
      k.quantise(got);
      ASSERT_EQ(got, expected) << "quantise, level " << level << ", block " << n;
    }
    for (size_t n = 0; n < samples.size(); ++n) {
      Block expected = samples[n], got = samples[n];
      ref.forward_transform(expected);
      k.forward_transform(got);
      ASSERT_EQ(got, expected) << "forward_transform, level " << level << ", block " << n;
    }
  }
}

TEST_F(ProresRawKernels, OvershootLimiterGivesTheReferenceBits) {
  std::uniform_int_distribution<int32_t> margin(0, 300);
  for (const Block& source : sample_blocks(rng)) {
    // The reference alone prepares the limiter's input, so a mismatch below can only come from
    // limit_overshoot. The copy leaves source intact for the minimum and maximum taken from it.
    Block quantised = source;
    ref.forward_transform(quantised);
    ref.quantise(quantised);
    const auto [lo, hi] = std::minmax_element(source.begin(), source.end());
    // The block's own range, and narrower ones that force both the scaling and the trimming.
    const std::array<std::array<int32_t, 2>, 3> ranges = {
        {{*lo, *hi}, {*lo + margin(rng), *hi - margin(rng)}, {*hi - 1, *hi}}};
    // The margins can cross on a block of little contrast: flat 2048 with margins 100 and 50 gives
    // 2148..1998. The copies must agree on such ranges as well, and on the last one, which is a
    // single step wide.
    for (const auto& [minimum, maximum] : ranges)
      for (size_t level = 0; level < fast.size(); ++level) {
        Block expected = quantised, got = quantised;
        ref.limit_overshoot(expected, minimum, maximum);
        fast[level].limit_overshoot(got, minimum, maximum);
        ASSERT_EQ(got, expected) << "level " << level << ", range " << minimum << ".." << maximum;
      }
  }
}

// A strip of 8 rows of `stride` samples, the block's span 16 samples wide at column 8.
constexpr size_t kStride = 40, kColumn = 8;

TEST_F(ProresRawKernels, DecoderStoreGivesTheReferenceSamplesAndLeavesTheOtherSites) {
  std::uniform_int_distribution<uint32_t> factor(0, 0xFFFFFFFFu), small_factor(0, 64);
  std::uniform_int_distribution<int> background(0, 65535);
  const std::vector<Block> coefficients = coefficient_blocks(rng);
  for (size_t n = 0; n < coefficients.size(); ++n) {
    std::array<uint32_t, 64> factors;
    // Odd blocks use factors from all 32 bits, even ones from 0 to 64, so both huge and small
    // products occur.
    for (uint32_t& f : factors) f = n % 2 ? factor(rng) : small_factor(rng);
    std::vector<uint16_t> strip(8 * kStride);
    for (uint16_t& v : strip) v = uint16_t(background(rng));
    for (const bool odd_sites : {false, true})
      for (size_t level = 0; level < fast.size(); ++level) {
        // Both sides start from the same random background, so a stray write anywhere in the strip
        // breaks the equality.
        std::vector<uint16_t> expected = strip, got = strip;
        ref.reconstruct_into(coefficients[n], factors, expected.data() + kColumn, kStride, odd_sites);
        fast[level].reconstruct_into(coefficients[n], factors, got.data() + kColumn, kStride, odd_sites);
        ASSERT_EQ(got, expected) << "level " << level << ", block " << n << ", odd sites " << odd_sites;
        for (size_t i = 0; i < strip.size(); ++i) {
          const size_t column = i % kStride;
          // The block owns 8 samples per row, every second column of 8 to 23: 8, 10, ... 22 for
          // even sites and 9, 11, ... 23 for odd ones.
          const bool site = column >= kColumn && column < kColumn + 16 && (column - kColumn) % 2 == size_t(odd_sites);
          if (!site) {
            // Equality with the reference is not enough here, since it would also hold if both
            // copies overwrote the same foreign sample.
            ASSERT_EQ(got[i], strip[i]) << "sample " << i << " is not the block's";
          }
        }
      }
  }
}

TEST_F(ProresRawKernels, EncoderBlockStepGivesTheReferenceCoefficients) {
  std::uniform_int_distribution<int> sample(0, 65535);
  std::vector<std::vector<uint16_t>> strips;
  for (int n = 0; n < 200; ++n) {
    std::vector<uint16_t> strip(8 * kStride);
    for (uint16_t& v : strip) v = uint16_t(sample(rng));
    strips.push_back(strip);
  }
  for (const uint16_t v : {uint16_t(0), uint16_t(65535), uint16_t(32768)}) strips.emplace_back(8 * kStride, v);
  std::vector<uint16_t> stripes(8 * kStride);
  // Stripes two samples wide, so that taking every second column still alternates: columns 8, 10,
  // 12 read 0, 65535, 0, and so do 9, 11, 13. One-sample stripes would look flat to either set of
  // sites. The stride of 40 is a multiple of 4, which lines the stripes up from row to row.
  for (size_t i = 0; i < stripes.size(); ++i) stripes[i] = (i / 2) % 2 ? 65535 : 0;
  strips.push_back(stripes);
  for (size_t n = 0; n < strips.size(); ++n)
    for (const bool odd_sites : {false, true})
      for (size_t level = 0; level < fast.size(); ++level) {
        // Neither block is initialised, so quantise_block has to write all 64 coefficients for the
        // comparison to mean anything.
        Block expected, got;
        ref.quantise_block(strips[n].data() + kColumn, kStride, odd_sites, expected);
        fast[level].quantise_block(strips[n].data() + kColumn, kStride, odd_sites, got);
        ASSERT_EQ(got, expected) << "level " << level << ", strip " << n << ", odd sites " << odd_sites;
      }
}

}  // namespace
