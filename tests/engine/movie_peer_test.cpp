// Denoised and preview ProRes RAW movies as other tools see them: ffprobe reads the stream
// geometry, count and rate, and exiftool reads the camera tags the job copied from its source
// and the white balance it took from a DNG source.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/process.h"
#include "codecs/prores_raw.h"
#include "engine/engine.h"
#include "formats/quicktime/quicktime.h"
#include "synthetic/synthetic_clip.h"
#include "tests/support/dng_fixture.h"
#include "tests/support/peers.h"

namespace {

constexpr int kWidth = 512, kHeight = 64, kFrames = 5;

std::string output_of(const std::vector<std::string>& argv) {
  const base::ProcessResult result = base::run_process(argv, 60000);
  EXPECT_EQ(result.exit_code, 0) << argv[0] << ": " << result.err;
  return result.out;
}

// A camera original: ProRes RAW frames with the tags a camera writes, carried over from a
// movie FFmpeg tagged.
std::string write_tagged_source(const std::string& dir) {
  const std::string tagged = dir + "/tags.mov";
  output_of({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "color=c=gray:s=64x64:d=0.1", "-c:v", "mjpeg",
             "-movflags", "use_metadata_tags", "-metadata", "com.apple.quicktime.make=ACME", "-metadata",
             "com.apple.quicktime.model=Cam 1", tagged});
  const std::string source = dir + "/A001_C001.mov";
  MovWriter writer;
  EXPECT_EQ(mov_writer_open(&writer, source.c_str(), kWidth, kHeight), 0);
  EXPECT_EQ(mov_writer_copy_metadata(&writer, tagged.c_str()), 0);
  std::vector<uint8_t> encoded(size_t(4) << 20);
  for (int f = 0; f < kFrames; ++f) {
    auto samples = testsupport::textured_mosaic(kWidth, kHeight, 12, uint32_t(f + 1));
    for (auto& v : samples) v = uint16_t(v << 4);
    const int64_t size = prores_raw_enc(samples.data(), kWidth, kHeight, encoded.data(), encoded.size());
    EXPECT_GT(size, 0);
    EXPECT_EQ(mov_writer_write_frame(&writer, encoded.data(), int(size)), 0);
  }
  EXPECT_EQ(mov_writer_close(&writer), 0);
  return source;
}

TEST(MoviePeer, DenoisedMovieReadsInFfprobeAndKeepsTheCameraTagsForExiftool) {
  REQUIRE_PEER(base::program_on_path("ffmpeg") && base::program_on_path("ffprobe"), "ffmpeg and ffprobe");
  REQUIRE_PEER(base::program_on_path("exiftool"), "exiftool");
  const std::string dir = testsupport::make_temp_dir("moviepeer");
  const std::string source = write_tagged_source(dir);
  const std::string output = dir + "/A001_C001 denoised.mov";
  DenoiseParams params{};
  params.windowSize = 3;
  ASSERT_EQ(denoise_file(source.c_str(), output.c_str(), &params, nullptr, nullptr), 0);

  EXPECT_EQ(output_of({"ffprobe", "-v", "error", "-count_packets", "-select_streams", "v:0", "-show_entries",
                       "stream=codec_tag_string,width,height,nb_read_packets,r_frame_rate,duration", "-of",
                       "default=noprint_wrappers=1", output}),
            "codec_tag_string=aprh\nwidth=512\nheight=64\nr_frame_rate=30000/1001\nduration=0.166833\n"
            "nb_read_packets=5\n");
  EXPECT_EQ(output_of({"exiftool", "-s3", "-Make", "-Model", output}), "ACME\nCam 1\n");
}

TEST(MoviePeer, PreviewMovieReadsInFfprobeAsOneFrame) {
  REQUIRE_PEER(base::program_on_path("ffmpeg") && base::program_on_path("ffprobe"), "ffmpeg and ffprobe");
  const std::string dir = testsupport::make_temp_dir("previewpeer");
  const std::string source = write_tagged_source(dir);
  const std::string output = dir + "/preview.mov";
  DenoiseParams params{};
  params.windowSize = 5;
  params.tfMode = 2;
  ASSERT_EQ(preview(source.c_str(), 2, &params, output.c_str()), 0);
  EXPECT_EQ(
      output_of({"ffprobe", "-v", "error", "-count_packets", "-select_streams", "v:0", "-show_entries",
                 "stream=codec_tag_string,width,height,nb_read_packets", "-of", "default=noprint_wrappers=1", output}),
      "codec_tag_string=aprh\nwidth=512\nheight=64\nnb_read_packets=1\n");
}

// A movie from a DNG source, by the preview or a ProRes RAW export, as exiftool reads it: the
// file validates and its white-balance key holds the source's gains (AsShotNeutral N gives
// R/G = N1/N0 and B/G = N1/N2) in the table layout: entry count, then kelvin, R/G, B/G.
TEST(MoviePeer, MoviesFromADngSourceShowItsWhiteBalanceToExiftool) {
  REQUIRE_PEER(base::program_on_path("exiftool"), "exiftool");
  const std::string dir = testsupport::make_temp_dir("wbpeer");
  SyntheticClipSettings settings;
  settings.width = 128;
  settings.height = 64;
  settings.frames = 4;
  ASSERT_EQ(write_synthetic_clip((dir + "/clip").c_str(), settings), 0);
  const std::string clip = dir + "/clip/noisy", previewed = dir + "/preview.mov", exported = dir + "/export.mov";
  DenoiseParams params{};
  params.windowSize = 3;
  params.tfMode = 2;
  ASSERT_EQ(preview(clip.c_str(), 1, &params, previewed.c_str()), 0);
  params.outputFormat = 1;
  ASSERT_EQ(denoise_file(clip.c_str(), exported.c_str(), &params, nullptr, nullptr), 0);
  const float* n = synthetic_as_shot_neutral;
  for (const std::string& movie : {previewed, exported}) {
    EXPECT_EQ(output_of({"exiftool", "-s3", "-validate", movie}), "OK\n") << movie;
    const std::string table =
        output_of({"exiftool", "-b", "-Keys:AppleProresrawWhitebalanceBycctWhitebalancefactors", movie});
    ASSERT_EQ(table.size(), 16u) << movie;
    const auto u32 = [&](size_t at) {
      uint32_t v = 0;
      for (size_t i = 0; i < 4; ++i) v = v << 8 | uint8_t(table[at + i]);
      return v;
    };
    const auto f32 = [&](size_t at) {
      const uint32_t bits = u32(at);
      float v = 0;
      std::memcpy(&v, &bits, 4);
      return v;
    };
    EXPECT_EQ(u32(0) >> 16, 1u) << movie;
    EXPECT_EQ(u32(4), 5000u) << movie;
    EXPECT_NEAR(f32(8), n[1] / n[0], 1e-4) << movie;
    EXPECT_NEAR(f32(12), n[1] / n[2], 1e-4) << movie;
  }
}

}  // namespace
