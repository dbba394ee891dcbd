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
// what remains yields 0 and consumes nothing, so a truncated segment decodes as zeros.
class SegmentReader {
 public:
  explicit SegmentReader(std::span<const uint8_t> bytes) : bytes_(bytes), remaining_(bytes.size() * 8) {}

  [[nodiscard]] bool has_bits() const { return remaining_ > 0; }
  [[nodiscard]] size_t remaining() const { return remaining_; }

  // The next 32 bits without consuming them; positions past the end read as 0.
  [[nodiscard]] uint32_t peek32() {
    refill();
    return uint32_t(cache_ >> 32);
  }
  // Consumes count (0..32, at most remaining()) bits already seen through peek32.
  void skip(int count) {
    cache_ <<= count;
    fill_ -= count;
    remaining_ -= size_t(count);
  }
  [[nodiscard]] uint32_t bits(int count) {
    if (count == 0 || size_t(count) > remaining_) return 0;
    const uint32_t value = uint32_t(peek32() >> (32 - count));
    skip(count);
    return value;
  }

 private:
  // Leaves at least 32 bits in the cache, or all that remain.
  void refill() {
    if (fill_ >= 32) return;
    if (bytes_.size() - pos_ >= 8) {
      // Bits past the whole bytes taken are the stream's own, so the next load may overlap them.
      uint64_t word;
      std::memcpy(&word, bytes_.data() + pos_, sizeof word);
      cache_ |= load_big_endian(word) >> fill_;
      const int taken = (63 - fill_) >> 3;
      pos_ += size_t(taken);
      fill_ += 8 * taken;
      return;
    }
    while (fill_ <= 56 && pos_ < bytes_.size()) {
      cache_ |= uint64_t(bytes_[pos_++]) << (56 - fill_);
      fill_ += 8;
    }
  }
  [[nodiscard]] static uint64_t load_big_endian(uint64_t word) {
    if constexpr (std::endian::native == std::endian::little) return __builtin_bswap64(word);
    return word;
  }

  std::span<const uint8_t> bytes_;
  size_t pos_ = 0;
  uint64_t cache_ = 0;  // the next bits at the top
  int fill_ = 0;        // bits of cache_ taken from whole bytes
  size_t remaining_;
};

// MSB-first bit writer over a fixed buffer: a 64-bit accumulator emits each completed byte.
// Bytes beyond the buffer are dropped but counted, so a caller can tell a cut segment.
class BitWriter {
 public:
  explicit BitWriter(std::span<uint8_t> buffer) : buffer_(buffer) {}

  void put(uint32_t value, int count);  // the low count (0..32) bits of value
  // Completes a partial last byte with zero bits; the bytes produced, dropped ones included.
  [[nodiscard]] size_t flush();
  [[nodiscard]] bool overflowed() const { return produced_ > buffer_.size(); }

 private:
  void emit(uint8_t byte);
  std::span<uint8_t> buffer_;
  uint64_t accumulator_ = 0;
  int pending_ = 0;  // bits in the accumulator not yet emitted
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
