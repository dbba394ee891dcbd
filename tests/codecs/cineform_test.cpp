// The CineForm codec against itself and the format's arithmetic: the band code bit for bit on
// the cases that pin its tables, the wavelet's exact inverse, whole frames through encoder and
// decoder, thread-count independence, and damaged frames refused cleanly.
#include "codecs/cineform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "base/parallel.h"

namespace {

// Tests the codec from the inside out: single coefficient bands against literal bit strings, the
// wavelet pair against its own inverse, then whole frames through encoder and decoder. scene()
// makes a repeatable picture, encode() turns it into a stream, and psnr() measures the decoded
// planes against the source. The damage tests start from a good stream, alter it with set_tag(),
// truncation or random bytes, and demand an orderly refusal. bit_string() reads the most
// significant bit of each byte first, the order in which codes are packed.
std::string bit_string(std::span<const uint8_t> bytes, size_t bits) {
  std::string s;
  for (size_t i = 0; i < bits; ++i) s += (bytes[i / 8] >> (7 - i % 8)) & 1 ? '1' : '0';
  return s;
}

constexpr const char* kEnd = "11000100010100101110100011";

TEST(CineformBand, CodesRunsMagnitudesAndTheBandEnd) {
  // In the second case 1 codes as 10 and -2 as 111, each followed by a sign bit, 0 for plus and 1
  // for minus, and the six zeros left in the row take one bit each. In the last case rows of 7 are
  // coded as if padded to 8: 800 zeros become runs of 320, 320, 100 and 60.
  const struct {
    const char* what;
    int width, height;
    std::vector<int16_t> head;  // the band's first samples; the rest are zeros
    std::string bits;           // what it codes to, the band-end code included
  } kCases[] = {
      {"a run of 25 zeros: the 20-run code and five single zeros",
       8,
       4,
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
       std::string("11010001") + "00000" + "100" + "000000" + kEnd},
      {"magnitude 1 then -2", 8, 1, {1, -2}, std::string("100") + "1111" + "000000" + kEnd},
      {"1014 and above code as magnitude 255",
       8,
       1,
       {1014, -1500},
       std::string("1100010001010010111010000") + "0" + "1100010001010010111010000" + "1" + "000000" + kEnd},
      {"145 is magnitude 100 decompanded", 8, 1, {145}, std::string("1101110100001101111101") + "0" + "0000000" + kEnd},
      {"700 zeros: two 320-runs and a 60-run",
       8,
       88,
       {1, 1, 1, 1},
       std::string("100100100100") + "1101110100101" + "1101110100101" + "1101000011" + kEnd},
      {"zeros past the width count, and runs carry across rows",
       7,
       100,
       {},
       std::string("1101110100101") + "1101110100101" + "11010000101" + "1101000011" + kEnd},
  };
  for (const auto& c : kCases) {
    std::vector<int16_t> band(size_t(c.width) * size_t(c.height), 0);
    std::copy(c.head.begin(), c.head.end(), band.begin());
    std::vector<uint8_t> out(64);
    const int64_t n = cfhd::encode_band(band.data(), c.width, c.width, c.height, out);
    ASSERT_GT(n, 0) << c.what;
    EXPECT_EQ(bit_string(out, c.bits.size()), c.bits) << c.what;
    // The stream is padded to a whole byte: the second case has 3 + 4 + 6 + 26 = 39 bits, so 5
    // bytes.
    EXPECT_EQ(size_t(n), (c.bits.size() + 7) / 8) << c.what;
  }
}

TEST(CineformBand, CompandingMatchesTheFormulaAtItsEnds) {
  EXPECT_EQ(cfhd::decompand(100), 145);
  EXPECT_EQ(cfhd::decompand(255), 1014);
  // 1013 is one short of the value of the top magnitude and still codes as 254; everything from
  // 1014 up saturates at 255.
  EXPECT_EQ(cfhd::compand(1013), 254);
  EXPECT_EQ(cfhd::compand(1014), 255);
  EXPECT_EQ(cfhd::compand(5000), 255);
  // Coding a decoded value again must give the same magnitude, so a second generation loses
  // nothing more here.
  for (int m = 0; m <= 255; ++m) EXPECT_EQ(cfhd::compand(cfhd::decompand(m)), m) << m;
}

TEST(CineformBand, DecodesWhatItCodesAndRefusesDamage) {
  std::mt19937 rng(7);
  for (const auto& [w, h, q] : {std::tuple{13, 5, 1}, {64, 9, 6}, {3, 40, 48}}) {
    // Rounds the row up to a multiple of 8, so 13 becomes 16 and 3 becomes 8. The padding stays
    // zero but is coded, because decode_band is given only the stride and fills whole rows.
    const int stride = (w + 7) & ~7;
    std::vector<int16_t> band(size_t(stride) * size_t(h), 0);
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        const int pick = int(rng() % 10);
        // About six in ten samples are zero, to produce runs; the rest span -1050 to 1049, which
        // reaches past the saturation point at 1014.
        band[size_t(y * stride + x)] = int16_t(pick < 6 ? 0 : int(rng() % 2100) - 1050);
      }
    }
    std::vector<uint8_t> coded(band.size() * 4 + 16);
    const int64_t n = cfhd::encode_band(band.data(), stride, w, h, coded);
    ASSERT_GT(n, 0);
    // The filler 123 exposes samples the decoder leaves unwritten, since zeros must be written
    // too.
    std::vector<int16_t> decoded(band.size(), 123);
    // On success the decoder returns the number of bytes it consumed, which must be all that the
    // encoder wrote.
    ASSERT_EQ(cfhd::decode_band(std::span(coded).first(size_t(n)), decoded.data(), stride, h, q, false), n);
    for (size_t i = 0; i < band.size(); ++i) {
      const int a = band[i], m = cfhd::compand(std::abs(a));
      // The cast wraps as the decoder must: at q 48 a magnitude of 1014 gives 48672, which is
      // -16864 in 16 bits.
      EXPECT_EQ(decoded[i], int16_t((a < 0 ? -1 : 1) * cfhd::decompand(m) * q)) << i;
    }
    // Cut short, the band-end code is missing; with a row less room, a run passes the end.
    EXPECT_EQ(cfhd::decode_band(std::span(coded).first(size_t(n) - 4), decoded.data(), stride, h, q, false), -1);
    EXPECT_EQ(cfhd::decode_band(std::span(coded).first(size_t(n)), decoded.data(), stride, h - 1, q, false), -1);
  }
}

TEST(CineformWavelet, InverseUndoesForwardExactly) {
  std::mt19937 rng(3);
  for (const auto& [n, lanes] : {std::pair{3, 1}, {4, 5}, {61, 3}, {240, 16}}) {
    // The input has 2n lines of `lanes` samples, and each half-band gets n lines. With n 61 and 3
    // lanes that is 366 samples in and 183 in each of low and high.
    std::vector<int16_t> x(size_t(2 * n * lanes)), low(size_t(n * lanes)), high(size_t(n * lanes)), back(x.size());
    for (auto& v : x) v = int16_t(rng() % 4096);
    cfhd::forward_lines(x.data(), lanes, low.data(), lanes, high.data(), lanes, n, lanes);
    cfhd::inverse_lines(low.data(), lanes, high.data(), lanes, back.data(), lanes, n, lanes, 0);
    // Equality is exact: any rounding in the forward step has to be undone by the inverse.
    EXPECT_EQ(back, x) << n << " x " << lanes;
  }
}

// A smooth scene with some texture, as 10-bit 4:2:2 planes.
struct Frame422 {
  int width, height;
  std::vector<uint16_t> y, cb, cr;
  // The result points into this frame's vectors, so the frame must outlive it and must not be
  // resized meanwhile. Chroma has half the width and the full height, hence the halved strides.
  CfhdPlanes planes() const {
    CfhdPlanes p;
    p.plane = {y.data(), cb.data(), cr.data()};
    p.stride = {size_t(width), size_t(width / 2), size_t(width / 2)};
    return p;
  }
};

Frame422 scene(int width, int height, uint32_t seed) {
  Frame422 f{width, height, {}, {}, {}};
  std::mt19937 rng(seed);
  f.y.resize(size_t(width) * size_t(height));
  f.cb.resize(f.y.size() / 2);
  f.cr.resize(f.y.size() / 2);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // The noise adds -4 to 4, so luma stays within 208 to 816 and the clamp below is only a
      // guard.
      const double v = 512 + 300 * std::sin(x * 0.05) * std::cos(y * 0.07) + double(rng() % 9) - 4;
      f.y[size_t(y * width + x)] = uint16_t(std::clamp(v, 0.0, 1023.0));
      // One chroma pair serves two luma columns, so only even columns write: at width 96, y 3 and
      // x 10 land at index 144 + 5 = 149.
      if (x % 2 == 0) {
        f.cb[size_t(y * width / 2 + x / 2)] = uint16_t(512 + 100 * std::sin(y * 0.03));
        f.cr[size_t(y * width / 2 + x / 2)] = uint16_t(512 - 80 * std::cos(x * 0.02));
      }
    }
  }
  return f;
}

// Peak signal-to-noise ratio in decibels for a 10-bit peak of 1023. Identical planes have no error
// to divide by and return 99, and b must be at least as long as a.
double psnr(const std::vector<uint16_t>& a, std::span<const uint16_t> b) {
  double sum = 0;
  for (size_t i = 0; i < a.size(); ++i) sum += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
  return sum == 0 ? 99 : 10 * std::log10(1023.0 * 1023.0 * double(a.size()) / sum);
}

// A failure is recorded as a test failure and yields an empty vector, not a stop, because the
// function returns a value. The buffer starts at the capacity for the geometry and is cut to the
// bytes written, with a negative result taken as zero.
std::vector<uint8_t> encode(const Frame422& f, int quality) {
  CfhdEncoderPtr encoder = cfhd_encoder_create(f.width, f.height, quality);
  EXPECT_TRUE(encoder);
  if (!encoder) return {};
  std::vector<uint8_t> out(cfhd_encode_capacity(f.width, f.height));
  const int64_t n = cfhd_encode_frame(encoder.get(), f.planes(), out);
  EXPECT_GT(n, 0);
  out.resize(size_t(std::max<int64_t>(n, 0)));
  return out;
}

TEST(CineformFrame, RoundTripsCloselyAtEveryQuality) {
  const Frame422 f = scene(96, 64, 1);
  double previous_size = 1e18;
  // Quality 0 is the finest and larger numbers are coarser, so the frame size may only fall or
  // hold from one step to the next.
  for (int quality = 0; quality <= kCfhdMaxQuality; quality += 4) {
    const std::vector<uint8_t> bytes = encode(f, quality);
    CfhdDecoderPtr decoder = cfhd_decoder_create(96, 64);
    std::vector<uint16_t> out(cfhd_decoded_samples(cfhd_yuv422, 96, 64));
    CfhdStreamInfo info;
    ASSERT_EQ(cfhd_decode_frame(decoder.get(), bytes, out, &info), 0) << quality;
    EXPECT_EQ(info.encoded_format, cfhd_yuv422);
    EXPECT_EQ(info.precision, 10);
    // The planes follow each other without gaps: 6144 luma samples, then 3072 of Cb and 3072 of
    // Cr.
    const std::span<const uint16_t> all(out);
    EXPECT_GT(psnr(f.y, all.first(f.y.size())), quality == 0 ? 45 : 35) << quality;
    EXPECT_GT(psnr(f.cb, all.subspan(f.y.size(), f.cb.size())), 40) << quality;
    EXPECT_GT(psnr(f.cr, all.subspan(f.y.size() + f.cb.size())), 40) << quality;
    EXPECT_LE(double(bytes.size()), previous_size) << "coarser quality, no larger frame";
    previous_size = double(bytes.size());
  }
}

// Heights that are not a multiple of 8 are coded 8-aligned, with the display height as an
// optional tag, and come back at the height asked for.
TEST(CineformFrame, CodesTheAlignedHeightAndNamesTheDisplayHeight) {
  const Frame422 f = scene(64, 34, 2);
  const std::vector<uint8_t> bytes = encode(f, 0);
  bool coded_height = false, display_height = false;
  for (size_t at = 0; at + 4 <= 80; at += 4) {
    // Tags and values are big-endian 16-bit pairs. The tag is read as signed because optional ones
    // are stored negated: bytes FF AB read as -85.
    const int tag = int16_t(bytes[at] << 8 | bytes[at + 1]), value = bytes[at + 2] << 8 | bytes[at + 3];
    if (tag == 21) coded_height = value == 40;
    if (tag == -85) display_height = value == 34;
  }
  EXPECT_TRUE(coded_height);
  EXPECT_TRUE(display_height);
  CfhdDecoderPtr decoder = cfhd_decoder_create(64, 34);
  // Sized for 34 rows, not the 40 coded, so the decoder must drop the padding rows before it
  // writes.
  std::vector<uint16_t> out(cfhd_decoded_samples(cfhd_yuv422, 64, 34));
  ASSERT_EQ(cfhd_decode_frame(decoder.get(), bytes, out), 0);
  EXPECT_GT(psnr(f.y, std::span<const uint16_t>(out).first(f.y.size())), 40);
}

TEST(CineformFrame, BytesAndSamplesDoNotDependOnTheThreadCount) {
  const Frame422 f = scene(1920, 136, 5);
  std::vector<uint8_t> one, many;
  std::vector<uint16_t> decoded_one(cfhd_decoded_samples(cfhd_yuv422, 1920, 136)), decoded_many(decoded_one.size());
  {
    // The limit lasts only for this block; the second encode and decode below run with the normal
    // thread count.
    base::ThreadLimit limit(1);
    one = encode(f, 3);
    ASSERT_EQ(cfhd_decode_frame(cfhd_decoder_create(1920, 136).get(), one, decoded_one), 0);
  }
  many = encode(f, 3);
  ASSERT_EQ(cfhd_decode_frame(cfhd_decoder_create(1920, 136).get(), many, decoded_many), 0);
  EXPECT_EQ(one, many);
  EXPECT_EQ(decoded_one, decoded_many);
}

TEST(CineformFrame, EncoderRefusesGeometryItCannotCode) {
  testing::internal::CaptureStderr();
  // Each entry has one thing out of bounds. The 30-row frame is refused although 34 rows are coded
  // in the test above.
  for (const auto& [w, h, q] : {std::tuple{40, 64, 0}, {100, 64, 0}, {64, 30, 0}, {64, 64, 13}, {64, 64, -1}}) {
    EXPECT_FALSE(cfhd_encoder_create(w, h, q)) << w << "x" << h << " q" << q;
  }
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("cineform_enc: cannot encode 40x64 at quality 0"), std::string::npos) << err;
}

// Sets the value of the first pair with `tag` at or after `from`; false when there is none.
bool set_tag(std::vector<uint8_t>& bytes, int tag, uint16_t value, size_t from = 0) {
  // Steps in whole pairs, so `from` must be a multiple of 4. It doesn't skip coded band data,
  // whose bytes could look like a tag, so it suits tags whose first match is in a header.
  for (size_t at = from; at + 4 <= bytes.size(); at += 4) {
    if (int16_t(bytes[at] << 8 | bytes[at + 1]) == tag) {
      bytes[at + 2] = uint8_t(value >> 8);
      bytes[at + 3] = uint8_t(value);
      return true;
    }
  }
  return false;
}

TEST(CineformFrame, RefusesDamagedFramesWithOneLine) {
  const Frame422 f = scene(96, 64, 9);
  const std::vector<uint8_t> good = encode(f, 2);
  // Each case changes one value in a good stream. In the first, three halvings of 96x64 make the
  // smallest level 12x8, so a width of 13 contradicts it.
  const struct {
    const char* what;
    int tag;
    uint16_t value;
    const char* message;
  } kCases[] = {
      {"band wider than its level", 49, 13, "band 1 of channel 0 is 13x8, its level needs 12x8"},
      {"absurd channel count", 12, 900, "channel count 900 is outside 1..4"},
      {"lowpass larger than the frame", 27, 60000, "channel 0's 60000x8 lowpass band does not fit in the frame"},
      {"another transform", 10, 1, "transform type 1 is not supported"},
      {"another wavelet depth", 26, 2, "2 wavelet levels are not supported"},
      {"unknown encoded format", 84, 9, "encoded format 9 is not supported"},
      {"band number past 9", 51, 10, "band number 10 is outside 1..9"},
      {"channel past the count", 62, 7, "channel number 7 is past the stream's channels"},
      {"another code book", 72, 0, "band 1 of channel 0 uses code book 0, which is not supported"},
  };
  std::vector<uint16_t> out(cfhd_decoded_samples(cfhd_yuv422, 96, 64));
  // One decoder serves all the damaged streams, so state left by a refusal would show up in the
  // later decodes.
  CfhdDecoderPtr decoder = cfhd_decoder_create(96, 64);
  for (const auto& c : kCases) {
    std::vector<uint8_t> bad = good;
    ASSERT_TRUE(set_tag(bad, c.tag, c.value)) << c.what;
    testing::internal::CaptureStderr();
    EXPECT_EQ(cfhd_decode_frame(decoder.get(), bad, out), -1) << c.what;
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(std::string("cineform_dec: ") + c.message), std::string::npos) << c.what << ": " << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  }
  // Every truncation and scattered byte damage: a clean result or a clean refusal.
  testing::internal::CaptureStderr();
  // 37 is one more than a multiple of 4, so successive cuts fall at every position within a tag
  // and value pair.
  for (size_t cut = 0; cut < good.size(); cut += 37) {
    const std::vector<uint8_t> head(good.begin(), good.begin() + ptrdiff_t(cut));
    const int result = cfhd_decode_frame(decoder.get(), head, out);
    // Only the tags after the last band's code can go without loss.
    if (cut + 64 < good.size()) {
      EXPECT_EQ(result, -1) << cut;
    }
  }
  std::mt19937 rng(11);
  for (int trial = 0; trial < 300; ++trial) {
    std::vector<uint8_t> bad = good;
    // The three positions may coincide, and damage to a coefficient can still decode, so success
    // is as valid a result as refusal.
    for (int k = 0; k < 3; ++k) bad[rng() % bad.size()] = uint8_t(rng());
    const int result = cfhd_decode_frame(decoder.get(), bad, out);
    EXPECT_TRUE(result == 0 || result == -1) << trial;
  }
  // Ends the capture and drops its text, so that messages from the final decode reach the real
  // stderr.
  testing::internal::GetCapturedStderr();
  ASSERT_EQ(cfhd_decode_frame(decoder.get(), good, out), 0) << "the decoder recovers for the next frame";
}

}  // namespace
