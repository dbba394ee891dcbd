// ProRes RAW movies end to end: frames encoded and written by our encoder and QuickTime
// writer open through clip_open and come back within the encoder's quantisation error.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "codecs/clip.h"
#include "codecs/prores_raw.h"
#include "codecs/quicktime.h"
#include "tests/support/dng_fixture.h"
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

}  // namespace
