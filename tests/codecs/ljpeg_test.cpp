/*
 * Tests the lossless JPEG decoder and encoder in three ways: round trips, streams assembled by
 * hand, and comparison with a slow reference decoder in namespace plain. The hand-made streams
 * come from frame, single_code_table and scan, joined by assemble, and pin down single rules and
 * failures. The randomized tests feed valid, garbage and damaged bytes to both decoders through
 * expect_same_as_plain, which demands equal status and equal output. Generators have fixed seeds,
 * so a failing round can be repeated.
 */
#include "codecs/ljpeg.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using Samples = std::vector<uint16_t>;

// The decoding rules written out plainly: bit-at-a-time Huffman search, whole component planes,
// layout after decoding. The fast decoder must agree with it on every input.
namespace plain {

// Canonical Huffman table indexed by code length 1 to 16. For each length it holds the number of
// codes, the first code and the index of that code's symbol. The last two arrays have 18 entries
// because building them writes one past length 16.
struct Table {
  bool defined = false;
  std::array<int, 17> counts{};
  std::array<uint8_t, 256> symbols{};
  std::array<long, 18> mincode{}, valptr{};
};

// Hands out bits from the most significant end, removing the zero byte stuffed after FF. Past the
// end of the data or at a marker it supplies zero bits without limit, so a short scan still
// decodes.
class Bits {
 public:
  Bits(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint32_t bit() {
    // Valid bits sit at the top of the accumulator. A new byte goes right below them, which needs
    // at least eight free bits, hence the limit of 24.
    while (fill_ <= 24) {
      accumulator_ |= next_byte() << (24 - fill_);
      fill_ += 8;
    }
    const uint32_t b = accumulator_ >> 31;
    accumulator_ <<= 1;
    --fill_;
    return b;
  }

 private:
  uint32_t next_byte() {
    // The end is sticky: once reached, bytes after a marker are never taken for data.
    if (ended_ || pos_ >= size_) return ended_ = true, 0;
    if (data_[pos_] != 0xFF) return data_[pos_++];
    // FF 00 stands for one data byte FF. FF followed by anything else, or as the last byte, ends
    // the data.
    if (pos_ + 1 < size_ && data_[pos_ + 1] == 0) return pos_ += 2, 0xFF;
    return ended_ = true, 0;
  }
  const uint8_t* data_;
  size_t size_, pos_ = 0;
  uint32_t accumulator_ = 0;
  int fill_ = 0;
  bool ended_ = false;
};

// Difference mod 2^16 (all the sample arithmetic needs).
uint32_t difference(Bits& bits, const Table& t) {
  long code = 0;
  int category = 0;
  // The code grows by one bit per step and matches if it lies within the codes of that length. In
  // an oversubscribed table the shortest match wins. Sixteen bits without a match leave category
  // 0, a zero difference.
  for (int length = 1; length <= 16; ++length) {
    code = code * 2 + bits.bit();
    const long k = code - t.mincode[size_t(length)];
    if (k >= 0 && k < t.counts[size_t(length)]) {
      category = t.symbols[size_t(t.valptr[size_t(length)] + k)];
      break;
    }
  }
  if (category == 0) return 0;
  // Category 16 has only one possible difference, so no extra bits follow the code.
  if (category == 16) return 32768;
  uint32_t first = 0, low16 = 0;
  // Category 3 with bits 101 gives 5; with bits 010 it gives 2 - 8 + 1 = -5, held as 65531.
  // Damaged tables can name categories above 16: all their bits are consumed but only the low 16
  // count, and 2^category then vanishes mod 2^16.
  for (int n = 0; n < category; ++n) {
    const uint32_t b = bits.bit();
    if (n == 0) first = b;
    low16 = ((low16 << 1) | b) & 0xFFFF;
  }
  // v < 2^(t-1) exactly when the first bit is 0; then v - 2^t + 1.
  return first ? low16 : (low16 - (category < 16 ? (1u << category) : 0u) + 1) & 0xFFFF;
}

// Reconstruction is mod 2^P, or mod 2^reconstruction_bits when given: 16 is how decoders that
// ignore the precision (LibRaw's) reconstruct.
int decode(const Bytes& d, uint16_t* out, int W, int H, int reconstruction_bits = 0) {
  const size_t n = d.size();
  if (n < 4 || d[0] != 0xFF || d[1] != 0xD8) return -1;
  std::array<Table, 4> tables;
  int P = 0, Y = 0, X = 0, Nf = 0, predictor = 0, Pt = 0;
  std::array<int, 4> selector{};
  bool scan = false;
  size_t p = 2, entropy = 0;
  while (p < n) {
    // Stray bytes between segments are skipped, and so are extra FF bytes in front of a marker
    // code.
    if (d[p++] != 0xFF) continue;
    while (p < n && d[p] == 0xFF) ++p;
    if (p >= n) break;
    const int code = d[p++];
    if (code == 0xD9) break;
    if (p + 2 > n) return -1;
    const size_t L = size_t(d[p]) << 8 | d[p + 1];
    // The length counts its own two bytes, so 2 is the smallest legal value.
    if (L < 2 || p + L > n) return -1;
    const uint8_t* s = d.data() + p + 2;
    const size_t sl = L - 2;
    // Only frame, table and scan headers are interpreted. Other segments are stepped over by their
    // length.
    if (code == 0xC3) {
      if (L < 8) return -1;
      // A precision byte of 0 is read as 16.
      P = s[0] ? s[0] : 16;
      Y = s[1] << 8 | s[2];
      X = s[3] << 8 | s[4];
      Nf = s[5];
      if (Nf > 4) return -1;
    } else if (code == 0xC4) {
      // One segment may carry several tables back to back, each with an id byte, 16 counts and the
      // symbols.
      for (size_t q = 0; q < sl;) {
        const int id = s[q] & 15;
        if (id >= 4 || q + 17 > sl) return -1;
        int total = 0;
        for (int l = 1; l <= 16; ++l) total += s[q + size_t(l)];
        if (q + 17 + size_t(total) > sl) return -1;
        // An oversized table is stepped over without being stored, so an earlier table with the
        // same id stays in force.
        if (total <= 256) {
          Table& t = tables[size_t(id)];
          t.defined = true;
          for (int l = 1; l <= 16; ++l) t.counts[size_t(l)] = s[q + size_t(l)];
          for (int k = 0; k < total; ++k) t.symbols[size_t(k)] = s[q + 17 + size_t(k)];
          t.mincode[1] = t.valptr[1] = 0;
          // The first code of each length follows from the previous length: with one code of
          // length 1, '0', the codes of length 2 start at (0 + 1) * 2 = 2, which is '10'.
          for (size_t l = 1; l <= 16; ++l) {
            t.mincode[l + 1] = (t.mincode[l] + t.counts[l]) * 2;
            t.valptr[l + 1] = t.valptr[l] + t.counts[l];
          }
        }
        q += 17 + size_t(total);
      }
    } else if (code == 0xDA) {
      const int Ns = sl > 0 ? s[0] : 0;
      if (Ns < 1 || Ns > 4 || sl < size_t(4 + 2 * Ns)) return -1;
      // Components the scan does not list keep selector 0. Tables are assigned by position in the
      // scan; the component ids are not looked at.
      selector = {};
      // The table number is the high four bits: 0x20 selects table 2, while 0x50 is above 63 and
      // selects table 0.
      for (int c = 0; c < Ns; ++c) selector[size_t(c)] = s[2 + 2 * c] > 63 ? 0 : s[2 + 2 * c] >> 4;
      predictor = s[1 + 2 * Ns];
      Pt = s[3 + 2 * Ns] & 15;
      scan = true;
      // Entropy data starts right after the first scan header. Later segments are not parsed, so
      // frame and tables must come before the scan.
      entropy = p + L;
      break;
    }
    p += L;
  }
  // Pt must stay below P, or the first prediction's shift P - Pt - 1 would be negative.
  if (!scan || X == 0 || Y == 0 || Nf == 0 || P > 16 || Pt >= P) return -1;
  for (int c = 0; c < Nf; ++c) {
    // A selector naming an undefined table falls back to table 0; decoding fails only if that is
    // undefined too.
    if (!tables[size_t(selector[size_t(c)])].defined) selector[size_t(c)] = 0;
    if (!tables[size_t(selector[size_t(c)])].defined) return -1;
  }
  const uint32_t mask = (1u << (reconstruction_bits ? reconstruction_bits : P)) - 1;
  // Planes hold samples before the point transform is undone; predictions work on those.
  std::vector<Samples> planes(size_t(Nf), Samples(size_t(X) * size_t(Y)));
  Bits bits(d.data() + entropy, n - entropy);
  for (int j = 0; j < Y; ++j) {
    for (int i = 0; i < X; ++i) {
      // Components are interleaved sample by sample in the bit stream, so the planes have to be
      // filled in step.
      for (int c = 0; c < Nf; ++c) {
        Samples& plane = planes[size_t(c)];
        const auto at = [&](int jj, int ii) -> int { return plane[size_t(jj) * size_t(X) + size_t(ii)]; };
        int pred;
        // The header's predictor applies only inside the image. The first row predicts from the
        // left and the first column from above, whatever the predictor; the very first sample uses
        // mid-range, for example 2^(14 - 3 - 1) = 1024 for P 14 and Pt 3.
        if (j == 0 && i == 0) {
          pred = 1 << (P - Pt - 1);
        } else if (j == 0) {
          pred = at(0, i - 1);
        } else if (i == 0) {
          pred = at(j - 1, 0);
        } else {
          const int ra = at(j, i - 1), rb = at(j - 1, i), rc = at(j - 1, i - 1);
          switch (predictor) {
            case 2:
              pred = rb;
              break;
            case 3:
              pred = rc;
              break;
            case 4:
              pred = ra + rb - rc;
              break;
            case 5:
              // The halved difference may be negative and the shift rounds it down: -3 >> 1 is -2,
              // where a division would give -1.
              pred = ra + ((rb - rc) >> 1);
              break;
            case 6:
              pred = rb + ((ra - rc) >> 1);
              break;
            case 7:
              pred = (ra + rb) >> 1;
              break;
            // Predictor 1 and all values outside 1 to 7 use the left neighbour.
            default:
              pred = ra;
          }
        }
        const uint32_t diff = difference(bits, tables[size_t(selector[size_t(c)])]);
        // Predictor 4 can go below zero or above the range. The unsigned sum wraps and the mask
        // brings it back: at P 8, a prediction of -6 plus 10 gives 4.
        plane[size_t(j) * size_t(X) + size_t(i)] = uint16_t((uint32_t(pred) + diff) & mask);
      }
    }
  }
  // Number of output rows a JPEG row advances: 128 samples at width 64 give 2. It is at least 1,
  // so a JPEG row narrower than the output still moves down.
  long per = W < 1 ? 1 : long(X) * Nf / W;
  if (per == 0) per = 1;
  // Rows must be laid out in ascending order. With 100 samples at width 30 each JPEG row advances
  // 3 rows but spills 10 samples into a fourth, which the next JPEG row then overwrites.
  for (long j = 0; j < Y; ++j) {
    for (long m = 0; m < long(X) * Nf; ++m) {
      const long row = j * per + m / W;
      // Samples beyond the last output row are dropped, and the point transform is undone only
      // here, after all prediction.
      if (row < H) out[row * W + m % W] = uint16_t(planes[size_t(m % Nf)][size_t(j * X + m / Nf)] << Pt);
    }
  }
  return 0;
}

}  // namespace plain

// A stream put together by hand for the structural cases.
struct Segment {
  int marker;
  Bytes payload;
};
// Prefixes the start marker and gives each segment its length. The entropy bytes are appended as
// they are: no zero is stuffed after FF and no end marker is added, so tests control them exactly.
Bytes assemble(const std::vector<Segment>& segments, const Bytes& entropy = {}) {
  Bytes out = {0xFF, 0xD8};
  for (const auto& s : segments) {
    const size_t length = s.payload.size() + 2;
    out.insert(out.end(), {0xFF, uint8_t(s.marker), uint8_t(length >> 8), uint8_t(length)});
    out.insert(out.end(), s.payload.begin(), s.payload.end());
  }
  out.insert(out.end(), entropy.begin(), entropy.end());
  return out;
}
// Builds the frame header with three bytes per component. Values are not checked, which lets tests
// ask for 0 or 5 components.
Segment frame(int precision, int lines, int columns, int components) {
  Bytes p = {uint8_t(precision),    uint8_t(lines >> 8), uint8_t(lines),
             uint8_t(columns >> 8), uint8_t(columns),    uint8_t(components)};
  for (int c = 0; c < components; ++c) p.insert(p.end(), {uint8_t(c + 1), 0x11, 0});
  return {0xC3, p};
}
// One table of one code '0' for the given category.
Segment single_code_table(int id, int category) {
  Bytes p(17, 0);
  p[0] = uint8_t(id);
  // The count for length 1 is one and all others are zero, so a zero bit is the only valid code.
  p[1] = 1;
  p.push_back(uint8_t(category));
  return {0xC4, p};
}
// Takes raw table bytes, one per component, so that tests can set the low bits or selectors out of
// range. The predictor is the third byte from the end of the segment.
Segment scan(std::vector<int> table_bytes, int predictor, int point_transform = 0) {
  Bytes p = {uint8_t(table_bytes.size())};
  for (size_t c = 0; c < table_bytes.size(); ++c) p.insert(p.end(), {uint8_t(c + 1), uint8_t(table_bytes[c])});
  p.insert(p.end(), {uint8_t(predictor), 0, uint8_t(point_transform)});
  return {0xDA, p};
}

// Without rc the stream has to decode, and any other status is a test failure. With rc the caller
// judges the status.
Samples decode(const Bytes& stream, int width, int rows, int* rc = nullptr) {
  Samples out(size_t(width) * size_t(rows), 0xABCD);
  const int status = ljpeg::ljpeg_decode(stream.data(), stream.size(), out.data(), width, rows);
  if (rc)
    *rc = status;
  else
    EXPECT_EQ(status, 0);
  return out;
}

Samples random_samples(std::mt19937& rng, size_t count, int precision) {
  Samples s(count);
  for (auto& v : s) v = uint16_t(rng() & ((1u << precision) - 1));
  return s;
}

// Offset of the first entropy-coded byte of an encoder stream.
size_t entropy_start(const Bytes& stream) {
  // The two bytes after the scan marker give the header length counted from themselves, so the
  // data begins at p + 2 + length.
  for (size_t p = 2; p + 3 < stream.size(); ++p)
    if (stream[p] == 0xFF && stream[p + 1] == 0xDA) return p + 2 + (size_t(stream[p + 2]) << 8 | stream[p + 3]);
  ADD_FAILURE() << "no scan";
  return stream.size();
}

enum class Content { random, zeros, maximum, alternating };

// Encodes each combination, then expects the source back with its low Pt bits cleared from the
// decoder under test and from the plain one.
TEST(LjpegDecode, RoundTripsEncoderStreams) {
  std::mt19937 rng(7);
  for (const int components : {1, 2, 4})
    for (int predictor = 1; predictor <= 7; ++predictor)
      for (const int precision : {8, 12, 14, 16})
        for (const int point_transform : {0, 3})
          for (const Content content : {Content::random, Content::zeros, Content::maximum, Content::alternating}) {
            const int columns = 13, rows = 9;
            const size_t width = size_t(columns * components);
            const uint16_t top = uint16_t((1u << precision) - 1);
            Samples source = random_samples(rng, width * rows, precision);
            for (size_t k = 0; k < source.size(); ++k) {
              // Alternating a half range apart: the largest category there is (16 at 16 bits).
              const bool odd = ((k / width) + k) & 1;
              if (content == Content::zeros) source[k] = 0;
              if (content == Content::maximum) source[k] = top;
              // With one component the row is 13 samples wide and values alternate along a row.
              // With 2 or 4 the width is even, and a component's values alternate from one row to
              // the next instead.
              if (content == Content::alternating) source[k] = odd ? uint16_t(1u << (precision - 1)) : uint16_t(0);
            }
            SCOPED_TRACE(::testing::Message() << "Nf " << components << " predictor " << predictor << " P " << precision
                                              << " Pt " << point_transform << " content " << int(content));
            // The last flag follows the predictor's parity, so both of its values are exercised.
            const Bytes stream = ljpeg::ljpeg_encode(source.data(), columns, rows, components, precision, predictor,
                                                     point_transform, predictor % 2 == 0);
            Samples expected = source;
            for (auto& v : expected) v = uint16_t((v >> point_transform) << point_transform);
            ASSERT_EQ(decode(stream, int(width), rows), expected);
            Samples wide(expected.size());
            // This holds only if the encoder writes true differences. At 12 bits a step from 4095
            // to 0 must be stored as -4095: a stored +1 also gives 0 mod 4096, but 4096 mod 2^16.
            ASSERT_EQ(plain::decode(stream, wide.data(), int(width), rows, 16), 0);
            ASSERT_EQ(wide, expected) << "reconstructed mod 2^16";
          }
}

// The first prediction is 32768, so adding 32768 wraps to 0, and each following sample adds 32768
// to its left neighbour.
TEST(LjpegDecode, CategorySixteenAddsHalfRangeWithoutExtraBits) {
  // Codes '0' x4 then ones: reading 16 extra bits after a code would pull in the ones.
  const Bytes stream = assemble({frame(16, 1, 4, 1), single_code_table(0, 16), scan({0}, 1)}, {0x0F});
  EXPECT_EQ(decode(stream, 4, 1), (Samples{0, 32768, 0, 32768}));
}

TEST(LjpegDecode, ZeroDifferencesGiveMidRangeAtAnyPointTransform) {
  // The first prediction 2^(P - Pt - 1) carries on through every predictor only while the rows
  // keep samples before the point transform is undone; the output then is 2^(P - 1).
  const struct {
    int precision, point_transform, predictor;
  } cases[] = {{14, 0, 1}, {14, 3, 1}, {8, 2, 4}, {12, 5, 7}, {16, 15, 6}, {2, 1, 2}};
  // For P 14 and Pt 3 the prediction is 1024 and the output 1024 << 3 = 8192 = 2^13. The 64 zero
  // bits cover the 32 one-bit codes.
  for (const auto& c : cases) {
    const Bytes stream = assemble(
        {frame(c.precision, 4, 8, 1), single_code_table(0, 0), scan({0}, c.predictor, c.point_transform)}, Bytes(8, 0));
    EXPECT_EQ(decode(stream, 8, 4), Samples(32, uint16_t(1u << (c.precision - 1))))
        << "P " << c.precision << " Pt " << c.point_transform;
  }
}

TEST(LjpegDecode, LaysComponentRowsOntoOutputRows) {
  std::mt19937 rng(11);
  struct Case {
    int columns, rows, components, width, height;
  };
  // JPEG rows of X*Nf samples cover (X*Nf)/W output rows each; memory order is unchanged.
  for (const Case c : {Case{128, 256, 2, 256, 256},                      // two components fill a tile row for row
                       Case{64, 8, 2, 64, 16},                           // X*Nf = 2W: two output rows per JPEG row
                       Case{16, 5, 4, 32, 10}, Case{32, 40, 1, 32, 25},  // more JPEG rows than output rows
                       Case{100, 1, 1, 10, 3}}) {                        // one long JPEG row cut at row H
    SCOPED_TRACE(::testing::Message() << c.columns << "x" << c.rows << "x" << c.components << " into " << c.width << "x"
                                      << c.height);
    const Samples source = random_samples(rng, size_t(c.columns * c.rows * c.components), 16);
    const Bytes stream = ljpeg::ljpeg_encode(source.data(), c.columns, c.rows, c.components, 16, 1);
    const Samples out = decode(stream, c.width, c.height);
    // In every case the width divides the JPEG row length, so the output is simply the beginning
    // of the source.
    const Samples expected(source.begin(), source.begin() + std::ptrdiff_t(out.size()));
    EXPECT_EQ(out, expected);
  }
}

// Keeps 30 columns and 14 rows of a 48 x 20 image. The layout width of 48 decides where samples
// fall, while columns and rows only clip; the stride of 61 and the spare fifteenth row expose
// writes outside the rectangle.
TEST(LjpegDecode, TargetWritesOnlyInsideItsRectangle) {
  std::mt19937 rng(12);
  const Samples source = random_samples(rng, 24 * 20 * 2, 12);
  const Bytes stream = ljpeg::ljpeg_encode(source.data(), 24, 20, 2, 12, 6);
  const Samples full = decode(stream, 48, 20);
  const size_t stride = 61;
  Samples buffer(stride * 15, 0x5A5A);
  const ljpeg::LjpegTarget target{
      .samples = buffer.data(), .stride = stride, .layout_width = 48, .columns = 30, .rows = 14};
  ASSERT_EQ(ljpeg::ljpeg_decode_into(stream.data(), stream.size(), target), 0);
  for (size_t r = 0; r < 15; ++r)
    for (size_t c = 0; c < stride; ++c) {
      const bool inside = r < 14 && c < 30;
      ASSERT_EQ(buffer[r * stride + c], inside ? full[r * 48 + c] : 0x5A5A) << r << "," << c;
    }
}

TEST(LjpegDecode, TargetShiftScalesAndZeroUncoveredClearsWhatTheImageMisses) {
  std::mt19937 rng(13);
  // A 10 x 6 image (one component) into a 16 x 9 rectangle: columns 10..15 and rows 6..8 are
  // not covered by the image.
  const Samples source = random_samples(rng, 10 * 6, 12);
  const Bytes stream = ljpeg::ljpeg_encode(source.data(), 10, 6, 1, 12, 1);
  // With the flag off, uncovered cells must keep their prefill; with it on they become 0. Covered
  // samples are 12 bits, so a shift by 4 just fits 16 bits.
  for (const bool zero : {false, true}) {
    Samples buffer(16 * 9, 0x5A5A);
    const ljpeg::LjpegTarget target{.samples = buffer.data(),
                                    .stride = 16,
                                    .layout_width = 16,
                                    .columns = 16,
                                    .rows = 9,
                                    .shift = 4,
                                    .zero_uncovered = zero};
    ASSERT_EQ(ljpeg::ljpeg_decode_into(stream.data(), stream.size(), target), 0);
    for (size_t r = 0; r < 9; ++r)
      for (size_t c = 0; c < 16; ++c) {
        const bool covered = r < 6 && c < 10;
        const uint16_t expected = covered ? uint16_t(source[r * 10 + c] << 4) : (zero ? 0 : 0x5A5A);
        ASSERT_EQ(buffer[r * 16 + c], expected) << r << "," << c << " zero " << zero;
      }
  }
  // A shift of 16 would leave nothing of a 16-bit sample and is refused, though the stream itself
  // is valid.
  Samples unused(4);
  const ljpeg::LjpegTarget bad_shift{
      .samples = unused.data(), .stride = 2, .layout_width = 2, .columns = 2, .rows = 2, .shift = 16};
  EXPECT_EQ(ljpeg::ljpeg_decode_into(stream.data(), stream.size(), bad_shift), -1);
}

TEST(LjpegDecode, SelectsTablesByTheHighBitsOfTheScanByte) {
  // Table 0 adds nothing, table 1 adds 32768 to the first prediction of 32768.
  const struct {
    int table_byte;
    uint16_t second_sample;
  } cases[] = {{0x10, 0}, {0x1F, 0}, {0x20, 32768} /* undefined: table 0 */, {0x50, 32768} /* above 63: 0 */};
  for (const auto& c : cases) {
    // Both components read one '0' code. Table 1 turns the second sample into 32768 + 32768 = 0
    // mod 2^16, and table 0 leaves it at 32768, so the sample shows which table was used.
    const Bytes stream = assemble(
        {frame(16, 1, 1, 2), single_code_table(0, 0), single_code_table(1, 16), scan({0, c.table_byte}, 1)}, {0x00});
    EXPECT_EQ(decode(stream, 2, 1), (Samples{32768, c.second_sample})) << c.table_byte;
  }
}

TEST(LjpegDecode, TablesOfMoreThan256SymbolsStayUndefined) {
  for (const int total : {256, 257}) {
    Bytes table(17, 0);
    // The counts for lengths 15 and 16 add up to the total: 255 + 1 = 256 is accepted, 255 + 2 =
    // 257 is not. No other table exists, so the unstored table 0 makes the decode fail.
    table[16] = uint8_t(total - 255);
    table[15] = 255;
    table.resize(17 + size_t(total), 0);
    const Bytes stream = assemble({frame(8, 1, 1, 1), {0xC4, table}, scan({0}, 1)}, {0});
    int rc = 0;
    decode(stream, 1, 1, &rc);
    EXPECT_EQ(rc, total > 256 ? -1 : 0) << total;
  }
}

TEST(LjpegDecode, StructuralFailures) {
  const Segment table = single_code_table(0, 0);
  // Enough zero bits for the 2 x 2 images, so it is the header fault and not missing data that has
  // to cause the failure.
  const Bytes entropy(4, 0);
  Bytes truncated_segment = assemble({frame(16, 2, 2, 1), table, scan({0}, 1)});
  // Seven bytes end just after the frame's precision byte, while its length claims 11.
  truncated_segment.resize(7);
  Bytes long_length = assemble({frame(16, 2, 2, 1), table, scan({0}, 1)});
  // Offset 4 is the high byte of the frame's length, after the two markers.
  long_length[4] = 0x7F;
  Bytes bad_table_header = assemble({frame(16, 2, 2, 1), table, {0xC4, Bytes{0, 1, 1}}, scan({0}, 1)}, entropy);
  const struct {
    const char* name;
    Bytes stream;
  } cases[] = {
      {"no SOI", Bytes{0xFF, 0xD9, 0xFF, 0xD8, 0, 0}},
      {"under four bytes", Bytes{0xFF, 0xD8, 0xFF}},
      {"five components", assemble({frame(16, 2, 2, 5), table, scan({0}, 1)}, entropy)},
      {"table id 4", assemble({frame(16, 2, 2, 1), single_code_table(4, 0), scan({0}, 1)}, entropy)},
      {"table past its segment", bad_table_header},
      {"segment past the end", truncated_segment},
      {"segment length past the end", long_length},
      {"zero columns", assemble({frame(16, 2, 0, 1), table, scan({0}, 1)}, entropy)},
      {"zero lines", assemble({frame(16, 0, 2, 1), table, scan({0}, 1)}, entropy)},
      {"zero components", assemble({frame(16, 2, 2, 0), table, scan({0}, 1)}, entropy)},
      {"short frame", assemble({{0xC3, Bytes{16, 0, 2, 0, 2}}, table, scan({0}, 1)}, entropy)},
      {"no scan", assemble({frame(16, 2, 2, 1), table})},
      {"no frame", assemble({table, scan({0}, 1)}, entropy)},
      {"scan of no components", assemble({frame(16, 2, 2, 1), table, {0xDA, Bytes{0, 1, 0, 0}}}, entropy)},
      {"scan of five components", assemble({frame(16, 2, 2, 1), table, scan({0, 0, 0, 0, 0}, 1)}, entropy)},
      {"short scan", assemble({frame(16, 2, 2, 1), table, {0xDA, Bytes{1, 1, 0, 1}}}, entropy)},
      {"no table 0 to fall back on", assemble({frame(16, 2, 2, 1), single_code_table(1, 0), scan({0x20}, 1)}, entropy)},
      {"precision above 16", assemble({frame(17, 2, 2, 1), table, scan({0}, 1)}, entropy)},
      {"point transform not below precision", assemble({frame(8, 2, 2, 1), table, scan({0}, 1, 8)}, entropy)},
  };
  for (const auto& c : cases) {
    // The prefill proves that a rejected stream leaves the output untouched.
    Samples out(16, 0x1234);
    EXPECT_EQ(ljpeg::ljpeg_decode(c.stream.data(), c.stream.size(), out.data(), 4, 4), -1) << c.name;
    EXPECT_EQ(out, Samples(16, 0x1234)) << c.name;
  }
}

TEST(LjpegDecode, EarlyEndOfScanReadsZeros) {
  std::mt19937 rng(14);
  const int columns = 40, rows = 30, components = 2;
  const Samples source = random_samples(rng, size_t(columns * rows * components), 16);
  const Bytes stream = ljpeg::ljpeg_encode(source.data(), columns, rows, components, 16, 1);
  // The cut relies on the byte before it not being FF: followed by the zero padding it would read
  // as a data byte FF, while the truncated copy would end there.
  const size_t cut = entropy_start(stream) + (stream.size() - entropy_start(stream)) / 2;
  Bytes zeros_after(stream.begin(), stream.begin() + std::ptrdiff_t(cut));
  zeros_after.resize(stream.size() + 64, 0);
  // The reference is the same prefix followed by explicit zero bytes. Each way of ending the data
  // early must match it.
  const Samples expected = decode(zeros_after, columns * components, rows);
  // The first JPEG row lies well before the cut and is intact.
  ASSERT_TRUE(std::equal(source.begin(), source.begin() + columns * components, expected.begin()));

  Bytes truncated(stream.begin(), stream.begin() + std::ptrdiff_t(cut));
  Bytes marker_cut = truncated;
  // FF D0 ends the data. The bytes after it would change the samples if they were read.
  marker_cut.insert(marker_cut.end(), {0xFF, 0xD0, 0x12, 0x34, 0xFF, 0xFF});
  Bytes lone_ff = truncated;
  lone_ff.push_back(0xFF);
  for (const Bytes* s : {&truncated, &marker_cut, &lone_ff})
    EXPECT_EQ(decode(*s, columns * components, rows), expected);
}

// Fast and plain decoders on the same bytes, any layout.
void expect_same_as_plain(const Bytes& stream, int width, int rows) {
  // Both buffers start alike, so the comparison also covers cells the image does not reach and
  // streams that both decoders reject, where the reference writes nothing.
  Samples fast(size_t(width) * size_t(rows), 0x7777), reference = fast;
  const int fast_rc = ljpeg::ljpeg_decode(stream.data(), stream.size(), fast.data(), width, rows);
  ASSERT_EQ(fast_rc, plain::decode(stream, reference.data(), width, rows));
  ASSERT_EQ(fast, reference);
}

TEST(LjpegDecode, MatchesPlainRulesOnRandomStreams) {
  std::mt19937 rng(15);
  for (int round = 0; round < 400; ++round) {
    const int components = 1 + int(rng() % 4), columns = 1 + int(rng() % 40), rows = 1 + int(rng() % 16);
    const int precision = 2 + int(rng() % 15), predictor = 1 + int(rng() % 7);
    // The point transform stays below the precision, which the decoders require.
    const int point_transform = int(rng() % unsigned(precision));
    const Samples source = random_samples(rng, size_t(columns * rows * components), precision);
    Bytes stream =
        ljpeg::ljpeg_encode(source.data(), columns, rows, components, precision, predictor, point_transform, rng() % 2);
    // The scan header ends with predictor, a zero byte and the point transform, so the predictor
    // sits three bytes before the entropy data.
    if (round % 5 == 0) stream[entropy_start(stream) - 3] = uint8_t(rng() % 12);  // also predictors 0, 8..11
    // Widths run from 1 to 8 more than a JPEG row holds, so rows are split, spill over or fall
    // short.
    const int width = 1 + int(rng() % unsigned(columns * components + 8));
    SCOPED_TRACE(::testing::Message() << "round " << round);
    expect_same_as_plain(stream, width, 1 + int(rng() % unsigned(rows * 3)));
  }
}

// Random bytes where the entropy data should be, heavy in FF, after valid or odd tables.
TEST(LjpegDecode, MatchesPlainRulesOnGarbage) {
  std::mt19937 rng(16);
  for (int round = 0; round < 400; ++round) {
    const int components = 1 + int(rng() % 4), columns = 1 + int(rng() % 30), rows = 1 + int(rng() % 12);
    const int precision = 2 + int(rng() % 15);
    std::vector<Segment> segments = {frame(precision, rows, columns, components)};
    for (int id = 0; id < 4; ++id) {
      // Table 0 is always present, so a selector of a missing table has its fallback and the
      // garbage reaches the sample decoding.
      if (id > 0 && rng() % 2) continue;
      Bytes table(17, 0);
      table[0] = uint8_t((rng() % 2) << 4 | unsigned(id));  // class bits are ignored
      int total = 0;
      for (int l = 1; l <= 16; ++l) {
        // With a limit of 8 there can be seven codes of length 1 where only two fit. The total
        // stays at 112 or less, below the 256 symbols a table may hold.
        const unsigned limit = round % 3 == 0 ? 8 : 3;  // every third round oversubscribed tables
        table[size_t(l)] = uint8_t(rng() % limit);
        total += table[size_t(l)];
      }
      // Every fourth round draws symbols from the whole byte range, which brings in categories
      // above 16. The others stay within 0 to 16.
      for (int k = 0; k < total; ++k) table.push_back(uint8_t(round % 4 == 1 ? rng() % 256 : rng() % 17));
      segments.push_back({0xC4, table});
    }
    std::vector<int> selectors;
    // Values up to 79 cover tables 0 to 3, random low bits and the range above 63 that maps to
    // table 0.
    for (int c = 0; c < components; ++c) selectors.push_back(int(rng() % 80));
    segments.push_back(scan(selectors, int(rng() % 9), int(rng() % unsigned(precision))));
    Bytes entropy(rng() % 300);
    for (auto& b : entropy) b = rng() % 4 == 0 ? 0xFF : uint8_t(rng());
    const int width = 1 + int(rng() % unsigned(columns * components + 8));
    SCOPED_TRACE(::testing::Message() << "round " << round);
    expect_same_as_plain(assemble(segments, entropy), width, 1 + int(rng() % unsigned(rows * 3)));
  }
}

// Byte damage after the frame header keeps the plain decoder's planes small.
TEST(LjpegDecode, MatchesPlainRulesOnDamagedStreams) {
  std::mt19937 rng(17);
  for (int round = 0; round < 300; ++round) {
    const int components = 1 + int(rng() % 4), columns = 1 + int(rng() % 24), rows = 1 + int(rng() % 12);
    const Samples source = random_samples(rng, size_t(columns * rows * components), 16);
    Bytes stream = ljpeg::ljpeg_encode(source.data(), columns, rows, components, 16, 1 + int(rng() % 7));
    // Start marker and frame marker take 4 bytes, length and fixed fields 8, and each component 3.
    // This expects the encoder to put the frame directly after the start marker.
    const size_t frame_end = 4 + 8 + 3 * size_t(components);
    for (int k = 0; k < 3; ++k) {
      const size_t at = frame_end + rng() % (stream.size() - frame_end);
      stream[at] = rng() % 3 == 0 ? 0xFF : uint8_t(rng());
    }
    // Half of the rounds also lose their tail, possibly down to the bare frame header, which both
    // decoders must reject for want of a scan.
    if (rng() % 2) stream.resize(frame_end + rng() % (stream.size() - frame_end));
    SCOPED_TRACE(::testing::Message() << "round " << round);
    expect_same_as_plain(stream, columns * components, rows);
  }
}

// An empty result is how the encoder reports refusal. The case of 65536 rows, one more than the
// 16-bit field holds, passes only 64 samples, so it must be refused before the samples are read.
TEST(LjpegEncode, RefusesWhatNoStreamCanHold) {
  const std::vector<uint16_t> samples(64, 100);
  struct Case {
    const char* name;
    int columns, rows, components, precision, predictor, point_transform;
  };
  for (const Case& c :
       {Case{"no columns", 0, 4, 1, 16, 1, 0}, Case{"65536 rows", 4, 65536, 1, 16, 1, 0},
        Case{"five components", 2, 2, 5, 16, 1, 0}, Case{"precision 17", 4, 4, 1, 17, 1, 0},
        Case{"precision 1", 4, 4, 1, 1, 1, 0}, Case{"predictor 0", 4, 4, 1, 16, 0, 0},
        Case{"predictor 8", 4, 4, 1, 16, 8, 0}, Case{"point transform = precision", 4, 4, 1, 12, 1, 12}}) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(ljpeg::ljpeg_encode(samples.data(), c.columns, c.rows, c.components, c.precision, c.predictor,
                                    c.point_transform)
                    .empty());
  }
  EXPECT_TRUE(ljpeg::ljpeg_encode(nullptr, 4, 4, 1, 16, 1).empty());
}

}  // namespace
