// The entropy code of ProRes RAW component segments: adaptive Golomb-Rice / exp-Golomb
// codewords, DC values as signed differences, AC values as alternating runs of non-zero values
// and zeros in a scan that interleaves all blocks of the segment.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace prores_raw {

constexpr int kBlockCoefficients = 64;
constexpr int kMaxSegmentBlocks = 16;  // 256-pixel tile, 16-pixel blocks
using Block = std::array<int32_t, kBlockCoefficients>;

// A codebook descriptor packs three fields: bits 0-3 rice order, 4-7 exp-Golomb order,
// 8-15 the prefix length up to which the rice form is used.
struct Codebook {
  int rice_order;
  int exp_order;
  int switch_length;
};
[[nodiscard]] constexpr Codebook codebook(uint16_t descriptor) {
  return {descriptor & 15, (descriptor >> 4) & 15, descriptor >> 8};
}

constexpr uint16_t kFirstDcCodebook = 700;
constexpr uint16_t kDcRestartCodebook = 100;  // every 16th difference, starting with the second
constexpr uint16_t kInitialCountCodebook = 66;
constexpr uint16_t kInitialAcCodebook = 49;
constexpr uint16_t kInitialRunCodebook = 0;

// Adaptation: the next codebook is picked by the last decoded value (clamped to the table).
extern const std::array<uint16_t, 13> dc_codebook_table;
extern const std::array<uint16_t, 95> ac_codebook_table;
extern const std::array<uint16_t, 28> run_codebook_table;
extern const std::array<uint16_t, 15> count_codebook_table;
extern const std::array<uint8_t, 64> block_scan;  // raster index by scan position
extern const std::array<int32_t, 64> dequant_matrix;

// The bits of one segment, MSB first, with an exact count of what is left: a read longer than
// what remains yields 0 and consumes nothing, so a truncated segment decodes as zeros. The
// position is a bit count; a view of the next bits is one unaligned load away except in the
// last 8 bytes, so reading keeps no cache to maintain.
class SegmentReader {
 public:
  explicit SegmentReader(std::span<const uint8_t> bytes)
      : bytes_(bytes), size_(bytes.size() * 8), fast_end_(bytes.size() >= 8 ? (bytes.size() - 8) * 8 : 0) {}

  [[nodiscard]] bool has_bits() const { return position_ < size_; }
  [[nodiscard]] size_t remaining() const { return size_ - position_; }

  // Whether window() may be used: at least 57 bits in view and 64 left in the segment.
  [[nodiscard]] bool in_fast_region() const { return position_ < fast_end_; }
  // The next 64 bits, of which the first 57 are the stream's; only in_fast_region().
  [[nodiscard]] uint64_t window() const { return load_big_endian(bytes_.data() + position_ / 8) << (position_ % 8); }

  // The next 32 bits without consuming them; positions past the end read as 0.
  [[nodiscard]] uint32_t peek32() const {
    if (in_fast_region()) return uint32_t(window() >> 32);
    uint64_t bits = 0;
    for (size_t byte = position_ / 8, shift = 56; byte < bytes_.size() && shift < 64; ++byte, shift -= 8)
      bits |= uint64_t(bytes_[byte]) << shift;
    return uint32_t((bits << (position_ % 8)) >> 32);
  }
  // Consumes count (0..64, at most remaining()) bits already seen.
  void skip(int count) { position_ += size_t(count); }
  [[nodiscard]] uint32_t bits(int count) {
    if (count == 0 || size_t(count) > remaining()) return 0;
    const uint32_t value = peek32() >> (32 - count);
    skip(count);
    return value;
  }

 private:
  [[nodiscard]] static uint64_t load_big_endian(const uint8_t* at) {
    uint64_t word;
    std::memcpy(&word, at, sizeof word);
    if constexpr (std::endian::native == std::endian::little) return __builtin_bswap64(word);
    return word;
  }

  std::span<const uint8_t> bytes_;
  size_t position_ = 0;  // bits consumed
  size_t size_;          // bits in the segment
  size_t fast_end_;      // positions below this have 8 whole bytes from position_ / 8 on
};

// MSB-first bit writer over a fixed buffer: a 64-bit accumulator emits 32 bits at a time, so a
// codeword costs a shift and an or. Bytes beyond the buffer are dropped but counted, so a caller
// can tell a cut segment.
class BitWriter {
 public:
  explicit BitWriter(std::span<uint8_t> buffer) : buffer_(buffer) {}

  // The low count (0..32) bits of value.
  void put(uint32_t value, int count) {
    accumulator_ = (accumulator_ << count) | (uint64_t(value) & ((uint64_t(1) << count) - 1));
    pending_ += count;
    if (pending_ >= 32) emit_word();
  }
  // Completes a partial last byte with zero bits; the bytes produced, dropped ones included.
  [[nodiscard]] size_t flush();
  // Whether the whole bytes put so far exceed the buffer.
  [[nodiscard]] bool overflowed() const { return produced_ + size_t(pending_ / 8) > buffer_.size(); }

 private:
  void emit_word() {
    pending_ -= 32;
    const uint32_t word = uint32_t(accumulator_ >> pending_);
    if (produced_ + 4 <= buffer_.size()) {
      const uint32_t big_endian = std::endian::native == std::endian::little ? __builtin_bswap32(word) : word;
      std::memcpy(buffer_.data() + produced_, &big_endian, sizeof big_endian);
      produced_ += 4;
    } else {
      produced_ = emit(buffer_, produced_, word, 4);
    }
  }
  // The low `bytes` bytes of bits, most significant first, from byte `produced` of buffer on
  // (only those inside it stored); the count after them. Static, so a writer held in
  // registers need not be written back for it.
  [[nodiscard]] static size_t emit(std::span<uint8_t> buffer, size_t produced, uint32_t bits, int bytes);
  std::span<uint8_t> buffer_;
  uint64_t accumulator_ = 0;  // the last pending_ bits put, at the bottom
  int pending_ = 0;           // bits not yet emitted, always under 32 between calls
  size_t produced_ = 0;
};

// A codeword never exceeds 32 bits and a coefficient costs at most three of them plus a sign
// bit (a run count, a zero run and its level), which bounds any segment.
constexpr size_t kMaxSegmentBytes = (size_t(kBlockCoefficients) * kMaxSegmentBlocks * (3 * 32 + 1) + 7) / 8;

// Writes one codeword, the inverse of read_value. A value with no codeword of at most 32 bits
// that read_value accepts is reported (one "prores_raw_enc: " line) and written as a single 1
// bit; no value from 12-bit samples quantised by 7 gets there.
void put_value(BitWriter& writer, uint32_t value, uint16_t descriptor);

// Codes blocks.size() (1..16) quantised blocks, raster order inside each, as read_component
// reads them; trailing zeros of the scan are not coded.
void write_component(BitWriter& writer, std::span<const Block> blocks);

// One codeword. A prefix of 31 zeros, or running out of bits, reads as 0. Arithmetic is
// modulo 2^32 so hostile codewords stay defined.
[[nodiscard]] uint32_t read_value(SegmentReader& reader, uint16_t descriptor);

// The quantised coefficients of blocks.size() (1..16) blocks, raster order inside each block.
// Whatever the segment does not code stays 0; a corrupt segment never fails.
void read_component(SegmentReader& reader, std::span<Block> blocks);

}  // namespace prores_raw
