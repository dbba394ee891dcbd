#include "codecs/prores_raw_entropy.h"

#include <algorithm>
#include <bit>
#include <cstdlib>

#include "base/diag.h"

namespace prores_raw {
namespace {

constexpr uint32_t kMaxPrefixZeros = 31;

// Inlined into the coefficient loops, which keep the reader in registers that way.
[[gnu::always_inline]] inline uint32_t decode_value(SegmentReader& reader, uint16_t descriptor) {
  uint32_t zeros = 0;
  if (reader.remaining() >= 32) {
    // The whole prefix is in view: count it at once, consuming what the bit loop would.
    zeros = uint32_t(std::countl_zero(reader.peek32()));
    if (zeros >= kMaxPrefixZeros) {
      reader.skip(int(kMaxPrefixZeros));
      return 0;
    }
    reader.skip(int(zeros) + 1);
  } else {
    for (;;) {
      if (!reader.has_bits()) return 0;
      if (reader.bits(1) != 0) break;
      if (++zeros == kMaxPrefixZeros) return 0;
    }
  }
  const Codebook book = codebook(descriptor);
  const uint32_t switch_length = uint32_t(book.switch_length);
  if (zeros <= switch_length) return (zeros << book.rice_order) | reader.bits(book.rice_order);
  const int64_t length = std::max<int64_t>(int64_t(book.exp_order) + zeros - switch_length - 1, 0);
  if (length >= 32) return 0;
  const int bits = int(length);
  return ((1u << bits) | reader.bits(bits)) + ((switch_length + 1) << book.rice_order) - (1u << book.exp_order);
}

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
  uint32_t value = decode_value(reader, kFirstDcCodebook);
  uint32_t dc = 1u + ((value >> 1) ^ (0u - (value & 1)));
  blocks[0][0] = int32_t(dc);
  bool negative = false;
  for (size_t i = 1; i < blocks.size(); ++i) {
    const uint16_t descriptor = (i & 15) == 1 ? kDcRestartCodebook : adapt(dc_codebook_table, (value + 1) >> 1);
    value = decode_value(reader, descriptor);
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
    const uint32_t count = decode_value(reader, count_codebook);
    for (int64_t i = 0; i < int64_t(count) && p + i < end; ++i) {
      const uint32_t magnitude = decode_value(reader, ac_codebook);
      list[size_t(p - n + i)] = read_level(reader, magnitude);
      ac_codebook = adapt(ac_codebook_table, magnitude);
    }
    if (p + int64_t(count) >= end || !reader.has_bits()) break;
    const uint32_t zeros = decode_value(reader, run_codebook);
    run_codebook = adapt(run_codebook_table, zeros);
    p += int64_t(count) + int64_t(zeros) + 1;
    if (p >= end || !reader.has_bits()) break;
    const uint32_t magnitude = decode_value(reader, ac_codebook);
    list[size_t(p - n)] = read_level(reader, magnitude);
    count_codebook = adapt(count_codebook_table, magnitude);
    ac_codebook = adapt(ac_codebook_table, magnitude);
    ++p;
  }
  for (size_t j = 1; j < 64; ++j)
    for (size_t b = 0; b < blocks.size(); ++b) blocks[b][block_scan[j]] = list[(j - 1) * blocks.size() + b];
}

void write_level(BitWriter& writer, int32_t value, uint16_t& ac_codebook) {
  const uint32_t magnitude = uint32_t(std::abs(value)) - 1;
  put_value(writer, magnitude, ac_codebook);
  writer.put(value < 0 ? 1 : 0, 1);
  ac_codebook = adapt(ac_codebook_table, magnitude);
}

void write_dc(BitWriter& writer, std::span<const Block> blocks) {
  const int32_t first = blocks[0][0];
  uint32_t value = first >= 1 ? uint32_t(2 * first - 2) : uint32_t(1 - 2 * first);
  put_value(writer, value, kFirstDcCodebook);
  bool negative = false;
  for (size_t i = 1; i < blocks.size(); ++i) {
    const uint16_t descriptor = (i & 15) == 1 ? kDcRestartCodebook : adapt(dc_codebook_table, (value + 1) >> 1);
    const int32_t difference = blocks[i][0] - blocks[i - 1][0];
    const uint32_t magnitude = uint32_t(std::abs(difference));
    value = difference == 0 ? 0 : (difference < 0) != negative ? 2 * magnitude - 1 : 2 * magnitude;
    put_value(writer, value, descriptor);
    negative = difference < 0;
  }
}

// The mirror of read_ac over the same interleaved list.
void write_ac(BitWriter& writer, std::span<const Block> blocks) {
  const size_t n = blocks.size();
  std::array<int32_t, 63 * kMaxSegmentBlocks> list{};
  for (size_t j = 1; j < 64; ++j)
    for (size_t b = 0; b < n; ++b) list[(j - 1) * n + b] = blocks[b][block_scan[j]];
  const size_t end = 63 * n;
  size_t last_nonzero = end;  // one past the last non-zero value; trailing zeros are not coded
  while (last_nonzero > 0 && list[last_nonzero - 1] == 0) --last_nonzero;
  uint16_t count_codebook = kInitialCountCodebook;
  uint16_t ac_codebook = kInitialAcCodebook;
  uint16_t run_codebook = kInitialRunCodebook;
  size_t i = 0;
  while (i < last_nonzero) {
    size_t count = 0;
    while (i + count < end && list[i + count] != 0) ++count;
    put_value(writer, uint32_t(count), count_codebook);
    for (size_t c = 0; c < count; ++c) write_level(writer, list[i++], ac_codebook);
    if (i >= last_nonzero) break;
    size_t zeros = 0;
    while (list[i + zeros] == 0) ++zeros;
    const uint32_t run = uint32_t(zeros - 1);
    put_value(writer, run, run_codebook);
    run_codebook = adapt(run_codebook_table, run);
    i += zeros;
    const uint32_t magnitude = uint32_t(std::abs(list[i])) - 1;
    write_level(writer, list[i++], ac_codebook);
    count_codebook = adapt(count_codebook_table, magnitude);
  }
}

}  // namespace

void BitWriter::emit(uint8_t byte) {
  if (produced_ < buffer_.size()) buffer_[produced_] = byte;
  ++produced_;
}

void BitWriter::put(uint32_t value, int count) {
  accumulator_ = (accumulator_ << count) | (uint64_t(value) & ((uint64_t(1) << count) - 1));
  pending_ += count;
  while (pending_ >= 8) {
    pending_ -= 8;
    emit(uint8_t(accumulator_ >> pending_));
  }
}

size_t BitWriter::flush() {
  if (pending_ > 0) put(0, 8 - pending_);
  return produced_;
}

void put_value(BitWriter& writer, uint32_t value, uint16_t descriptor) {
  const Codebook book = codebook(descriptor);
  const uint64_t rice_limit = uint64_t(book.switch_length + 1) << book.rice_order;
  // The codeword is `zeros` 0 bits, then `payload` in `length` bits (its leading 1 included).
  uint64_t zeros = 0, payload = 0;
  int length = 0;
  if (value < rice_limit) {
    zeros = value >> book.rice_order;
    length = book.rice_order + 1;
    payload = (uint64_t(1) << book.rice_order) | (value & ((1u << book.rice_order) - 1));
  } else {
    payload = uint64_t(value) - rice_limit + (uint64_t(1) << book.exp_order);
    length = std::bit_width(payload);
    zeros = uint64_t(book.switch_length) + uint64_t(length) - uint64_t(book.exp_order);
  }
  if (zeros >= kMaxPrefixZeros || zeros + uint64_t(length) > 32) {
    base::diag("prores_raw_enc: no codeword for %u under codebook 0x%03x\n", value, descriptor);
    writer.put(1, 1);
    return;
  }
  writer.put(uint32_t(payload), int(zeros) + length);  // the zeros are the high bits
}

void write_component(BitWriter& writer, std::span<const Block> blocks) {
  if (blocks.empty()) return;
  write_dc(writer, blocks);
  write_ac(writer, blocks);
}

uint32_t read_value(SegmentReader& reader, uint16_t descriptor) { return decode_value(reader, descriptor); }

void read_component(SegmentReader& reader, std::span<Block> blocks) {
  for (Block& block : blocks) block.fill(0);
  if (blocks.empty()) return;
  read_dc(reader, blocks);
  read_ac(reader, blocks);
}

}  // namespace prores_raw
