// The highpass band code: zero runs, companded magnitudes with a sign bit, and a band-end code,
// most significant bit first. Decoding walks a multi-level lookup table built once from the
// code lists; encoding looks each symbol's code up directly.
#include <algorithm>
#include <bit>
#include <cstring>
#include <string>
#include <vector>

#include "codecs/cineform.h"
#include "codecs/cineform_tables.h"

namespace cfhd {
namespace {

constexpr int kRootBits = 11;
constexpr int kSubBits = 8;

enum class Kind : uint8_t { symbol, band_end, table };

struct Entry {
  int16_t value = 0;   // a signed magnitude, 0 for zeros
  uint16_t run = 0;    // samples the symbol stands for
  uint8_t length = 0;  // bits it takes at this level
  Kind kind = Kind::symbol;
  uint8_t sub_bits = 0;  // Kind::table: index width of the next level
  uint32_t next = 0;     // Kind::table: where the next level starts
};

struct Code {
  std::string bits;
  Entry symbol;
};

uint32_t bits_value(const std::string& bits) {
  uint32_t v = 0;
  for (const char c : bits) v = (v << 1) | uint32_t(c == '1');
  return v;
}

std::vector<Code> all_codes() {
  std::vector<Code> codes;
  codes.push_back({"0", Entry{0, 1, 0, Kind::symbol, 0, 0}});
  for (const RunCode& r : kRunCodes) codes.push_back({r.code, Entry{0, uint16_t(r.run), 0, Kind::symbol, 0, 0}});
  codes.push_back({kBandEndCode, Entry{0, 0, 0, Kind::band_end, 0, 0}});
  for (int m = 1; m <= kMaxMagnitude; ++m) {
    const std::string code = kMagnitudeCodes[size_t(m - 1)];
    codes.push_back({code + "0", Entry{int16_t(m), 1, 0, Kind::symbol, 0, 0}});
    codes.push_back({code + "1", Entry{int16_t(-m), 1, 0, Kind::symbol, 0, 0}});
  }
  return codes;
}

// Fills the table at `base` (2^bits entries) with the codes that share their first `depth`
// bits, nesting a further table under every prefix that longer codes share.
void build_level(std::vector<Entry>& table, size_t base, int bits, int depth, const std::vector<const Code*>& codes) {
  std::vector<std::vector<const Code*>> longer(size_t(1) << bits);
  for (const Code* code : codes) {
    const int rest = int(code->bits.size()) - depth;
    const uint32_t head = bits_value(code->bits.substr(size_t(depth), size_t(std::min(rest, bits))));
    if (rest <= bits) {
      const uint32_t first = head << (bits - rest);
      for (uint32_t i = 0; i < (1u << (bits - rest)); ++i) {
        Entry e = code->symbol;
        e.length = uint8_t(rest);
        table[base + first + i] = e;
      }
    } else {
      longer[head].push_back(code);
    }
  }
  for (size_t head = 0; head < longer.size(); ++head) {
    if (longer[head].empty()) continue;
    size_t longest = 0;
    for (const Code* code : longer[head]) longest = std::max(longest, code->bits.size());
    const int sub_bits = std::min(kSubBits, int(longest) - depth - bits);
    const size_t sub = table.size();
    table.resize(sub + (size_t(1) << sub_bits));
    Entry link;
    link.kind = Kind::table;
    link.length = uint8_t(bits);
    link.sub_bits = uint8_t(sub_bits);
    link.next = uint32_t(sub);
    table[base + head] = link;
    build_level(table, sub, sub_bits, depth + bits, longer[head]);
  }
}

// A decode table entry in one word, so the root level fits the L1 cache: bits 0-4 the bits it
// takes at its level, 5-6 the kind; a symbol has its run in bits 7-15 and its signed magnitude
// + 255 in bits 16-24; a link to the next level has its index width in bits 7-10 and its
// start in bits 11-31.
using Packed = uint32_t;
Packed pack(const Entry& e) {
  const Packed head = Packed(e.length) | Packed(e.kind) << 5;
  if (e.kind == Kind::table) return head | Packed(e.sub_bits) << 7 | Packed(e.next) << 11;
  return head | Packed(e.run) << 7 | Packed(e.value + kMaxMagnitude) << 16;
}
int packed_length(Packed p) { return int(p & 31); }
Kind packed_kind(Packed p) { return Kind((p >> 5) & 3); }
uint32_t packed_run(Packed p) { return (p >> 7) & 511; }
uint32_t packed_value_index(Packed p) { return (p >> 16) & 511; }
int packed_sub_bits(Packed p) { return int((p >> 7) & 15); }
uint32_t packed_next(Packed p) { return p >> 11; }

struct CodeTables {
  std::vector<Packed> packed;  // the decode table, its root level first
  std::array<uint32_t, kMaxMagnitude + 1> magnitude_bits{};
  std::array<uint8_t, kMaxMagnitude + 1> magnitude_length{};
  std::array<uint32_t, kMaxRun + 1> run_bits{};  // for each count, the longest run not above it
  std::array<uint8_t, kMaxRun + 1> run_length{};
  std::array<uint16_t, kMaxRun + 1> run_covers{};
  uint32_t end_bits = 0;
  uint8_t end_length = 0;
  std::array<uint8_t, 1024> compand{};

  CodeTables() {
    const std::vector<Code> codes = all_codes();
    std::vector<const Code*> pointers;
    for (const Code& c : codes) pointers.push_back(&c);
    std::vector<Entry> decode(size_t(1) << kRootBits);
    build_level(decode, 0, kRootBits, 0, pointers);
    for (const Entry& e : decode) packed.push_back(pack(e));

    for (int m = 1; m <= kMaxMagnitude; ++m) {
      const std::string code = kMagnitudeCodes[size_t(m - 1)];
      magnitude_bits[size_t(m)] = bits_value(code);
      magnitude_length[size_t(m)] = uint8_t(code.size());
    }
    for (int count = 1; count <= kMaxRun; ++count) {
      int run = std::min(count, 11);  // up to 11 zeros as that many single-zero codes
      uint32_t bits = 0;
      uint8_t length = uint8_t(run);
      for (const RunCode& r : kRunCodes) {
        if (r.run <= count) {
          run = r.run;
          bits = bits_value(r.code);
          length = uint8_t(std::strlen(r.code));
        }
      }
      run_bits[size_t(count)] = bits;
      run_length[size_t(count)] = length;
      run_covers[size_t(count)] = uint16_t(run);
    }
    end_bits = bits_value(kBandEndCode);
    end_length = uint8_t(std::strlen(kBandEndCode));
    for (int v = 0, m = 0; v < 1024; ++v) {
      while (m < kMaxMagnitude && decompand(m + 1) <= v) ++m;
      compand[size_t(v)] = uint8_t(m);
    }
  }
};

const CodeTables& tables() {
  static const CodeTables instance;
  return instance;
}

// MSB-first bits of a span; past its end the reader yields zeros and counts them.
class BitReader {
 public:
  explicit BitReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  // At least 57 bits in the cache: enough for the longest code (27 bits with its sign).
  void refill() {
    if (count_ <= 56 && next_ + 8 <= bytes_.size()) {
      uint64_t word = 0;
      std::memcpy(&word, bytes_.data() + next_, 8);
      if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap64(word);
      const int take = (63 - count_) / 8;  // whole bytes that fit
      const int valid = count_ + 8 * take;
      cache_ |= (word >> count_) & (~uint64_t(0) << (64 - valid));
      next_ += size_t(take);
      count_ = valid;
      return;
    }
    while (count_ <= 56) {
      const uint64_t byte = next_ < bytes_.size() ? bytes_[next_] : 0;
      ++next_;
      cache_ |= byte << (56 - count_);
      count_ += 8;
    }
  }
  [[nodiscard]] uint32_t peek(int bits) const { return uint32_t(cache_ >> (64 - bits)); }
  // Zero bits at the front of the cache, at most 56 (what a refill guarantees).
  [[nodiscard]] int leading_zeros() const { return std::min(std::countl_zero(cache_), 56); }
  void consume(int bits) {
    cache_ <<= bits;
    count_ -= bits;
  }
  [[nodiscard]] uint64_t consumed_bits() const { return uint64_t(next_) * 8 - uint64_t(count_); }

 private:
  std::span<const uint8_t> bytes_;
  size_t next_ = 0;
  uint64_t cache_ = 0;
  int count_ = 0;
};

class BitWriter {
 public:
  explicit BitWriter(std::span<uint8_t> out) : out_(out) {}
  // length <= 28; whole 32-bit words go out as they fill.
  void put(uint32_t bits, int length) {
    acc_ = (acc_ << length) | bits;
    count_ += length;
    if (count_ >= 32) {
      count_ -= 32;
      const uint32_t word = uint32_t(acc_ >> count_);
      if (out_.size() - size_ >= 4) {
        for (int i = 0; i < 4; ++i) out_[size_ + size_t(i)] = uint8_t(word >> (24 - 8 * i));
        size_ += 4;
      } else {
        for (int i = 0; i < 4; ++i) emit(uint8_t(word >> (24 - 8 * i)));
      }
    }
  }
  // Pads the last byte with zero bits.
  void flush() {
    while (count_ >= 8) {
      count_ -= 8;
      emit(uint8_t(acc_ >> count_));
    }
    if (count_ > 0) emit(uint8_t(acc_ << (8 - count_)));
    count_ = 0;
  }
  [[nodiscard]] bool ok() const { return ok_; }
  [[nodiscard]] size_t size() const { return size_; }

 private:
  void emit(uint8_t byte) {
    if (size_ < out_.size()) {
      out_[size_++] = byte;
    } else {
      ok_ = false;
    }
  }
  std::span<uint8_t> out_;
  uint64_t acc_ = 0;
  int count_ = 0;
  size_t size_ = 0;
  bool ok_ = true;
};

}  // namespace

int decompand(int magnitude) {
  const int64_t m = magnitude;
  return int(m + (m * m * m * 768) / (int64_t(1) << 24));
}

int compand(int value) {
  if (value < 0) return 0;
  return value > 1023 ? kMaxMagnitude : tables().compand[size_t(value)];
}

int quantiser(int quality, int channel, int band) {
  return kQuantisers[size_t(quality)][channel == 0 ? 0 : 1][size_t(band - 1)];
}

int64_t encode_band(const int16_t* band, ptrdiff_t stride, int w, int h, std::span<uint8_t> out) {
  const CodeTables& t = tables();
  BitWriter writer(out);
  const int w8 = (w + 7) & ~7;
  int64_t zeros = 0;  // carried from row to row
  const auto flush_zeros = [&] {
    while (zeros > 0) {
      const size_t r = size_t(std::min<int64_t>(zeros, kMaxRun));
      writer.put(t.run_bits[r], t.run_length[r]);
      zeros -= t.run_covers[r];
    }
  };
  for (int y = 0; y < h; ++y) {
    const int16_t* row = band + ptrdiff_t(y) * stride;
    for (int x = 0; x < w; ++x) {
      const int a = row[x], magnitude = a < 0 ? -a : a;
      const int m = magnitude > 1023 ? kMaxMagnitude : t.compand[size_t(magnitude)];
      if (m == 0) {
        ++zeros;
        continue;
      }
      flush_zeros();
      writer.put((t.magnitude_bits[size_t(m)] << 1) | uint32_t(a < 0), t.magnitude_length[size_t(m)] + 1);
    }
    zeros += w8 - w;
  }
  flush_zeros();
  writer.put(t.end_bits, t.end_length);
  writer.flush();
  return writer.ok() ? int64_t(writer.size()) : -1;
}

int64_t decode_band(std::span<const uint8_t> bits, int16_t* band, int stride, int h, int quantiser, bool lossless) {
  const CodeTables& t = tables();
  // Coefficients by signed magnitude (index magnitude + 255), stored as 16 bits like every
  // decoder of the format does; looked up without a branch on the sign.
  std::array<int16_t, 2 * kMaxMagnitude + 1> scaled{};
  for (int m = 0; m <= kMaxMagnitude; ++m) {
    const int v = (lossless ? m : decompand(m)) * quantiser;
    scaled[size_t(kMaxMagnitude + m)] = int16_t(v);
    scaled[size_t(kMaxMagnitude - m)] = int16_t(-v);
  }
  const size_t expected = size_t(stride) * size_t(h);
  size_t filled = 0;
  BitReader reader(bits);
  const uint64_t available = uint64_t(bits.size()) * 8;
  for (;;) {
    reader.refill();
    // A symbol that starts with 0 is the one-bit code of a single zero: take a row of them at once.
    if (const int zeros = reader.leading_zeros(); zeros > 0) {
      reader.consume(zeros);
      if (reader.consumed_bits() > available || size_t(zeros) > expected - filled) return -1;
      std::fill_n(band + filled, zeros, int16_t(0));
      filled += size_t(zeros);
      continue;
    }
    Packed e = t.packed[reader.peek(kRootBits)];
    while (packed_kind(e) == Kind::table) {
      reader.consume(packed_length(e));
      e = t.packed[packed_next(e) + reader.peek(packed_sub_bits(e))];
    }
    reader.consume(packed_length(e));
    if (reader.consumed_bits() > available) return -1;  // the data ended inside a code
    if (packed_kind(e) == Kind::band_end) break;
    const uint32_t run = packed_run(e);
    if (run > expected - filled) return -1;  // past the band
    if (run == 1) {
      band[filled] = scaled[packed_value_index(e)];
    } else {
      std::fill_n(band + filled, run, int16_t(0));
    }
    filled += run;
  }
  std::fill(band + filled, band + expected, int16_t(0));
  return int64_t((reader.consumed_bits() + 7) / 8);
}

}  // namespace cfhd
