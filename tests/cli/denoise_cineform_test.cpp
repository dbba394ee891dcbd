// quenra-cli denoise --format cineform: a RAW clip comes out as a CineForm movie that ffprobe
// and FFmpeg read, with every frame of the range, and whose picture is the denoised scene.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "base/process.h"
#include "engine/output.h"
#include "formats/cineform/cineform_clip.h"
#include "formats/dng/dng.h"
#include "synthetic/synthetic_clip.h"
#include "tests/support/cli_run.h"
#include "tests/support/peers.h"

namespace {

constexpr int kWidth = 128, kHeight = 64, kFrames = 4;

TEST(DenoiseCineform, RawClipBecomesACineformMovieFfmpegReads) {
  REQUIRE_PEER(base::program_on_path("ffprobe") && base::program_on_path("ffmpeg"), "ffmpeg and ffprobe");
  const std::string dir = testsupport::make_temp_dir("cli_cineform");
  SyntheticClipSettings settings;
  settings.width = kWidth;
  settings.height = kHeight;
  settings.frames = kFrames;
  ASSERT_EQ(write_synthetic_clip((dir + "/clip").c_str(), settings), 0);
  const std::string output = dir + "/out.mov";
  const base::ProcessResult run =
      testsupport::run_cli({"denoise", dir + "/clip/noisy", output, "--format", "cineform", "--start", "1"});
  ASSERT_EQ(run.exit_code, 0) << run.err;

  const base::ProcessResult probe =
      base::run_process({"ffprobe", "-v", "error", "-select_streams", "v:0", "-count_packets", "-show_entries",
                         "stream=codec_name,width,height,r_frame_rate,nb_read_packets", "-of", "csv=p=0", output});
  ASSERT_EQ(probe.exit_code, 0) << probe.err;
  EXPECT_EQ(probe.out, "cfhd,128,64,24/1," + std::to_string(kFrames - 1) + "\n") << "the range's frames, at 24 fps";

  // FFmpeg decodes the frames we decode.
  const base::ProcessResult decoded =
      base::run_process({"ffmpeg", "-v", "error", "-i", output, "-f", "rawvideo", "-pix_fmt", "yuv422p10le", "pipe:1"});
  ASSERT_EQ(decoded.exit_code, 0) << decoded.err;
  testing::internal::CaptureStderr();
  CfhdClipState state;
  ASSERT_EQ(cfhd_open(&state, output.c_str()), 0);
  const size_t pixels = size_t(kWidth) * kHeight;
  std::vector<uint16_t> ours(pixels * 2), all;
  while (cfhd_read_decoded(&state, ours) == 0) all.insert(all.end(), ours.begin(), ours.end());
  cfhd_close(&state);
  ASSERT_EQ(all.size() * 2, decoded.out.size());
  EXPECT_EQ(std::memcmp(all.data(), decoded.out.data(), decoded.out.size()), 0);

  // The luma is the clean scene's, up to what denoising leaves: the frames are the right ones,
  // in the right phase and scale.
  DngSequenceState clean;
  ASSERT_EQ(dng_sequence_open(&clean, (dir + "/clip/clean").c_str()), 0);
  std::vector<uint16_t> mosaic(pixels);
  for (int k = 0; k <= 1; ++k) ASSERT_EQ(dng_sequence_read_frame(&clean, mosaic.data()), 0);  // frame 1
  dng_sequence_close(&clean);
  testing::internal::GetCapturedStderr();
  std::vector<uint16_t> luma(pixels), cb(pixels / 2), cr(pixels / 2);
  mosaic_to_cineform_planes(mosaic.data(), kWidth, kHeight, 4, luma.data(), cb.data(), cr.data());
  double sum = 0;
  for (size_t i = 0; i < pixels; ++i) sum += (double(luma[i]) - all[i]) * (double(luma[i]) - all[i]);
  const double psnr = 10 * std::log10(1023.0 * 1023.0 * double(pixels) / sum);
  EXPECT_GT(psnr, 30) << "luma of the first output frame against the clean frame";
}

}  // namespace
