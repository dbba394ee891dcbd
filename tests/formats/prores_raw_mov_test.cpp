// ProRes RAW movies end to end: frames encoded and written by our encoder and QuickTime
// writer open through clip_open and come back within the encoder's quantisation error.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/files.h"
#include "codecs/prores_raw.h"
#include "formats/clip.h"
#include "formats/quicktime/quicktime.h"
#include "tests/support/dng_fixture.h"
#include "tests/support/mov_fixture.h"
#include "tests/support/peers.h"

namespace {

constexpr int kWidth = 512, kHeight = 64, kFrames = 3;

TEST(ProresRawMovie, WrittenFramesReadBackThroughTheClipLayer) {
  const std::string path = testsupport::make_temp_dir("prmov") + "/clip.mov";
  std::vector<std::vector<uint16_t>> frames;
  MovWriter writer;
  ASSERT_EQ(mov_writer_open(&writer, path.c_str(), kWidth, kHeight), 0);
  std::vector<uint8_t> encoded(size_t(8) << 20);
  for (int f = 0; f < kFrames; ++f) {
    // Camera-like 16-bit samples: 12 significant bits, as the codec carries them.
    auto samples = testsupport::textured_mosaic(kWidth, kHeight, 12, uint32_t(f + 1));
    for (auto& v : samples) v = uint16_t(v << 4);
    const int64_t size = prores_raw_enc(samples.data(), kWidth, kHeight, encoded.data(), encoded.size());
    ASSERT_GT(size, 0);
    ASSERT_EQ(mov_writer_write_frame(&writer, encoded.data(), int(size)), 0);
    frames.push_back(std::move(samples));
  }
  ASSERT_EQ(mov_writer_close(&writer), 0);

  ASSERT_EQ(detect_clip_format(path.c_str()), prores_raw_mov);
  ClipReader reader{};
  ASSERT_EQ(clip_open(&reader, path.c_str()), 0);
  EXPECT_EQ(reader.width, kWidth);
  EXPECT_EQ(reader.height, kHeight);
  EXPECT_EQ(reader.frame_count, kFrames);
  std::vector<uint16_t> decoded(size_t(kWidth) * kHeight);
  for (int f = 0; f < kFrames; ++f) {
    ASSERT_EQ(clip_read_frame(&reader, decoded.data()), 0) << f;
    EXPECT_EQ(reader.frame_index, f + 1);
    double squared = 0;
    for (size_t i = 0; i < decoded.size(); ++i) {
      const double d = (double(decoded[i]) - double(frames[size_t(f)][i])) / 16.0;  // in 12-bit units
      squared += d * d;
    }
    // The encoder's own round-trip bound on textured content (RMS <= 3 in 12-bit units).
    EXPECT_LE(std::sqrt(squared / double(decoded.size())), 3.0) << f;
  }
  EXPECT_EQ(clip_read_frame(&reader, decoded.data()), -1);  // past the end
  clip_close(&reader);
}

// A movie whose sample description claims a larger frame than its frames can hold is refused
// when it opens, before a frame buffer of the claimed size exists; the true size opens.
TEST(ProresRawMovie, DeclaredSizeBeyondTheFramesIsRefusedAtOpen) {
  const std::string path = testsupport::make_temp_dir("prmov_claim") + "/clip.mov";
  MovWriter writer;
  ASSERT_EQ(mov_writer_open(&writer, path.c_str(), kWidth, kHeight), 0);
  const std::vector<uint16_t> flat(size_t(kWidth) * kHeight, 4096);
  std::vector<uint8_t> encoded(size_t(1) << 20);
  const int64_t size = prores_raw_enc(flat.data(), kWidth, kHeight, encoded.data(), encoded.size());
  ASSERT_GT(size, 0);
  ASSERT_EQ(mov_writer_write_frame(&writer, encoded.data(), int(size)), 0);
  ASSERT_EQ(mov_writer_close(&writer), 0);
  std::vector<uint8_t> movie;
  ASSERT_TRUE(base::read_file(path, movie));
  const uint8_t stsd[] = {'s', 't', 's', 'd'};
  const auto type = std::search(movie.begin(), movie.end(), std::begin(stsd), std::end(stsd));
  ASSERT_NE(type, movie.end());
  // The first sample description's width and height, after the atom's header, version and
  // flags, entry count and 32 bytes of the entry.
  const size_t at = size_t(type - movie.begin()) + 4 + 8 + 32;
  ASSERT_EQ(movie[at] << 8 | movie[at + 1], kWidth);
  ASSERT_EQ(movie[at + 2] << 8 | movie[at + 3], kHeight);
  const struct {
    int width, height;
    bool opens;
  } claims[] = {{kWidth, kHeight, true}, {16384, 16384, false}, {65535, 65535, false}, {65535, kHeight, false}};
  for (const auto& claim : claims) {
    SCOPED_TRACE(std::to_string(claim.width) + "x" + std::to_string(claim.height));
    std::vector<uint8_t> patched = movie;
    patched[at] = uint8_t(claim.width >> 8);
    patched[at + 1] = uint8_t(claim.width);
    patched[at + 2] = uint8_t(claim.height >> 8);
    patched[at + 3] = uint8_t(claim.height);
    const std::string claimed = testsupport::make_temp_dir("prmov_claim") + "/claim.mov";
    ASSERT_TRUE(testsupport::write_bytes(claimed, patched));
    ClipReader reader{};
    EXPECT_EQ(clip_open(&reader, claimed.c_str()) == 0, claim.opens);
    if (claim.opens) {
      EXPECT_EQ(reader.width, claim.width);
    }
    clip_close(&reader);
  }
}

// A movie whose first frame starts with a 'prrf' header carrying header_byte(i) at offset i.
uint8_t header_byte(size_t i) { return uint8_t(i * 29 + 3); }

std::string write_movie(const std::string& dir, bool prrf_first_frame, bool co64) {
  testsupport::MovFixture fixture;
  fixture.frame_sizes = {200, 150};
  fixture.co64 = co64;
  std::vector<uint8_t> movie = testsupport::make_mov(fixture);
  if (prrf_first_frame) {
    const size_t at = size_t(testsupport::mov_frame_offsets(fixture)[0]);
    for (size_t i = 0; i < kProresRawFrameHeaderBytes; ++i) movie[at + i] = header_byte(i);
    std::copy_n("prrf", 4, movie.begin() + long(at) + 4);
  }
  const std::string path = base::path_join(dir, co64 ? "wide.mov" : "narrow.mov");
  EXPECT_TRUE(base::write_file_atomic(path, movie));
  return path;
}

// What the encoder writes into bytes 10..95 of a frame, width and height (16..19) left out.
std::vector<uint8_t> encoded_template() {
  const std::vector<uint16_t> mosaic(256 * 16, 32768);
  std::vector<uint8_t> frame(1 << 20);
  EXPECT_GT(prores_raw_enc(mosaic.data(), 256, 16, frame.data(), frame.size()), 0);
  std::vector<uint8_t> area(frame.begin() + 10, frame.begin() + 96);
  area.erase(area.begin() + 6, area.begin() + 10);
  return area;
}

TEST(ProresRawMovie, FramesKeepTheHeaderOfTheSourceMoviesFirstFrame) {
  const std::string dir = testsupport::make_temp_dir("prmov_header");
  const std::vector<uint8_t> built_in = encoded_template();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(set_frame_header_from_mov(base::path_join(dir, "missing.mov").c_str()), -1);
  const std::string not_prrf = write_movie(dir, false, false);
  EXPECT_EQ(set_frame_header_from_mov(not_prrf.c_str()), -1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "mov_reader: first frame of " + not_prrf + " is not prrf\n");
  EXPECT_EQ(encoded_template(), built_in);

  std::vector<uint8_t> expected;
  for (size_t i = 10; i < kProresRawFrameHeaderBytes; ++i) {
    if (i < 16 || i >= 20) expected.push_back(header_byte(i));
  }
  for (const bool co64 : {false, true}) {
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(set_frame_header_from_mov(write_movie(dir, true, co64).c_str()), 0);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("mov_reader: copied the frame header template"),
              std::string::npos);
    EXPECT_EQ(encoded_template(), expected) << co64;
  }
}

}  // namespace
