// The lossless JPEG encoder: per-image optimal Huffman codes (JPEG Annex K), one scan.
#include <array>
#include <cstdlib>

#include "codecs/ljpeg.h"

namespace ljpeg {
namespace {

constexpr int kCategories = 17;

// Counts the bits of the magnitude: 0 gives 0, 5 and -5 give 3, 32768 gives 16. The sign is left
// to the extra bits written after the Huffman code.
int category_of(int difference) {
  unsigned magnitude = unsigned(std::abs(difference));
  int category = 0;
  while (magnitude) {
    ++category;
    magnitude >>= 1;
  }
  return category;
}

struct HuffmanCode {
  std::array<int, 17> counts{};  // codes of each length 1..16
  std::vector<uint8_t> symbols;  // in code order
  // Indexed by category; a length of 0 marks a category absent from the histogram, which has no
  // code.
  std::array<uint16_t, kCategories> code{};
  std::array<int, kCategories> length{};
};

// Code lengths as JPEG's Annex K builds them: Huffman merging with one reserved symbol so no
// code is all ones, then lengths above 16 folded back into the tree.
HuffmanCode build_code(const std::array<long, kCategories>& histogram) {
  constexpr int kReserved = kCategories;
  std::array<long, kCategories + 1> freq{};
  for (int v = 0; v < kCategories; ++v) freq[size_t(v)] = histogram[size_t(v)];
  // Ties below go to the higher index, so this symbol is merged first and ends among the longest
  // codes. It also gives an image with a single category a partner to merge with, so that category
  // gets a 1-bit code.
  freq[kReserved] = 1;
  std::array<int, kCategories + 1> size{}, others{};
  // Links the symbols of one subtree into a list ended by -1; freq holds the subtree's total at
  // the head of the list.
  others.fill(-1);
  for (;;) {
    int v1 = -1, v2 = -1;
    for (int v = 0; v <= kReserved; ++v)
      if (freq[size_t(v)] > 0 && (v1 < 0 || freq[size_t(v)] <= freq[size_t(v1)])) v1 = v;
    for (int v = 0; v <= kReserved; ++v)
      if (v != v1 && freq[size_t(v)] > 0 && (v2 < 0 || freq[size_t(v)] <= freq[size_t(v2)])) v2 = v;
    if (v2 < 0) break;
    freq[size_t(v1)] += freq[size_t(v2)];
    freq[size_t(v2)] = 0;
    int v = v1;
    // A merge pushes both subtrees one level down, so every symbol on v1's list grows by one bit.
    // The walk stops at the tail, where v2's list is attached before its own symbols are
    // lengthened.
    for (++size[size_t(v)]; others[size_t(v)] >= 0; ++size[size_t(v)]) v = others[size_t(v)];
    others[size_t(v)] = v2;
    for (v = v2, ++size[size_t(v)]; others[size_t(v)] >= 0; ++size[size_t(v)]) v = others[size_t(v)];
  }
  std::array<int, 40> bits{};
  for (int v = 0; v <= kReserved; ++v)
    if (size[size_t(v)] > 0) ++bits[size_t(size[size_t(v)])];
  // Of two codes of length i, one moves up to i - 1 and the other pairs with a shorter code of
  // length j, both at j + 1. With bits[17] = 2 and j = 15, length 16 gains three codes and length
  // 15 loses one, so the number of codes and the code space used stay the same.
  for (int i = 39; i > 16; --i) {
    while (bits[size_t(i)] > 0) {
      int j = i - 2;
      while (bits[size_t(j)] == 0) --j;
      bits[size_t(i)] -= 2;
      bits[size_t(i) - 1] += 1;
      bits[size_t(j) + 1] += 2;
      bits[size_t(j)] -= 1;
    }
  }
  int longest = 16;
  while (bits[size_t(longest)] == 0) --longest;
  --bits[size_t(longest)];  // the reserved symbol takes the last, all-ones code

  HuffmanCode out;
  for (int l = 1; l <= 16; ++l) out.counts[size_t(l)] = bits[size_t(l)];
  // Folding changed only the counts, so the sizes from the merging still give the order, frequent
  // categories first. The reserved symbol is left out, matching the count removed above.
  for (int l = 1; l < 40; ++l)
    for (int v = 0; v < kCategories; ++v)
      if (size[size_t(v)] == l) out.symbols.push_back(uint8_t(v));
  uint32_t code = 0;
  size_t k = 0;
  // Codes of one length are consecutive, and the next length continues from the shifted value:
  // lengths 2, 2, 3 give 00, 01, 100.
  for (int l = 1; l <= 16; ++l, code <<= 1) {
    for (int n = 0; n < out.counts[size_t(l)]; ++n, ++code, ++k) {
      out.code[out.symbols[k]] = uint16_t(code);
      out.length[out.symbols[k]] = l;
    }
  }
  return out;
}

class ByteSink {
 public:
  void u8(int v) { bytes.push_back(uint8_t(v)); }
  void u16(int v) {
    u8(v >> 8);
    u8(v & 0xFF);
  }
  void marker(int code) {
    u8(0xFF);
    u8(code);
  }
  // Entropy-coded bits (count <= 16) with FF stuffing.
  void put_bits(uint32_t value, int count) {
    // At most 7 bits wait between calls, so 16 more fit easily in 32 bits.
    pending_ = (pending_ << count) | (value & ((uint32_t(1) << count) - 1));
    pending_bits_ += count;
    while (pending_bits_ >= 8) {
      pending_bits_ -= 8;
      const uint8_t byte = uint8_t(pending_ >> pending_bits_);
      u8(byte);
      if (byte == 0xFF) u8(0);
    }
    pending_ &= (uint32_t(1) << pending_bits_) - 1;
  }
  void pad_with_ones() {
    // With 3 bits waiting this adds five ones. Going through put_bits stuffs the last byte too if
    // it becomes FF.
    if (pending_bits_ > 0) put_bits((uint32_t(1) << (8 - pending_bits_)) - 1, 8 - pending_bits_);
  }
  std::vector<uint8_t> bytes;

 private:
  uint32_t pending_ = 0;
  int pending_bits_ = 0;
};

// ra is the sample to the left, rb above and rc above left. For 100, 110 and 104, predictors 4 to
// 7 give 106, 103, 108 and 105. Results may leave the sample range; the caller wraps them.
int predict(int predictor, int ra, int rb, int rc) {
  switch (predictor) {
    case 2:
      return rb;
    case 3:
      return rc;
    case 4:
      return ra + rb - rc;
    case 5:
      return ra + ((rb - rc) >> 1);
    case 6:
      return rb + ((ra - rc) >> 1);
    case 7:
      return (ra + rb) >> 1;
    default:
      return ra;
  }
}

}  // namespace

std::vector<uint8_t> ljpeg_encode(const uint16_t* samples, int columns, int rows, int components, int precision,
                                  int predictor, int point_transform, bool table_per_component) {
  // Columns and rows must fit 16-bit header fields, and a point transform below the precision
  // keeps the shift for the first prediction from going negative.
  if (!samples || columns < 1 || columns > 65535 || rows < 1 || rows > 65535 || components < 1 || components > 4 ||
      precision < 2 || precision > 16 || predictor < 1 || predictor > 7 || point_transform < 0 ||
      point_transform >= precision) {
    return {};
  }
  const size_t width = size_t(columns) * size_t(components);
  const int precision_mask = (1 << precision) - 1;
  std::vector<uint16_t> decoded(width * size_t(rows));
  // The tables depend on the whole image's histogram and precede the scan, so differences are kept
  // for a second pass.
  std::vector<int> differences(decoded.size());
  std::array<std::array<long, kCategories>, 4> histogram{};
  const auto table_of = [&](size_t component) { return table_per_component ? component : 0; };

  // Differences against what the decoder will have reconstructed, all before the point
  // transform is undone.
  for (size_t j = 0; j < size_t(rows); ++j) {
    for (size_t m = 0; m < width; ++m) {
      const size_t at = j * width + m, c = m % size_t(components);
      const bool first_column = m < size_t(components);
      int prediction;
      if (j == 0 && first_column) {
        // With no neighbour yet, prediction starts at mid range: 2048 for precision 12, or 512
        // with a point transform of 2.
        prediction = 1 << (precision - point_transform - 1);
      } else if (j == 0) {
        prediction = decoded[at - size_t(components)];
      } else if (first_column) {
        prediction = decoded[at - width];
      } else {
        prediction = predict(predictor, decoded[at - size_t(components)], decoded[at - width],
                             decoded[at - width - size_t(components)]);
      }
      const int target = samples[at] >> point_transform;
      // Taken mod 2^16 into -32767..32768 at every precision, so decoders that reconstruct
      // mod 2^16 rather than mod 2^P read the stream too.
      int difference = (target - prediction) & 0xFFFF;
      if (difference > 32768) difference -= 65536;
      differences[at] = difference;
      // At precision 16, a prediction of 65530 for a target of 10 gives a difference of 16, and
      // the sum wraps back to 10.
      decoded[at] = uint16_t((prediction + difference) & precision_mask);
      ++histogram[table_of(c)][size_t(category_of(difference))];
    }
  }

  const size_t table_count = table_per_component ? size_t(components) : 1;
  std::vector<HuffmanCode> codes;
  for (size_t t = 0; t < table_count; ++t) codes.push_back(build_code(histogram[t]));

  ByteSink out;
  out.marker(0xD8);
  out.marker(0xC3);
  out.u16(8 + 3 * components);
  out.u8(precision);
  out.u16(rows);
  out.u16(columns);
  out.u8(components);
  for (int c = 0; c < components; ++c) {
    out.u8(c + 1);
    out.u8(0x11);
    out.u8(0);
  }
  for (size_t t = 0; t < table_count; ++t) {
    out.marker(0xC4);
    out.u16(int(2 + 1 + 16 + codes[t].symbols.size()));
    out.u8(int(t));
    for (int l = 1; l <= 16; ++l) out.u8(codes[t].counts[size_t(l)]);
    for (const uint8_t symbol : codes[t].symbols) out.u8(symbol);
  }
  out.marker(0xDA);
  out.u16(6 + 2 * components);
  out.u8(components);
  for (int c = 0; c < components; ++c) {
    out.u8(c + 1);
    // The high four bits select the table, by the same mapping that filled the histograms.
    out.u8(int(table_of(size_t(c)) << 4));
  }
  out.u8(predictor);
  out.u8(0);
  out.u8(point_transform);
  for (size_t at = 0; at < differences.size(); ++at) {
    const HuffmanCode& code = codes[table_of(at % size_t(components))];
    const int difference = differences[at];
    const int category = category_of(difference);
    out.put_bits(code.code[size_t(category)], code.length[size_t(category)]);
    // Category 16 holds only 32768, so its code says everything and no extra bits follow.
    if (category > 0 && category < 16) {
      // Negative values are shifted to start at zero: in category 2, -3 and -2 become 0 and 1,
      // while 2 and 3 stay as they are.
      const int bits = difference > 0 ? difference : difference + (1 << category) - 1;
      out.put_bits(uint32_t(bits), category);
    }
  }
  out.pad_with_ones();
  out.marker(0xD9);
  return out.bytes;
}

}  // namespace ljpeg
