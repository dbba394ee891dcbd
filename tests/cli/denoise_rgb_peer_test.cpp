// quenra-cli denoise on RGB clips: CineForm YUV movies written by FFmpeg's cfhd encoder from
// frames with known noise come out as EXR sequences (or CineForm movies) that OpenEXR's tools
// and FFmpeg read, nearer the clean frames than the input, with the range, overwrite and
// compression rules of any output.
#include <OpenEXR/ImfFrameBuffer.h>
#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfInputFile.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/process.h"
#include "tests/support/cli_run.h"
#include "tests/support/peers.h"
#include "tests/support/rgb_clip.h"

namespace {

// FFmpeg's "128x96" argument and the ffprobe line "cfhd,128,96,25/1,24" spell these sizes out
// again as text, so a change here has to be made there too.
constexpr int kW = 128, kH = 96, kFrames = 24;
constexpr double kSigma = 1800.0;

// All the tests here share this one check, so each is skipped when any of the three programs is
// absent, even one it doesn't run itself.
bool have_peers() {
  return base::program_on_path("ffmpeg") && base::program_on_path("ffprobe") && base::program_on_path("exrheader");
}

// Planar 16-bit RGB (our layout) to FFmpeg's gbrp16le (G, B, R planes).
std::vector<uint8_t> as_gbrp16(const std::vector<uint16_t>& rgb) {
  const size_t plane = rgb.size() / 3;
  std::vector<uint8_t> bytes(rgb.size() * 2);
  // order[c] is the source plane for output plane c: G comes from 1, B from 2, R from 0. With
  // 128x96 frames a plane is 12288 samples, so B is read from sample 24576 and written at byte
  // 24576.
  const size_t order[3] = {1, 2, 0};
  // The samples are copied in the host's byte order, which matches the "le" format on a
  // little-endian machine only.
  for (size_t c = 0; c < 3; ++c) std::memcpy(bytes.data() + c * plane * 2, rgb.data() + order[c] * plane, plane * 2);
  return bytes;
}

// clean[t] is movie frame t before noise and coding; mean_psnr relies on this indexing.
struct Clip {
  std::string movie;
  std::vector<std::vector<uint16_t>> clean;
};

// The synthetic clip with known noise, coded by FFmpeg as 10-bit 4:2:2 CineForm. Our reader and
// writer take CineForm YUV as full-range BT.709; FFmpeg is told so both ways.
Clip make_clip(const std::string& dir) {
  Clip clip;
  std::vector<uint8_t> raw;
  for (int t = 0; t < kFrames; ++t) {
    clip.clean.push_back(testsupport::clean_rgb_frame(kW, kH, t));
    const std::vector<uint8_t> frame = as_gbrp16(testsupport::with_noise(clip.clean.back(), kSigma, unsigned(t)));
    // Raw video has no headers, so the frames are simply joined and FFmpeg cuts them by the size
    // and pixel format it is told: 128 * 96 * 6 = 73728 bytes each.
    raw.insert(raw.end(), frame.begin(), frame.end());
  }
  EXPECT_TRUE(testsupport::write_bytes(dir + "/noisy.raw", raw));
  clip.movie = dir + "/noisy.mov";
  // FFmpeg applies options to the next file named: the first -pix_fmt, -s and -r describe the raw
  // input, while the second -pix_fmt and the codec options describe the movie.
  const base::ProcessResult r = base::run_process({"ffmpeg",   "-v",
                                                   "error",    "-y",
                                                   "-f",       "rawvideo",
                                                   "-pix_fmt", "gbrp16le",
                                                   "-s",       "128x96",
                                                   "-r",       "25",
                                                   "-i",       dir + "/noisy.raw",
                                                   "-vf",      "scale=out_color_matrix=bt709:out_range=pc",
                                                   "-c:v",     "cfhd",
                                                   "-quality", "film3+",
                                                   "-pix_fmt", "yuv422p10le",
                                                   clip.movie});
  // ASSERT_ needs a function returning void, so a failed encode is only recorded here and the
  // caller carries on with the path.
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return clip;
}

// An EXR frame's halves as 16-bit values (R, G, B planes); empty when OpenEXR refuses it.
std::vector<uint16_t> read_exr(const std::string& path) {
  try {
    Imf::InputFile file(path.c_str());
    const size_t plane = size_t(kW) * kH;
    std::vector<float> values(3 * plane);
    Imf::FrameBuffer frame;
    const char* names[3] = {"R", "G", "B"};
    // Asking for FLOAT makes OpenEXR convert the stored halves while reading. Each slice's base is
    // the address of pixel (0, 0), with the three channels one whole plane apart.
    for (size_t c = 0; c < 3; ++c)
      frame.insert(names[c], Imf::Slice(Imf::FLOAT, reinterpret_cast<char*>(values.data() + c * plane), sizeof(float),
                                        kW * sizeof(float)));
    file.setFrameBuffer(frame);
    file.readPixels(0, kH - 1);
    std::vector<uint16_t> out(values.size());
    // Values may lie outside 0 to 1, and the cast to 16 bits would wrap them without the clamp.
    // For example 0.5 becomes 32767.5, rounded to 32768, and 1.2 becomes 65535.
    for (size_t i = 0; i < values.size(); ++i)
      out[i] = uint16_t(std::lround(std::clamp(values[i], 0.0f, 1.0f) * 65535));
    return out;
  } catch (const std::exception&) {
    return {};
  }
}

// FFmpeg's decoding of a movie as our planar RGB frames.
std::vector<std::vector<uint16_t>> ffmpeg_frames(const std::string& movie) {
  const base::ProcessResult r =
      base::run_process({"ffmpeg", "-v", "error", "-i", movie, "-vf", "scale=in_color_matrix=bt709:in_range=pc", "-f",
                         "rawvideo", "-pix_fmt", "gbrp16le", "pipe:1"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const size_t plane = size_t(kW) * kH, frame_bytes = 6 * plane;
  std::vector<std::vector<uint16_t>> frames;
  // The same table as in as_gbrp16 used the other way round: here it picks the destination, so
  // FFmpeg's first plane (G) lands in our plane 1.
  const size_t order[3] = {1, 2, 0};
  // Only whole frames are taken; a cut-off tail is dropped, and the callers' frame counts then
  // show the loss.
  for (size_t at = 0; at + frame_bytes <= r.out.size(); at += frame_bytes) {
    std::vector<uint16_t> rgb(3 * plane);
    for (size_t c = 0; c < 3; ++c)
      std::memcpy(rgb.data() + order[c] * plane, r.out.data() + at + c * plane * 2, plane * 2);
    frames.push_back(std::move(rgb));
  }
  return frames;
}

// Averages the decibel values of the frames, not their squared errors. frames[i] is compared with
// clean[first + i], so first plus the number of frames must not exceed the clip's length.
double mean_psnr(const std::vector<std::vector<uint16_t>>& frames, const Clip& clip, int first) {
  double sum = 0;
  for (size_t i = 0; i < frames.size(); ++i)
    sum += testsupport::psnr16(frames[i].data(), clip.clean[size_t(first) + i].data(), frames[i].size());
  // No frames gives 0 dB instead of a division by zero.
  return frames.empty() ? 0.0 : sum / double(frames.size());
}

TEST(CliDenoiseRgb, ExrSequenceOfTheRangeNearerTheCleanFrames) {
  REQUIRE_PEER(have_peers(), "ffmpeg, ffprobe (package ffmpeg) and exrheader (package openexr)");
  const std::string dir = testsupport::make_temp_dir("cli_rgb_exr");
  const Clip clip = make_clip(dir);
  const std::string out = dir + "/exr";
  // The end is exclusive: 10 to 20 yields ten frames, 10 to 19, and the files keep the source's
  // frame numbers instead of starting at zero.
  const auto r = testsupport::run_cli({"denoise", clip.movie, out, "--start", "10", "--end", "20"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::vector<std::string> expected;
  for (int i = 10; i < 20; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "frame_%06d.exr", i);
    expected.push_back(name);
  }
  ASSERT_EQ(testsupport::sorted_names(out), expected);
  std::vector<std::vector<uint16_t>> denoised;
  for (const std::string& name : expected) {
    const base::ProcessResult header = base::run_process({"exrheader", out + "/" + name});
    EXPECT_EQ(header.exit_code, 0) << header.err;
    // No compression option was given, so this pins the default.
    EXPECT_NE(header.out.find("compression (type compression): none"), std::string::npos) << header.out;
    denoised.push_back(read_exr(out + "/" + name));
    // Stops the test on an unreadable frame, for which read_exr returns an empty vector, before
    // mean_psnr compares it.
    ASSERT_EQ(denoised.back().size(), size_t(3) * kW * kH) << name;
  }
  std::vector<std::vector<uint16_t>> input = ffmpeg_frames(clip.movie);
  ASSERT_EQ(input.size(), size_t(kFrames));
  // Cuts the fully decoded movie to the denoised range; otherwise input frame 0 would be measured
  // against clean frame 10.
  input = {input.begin() + 10, input.begin() + 20};
  const double before = mean_psnr(input, clip, 10), after = mean_psnr(denoised, clip, 10);
  std::printf("input %.2f dB, denoised %.2f dB\n", before, after);
  // 5 dB more means a mean squared error about 3.2 times smaller. The input is measured after its
  // CineForm coding, so coding loss counts in the baseline too.
  EXPECT_GT(after, before + 5.0);
}

TEST(CliDenoiseRgb, CineformMovieThatFfmpegReads) {
  REQUIRE_PEER(have_peers(), "ffmpeg, ffprobe (package ffmpeg) and exrheader (package openexr)");
  const std::string dir = testsupport::make_temp_dir("cli_rgb_cineform");
  const Clip clip = make_clip(dir);
  const std::string out = dir + "/denoised.mov";
  const auto r = testsupport::run_cli({"denoise", clip.movie, out, "--format", "cineform"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const base::ProcessResult probe =
      base::run_process({"ffprobe", "-v", "error", "-select_streams", "v:0", "-count_packets", "-show_entries",
                         "stream=codec_name,width,height,nb_read_packets,r_frame_rate", "-of", "csv=p=0", out});
  ASSERT_EQ(probe.exit_code, 0) << probe.err;
  // Besides codec and size, this checks that the 25 frames per second given to the encoder survive
  // and that all 24 packets are there.
  EXPECT_EQ(probe.out, "cfhd,128,96,25/1,24\n");
  const std::vector<std::vector<uint16_t>> denoised = ffmpeg_frames(out), input = ffmpeg_frames(clip.movie);
  ASSERT_EQ(denoised.size(), size_t(kFrames));
  // The denoised frames have been through CineForm twice, the input once. The margin of 4 dB is an
  // error about 2.5 times smaller.
  EXPECT_GT(mean_psnr(denoised, clip, 0), mean_psnr(input, clip, 0) + 4.0);
}

TEST(CliDenoiseRgb, OverwriteRulesAndCompression) {
  REQUIRE_PEER(have_peers(), "ffmpeg, ffprobe (package ffmpeg) and exrheader (package openexr)");
  const std::string dir = testsupport::make_temp_dir("cli_rgb_rules");
  const Clip clip = make_clip(dir);
  const std::string out = dir + "/exr";
  // Without --start the range begins at frame 0, so this leaves six files, frames 0 to 5, for the
  // steps below.
  ASSERT_EQ(testsupport::run_cli({"denoise", clip.movie, out, "--end", "6", "--window", "3"}).exit_code, 0);
  // An existing sequence is kept unless -y replaces it; the replacement leaves only its frames.
  const auto refused = testsupport::run_cli({"denoise", clip.movie, out, "--start", "2", "--end", "4"});
  EXPECT_NE(refused.exit_code, 0);
  EXPECT_NE(refused.err.find("already holds EXR files"), std::string::npos) << refused.err;
  EXPECT_EQ(testsupport::sorted_names(out).size(), 6u);
  const auto replaced = testsupport::run_cli(
      {"denoise", clip.movie, out, "--start", "2", "--end", "4", "--window", "3", "-y", "--exr-compression", "piz"});
  ASSERT_EQ(replaced.exit_code, 0) << replaced.err;
  // Comparing the whole list shows that frames 0, 1, 4 and 5 of the first run are gone too.
  EXPECT_EQ(testsupport::sorted_names(out), (std::vector<std::string>{"frame_000002.exr", "frame_000003.exr"}));
  // The first run wrote a file of this name without asking for piz, so finding piz shows it was
  // really rewritten.
  const base::ProcessResult header = base::run_process({"exrheader", out + "/frame_000002.exr"});
  EXPECT_NE(header.out.find("compression (type compression): piz"), std::string::npos) << header.out;
  // The input itself is never the output.
  const auto onto_input = testsupport::run_cli({"denoise", clip.movie, clip.movie, "--format", "cineform", "-y"});
  EXPECT_NE(onto_input.exit_code, 0);
  EXPECT_NE(onto_input.err.find("would overwrite the input"), std::string::npos) << onto_input.err;
  // A file where the folder should be.
  const auto onto_file = testsupport::run_cli({"denoise", clip.movie, dir + "/noisy.raw"});
  EXPECT_NE(onto_file.exit_code, 0);
  EXPECT_NE(onto_file.err.find("an EXR sequence is written into a folder"), std::string::npos) << onto_file.err;
  // The value must be rejected before any output is made, hence the check that the folder doesn't
  // exist.
  const auto bad = testsupport::run_cli({"denoise", clip.movie, dir + "/other", "--exr-compression", "rle"});
  EXPECT_NE(bad.exit_code, 0);
  EXPECT_EQ(base::path_kind(dir + "/other"), base::PathKind::missing);
}

}  // namespace
