#include "codecs/prores_raw_entropy.h"

#include <algorithm>

namespace prores_raw {
namespace {

constexpr uint32_t kMaxPrefixZeros = 31;

template <size_t N>
[[nodiscard]] uint16_t adapt(const std::array<uint16_t, N>& table, uint32_t value) {
  return table[std::min<size_t>(value, N - 1)];
}

// A non-zero AC value: magnitude - 1, then a sign bit.
[[nodiscard]] int32_t read_level(SegmentReader& reader, uint32_t magnitude) {
  const bool negative = reader.bits(1) != 0;
  return int32_t(negative ? ~magnitude : magnitude + 1);  // ~m == -(m + 1)
}

void read_dc(SegmentReader& reader, std::span<Block> blocks) {
  uint32_t value = read_value(reader, kFirstDcCodebook);
  uint32_t dc = 1u + ((value >> 1) ^ (0u - (value & 1)));
  blocks[0][0] = int32_t(dc);
  bool negative = false;
  for (size_t i = 1; i < blocks.size(); ++i) {
    const uint16_t descriptor = (i & 15) == 1 ? kDcRestartCodebook : adapt(dc_codebook_table, (value + 1) >> 1);
    value = read_value(reader, descriptor);
    const uint32_t magnitude = (value + 1) >> 1;
    // The sign is coded relative to the previous difference's sign.
    const int32_t difference = int32_t(((value & 1) != 0) != negative ? 0u - magnitude : magnitude);
    negative = difference < 0;
    dc += uint32_t(difference);
    blocks[i][0] = int32_t(dc);
  }
}

// AC values in scan order, interleaved over the blocks: position p (counted from n, after the
// n DC slots) holds scan index p / n of block p % n.
void read_ac(SegmentReader& reader, std::span<Block> blocks) {
  const int64_t n = int64_t(blocks.size());
  const int64_t end = 64 * n;
  std::array<int32_t, 63 * kMaxSegmentBlocks> list{};
  uint16_t count_codebook = kInitialCountCodebook;
  uint16_t ac_codebook = kInitialAcCodebook;
  uint16_t run_codebook = kInitialRunCodebook;
  int64_t p = n;
  while (p < end && reader.has_bits()) {
    const uint32_t count = read_value(reader, count_codebook);
    for (int64_t i = 0; i < int64_t(count) && p + i < end; ++i) {
      const uint32_t magnitude = read_value(reader, ac_codebook);
      list[size_t(p - n + i)] = read_level(reader, magnitude);
      ac_codebook = adapt(ac_codebook_table, magnitude);
    }
    if (p + int64_t(count) >= end || !reader.has_bits()) break;
    const uint32_t zeros = read_value(reader, run_codebook);
    run_codebook = adapt(run_codebook_table, zeros);
    p += int64_t(count) + int64_t(zeros) + 1;
    if (p >= end || !reader.has_bits()) break;
    const uint32_t magnitude = read_value(reader, ac_codebook);
    list[size_t(p - n)] = read_level(reader, magnitude);
    count_codebook = adapt(count_codebook_table, magnitude);
    ac_codebook = adapt(ac_codebook_table, magnitude);
    ++p;
  }
  for (size_t j = 1; j < 64; ++j)
    for (size_t b = 0; b < blocks.size(); ++b) blocks[b][block_scan[j]] = list[(j - 1) * blocks.size() + b];
}

}  // namespace

uint32_t read_value(SegmentReader& reader, uint16_t descriptor) {
  uint32_t zeros = 0;
  for (;;) {
    if (!reader.has_bits()) return 0;
    if (reader.bits(1) != 0) break;
    if (++zeros == kMaxPrefixZeros) return 0;
  }
  const Codebook book = codebook(descriptor);
  const uint32_t switch_length = uint32_t(book.switch_length);
  if (zeros <= switch_length) return (zeros << book.rice_order) | reader.bits(book.rice_order);
  const int64_t length = std::max<int64_t>(int64_t(book.exp_order) + zeros - switch_length - 1, 0);
  if (length >= 32) return 0;
  const int bits = int(length);
  return ((1u << bits) | reader.bits(bits)) + ((switch_length + 1) << book.rice_order) - (1u << book.exp_order);
}

void read_component(SegmentReader& reader, std::span<Block> blocks) {
  for (Block& block : blocks) block.fill(0);
  if (blocks.empty()) return;
  read_dc(reader, blocks);
  read_ac(reader, blocks);
}

}  // namespace prores_raw
