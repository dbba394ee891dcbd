#include "codecs/prores_raw_entropy.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>

#include "base/diag.h"

namespace prores_raw {
namespace {

constexpr uint32_t kMaxPrefixZeros = 31;

// One codeword read bit by bit where need be: right at a segment's end, and for codewords too
// long for one window.
[[gnu::noinline]] uint32_t decode_value_slowly(SegmentReader& reader, uint16_t descriptor) {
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

// The first `count` (0..32) bits of window after its first `skip` (< 64).
[[nodiscard]] inline uint32_t field(uint64_t window, uint32_t skip, uint32_t count) {
  return uint32_t(((window << skip) >> 1) >> (63 - count));
}

// The bits of SegmentReader::window() that are the stream's.
constexpr uint32_t kWindowBits = 57;

// decode_value_slowly on a window of the next kWindowBits bits (with 64 or more left in the
// segment, so no read falls short): the value, with `length` set to the bits consumed, or to
// 0 when the codeword does not fit the window and must be read slowly.
[[gnu::always_inline]] inline uint32_t decode_in_window(uint64_t window, uint16_t descriptor, uint32_t& length) {
  const uint32_t zeros = uint32_t(std::countl_zero(window));
  if (zeros >= kMaxPrefixZeros) {
    length = kMaxPrefixZeros;
    return 0;
  }
  const Codebook book = codebook(descriptor);
  const uint32_t switch_length = uint32_t(book.switch_length);
  if (zeros <= switch_length) {  // at most 30 + 1 + 15 bits
    length = zeros + 1 + uint32_t(book.rice_order);
    return (zeros << book.rice_order) | field(window, zeros + 1, uint32_t(book.rice_order));
  }
  const int64_t bits = std::max<int64_t>(int64_t(book.exp_order) + zeros - switch_length - 1, 0);
  if (bits >= 32) {
    length = zeros + 1;
    return 0;
  }
  length = zeros + 1 + uint32_t(bits);
  if (length > kWindowBits) {
    length = 0;
    return 0;
  }
  return ((1u << bits) | field(window, zeros + 1, uint32_t(bits))) + ((switch_length + 1) << book.rice_order) -
         (1u << book.exp_order);
}

// The slow reader works on a copy, so that the callers' reader never has its address taken and
// stays in registers.
[[gnu::always_inline]] inline uint32_t decode_slowly(SegmentReader& reader, uint16_t descriptor) {
  SegmentReader copy = reader;
  const uint32_t value = decode_value_slowly(copy, descriptor);
  reader = copy;
  return value;
}

// Inlined into the coefficient loops, which keep the reader in registers that way.
[[gnu::always_inline]] inline uint32_t decode_value(SegmentReader& reader, uint16_t descriptor) {
  if (reader.in_fast_region()) {
    uint32_t length = 0;
    const uint32_t value = decode_in_window(reader.window(), descriptor, length);
    if (length != 0) {
      reader.skip(int(length));
      return value;
    }
  }
  return decode_slowly(reader, descriptor);
}

// A non-zero AC value: magnitude - 1, then a sign bit. Sets magnitude.
[[gnu::always_inline]] inline int32_t decode_level(SegmentReader& reader, uint16_t descriptor, uint32_t& magnitude) {
  bool negative = false;
  uint32_t length = 0;
  if (reader.in_fast_region()) {
    const uint64_t window = reader.window();
    magnitude = decode_in_window(window, descriptor, length);
    if (length != 0 && length < kWindowBits) {
      negative = (window << length) >> 63 != 0;
      reader.skip(int(length) + 1);
    } else {
      length = 0;
    }
  }
  if (length == 0) {
    magnitude = decode_slowly(reader, descriptor);
    negative = reader.bits(1) != 0;
  }
  return int32_t(negative ? ~magnitude : magnitude + 1);  // ~m == -(m + 1)
}

// The bits of one codeword, the inverse of decode_value: `length` bits whose leading 0s are the
// prefix. A value with no codeword of at most 32 bits that decode_value accepts is reported and
// given the single bit 1.
struct Codeword {
  uint32_t bits;
  int length;
};

[[gnu::always_inline]] inline Codeword codeword(uint32_t value, uint16_t descriptor) {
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
    length = int(std::bit_width(payload));
    zeros = uint64_t(book.switch_length) + uint64_t(length) - uint64_t(book.exp_order);
  }
  if (zeros >= kMaxPrefixZeros || zeros + uint64_t(length) > 32) [[unlikely]] {
    base::diag("prores_raw_enc: no codeword for %u under codebook 0x%03x\n", value, descriptor);
    return {1, 1};
  }
  return {uint32_t(payload), int(zeros) + length};  // the zeros are the high bits
}

template <size_t N>
[[nodiscard]] uint16_t adapt(const std::array<uint16_t, N>& table, uint32_t value) {
  return table[std::min<size_t>(value, N - 1)];
}

[[gnu::always_inline]] inline void read_dc(SegmentReader& reader, std::span<Block> blocks) {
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

// The AC codebook follows the last level's magnitude through ac_codebook_table, so the coder is
// always in one of a few states (distinct codebooks). Most levels, codeword and sign, take a few
// bits: per state, the decoder maps the next kLevelIndexBits bits to the level they start with,
// and the encoder maps small magnitudes to their codewords, so such a level costs one lookup.
constexpr int kLevelIndexBits = 8;
constexpr uint32_t kTabulatedMagnitudes = 64;
constexpr size_t kMaxAcStates = ac_codebook_table.size() + 1;  // the initial codebook as well

struct LevelCode {
  uint32_t bits;   // the codeword followed by a 0 for the sign bit
  uint8_t length;  // sign bit included; 0: not tabulated
  uint8_t next_state;
};

struct LevelTables {
  // A decoding entry packs the bits used (0: the level does not fit the index, decode it in
  // full), the next state and, in the top 16 bits, the level.
  using Entry = uint32_t;
  std::array<uint8_t, ac_codebook_table.size()> state_after;  // by min(magnitude, 94)
  std::array<uint16_t, kMaxAcStates> descriptor;              // by state
  std::array<std::array<Entry, size_t(1) << kLevelIndexBits>, kMaxAcStates> entries;
  std::array<std::array<LevelCode, kTabulatedMagnitudes>, kMaxAcStates> codes;
  uint8_t initial_state;

  [[nodiscard]] uint8_t next_state(uint32_t magnitude) const {
    return state_after[std::min<size_t>(magnitude, state_after.size() - 1)];
  }
};

[[nodiscard]] uint8_t state_of(LevelTables& tables, size_t& states, uint16_t descriptor) {
  for (size_t state = 0; state < states; ++state)
    if (tables.descriptor[state] == descriptor) return uint8_t(state);
  tables.descriptor[states] = descriptor;
  return uint8_t(states++);
}

void tabulate_decoding(LevelTables& tables, size_t state) {
  for (uint64_t index = 0; index < tables.entries[state].size(); ++index) {
    const uint64_t window = index << (64 - kLevelIndexBits);
    uint32_t length = 0;
    const uint32_t magnitude = decode_in_window(window, tables.descriptor[state], length);
    // The codeword and its sign bit must both lie in the index.
    if (length == 0 || length + 1 > uint32_t(kLevelIndexBits)) continue;
    const bool negative = (window << length) >> 63 != 0;
    const int32_t level = negative ? -int32_t(magnitude) - 1 : int32_t(magnitude) + 1;
    tables.entries[state][index] =
        (uint32_t(uint16_t(level)) << 16) | (uint32_t(tables.next_state(magnitude)) << 8) | (length + 1);
  }
}

void tabulate_encoding(LevelTables& tables, size_t state) {
  for (uint32_t magnitude = 0; magnitude < kTabulatedMagnitudes; ++magnitude) {
    const Codeword word = codeword(magnitude, tables.descriptor[state]);
    if (word.length >= 32) continue;  // the sign bit must fit one put as well
    tables.codes[state][magnitude] = {word.bits << 1, uint8_t(word.length + 1), tables.next_state(magnitude)};
  }
}

[[nodiscard]] LevelTables make_level_tables() {
  LevelTables tables{};
  size_t states = 0;
  tables.initial_state = state_of(tables, states, kInitialAcCodebook);
  for (size_t m = 0; m < ac_codebook_table.size(); ++m)
    tables.state_after[m] = state_of(tables, states, ac_codebook_table[m]);
  for (size_t state = 0; state < states; ++state) {
    tabulate_decoding(tables, state);
    tabulate_encoding(tables, state);
  }
  return tables;
}

[[nodiscard]] const LevelTables& level_tables() {
  static const LevelTables tables = make_level_tables();
  return tables;
}

// decode_level, then the next state. Sets magnitude.
[[gnu::always_inline]] inline int32_t read_level(SegmentReader& reader, const LevelTables& tables, uint8_t& state,
                                                 uint32_t& magnitude) {
  if (reader.in_fast_region()) {
    const LevelTables::Entry entry = tables.entries[state][reader.window() >> (64 - kLevelIndexBits)];
    if (entry != 0) {
      reader.skip(int(entry & 0xFF));
      state = uint8_t(entry >> 8);
      const int32_t level = int16_t(entry >> 16);
      magnitude = uint32_t(level > 0 ? level - 1 : ~level);
      return level;
    }
  }
  const int32_t level = decode_level(reader, tables.descriptor[state], magnitude);
  state = tables.next_state(magnitude);
  return level;
}

// AC values in scan order, interleaved over the blocks: position p (counted from n, after the
// n DC slots) holds scan index p / n of block p % n.
[[gnu::always_inline]] inline void read_ac(SegmentReader& reader, std::span<Block> blocks) {
  const LevelTables& tables = level_tables();
  const int64_t n = int64_t(blocks.size());
  const int64_t end = 64 * n;
  std::array<int32_t, 63 * kMaxSegmentBlocks> list{};
  uint16_t count_codebook = kInitialCountCodebook;
  uint8_t ac_state = tables.initial_state;
  uint16_t run_codebook = kInitialRunCodebook;
  int64_t p = n;
  while (p < end && reader.has_bits()) {
    const uint32_t count = decode_value(reader, count_codebook);
    const int64_t stop = std::min(end, p + int64_t(count));
    uint32_t magnitude = 0;
    for (int64_t q = p; q < stop; ++q) list[size_t(q - n)] = read_level(reader, tables, ac_state, magnitude);
    if (p + int64_t(count) >= end || !reader.has_bits()) break;
    const uint32_t zeros = decode_value(reader, run_codebook);
    run_codebook = adapt(run_codebook_table, zeros);
    p += int64_t(count) + int64_t(zeros) + 1;
    if (p >= end || !reader.has_bits()) break;
    list[size_t(p - n)] = read_level(reader, tables, ac_state, magnitude);
    count_codebook = adapt(count_codebook_table, magnitude);
    ++p;
  }
  for (size_t j = 1; j < 64; ++j)
    for (size_t b = 0; b < blocks.size(); ++b) blocks[b][block_scan[j]] = list[(j - 1) * blocks.size() + b];
}

// A non-zero AC value: magnitude - 1 and its sign bit, put at once when they fit 32 bits.
[[gnu::always_inline]] inline void write_level(BitWriter& writer, int32_t value, const LevelTables& tables,
                                               uint8_t& state) {
  const uint32_t magnitude = uint32_t(std::abs(value)) - 1;
  const uint32_t sign = value < 0 ? 1u : 0u;
  if (magnitude < kTabulatedMagnitudes) {
    const LevelCode code = tables.codes[state][magnitude];
    if (code.length != 0) {
      writer.put(code.bits | sign, code.length);
      state = code.next_state;
      return;
    }
  }
  const Codeword word = codeword(magnitude, tables.descriptor[state]);
  if (word.length < 32) {
    writer.put((word.bits << 1) | sign, word.length + 1);
  } else {
    writer.put(word.bits, word.length);
    writer.put(sign, 1);
  }
  state = tables.next_state(magnitude);
}

[[gnu::always_inline]] inline void put_codeword(BitWriter& writer, uint32_t value, uint16_t descriptor) {
  const Codeword word = codeword(value, descriptor);
  writer.put(word.bits, word.length);
}

[[gnu::always_inline]] inline void write_dc(BitWriter& writer, std::span<const Block> blocks) {
  const int32_t first = blocks[0][0];
  uint32_t value = first >= 1 ? uint32_t(2 * first - 2) : uint32_t(1 - 2 * first);
  put_codeword(writer, value, kFirstDcCodebook);
  bool negative = false;
  for (size_t i = 1; i < blocks.size(); ++i) {
    const uint16_t descriptor = (i & 15) == 1 ? kDcRestartCodebook : adapt(dc_codebook_table, (value + 1) >> 1);
    const int32_t difference = blocks[i][0] - blocks[i - 1][0];
    const uint32_t magnitude = uint32_t(std::abs(difference));
    value = difference == 0 ? 0 : (difference < 0) != negative ? 2 * magnitude - 1 : 2 * magnitude;
    put_codeword(writer, value, descriptor);
    negative = difference < 0;
  }
}

// The mirror of read_ac over the same interleaved list.
[[gnu::always_inline]] inline void write_ac(BitWriter& writer, std::span<const Block> blocks) {
  const size_t n = blocks.size();
  // One zero past the values ends every scan for non-zero values.
  std::array<int32_t, 63 * kMaxSegmentBlocks + 1> list{};
  for (size_t b = 0; b < n; ++b)
#pragma GCC unroll 63
    for (size_t j = 1; j < 64; ++j) list[(j - 1) * n + b] = blocks[b][block_scan[j]];
  const size_t end = 63 * n;
  size_t last_nonzero = end;  // one past the last non-zero value; trailing zeros are not coded
  while (last_nonzero > 0 && list[last_nonzero - 1] == 0) --last_nonzero;
  uint16_t count_codebook = kInitialCountCodebook;
  const LevelTables& tables = level_tables();
  uint8_t ac_state = tables.initial_state;
  uint16_t run_codebook = kInitialRunCodebook;
  size_t i = 0;
  while (i < last_nonzero) {
    size_t count = 0;
    while (list[i + count] != 0) ++count;
    put_codeword(writer, uint32_t(count), count_codebook);
    for (size_t c = 0; c < count; ++c) write_level(writer, list[i++], tables, ac_state);
    if (i >= last_nonzero) break;
    size_t zeros = 0;
    while (list[i + zeros] == 0) ++zeros;
    const uint32_t run = uint32_t(zeros - 1);
    put_codeword(writer, run, run_codebook);
    run_codebook = adapt(run_codebook_table, run);
    i += zeros;
    const uint32_t magnitude = uint32_t(std::abs(list[i])) - 1;
    write_level(writer, list[i++], tables, ac_state);
    count_codebook = adapt(count_codebook_table, magnitude);
  }
}

}  // namespace

size_t BitWriter::emit(std::span<uint8_t> buffer, size_t produced, uint32_t bits, int bytes) {
  for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8, ++produced)
    if (produced < buffer.size()) buffer[produced] = uint8_t(bits >> shift);
  return produced;
}

size_t BitWriter::flush() {
  if (pending_ % 8 != 0) put(0, 8 - pending_ % 8);
  const int bytes = pending_ / 8;
  pending_ = 0;
  produced_ = emit(buffer_, produced_, uint32_t(accumulator_), bytes);
  return produced_;
}

void put_value(BitWriter& writer, uint32_t value, uint16_t descriptor) { put_codeword(writer, value, descriptor); }

void write_component(BitWriter& writer, std::span<const Block> blocks) {
  if (blocks.empty()) return;
  BitWriter local = writer;  // stays in registers
  write_dc(local, blocks);
  write_ac(local, blocks);
  writer = local;
}

uint32_t read_value(SegmentReader& reader, uint16_t descriptor) { return decode_value(reader, descriptor); }

void read_component(SegmentReader& reader, std::span<Block> blocks) {
  if (blocks.empty()) return;
  // Every coefficient is written below (the AC ones from a zeroed list), so no block needs
  // clearing first; a local reader stays in registers.
  SegmentReader local = reader;
  read_dc(local, blocks);
  read_ac(local, blocks);
  reader = local;
}

}  // namespace prores_raw
