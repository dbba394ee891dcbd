#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/parallel.h"
#include "codecs/prores_raw.h"
#include "codecs/prores_raw_entropy.h"
#include "codecs/prores_raw_idct.h"
#include "tests/support/peers.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Mosaic = std::vector<uint16_t>;
using prores_raw::Block;

constexpr uint8_t kUntouched = 0xA5;
constexpr uint16_t kSentinel = 0x1234;

Bytes bits_to_bytes(const std::string& bits) {
  Bytes bytes((bits.size() + 7) / 8, 0);
  for (size_t i = 0; i < bits.size(); ++i)
    if (bits[i] == '1') bytes[i / 8] = uint8_t(bytes[i / 8] | (0x80 >> (i % 8)));
  return bytes;
}

Bytes written(const std::function<void(prores_raw::BitWriter&)>& write, size_t capacity = 64) {
  Bytes buffer(capacity);
  prores_raw::BitWriter writer(buffer);
  write(writer);
  buffer.resize(std::min(writer.flush(), capacity));
  return buffer;
}

struct Encoded {
  int64_t size;
  Bytes bytes;  // the whole output buffer
  std::string messages;
};

Encoded encode(const Mosaic& mosaic, int width, int height, size_t capacity = 1 << 24) {
  Encoded out{0, Bytes(capacity, kUntouched), {}};
  ::testing::internal::CaptureStderr();
  out.size = prores_raw_enc(mosaic.data(), width, height, out.bytes.data(), capacity);
  out.messages = ::testing::internal::GetCapturedStderr();
  return out;
}

Mosaic decode(const Encoded& encoded, int width, int height) {
  Mosaic samples(size_t(width) * size_t(height), kSentinel);
  EXPECT_EQ(prores_raw_dec(encoded.bytes.data(), size_t(encoded.size), samples.data(), width, height), 0);
  return samples;
}

Mosaic make_mosaic(int width, int height, const std::function<int(int, int)>& value12) {
  Mosaic mosaic(size_t(width) * size_t(height));
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      mosaic[size_t(y) * size_t(width) + size_t(x)] =
          uint16_t(std::clamp(value12(x, y), 0, 4095) << 4 | ((x * 7 + y) & 15));  // low bits are not coded
  return mosaic;
}

uint32_t read_be(const Bytes& bytes, size_t at, size_t count) {
  uint32_t value = 0;
  for (size_t i = 0; i < count; ++i) value = value << 8 | bytes[at + i];
  return value;
}

TEST(ProresRawPutValue, WritesTheShortestCodewordTheReaderAccepts) {
  struct Case {
    uint16_t descriptor;
    uint32_t value;
    std::string bits;
  };
  const Case cases[] = {
      {49, 0, "10"},       {49, 2, "01000"},          {49, 9, "01111"},
      {49, 10, "0010000"}, {700, 6, "1000000000110"}, {100, 10, "11010"},
  };
  for (const Case& c : cases) {
    const Bytes bytes = written([&](prores_raw::BitWriter& w) { prores_raw::put_value(w, c.value, c.descriptor); });
    EXPECT_EQ(bytes, bits_to_bytes(c.bits)) << c.descriptor << " " << c.value;
  }
  // Every codebook the coder can pick, over the values 12-bit content produces.
  std::vector<uint16_t> descriptors = {prores_raw::kFirstDcCodebook, prores_raw::kDcRestartCodebook,
                                       prores_raw::kInitialCountCodebook, prores_raw::kInitialAcCodebook};
  descriptors.insert(descriptors.end(), prores_raw::dc_codebook_table.begin(), prores_raw::dc_codebook_table.end());
  descriptors.insert(descriptors.end(), prores_raw::ac_codebook_table.begin(), prores_raw::ac_codebook_table.end());
  descriptors.insert(descriptors.end(), prores_raw::run_codebook_table.begin(), prores_raw::run_codebook_table.end());
  descriptors.insert(descriptors.end(), prores_raw::count_codebook_table.begin(),
                     prores_raw::count_codebook_table.end());
  for (const uint16_t descriptor : descriptors)
    for (uint32_t value = 0; value < 20000; value += value < 300 ? 1 : 37) {
      const Bytes bytes = written([&](prores_raw::BitWriter& w) {
        prores_raw::put_value(w, value, descriptor);
        w.put(1, 1);  // a marker: the reader must stop exactly before it
      });
      prores_raw::SegmentReader reader(bytes);
      ASSERT_EQ(prores_raw::read_value(reader, descriptor), value) << descriptor;
      ASSERT_EQ(reader.bits(1), 1u) << descriptor << " " << value;
    }
}

TEST(ProresRawPutValue, UnrepresentableValueIsReportedAndWrittenAsOneBit) {
  ::testing::internal::CaptureStderr();
  const Bytes bytes = written([](prores_raw::BitWriter& w) { prores_raw::put_value(w, 0xFFFFFFFFu, 0); });
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "prores_raw_enc: no codeword for 4294967295 under codebook 0x000\n");
  EXPECT_EQ(bytes, bits_to_bytes("1"));
}

TEST(ProresRawBitWriter, PacksMsbFirstAndCountsDroppedBytes) {
  Bytes buffer(2, 0);
  prores_raw::BitWriter writer(buffer);
  writer.put(0b101, 3);
  writer.put(0xFFFFFFFFu, 13);  // only the low 13 bits count
  writer.put(0, 0);
  EXPECT_FALSE(writer.overflowed());
  writer.put(1, 1);
  EXPECT_EQ(writer.flush(), 3u);  // 17 bits, the third byte dropped
  EXPECT_TRUE(writer.overflowed());
  EXPECT_EQ(buffer, (Bytes{0xBF, 0xFF}));
}

// The inverse's truncating shifts leave a rare sample 2 low; all others are within 1.
TEST(ProresRawTransform, ForwardThenInverseReproducesSamplesAlmostWithinOne) {
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> sample(0, 4095);
  int worst = 0;
  size_t off_by_two = 0;
  constexpr int kRounds = 4000;
  for (int round = 0; round < kRounds; ++round) {
    Block block;
    for (int32_t& s : block) s = sample(rng);
    if (round % 3 == 0) std::sort(block.begin(), block.end());  // smooth ramps as well as noise
    Block coefficients = block;
    prores_raw::block_kernels().forward_transform(coefficients);
    prores_raw::block_kernels().inverse_transform(coefficients);
    for (size_t i = 0; i < 64; ++i) {
      const int error = std::abs(coefficients[i] - block[i]);
      worst = std::max(worst, error);
      off_by_two += error == 2;
    }
  }
  EXPECT_LE(worst, 2);
  EXPECT_LT(off_by_two, size_t(kRounds) * 64 / 10000);
}

TEST(ProresRawQuantise, RoundsHalvesAwayFromZero) {
  const std::pair<int32_t, int32_t> cases[] = {{0, 0},  {3, 0},  {4, 1},    {-3, 0},     {-4, -1},
                                               {10, 1}, {11, 2}, {-11, -2}, {7000, 1000}};
  for (const auto& [w, q] : cases) {
    Block block{};
    block[5] = w;
    prores_raw::block_kernels().quantise(block);
    EXPECT_EQ(block[5], q) << w;
  }
}

struct Range {
  int32_t minimum, maximum;
};

Range reconstructed_range(const Block& quantised) {
  Block samples;
  for (size_t j = 0; j < 64; ++j) samples[j] = quantised[j] * prores_raw::kQuantiserStep;
  prores_raw::block_kernels().inverse_transform(samples);
  const auto [low, high] = std::minmax_element(samples.begin(), samples.end());
  return {*low, *high};
}

TEST(ProresRawLimiter, RingingBlocksAreBroughtBackIntoTheSourceRange) {
  struct Case {
    const char* name;
    std::function<int32_t(size_t, size_t)> sample;
    bool fits;  // false: still outside after the ten single steps, and coded as it is
  };
  const Case cases[] = {
      {"hard edge", [](size_t, size_t c) { return c < 4 ? 200 : 3900; }, true},
      {"checkerboard", [](size_t r, size_t c) { return (r + c) % 2 ? 4000 : 100; }, true},
      {"single hot pixel", [](size_t r, size_t c) { return r == 3 && c == 3 ? 4095 : 0; }, false},
  };
  for (const Case& c : cases) {
    Block block;
    for (size_t i = 0; i < 64; ++i) block[i] = c.sample(i / 8, i % 8);
    const auto [low, high] = std::minmax_element(block.begin(), block.end());
    const Range source{*low, *high};
    prores_raw::block_kernels().forward_transform(block);
    prores_raw::block_kernels().quantise(block);
    const Range before = reconstructed_range(block);
    ASSERT_TRUE(before.minimum < source.minimum || before.maximum > source.maximum) << c.name << " must ring";
    const int32_t dc = block[0];
    prores_raw::block_kernels().limit_overshoot(block, source.minimum, source.maximum);
    const Range after = reconstructed_range(block);
    EXPECT_EQ(block[0], dc) << c.name;
    EXPECT_LE(after.maximum, source.maximum) << c.name;
    EXPECT_EQ(after.minimum >= source.minimum, c.fits) << c.name;
    EXPECT_LT(after.maximum - after.minimum, before.maximum - before.minimum) << c.name;
  }
}

TEST(ProresRawLimiter, BlocksInsideTheirRangeAreLeftAlone) {
  std::mt19937 rng(9);
  std::uniform_int_distribution<int> sample(1000, 3000);
  Block block;
  for (int32_t& s : block) s = sample(rng);
  prores_raw::block_kernels().forward_transform(block);
  prores_raw::block_kernels().quantise(block);
  const Block quantised = block;
  prores_raw::block_kernels().limit_overshoot(block, 0, 4095);
  EXPECT_EQ(block, quantised);
}

struct ErrorTally {
  int worst = 0;
  double squares = 0;
  size_t count = 0;
  void add(int error) {
    worst = std::max(worst, error);
    squares += double(error) * error;
    ++count;
  }
  [[nodiscard]] double rms() const { return std::sqrt(squares / double(count)); }
};

struct ErrorBounds {
  int worst;
  double rms;
  double edge_rms;  // over the last 8 rows and columns
};

// Every sample comes back with 12 significant bits and within the quantisation error; the last
// 8 rows and columns (which partial blocks carry when a side is not a multiple of 16) are also
// measured on their own, so a few bad edge samples cannot hide in the frame's average.
void expect_round_trip(const Mosaic& source, int width, int height, const ErrorBounds& bounds,
                       const std::string& name) {
  const std::string trace = name + ", " + std::to_string(width) + "x" + std::to_string(height);
  const Encoded encoded = encode(source, width, height);
  ASSERT_GT(encoded.size, 0) << encoded.messages;
  EXPECT_EQ(read_be(encoded.bytes, 0, 4), uint32_t(encoded.size));
  EXPECT_EQ(read_be(encoded.bytes, 16, 2), uint32_t(width));
  EXPECT_EQ(read_be(encoded.bytes, 18, 2), uint32_t(height));
  const Mosaic decoded = decode(encoded, width, height);
  ErrorTally frame, edges;
  size_t not_12_bit = 0;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const size_t i = size_t(y) * size_t(width) + size_t(x);
      not_12_bit += decoded[i] % 16 != 0;
      const int error = std::abs(decoded[i] / 16 - source[i] / 16);
      frame.add(error);
      if (x >= width - 8 || y >= height - 8) edges.add(error);
    }
  EXPECT_EQ(not_12_bit, 0u) << trace;
  EXPECT_LE(frame.worst, bounds.worst) << trace;
  EXPECT_LE(frame.rms(), bounds.rms) << trace;
  EXPECT_LE(edges.worst, bounds.worst) << trace << ", last rows and columns";
  EXPECT_LE(edges.rms(), bounds.edge_rms) << trace << ", last rows and columns";
}

// A coefficient error of at most half a step (3.5) spreads to at most 3.5 * (sum |A|)^2 / 2^33
// ~= 24.4 on a sample, so no sample may be off by more than 25. The transform is close to
// orthonormal, so step 7 alone gives an RMS near sqrt(49 / 12) ~= 2; the limiter adds to that
// where it pulls ringing blocks into range by scaling their AC part, most on heavy noise, where
// in a frame of thousands of blocks a few samples go past 25 even when every block is whole
// (28 at 4096 x 2160). A block half made of repeated edge rows holds half as many distinct
// samples, so on noise its range is narrower and the limiter trims it more: its in-frame half
// comes back near 4.7 RMS against 3.9 for the same rows of a frame of whole blocks (both 2.05
// without the limiter).
TEST(ProresRawEnc, FramesRoundTripWithinTheQuantisationError) {
  struct Size {
    int width, height;
  };
  // Ramps that fold back rather than jump, so larger frames hold no hard edges.
  const auto ramp = [](int i, int length) { return length - std::abs(i % (2 * length) - length); };
  const auto smooth = [&](int x, int y) {
    return int(2048 + 900 * std::sin(x * 0.21) * std::cos(y * 0.13) + 1.5 * ramp(x, 600) - ramp(y, 600));
  };
  // Partial tile rows (70, 40, 1080, 1084), partial last blocks (600, 200, 1928), leftover
  // tiles of 4 + 2, 8 + 4 + 1, 8 and 8 + 1 blocks, and a frame of whole tiles.
  for (const Size size : {Size{600, 70}, Size{200, 40}, Size{1920, 1080}, Size{1928, 1084}, Size{4096, 2160}}) {
    std::mt19937 rng(1);
    std::normal_distribution<double> noise(0, 120);
    const auto noisy = [&](int x, int y) { return int(1500 + ramp(x, 1500) + noise(rng) + 10 * (y % 2)); };
    expect_round_trip(make_mosaic(size.width, size.height, smooth), size.width, size.height, {25, 3.0, 3.5}, "smooth");
    expect_round_trip(make_mosaic(size.width, size.height, noisy), size.width, size.height, {32, 4.0, 5.0}, "noisy");
  }
}

// Flat colour planes stay flat through the padding of partial blocks only if it repeats each
// colour's own last row and column: a neighbour of the other colour would put an edge in the
// block, and its ringing would show inside the frame.
TEST(ProresRawEnc, FlatFramesDecodeBackExactly) {
  struct Size {
    int width, height;
  };
  const std::array<int, 4> per_site = {1000, 3000, 2000, 500};  // R G / G B
  for (const Size size : {Size{512, 32}, Size{1928, 1084}, Size{200, 40}, Size{18, 6}}) {
    for (const int level : {2048, 1000, 4091, 4, -1}) {  // -1: a level per CFA site
      const Mosaic flat = make_mosaic(size.width, size.height, [&](int x, int y) {
        return level >= 0 ? level : per_site[size_t((y & 1) * 2 + (x & 1))];
      });
      const Encoded encoded = encode(flat, size.width, size.height);
      ASSERT_GT(encoded.size, 0) << encoded.messages;
      const Mosaic decoded = decode(encoded, size.width, size.height);
      size_t wrong = 0;
      for (size_t i = 0; i < decoded.size(); ++i) wrong += decoded[i] != flat[i] / 16 * 16;
      EXPECT_EQ(wrong, 0u) << size.width << "x" << size.height << ", level " << level;
    }
  }
  // Mid-grey codes nothing but 16 zero DC values per segment: 13 + 5 + 14 * 1 bits, no AC.
  const Encoded grey = encode(Mosaic(256 * 16, 32768), 256, 16);
  EXPECT_EQ(grey.size, 96 + 2 + 8 + 4 * 4) << grey.messages;
}

// A frame whose sides are not multiples of 16 is coded exactly as the frame made whole by
// repeating its last rows and columns of each colour: the same tile table and the same tiles,
// only the width and height in the header differ. A decoder of the format reads that and
// keeps what lies inside the frame.
TEST(ProresRawEnc, PartialBlocksAreCodedAsTheFrameRepeatingItsLastRowsAndColumns) {
  struct Size {
    int width, height;
  };
  for (const Size size : {Size{1928, 1084}, Size{1920, 1080}, Size{200, 40}, Size{18, 6}}) {
    std::mt19937 rng(uint32_t(size.height));
    std::uniform_int_distribution<int> sample(0, 4095);
    const Mosaic source = make_mosaic(size.width, size.height, [&](int, int) { return sample(rng); });
    const int whole_width = (size.width + 15) / 16 * 16, whole_height = (size.height + 15) / 16 * 16;
    const auto inside = [](int i, int side) {  // past the edge, two back at a time
      while (i >= side) i -= 2;
      return i;
    };
    Mosaic whole(size_t(whole_width) * size_t(whole_height));
    for (int y = 0; y < whole_height; ++y)
      for (int x = 0; x < whole_width; ++x)
        whole[size_t(y) * size_t(whole_width) + size_t(x)] =
            source[size_t(inside(y, size.height)) * size_t(size.width) + size_t(inside(x, size.width))];
    const Encoded partial = encode(source, size.width, size.height);
    const Encoded padded = encode(whole, whole_width, whole_height);
    ASSERT_GT(partial.size, 0) << partial.messages;
    ASSERT_EQ(partial.size, padded.size) << size.width << "x" << size.height;
    const auto after_header = [](const Encoded& e) { return Bytes(e.bytes.begin() + 96, e.bytes.begin() + e.size); };
    EXPECT_TRUE(after_header(partial) == after_header(padded)) << size.width << "x" << size.height;
  }
}

// Both ways round: frames of whole tiles, and frames whose tiles reach past the right and
// bottom edges, decoded back on one thread and on all of them.
TEST(ProresRawEnc, OutputDoesNotDependOnThreadCount) {
  struct Size {
    int width, height;
  };
  for (const Size size : {Size{1024, 80}, Size{1928, 84}}) {
    std::mt19937 rng(4);
    std::uniform_int_distribution<int> sample(0, 4095);
    const Mosaic source = make_mosaic(size.width, size.height, [&](int, int) { return sample(rng); });
    Encoded serial;
    Mosaic decoded_serially;
    {
      const base::ThreadLimit one(1);
      serial = encode(source, size.width, size.height);
      decoded_serially = decode(serial, size.width, size.height);
    }
    const Encoded parallel = encode(source, size.width, size.height);
    ASSERT_GT(serial.size, 0) << serial.messages;
    EXPECT_EQ(serial.size, parallel.size) << size.width;
    EXPECT_TRUE(serial.bytes == parallel.bytes) << size.width;
    EXPECT_TRUE(decode(parallel, size.width, size.height) == decoded_serially) << size.width;
  }
}

TEST(ProresRawEnc, RefusesWhatItCannotWriteWithoutTouchingTheOutput) {
  std::mt19937 rng(2);
  std::uniform_int_distribution<int> sample(0, 4095);
  const Mosaic source = make_mosaic(512, 32, [&](int, int) { return sample(rng); });  // 4 tiles
  const Encoded full = encode(source, 512, 32);
  ASSERT_GT(full.size, 0);
  const size_t size = size_t(full.size);
  EXPECT_EQ(encode(source, 512, 32, size).size, full.size);
  const size_t last_tile = read_be(full.bytes, 96 + 6, 2);
  struct Case {
    const char* name;
    int width, height;
    size_t capacity;
    std::string message;
  };
  const Case cases[] = {
      {"one byte short", 512, 32, size - 1,
       "prores_raw_enc: output buffer overflow at tile 4/4 (capacity " + std::to_string(size - 1) + ")\n"},
      {"last tile missing", 512, 32, size - last_tile,
       "prores_raw_enc: output buffer overflow at tile 4/4 (capacity " + std::to_string(size - last_tile) + ")\n"},
      {"no room for the tile table", 512, 32, 100,
       "prores_raw_enc: output buffer overflow at tile 1/4 (capacity 100)\n"},
      {"no geometry", 0, 32, size, "prores_raw_enc: invalid frame (0x32)\n"},
      {"wider than the 16-bit field", 65536, 1, size, "prores_raw_enc: invalid frame (65536x1)\n"},
  };
  for (const Case& c : cases) {
    const Encoded e = encode(source, c.width, c.height, c.capacity);
    EXPECT_EQ(e.size, -1) << c.name;
    EXPECT_EQ(e.messages, c.message) << c.name;
    EXPECT_TRUE(std::all_of(e.bytes.begin(), e.bytes.end(), [](uint8_t b) { return b == kUntouched; })) << c.name;
  }
}

// A frame header carrying header_byte(i) at offset i, 'prrf' at 4..7.
uint8_t header_byte(size_t i) { return uint8_t(i * 29 + 3); }

Bytes frame_header(size_t size) {
  Bytes header(size);
  for (size_t i = 0; i < size; ++i) header[i] = header_byte(i);
  if (size >= 8) std::copy_n("prrf", 4, header.begin() + 4);
  return header;
}

Bytes header_area(const Encoded& encoded) { return Bytes(encoded.bytes.begin() + 10, encoded.bytes.begin() + 96); }

TEST(ProresRawEncHeader, TemplateComesFromTheFrameHeaderHandedIn) {
  const Mosaic source(256 * 16, 32768);
  const Encoded before = encode(source, 256, 16);
  const Bytes built_in = header_area(before);
  EXPECT_EQ(built_in[0], 0x00);
  EXPECT_EQ(built_in[2], 0x70);
  EXPECT_EQ(built_in[85], 0xb1);

  // Refusals leave the template as it was, and say nothing: the caller knows the source.
  Bytes not_prrf = frame_header(kProresRawFrameHeaderBytes);
  not_prrf[4] = 'x';
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(prores_raw_set_frame_header(nullptr, kProresRawFrameHeaderBytes), -1);
  EXPECT_EQ(prores_raw_set_frame_header(frame_header(95).data(), 95), -1);
  EXPECT_EQ(prores_raw_set_frame_header(not_prrf.data(), not_prrf.size()), -1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(header_area(encode(source, 256, 16)), built_in);

  // A whole frame serves as well as its header alone.
  for (const size_t size : {kProresRawFrameHeaderBytes, size_t(400)}) {
    const Bytes header = frame_header(size);
    ASSERT_EQ(prores_raw_set_frame_header(header.data(), header.size()), 0) << size;
    const Encoded after = encode(source, 256, 16);
    for (size_t i = 10; i < 96; ++i) {
      if (i >= 16 && i < 20) continue;  // width and height
      EXPECT_EQ(after.bytes[i], header_byte(i)) << i;
    }
    EXPECT_EQ(read_be(after.bytes, 16, 4), 256u << 16 | 16u);
    EXPECT_EQ(Bytes(after.bytes.begin() + 96, after.bytes.begin() + after.size),
              Bytes(before.bytes.begin() + 96, before.bytes.begin() + before.size));
  }
}

}  // namespace
