// CineForm movies through our writer and reader: what the clip reports, frames as the codec
// gives them, the RGB conversion, frame rates, detection by name, and damaged movies refused.
#include "formats/cineform/cineform_clip.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <vector>

#include "base/files.h"
#include "tests/support/peers.h"

namespace {

// Runs the CineForm writer and reader end to end on small synthetic pictures whose expected
// samples can be worked out by hand. planes_of makes the samples, view wraps them as plane
// pointers, and write_movie encodes them into a file that the tests open through ClipReader or the
// lower CfhdClipState. The damage cases alter copies of one good movie's bytes. GoogleTest allows
// one stderr capture at a time and write_movie starts its own, so call it while no other capture
// is open.
struct Movie {
  int width = 96, height = 64;
  double fps = 23.976;
  int frames = 3;
};

// Frame k: a ramp that moves with k, neutral colour differences tilted by k.
std::vector<uint16_t> planes_of(const Movie& m, int k) {
  const size_t pixels = size_t(m.width) * size_t(m.height);
  std::vector<uint16_t> yuv(pixels * 2);
  for (int y = 0; y < m.height; ++y) {
    for (int x = 0; x < m.width; ++x) {
      // The modulo keeps Y within 10 bits. At 96 x 64 and k up to 2 the peak is 95 * 7 + 63 * 3 +
      // 80 = 934, so the ramp does not wrap.
      yuv[size_t(y * m.width + x)] = uint16_t((x * 7 + y * 3 + k * 40) % 1024);
      if (x % 2 == 0) {
        // Halving the luma index finds the chroma sample because the width is even: at 96 wide, y
        // = 1, x = 2 gives 98 / 2 = 49, the second sample of a 48-wide row.
        yuv[pixels + size_t(y * m.width + x) / 2] = uint16_t(480 + k);
        yuv[pixels * 3 / 2 + size_t(y * m.width + x) / 2] = uint16_t(540 - k);
      }
    }
  }
  return yuv;
}

// The planes point into yuv and own nothing, so yuv must outlive their use. In write_movie the
// temporary from planes_of lasts to the end of the full expression, which covers the add_frame
// call.
CfhdPlanes view(const Movie& m, const std::vector<uint16_t>& yuv) {
  const size_t pixels = size_t(m.width) * size_t(m.height);
  CfhdPlanes p;
  p.plane = {yuv.data(), yuv.data() + pixels, yuv.data() + pixels * 3 / 2};
  p.stride = {size_t(m.width), size_t(m.width / 2), size_t(m.width / 2)};
  return p;
}

std::string write_movie(const std::string& path, const Movie& m) {
  CfhdWriter writer;
  testing::internal::CaptureStderr();
  EXPECT_EQ(cfhd_writer_open(&writer, path.c_str(), m.width, m.height, m.fps, 1), 0);
  for (int k = 0; k < m.frames; ++k) EXPECT_EQ(cfhd_writer_add_frame(&writer, view(m, planes_of(m, k))), 0);
  EXPECT_EQ(cfhd_writer_close(&writer), 0);
  return testing::internal::GetCapturedStderr();
}

TEST(CineformClip, ReadsBackWhatTheWriterWrote) {
  const std::string dir = testsupport::make_temp_dir("cineformclip");
  const Movie m;
  // The upper-case extension checks that detection ignores case.
  for (const char* name : {"/clip.mov", "/clip.MP4"}) {
    const std::string path = dir + name;
    write_movie(path, m);
    EXPECT_FALSE(std::filesystem::exists(base::temporary_name(path))) << "renamed into place";
    EXPECT_EQ(detect_clip_format(path.c_str()), cineform_mov) << name;

    testing::internal::CaptureStderr();
    ClipReader reader;
    ASSERT_EQ(clip_open(&reader, path.c_str()), 0) << name;
    EXPECT_EQ(reader.width, m.width);
    EXPECT_EQ(reader.height, m.height);
    EXPECT_EQ(reader.frame_count, m.frames);
    EXPECT_EQ(reader.is_rgb, 1u);
    EXPECT_NEAR(reader.fps, 24000.0 / 1001.0, 1e-4);
    EXPECT_EQ(reader.read_frame, nullptr) << "a 4:2:2 clip has no mosaic frames";

    // Each frame as the codec decodes it, then converted; the encoder's loss is small.
    CfhdClipState direct;
    // A second, independent reader steps through the same file in lockstep, so both stand at frame
    // k in the loop below.
    ASSERT_EQ(cfhd_open(&direct, path.c_str()), 0);
    const size_t pixels = size_t(m.width) * size_t(m.height);
    std::vector<uint16_t> yuv(pixels * 2), rgb(pixels * 3), expected(pixels * 3);
    for (int k = 0; k < m.frames; ++k) {
      ASSERT_EQ(cfhd_read_decoded(&direct, yuv), 0);
      ASSERT_EQ(clip_read_rgb_frame(&reader, rgb.data()), 0) << k;
      EXPECT_EQ(reader.frame_index, k + 1);
      // Converting the codec's own samples gives an exact reference for the RGB path; coding loss
      // is measured apart, against the source.
      cfhd_yuv422_to_rgb(yuv.data(), m.width, m.height, 10, expected.data());
      EXPECT_EQ(rgb, expected) << k;
      const std::vector<uint16_t> source = planes_of(m, k);
      double error = 0;
      for (size_t i = 0; i < source.size(); ++i) error = std::max(error, std::abs(double(yuv[i]) - source[i]));
      EXPECT_LE(error, 16) << "frame " << k;
    }
    EXPECT_EQ(clip_read_rgb_frame(&reader, rgb.data()), -1) << "past the end";
    cfhd_close(&direct);
    clip_close(&reader);
    testing::internal::GetCapturedStderr();
  }
}

TEST(CineformClip, ConvertsYuvToRgbWithTheFullRangeBt709Matrix) {
  // One pixel pair: Y 512 and 600, Cb 512 (neutral), Cr 700 (red), at 10 bits.
  const std::vector<uint16_t> yuv = {512, 600, 512, 700};
  // The result is planar: R at 0 and 1, G at 2 and 3, B at 4 and 5.
  std::vector<uint16_t> rgb(6);
  cfhd_yuv422_to_rgb(yuv.data(), 2, 1, 10, rgb.data());
  // Samples are widened to 16 bits, where 32768 is neutral: 44800 - 32768 = 12032. Red of pixel 0
  // is then 32768 + 18947 = 51715 and green 32768 - 5632 = 27136; blue stays at 32768 because Cb
  // is neutral.
  const int cr = (700 << 6) - 32768;
  EXPECT_EQ(rgb[0], 32768 + int(1.5748f * float(cr)));
  EXPECT_EQ(rgb[2], 32768 - int(0.4681f * float(cr)));
  EXPECT_EQ(rgb[4], 32768);
  EXPECT_EQ(rgb[1], std::min(65535, (600 << 6) + int(1.5748f * float(cr))));
}

TEST(CineformClip, MapsFrameRatesToTimescales) {
  // 12.4 and 119.88 match none of the 1001 rates listed and are rounded to whole rates, 12 and
  // 120.
  const struct {
    double fps;
    uint32_t timescale, delta;
  } kRates[] = {{23.976, 24000, 1001}, {24, 24, 1}, {25, 25, 1},          {29.97, 30000, 1001}, {30, 30, 1},
                {47.952, 48000, 1001}, {50, 50, 1}, {59.94, 60000, 1001}, {12.4, 12, 1},        {119.88, 120, 1}};
  for (const auto& r : kRates) {
    uint32_t timescale = 0, delta = 0;
    cfhd_frame_rate(r.fps, &timescale, &delta);
    EXPECT_EQ(timescale, r.timescale) << r.fps;
    EXPECT_EQ(delta, r.delta) << r.fps;
  }
}

TEST(CineformClip, RefusesDamagedAndForeignMovies) {
  const std::string dir = testsupport::make_temp_dir("cineformbad");
  const std::string good = dir + "/good.mov";
  write_movie(good, Movie{});
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(base::read_file(good, bytes));
  const auto with = [&](const std::string& name, std::vector<uint8_t> content) {
    const std::string path = dir + "/" + name;
    EXPECT_TRUE(testsupport::write_bytes(path, content));
    return path;
  };
  std::vector<uint8_t> no_moov = bytes, no_track = bytes;
  const auto moov_at = std::search(bytes.begin(), bytes.end(), std::begin("moov"), std::end("moov") - 1);
  ASSERT_NE(moov_at, bytes.end());
  // One changed letter hides the atom's type while sizes and offsets stay as they were.
  no_moov[size_t(moov_at - bytes.begin())] = 'x';
  const auto entry_at = std::search(bytes.begin(), bytes.end(), std::begin("CFHD"), std::end("CFHD") - 1);
  no_track[size_t(entry_at - bytes.begin())] = 'X';
  std::vector<uint8_t> frames_cut(bytes.begin(), bytes.begin() + 200);
  // Writes 176 as a big-endian 64-bit number into bytes 32 to 39. The atom starts at byte 24, so
  // it now ends at byte 200, just where the moov atom is appended.
  for (int i = 0; i < 8; ++i) frames_cut[size_t(32 + i)] = uint8_t(uint64_t(200 - 24) >> (56 - 8 * i));  // 'mdat' size
  frames_cut.insert(frames_cut.end(), moov_at - 4, bytes.end());  // the index points past the file
  const struct {
    std::string path;
    const char* message;
  } kCases[] = {
      {with("no_moov.mov", no_moov), "cineform_dec: no moov atom found"},
      {with("no_track.mov", no_track), "cineform_dec: no CFHD video track found"},
      {with("cut.mov", frames_cut), "lies outside"},
      {with("clip.mkv", bytes), "is not a .mov, .mp4 or .avi file"},
  };
  for (const auto& c : kCases) {
    CfhdClipState state;
    testing::internal::CaptureStderr();
    EXPECT_NE(cfhd_open(&state, c.path.c_str()), 0) << c.path;
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(c.message), std::string::npos) << c.path << ": " << err;
  }
  // A frame damaged inside the file fails that read, and the clip reads on past it.
  std::vector<uint8_t> damaged = bytes;
  // The file keeps its length, so the index stays valid and opening succeeds; the zeroed 400 bytes
  // spoil the first frame, and the second still reads.
  std::fill(damaged.begin() + 200, damaged.begin() + 600, uint8_t(0));
  const std::string path = with("damaged.mov", damaged);
  testing::internal::CaptureStderr();
  ClipReader reader;
  ASSERT_EQ(clip_open(&reader, path.c_str()), 0);
  std::vector<uint16_t> rgb(size_t(96) * 64 * 3);
  EXPECT_EQ(clip_read_rgb_frame(&reader, rgb.data()), -1);
  // A failed read does not advance, so the caller has to skip the bad frame to get past it.
  EXPECT_EQ(reader.frame_index, 0);
  EXPECT_EQ(clip_skip_frame(&reader), 0);
  EXPECT_EQ(clip_read_rgb_frame(&reader, rgb.data()), 0);
  clip_close(&reader);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("cineform_dec: channel 0 has no band 1"), std::string::npos) << err;
}

TEST(CineformClip, BayerMoviesAreMosaicClips) {
  const std::string dir = testsupport::make_temp_dir("cineformbayer");
  const std::string path = dir + "/bayer.mov";
  const int w = 64, h = 48;
  std::vector<uint16_t> mosaic(size_t(w) * h);
  // The mask clears the low four bits, leaving 12-bit values in 16-bit words: column 1 has 16300,
  // which becomes 16288.
  for (size_t i = 0; i < mosaic.size(); ++i) mosaic[i] = uint16_t((16000 + (i % size_t(w)) * 300) & 0xfff0);
  CfhdWriter writer;
  testing::internal::CaptureStderr();
  ASSERT_EQ(cfhd_writer_open(&writer, path.c_str(), w, h, 25, 0, cfhd_bayer), 0);
  // A refused frame leaves the writer usable, as the mosaic added next shows.
  CfhdPlanes none;
  EXPECT_EQ(cfhd_writer_add_frame(&writer, none), -1) << "a Bayer writer takes mosaics";
  ASSERT_EQ(cfhd_writer_add_mosaic(&writer, mosaic.data()), 0);
  ASSERT_EQ(cfhd_writer_close(&writer), 0);
  ClipReader reader;
  ASSERT_EQ(clip_open(&reader, path.c_str()), 0);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(reader.is_rgb, 0u);
  EXPECT_EQ(reader.read_rgb_frame, nullptr);
  std::vector<uint16_t> back(mosaic.size());
  ASSERT_EQ(clip_read_frame(&reader, back.data()), 0);
  int worst = 0;
  for (size_t i = 0; i < back.size(); ++i) worst = std::max(worst, std::abs(int(back[i]) - int(mosaic[i])));
  // One step of the 12-bit scale is 16 here, so 64 allows an error of four steps.
  EXPECT_LE(worst, 64) << "12-bit coding of a smooth mosaic at quality 0";
  clip_close(&reader);
}

}  // namespace
