#include <algorithm>
#include <array>
#include <cstring>
#include <span>
#include <utility>
#include <vector>

#include "base/byte_reader.h"
#include "base/cpu.h"
#include "codecs/ljpeg.h"
#include "codecs/ljpeg_kernels.h"

namespace ljpeg {
namespace {

constexpr int kMaxComponents = 4;
constexpr int kTableCount = 4;

struct HuffmanTable {
  bool defined = false;
  std::array<uint8_t, 17> counts{};  // counts[L] for L = 1..16
  std::array<uint8_t, 256> symbols{};
  std::array<int32_t, 18> mincode{};  // canonical decoding arrays, index L
  std::array<int32_t, 18> valptr{};
};

struct Header {
  int precision = 0;
  int lines = 0;
  int samples_per_line = 0;
  int components = 0;
  int predictor = 0;
  int point_transform = 0;
  bool have_scan = false;
  std::array<int, kMaxComponents> selector{};  // Huffman table of each component
  std::array<HuffmanTable, kTableCount> tables{};
  size_t entropy_offset = 0;
};

void derive_canonical(HuffmanTable& table) {
  table.mincode[1] = 0;
  table.valptr[1] = 0;
  for (int length = 1; length <= 16; ++length) {
    table.mincode[size_t(length) + 1] = (table.mincode[size_t(length)] + table.counts[size_t(length)]) * 2;
    table.valptr[size_t(length) + 1] = table.valptr[size_t(length)] + table.counts[size_t(length)];
  }
}

[[nodiscard]] bool read_tables(base::ByteReader segment, Header& header) {
  while (segment.remaining() > 0) {
    const int id = segment.u8() & 15;
    if (id >= kTableCount) return false;
    std::array<uint8_t, 17> counts{};
    size_t total = 0;
    for (int length = 1; length <= 16; ++length) {
      counts[size_t(length)] = segment.u8();
      total += counts[size_t(length)];
    }
    const auto symbols = segment.bytes(total);
    if (!segment.ok()) return false;
    if (total > 256) continue;  // never fills the table
    HuffmanTable& table = header.tables[size_t(id)];
    table.counts = counts;
    std::copy(symbols.begin(), symbols.end(), table.symbols.begin());
    derive_canonical(table);
    table.defined = true;
  }
  return true;
}

[[nodiscard]] bool read_frame(base::ByteReader segment, Header& header) {
  if (segment.size() < 6) return false;
  header.precision = segment.u8();
  if (header.precision == 0) header.precision = 16;
  header.lines = segment.u16();
  header.samples_per_line = segment.u16();
  header.components = segment.u8();
  return header.components <= kMaxComponents;
}

[[nodiscard]] bool read_scan(base::ByteReader segment, Header& header) {
  const int count = segment.u8();
  if (count < 1 || count > kMaxComponents) return false;
  header.selector = {};
  for (int c = 0; c < count; ++c) {
    segment.skip(1);  // component id: scan components are taken in frame order
    const int table_byte = segment.u8();
    header.selector[size_t(c)] = table_byte > 63 ? 0 : table_byte >> 4;
  }
  header.predictor = segment.u8();
  segment.skip(1);
  header.point_transform = segment.u8() & 15;
  header.have_scan = true;
  return segment.ok();
}

// Walks the marker segments up to the scan. False on any structural failure.
[[nodiscard]] bool parse_header(std::span<const uint8_t> bytes, Header& header) {
  if (bytes.size() < 4 || bytes[0] != 0xFF || bytes[1] != 0xD8) return false;
  base::ByteReader reader(bytes, base::ByteOrder::big);
  reader.seek(2);
  while (reader.remaining() > 0) {
    if (reader.u8() != 0xFF) continue;
    int code = 0xFF;
    while (code == 0xFF && reader.remaining() > 0) code = reader.u8();
    if (code == 0xFF) break;
    if (code == 0xD9) break;
    const size_t start = reader.position();
    const size_t length = reader.u16();
    if (!reader.ok() || length < 2 || length > reader.size() - start) return false;
    const base::ByteReader segment = reader.sub_reader(start + 2, length - 2);
    reader.seek(start + length);
    bool ok = true;
    if (code == 0xC3) {
      ok = read_frame(segment, header);
    } else if (code == 0xC4) {
      ok = read_tables(segment, header);
    } else if (code == 0xDA) {
      ok = read_scan(segment, header);
      header.entropy_offset = start + length;
      if (ok) break;
    }
    if (!ok) return false;
  }
  if (!header.have_scan || header.lines == 0 || header.samples_per_line == 0 || header.components == 0) return false;
  // Beyond 16 bits, or with the point transform not below the precision, the first prediction
  // 2^(P - Pt - 1) has no meaning for 16-bit samples.
  if (header.precision > 16 || header.point_transform >= header.precision) return false;
  for (int c = 0; c < header.components; ++c) {
    int& selected = header.selector[size_t(c)];
    if (header.tables[size_t(selected)].defined) continue;
    if (!header.tables[0].defined) return false;
    selected = 0;
  }
  return true;
}

}  // namespace

// Entropy-coded bits, most significant first, with FF00 unstuffed. A marker or the end of the
// data ends the stream for good; from there on the reader yields zero bits.
class EntropyBits {
 public:
  explicit EntropyBits(std::span<const uint8_t> bytes) : data_(bytes.data()), size_(bytes.size()) {}

  // Afterwards at least 32 bits can be taken.
  void refill() {
    if (fill_ >= 32) return;
    if (size_ - pos_ >= 8) {
      uint64_t word;
      std::memcpy(&word, data_ + pos_, 8);
      // No FF byte in the next eight: take as many whole bytes as fit at once.
      if (!has_ff_byte(word)) {
        buffer_ |= __builtin_bswap64(word) >> fill_;
        pos_ += size_t(63 - fill_) >> 3;
        fill_ |= 56;
        return;
      }
    }
    // The rare path works on a copy: the hot state never has its address taken.
    EntropyBits copy = *this;
    copy.refill_bytewise();
    *this = copy;
  }

  [[nodiscard]] uint32_t peek(int count) const { return uint32_t(buffer_ >> (64 - count)); }
  void consume(int count) {
    buffer_ <<= count;
    fill_ -= count;
  }
  // Up to 32 bits with refilling, for the rare long paths.
  uint32_t take(int count) {
    refill();
    const uint32_t v = count == 0 ? 0 : peek(count);
    consume(count);
    return v;
  }

 private:
  static bool has_ff_byte(uint64_t word) {
    const uint64_t inverted = ~word;
    return ((inverted - 0x0101010101010101ull) & ~inverted & 0x8080808080808080ull) != 0;
  }

  [[gnu::noinline]] void refill_bytewise() {
    while (fill_ <= 56) {
      if (ended_ || pos_ >= size_ || (data_[pos_] == 0xFF && (pos_ + 1 >= size_ || data_[pos_ + 1] != 0))) {
        ended_ = true;
        fill_ = 64;  // the bits below the valid ones are already zero
        return;
      }
      buffer_ |= uint64_t(data_[pos_]) << (56 - fill_);
      pos_ += data_[pos_] == 0xFF ? 2 : 1;
      fill_ += 8;
    }
  }

  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
  uint64_t buffer_ = 0;  // next bit at the top
  int fill_ = 0;
  bool ended_ = false;
};

namespace {

// Lookup on the next kLookupBits bits. An entry holds the bits to consume in its low byte, the
// category still to be read (0 when done) in the next byte and the difference mod 2^16 in the
// high half. A zero entry means no code of kLookupBits bits or fewer matches.
constexpr int kLookupBits = 11;

struct FastTable {
  std::array<uint32_t, size_t(1) << kLookupBits> lookup{};
  const HuffmanTable* table = nullptr;
};

uint32_t difference_of(uint32_t category, uint32_t bits) {
  if (category == 0) return 0;
  if (category == 16) return 32768;
  return bits < (1u << (category - 1)) ? bits - (1u << category) + 1 : bits;
}

void build_fast_table(const HuffmanTable& table, FastTable& fast) {
  fast.table = &table;
  fast.lookup.fill(0);
  for (int length = 1; length <= kLookupBits; ++length) {
    const int count = table.counts[size_t(length)];
    const int spare = kLookupBits - length;
    for (int k = 0; k < count; ++k) {
      // Canonical codes are prefix-free; with too many counts the excess ones have no code.
      const int32_t code = table.mincode[size_t(length)] + k;
      if (code >= (1 << length)) break;
      const size_t first = size_t(code) << spare, end = size_t(code + 1) << spare;
      const uint32_t category = table.symbols[size_t(table.valptr[size_t(length)] + k)];
      for (size_t prefix = first; prefix < end; ++prefix) {
        uint32_t entry;
        if (category == 0 || category == 16) {
          entry = uint32_t(length) | (difference_of(category, 0) << 16);
        } else if (category < 16 && int(category) <= spare) {
          const uint32_t bits = uint32_t(prefix >> (spare - int(category))) & ((1u << category) - 1);
          entry = uint32_t(length + int(category)) | ((difference_of(category, bits) & 0xFFFF) << 16);
        } else {
          entry = uint32_t(length) | (category << 8);
        }
        fast.lookup[prefix] = entry;
      }
    }
  }
}

// The category's extra bits for categories above 16: only the first bit and the last 16 bits
// matter for a difference taken mod 2^16.
[[gnu::noinline]] uint32_t long_difference(EntropyBits& bits, uint32_t category) {
  const uint32_t top = bits.take(1);
  for (uint32_t skip = category - 17; skip > 0;) {
    const int chunk = int(std::min<uint32_t>(skip, 32));
    bits.take(chunk);
    skip -= uint32_t(chunk);
  }
  const uint32_t low = bits.take(16);
  return top ? low : (low + 1) & 0xFFFF;
}

// The canonical search over code lengths first_length .. 16: for codes longer than the lookup,
// and, from length 1, the reference's whole decoding of a difference.
[[gnu::noinline]] uint32_t canonical_difference(EntropyBits& bits, const HuffmanTable& table, int first_length) {
  bits.refill();
  const uint32_t window = bits.peek(16);
  for (int length = first_length; length <= 16; ++length) {
    const int32_t offset = int32_t(window >> (16 - length)) - table.mincode[size_t(length)];
    if (offset >= 0 && offset < table.counts[size_t(length)]) {
      bits.consume(length);
      const uint32_t category = table.symbols[size_t(table.valptr[size_t(length)] + offset)];
      if (category > 16) return long_difference(bits, category);
      return difference_of(category, bits.take(category == 16 ? 0 : int(category))) & 0xFFFF;
    }
  }
  bits.consume(16);
  return 0;
}

[[gnu::always_inline]] inline uint32_t next_difference(EntropyBits& bits, const FastTable& fast) {
  bits.refill();
  const uint32_t entry = fast.lookup[bits.peek(kLookupBits)];
  const uint32_t category = (entry >> 8) & 0xFF;
  if (entry == 0 || category > 16) [[unlikely]] {
    EntropyBits copy = bits;  // keeps the caller's state out of memory
    uint32_t difference;
    if (entry == 0) {
      difference = canonical_difference(copy, *fast.table, kLookupBits + 1);
    } else {
      copy.consume(int(entry & 0xFF));
      difference = long_difference(copy, category);
    }
    bits = copy;
    return difference;
  }
  const int code_length = int(entry & 0xFF);
  if (category == 0) {
    bits.consume(code_length);
    return entry >> 16;
  }
  const uint32_t extra = bits.peek(code_length + int(category)) & ((1u << category) - 1);
  bits.consume(code_length + int(category));
  // Branch-free: the sign of the difference is a coin toss on noisy data.
  const uint32_t negative = uint32_t(int32_t(extra - (1u << (category - 1))) >> 31);
  return extra - (negative & ((1u << category) - 1));
}

template <int Predictor>
inline int predict(int ra, int rb, int rc) {
  if constexpr (Predictor == 2) return rb;
  if constexpr (Predictor == 3) return rc;
  if constexpr (Predictor == 4) return ra + rb - rc;
  if constexpr (Predictor == 5) return ra + ((rb - rc) >> 1);
  if constexpr (Predictor == 6) return rb + ((ra - rc) >> 1);
  if constexpr (Predictor == 7) return (ra + rb) >> 1;
  return ra;
}

}  // namespace

// Rows hold samples before the point transform is undone: predictions work on those values,
// and only what goes to the output is shifted up.
struct RowDecoder {
  std::array<const FastTable*, kMaxComponents> tables;
  uint32_t mask;  // 2^P - 1
  int width;      // samples per row, all components

  [[gnu::always_inline]] uint16_t sample(EntropyBits& bits, int component, int prediction) const {
    return uint16_t((uint32_t(prediction) + next_difference(bits, *tables[size_t(component)])) & mask);
  }

  // First row: the first sample of each component from the fixed prediction, then Ra.
  template <int Components>
  void first_row(EntropyBits& shared, uint16_t* row, int initial) const {
    EntropyBits bits = shared;
    for (int c = 0; c < Components; ++c) row[c] = sample(bits, c, initial);
    for (int m = Components; m < width; m += Components)
      for (int c = 0; c < Components; ++c) row[m + c] = sample(bits, c, row[m + c - Components]);
    shared = bits;
  }

  template <int Predictor, int Components>
  void row(EntropyBits& shared, uint16_t* row, const uint16_t* above) const {
    EntropyBits bits = shared;
    for (int c = 0; c < Components; ++c) row[c] = sample(bits, c, above[c]);
    for (int m = Components; m < width; m += Components)
      for (int c = 0; c < Components; ++c) {
        const int i = m + c;
        row[i] = sample(bits, c, predict<Predictor>(row[i - Components], above[i], above[i - Components]));
      }
    shared = bits;
  }
};

namespace {

template <int Components>
void decode_row_for(const RowDecoder& decoder, int predictor, EntropyBits& bits, uint16_t* row, const uint16_t* above,
                    int initial) {
  if (!above) return decoder.first_row<Components>(bits, row, initial);
  switch (predictor) {
    case 2:
      return decoder.row<2, Components>(bits, row, above);
    case 3:
      return decoder.row<3, Components>(bits, row, above);
    case 4:
      return decoder.row<4, Components>(bits, row, above);
    case 5:
      return decoder.row<5, Components>(bits, row, above);
    case 6:
      return decoder.row<6, Components>(bits, row, above);
    case 7:
      return decoder.row<7, Components>(bits, row, above);
    default:
      return decoder.row<1, Components>(bits, row, above);
  }
}

void decode_row_fast(const RowDecoder& decoder, int components, int predictor, EntropyBits& bits, uint16_t* row,
                     const uint16_t* above, int initial) {
  switch (components) {
    case 1:
      return decode_row_for<1>(decoder, predictor, bits, row, above, initial);
    case 2:
      return decode_row_for<2>(decoder, predictor, bits, row, above, initial);
    case 3:
      return decode_row_for<3>(decoder, predictor, bits, row, above, initial);
    default:
      return decode_row_for<4>(decoder, predictor, bits, row, above, initial);
  }
}

void decode_row_ref(const RowDecoder& decoder, int components, int predictor, EntropyBits& bits, uint16_t* row,
                    const uint16_t* above, int initial) {
  for (int i = 0; i < decoder.width; ++i) {
    const size_t at = size_t(i), left = size_t(i - components);
    int prediction;
    if (!above) {
      prediction = i < components ? initial : row[left];
    } else if (i < components) {
      prediction = above[at];
    } else {
      const int ra = row[left], rb = above[at], rc = above[left];
      switch (predictor) {
        case 2:
          prediction = rb;
          break;
        case 3:
          prediction = rc;
          break;
        case 4:
          prediction = ra + rb - rc;
          break;
        case 5:
          prediction = ra + ((rb - rc) >> 1);
          break;
        case 6:
          prediction = rb + ((ra - rc) >> 1);
          break;
        case 7:
          prediction = (ra + rb) >> 1;
          break;
        default:
          prediction = ra;
          break;
      }
    }
    const HuffmanTable& table = *decoder.tables[size_t(i % components)]->table;
    row[at] = uint16_t((uint32_t(prediction) + canonical_difference(bits, table, 1)) & decoder.mask);
  }
}

void emit(uint16_t* out, const uint16_t* row, size_t count, int shift) {
  if (shift == 0) {
    std::memcpy(out, row, count * sizeof(uint16_t));
    return;
  }
  for (size_t k = 0; k < count; ++k) out[k] = uint16_t(uint32_t(row[k]) << shift);
}

void decode_rows(const Kernels& kernels, const Header& header, const RowDecoder& decoder, EntropyBits& bits,
                 const LjpegTarget& target) {
  const size_t width = size_t(decoder.width);
  const size_t layout = size_t(target.layout_width);
  size_t per = width / layout;
  if (per == 0) per = 1;
  const size_t columns = std::min(size_t(target.columns), layout);
  const size_t rows = size_t(target.rows);
  std::vector<uint16_t> current(width), previous(width);
  const int initial = 1 << (header.precision - header.point_transform - 1);
  const int shift = header.point_transform + target.shift;
  size_t rows_reached = 0;
  for (size_t j = 0; j < size_t(header.lines) && j * per < rows; ++j) {
    kernels.decode_row(decoder, header.components, header.predictor, bits, current.data(),
                       j == 0 ? nullptr : previous.data(), initial);
    for (size_t start = 0, r = j * per; start < width && r < rows; start += layout, ++r) {
      const size_t count = std::min(columns, width - start);
      uint16_t* out = target.samples + r * target.stride;
      emit(out, current.data() + start, count, shift);
      // A later JPEG row may still fill this row's rest; if not, it stays zero.
      if (target.zero_uncovered) std::fill(out + count, out + target.columns, uint16_t(0));
      rows_reached = std::max(rows_reached, r + 1);
    }
    std::swap(current, previous);
  }
  if (target.zero_uncovered) {
    for (size_t r = rows_reached; r < rows; ++r) {
      std::fill_n(target.samples + r * target.stride, target.columns, uint16_t(0));
    }
  }
}

}  // namespace

Kernels kernels_for(unsigned cpu_flags) {
  Kernels k{decode_row_ref};
  if (cpu_flags & base::kCpuBaseline) k.decode_row = decode_row_fast;
  return k;
}

const Kernels& kernels() {
  static const Kernels process_kernels = kernels_for(base::cpu_flags());
  return process_kernels;
}

int ljpeg_decode_into(const uint8_t* data, size_t length, const LjpegTarget& target) {
  return ljpeg_decode_with(kernels(), data, length, target);
}

int ljpeg_decode_with(const Kernels& kernels, const uint8_t* data, size_t length, const LjpegTarget& target) {
  if (!data || target.layout_width < 1 || target.columns < 0 || target.rows < 0 ||
      target.stride < size_t(target.columns) || target.shift < 0 || target.shift > 15 ||
      (!target.samples && target.columns > 0 && target.rows > 0))
    return -1;
  const std::span<const uint8_t> bytes(data, length);
  Header header;
  if (!parse_header(bytes, header)) return -1;
  if (target.columns == 0 || target.rows == 0) return 0;

  std::array<FastTable, kTableCount> fast;
  std::array<bool, kTableCount> built{};
  EntropyBits bits(bytes.subspan(header.entropy_offset));
  RowDecoder decoder{
      .tables = {}, .mask = (1u << header.precision) - 1, .width = header.samples_per_line * header.components};
  for (int c = 0; c < header.components; ++c) {
    const size_t id = size_t(header.selector[size_t(c)]);
    if (!built[id]) build_fast_table(header.tables[id], fast[id]);
    built[id] = true;
    decoder.tables[size_t(c)] = &fast[id];
  }
  decode_rows(kernels, header, decoder, bits, target);
  return 0;
}

int ljpeg_decode(const uint8_t* data, size_t length, uint16_t* output, int width, int rows) {
  const LjpegTarget target{
      .samples = output, .stride = size_t(std::max(width, 0)), .layout_width = width, .columns = width, .rows = rows};
  return ljpeg_decode_into(data, length, target);
}

}  // namespace ljpeg
