// The RGB pipeline on CineForm YUV clips written by our own encoder: output choice and its
// lines, the window for short clips, the range's file names, the noise it reports, cancel,
// CineForm output that our reader reads back, and a window that sees the frames it should.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/files.h"
#include "engine/engine.h"
#include "engine/output.h"
#include "formats/cineform/cineform_clip.h"
#include "tests/support/peers.h"
#include "tests/support/rgb_clip.h"

namespace {

// The width has to be even because the chroma planes are half as wide: 32 samples for a luma row
// of 64.
constexpr int kW = 64, kH = 32;

// A CineForm YUV movie of frames of the synthetic RGB clip with noise.
std::string write_clip(const std::string& dir, int frames) {
  const std::string path = dir + "/clip.mov";
  CfhdWriter writer;
  // EXPECT is used in this helper because the ASSERT macros return without a value and so compile
  // only in functions that return void.
  EXPECT_EQ(cfhd_writer_open(&writer, path.c_str(), kW, kH, 25.0, 0), 0);
  const size_t plane = size_t(kW) * kH;
  // One luma plane of 2048 samples and two chroma planes of 1024 make 4096, twice the luma plane.
  std::vector<uint16_t> yuv(2 * plane);
  for (int t = 0; t < frames; ++t) {
    // The noise test expects a result between 500 and 2500, limits that belong to the 1500 given
    // here; change them together.
    const std::vector<uint16_t> rgb =
        testsupport::with_noise(testsupport::clean_rgb_frame(kW, kH, t), 1500, unsigned(t));
    rgb_to_cineform_planes(rgb.data(), kW, kH, yuv.data(), yuv.data() + plane, yuv.data() + plane + plane / 2);
    CfhdPlanes planes;
    // The planes lie one after another in the buffer, at samples 0, 2048 and 3072. The strides
    // count samples, not bytes.
    planes.plane = {yuv.data(), yuv.data() + plane, yuv.data() + plane + plane / 2};
    planes.stride = {size_t(kW), size_t(kW / 2), size_t(kW / 2)};
    EXPECT_EQ(cfhd_writer_add_frame(&writer, planes), 0);
  }
  EXPECT_EQ(cfhd_writer_close(&writer), 0);
  return path;
}

// What one job returned, with all it wrote to stderr while it ran, since the tests check the log
// lines as well as the result.
struct JobRun {
  int result;
  std::string log;
};

JobRun run(const std::string& input, const std::string& output, const DenoiseParams& params,
           ProgressCallback progress = nullptr) {
  // GoogleTest allows one stderr capture at a time, so it starts just before the job and is ended
  // by the return statement.
  testing::internal::CaptureStderr();
  const int result = denoise_file(input.c_str(), output.c_str(), &params, progress, nullptr);
  return {result, testing::internal::GetCapturedStderr()};
}

bool has(const std::string& log, const std::string& line) { return log.find(line) != std::string::npos; }

TEST(DenoiseRgb, OutputChoiceAndItsLines) {
  const std::string dir = testsupport::make_temp_dir("rgb_output_choice");
  const std::string clip = write_clip(dir, 3);
  struct Case {
    int format;
    const char* line;
  };
  // Formats 0 and 1 both fall back to EXR with the same line, while 4 asks for EXR outright. Each
  // format gets its own output directory, so the listing below shows the files of one run only.
  for (const Case c : {Case{0, "ProRes 4444 unavailable, using EXR → "},
                       Case{1, "ProRes 4444 unavailable, using EXR → "}, Case{4, "EXR sequence output → "}}) {
    DenoiseParams p{};
    p.outputFormat = c.format;
    const std::string out = dir + "/out" + std::to_string(c.format);
    const JobRun r = run(clip, out, p);
    ASSERT_EQ(r.result, 0) << r.log;
    EXPECT_TRUE(has(r.log, std::string("denoise_file_rgb: ") + c.line + out + "/\n")) << r.log;
    // A window of 15 on a clip of 3 frames is the clip.
    EXPECT_TRUE(has(r.log, "denoise_file_rgb: loaded 3/3 frames, 64x32, fps=25.00\n")) << r.log;
    // The whole listing is compared, so a leftover temporary file would fail the test as a missing
    // frame would.
    EXPECT_EQ(testsupport::sorted_names(out),
              (std::vector<std::string>{"frame_000000.exr", "frame_000001.exr", "frame_000002.exr"}));
  }
}

TEST(DenoiseRgb, RangeNamesFilesByAbsoluteFrame) {
  const std::string dir = testsupport::make_temp_dir("rgb_range");
  const std::string clip = write_clip(dir, 30);
  DenoiseParams p{};
  // The end is exclusive: 10 to 20 is ten frames, named 10 to 19, and the ten frames before them
  // are reported as skipped.
  p.startFrame = 10;
  p.endFrame = 20;
  p.windowSize = 5;
  // A noise level given here is used as it is and comes back in the log line. The strength of 1.50
  // in that line is a default, as it is not set here.
  p.noiseSigma = 1234.5f;
  const JobRun r = run(clip, dir + "/out", p);
  ASSERT_EQ(r.result, 0) << r.log;
  EXPECT_TRUE(has(r.log, "denoise_file_rgb: skipped 10 frames to trim start\n")) << r.log;
  EXPECT_TRUE(has(r.log, "denoise_file_rgb: noise=1234.5, strength=1.50, window=5, format=7 → EXR\n")) << r.log;
  std::vector<std::string> names;
  for (int i = 10; i < 20; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "frame_%06d.exr", i);
    names.push_back(name);
  }
  EXPECT_EQ(testsupport::sorted_names(dir + "/out"), names);
}

TEST(DenoiseRgb, MeasuresTheNoiseOfTheFirstFrame) {
  const std::string dir = testsupport::make_temp_dir("rgb_noise");
  const std::string clip = write_clip(dir, 2);
  const JobRun r = run(clip, dir + "/out", DenoiseParams{});
  ASSERT_EQ(r.result, 0) << r.log;
  // The added noise, through 10-bit 4:2:2 coding: not the old constant, nor nothing.
  float noise = 0;
  // The number is read from the log line itself, so a change to that line's wording breaks this
  // test too.
  const size_t at = r.log.find("denoise_file_rgb: noise=");
  ASSERT_NE(at, std::string::npos) << r.log;
  ASSERT_EQ(std::sscanf(r.log.c_str() + at, "denoise_file_rgb: noise=%f", &noise), 1);
  EXPECT_GT(noise, 500.0f);
  EXPECT_LT(noise, 2500.0f);
  JobReport report{};
  // The report describes the last job, so it must be fetched before another one runs.
  denoise_last_report(&report);
  EXPECT_EQ(report.frames, 2);
  EXPECT_NEAR(report.noiseReadNoise, noise, 0.05f);  // the line rounds it to tenths
}

TEST(DenoiseRgb, CancelLeavesNoOutput) {
  const std::string dir = testsupport::make_temp_dir("rgb_cancel");
  const std::string clip = write_clip(dir, 3);
  // The callback asks to stop the first time it is called, so the job ends with -5 before it has
  // finished a frame.
  const JobRun r = run(clip, dir + "/out", DenoiseParams{}, [](int32_t, int32_t, void*) -> int32_t { return 1; });
  EXPECT_EQ(r.result, -5);
  EXPECT_TRUE(has(r.log, "denoise_file_rgb: DONE — 0 frames in ")) << r.log;
  // Not even an empty output directory may remain after a cancel.
  EXPECT_EQ(base::path_kind(dir + "/out"), base::PathKind::missing);
}

TEST(DenoiseRgb, CineformOutputReadsBack) {
  const std::string dir = testsupport::make_temp_dir("rgb_cineform");
  const std::string clip = write_clip(dir, 4);
  DenoiseParams p{};
  p.outputFormat = 5;
  const std::string out = dir + "/out.mov";
  const JobRun r = run(clip, out, p);
  ASSERT_EQ(r.result, 0) << r.log;
  EXPECT_TRUE(has(r.log, "denoise_file_rgb: CineForm output → " + out + "\n")) << r.log;
  CfhdClipState state;
  // The reads below need an open state, so the test stops here if the file does not open.
  ASSERT_EQ(cfhd_open(&state, out.c_str()), 0);
  EXPECT_EQ(state.frame_count, 4);
  EXPECT_EQ(state.width, kW);
  EXPECT_EQ(state.height, kH);
  EXPECT_FLOAT_EQ(state.fps, 25.0f);
  // Three 16-bit values per pixel, 6144 in all, reused for each frame.
  std::vector<uint16_t> rgb(size_t(3) * kW * kH);
  // The reads advance through the clip by themselves, so four calls must reach each of the four
  // frames written.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(cfhd_read_rgb(&state, rgb.data()), 0);
  cfhd_close(&state);
}

}  // namespace
