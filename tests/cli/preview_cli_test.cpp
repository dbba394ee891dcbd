// quenra-cli preview as a user runs it: it takes the defaults and options of denoise, so both
// report the same job settings, and a frame outside the clip is refused in one line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/files.h"
#include "synthetic/synthetic_clip.h"
#include "tests/support/cli_run.h"
#include "tests/support/peers.h"

namespace {

constexpr int kFrames = 16;

// A noisy DNG sequence long enough for the default window.
std::string make_clip(const std::string& dir) {
  SyntheticClipSettings s;
  s.width = 128;
  s.height = 64;
  s.frames = kFrames;
  EXPECT_EQ(write_synthetic_clip((dir + "/clip").c_str(), s), 0);
  return dir + "/clip/noisy";
}

// The line of the settings a job runs with ("DIAG: noise_sigma=..., strength=..., window=...").
std::string settings_line(const std::string& err) {
  const size_t start = err.find("DIAG: ");
  return start == std::string::npos ? "" : err.substr(start, err.find('\n', start) - start);
}

std::vector<std::string> join(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Frame 3 lies in the first half of every window here, so the preview's job starts at the
// clip's first frame like denoise's and derives the same sigma.
TEST(PreviewCli, TakesTheSettingsDenoiseTakes) {
  const std::string dir = testsupport::make_temp_dir("preview_cli");
  const std::string clip = make_clip(dir);
  const struct {
    std::vector<std::string> options;
    const char* expected;  // a part of the settings line
  } kCases[] = {
      {{}, "strength=1.50, window=15"},
      {{"--mode", "bl", "--strength", "2.5", "--window", "7"}, "strength=2.50, window=7"},
      {{"--mode", "nlm", "--sigma", "900", "--noise", "6000,150,500"}, "noise_sigma=900.0"},
  };
  int n = 0;
  for (const auto& c : kCases) {
    const std::string tag = std::to_string(n++);
    const auto preview =
        testsupport::run_cli(join({"-v", "preview", clip, "3", dir + "/preview" + tag + ".mov"}, c.options));
    const auto denoise = testsupport::run_cli(join({"-v", "denoise", clip, dir + "/job" + tag}, c.options));
    ASSERT_EQ(preview.exit_code, 0) << preview.err;
    ASSERT_EQ(denoise.exit_code, 0) << denoise.err;
    const std::string line = settings_line(preview.err);
    EXPECT_NE(line.find(c.expected), std::string::npos) << line;
    EXPECT_EQ(line, settings_line(denoise.err)) << tag;
  }
  // The default mode is HQ, as for denoise.
  const auto preview = testsupport::run_cli({"-v", "preview", clip, "3", dir + "/hq.mov"});
  EXPECT_NE(preview.err.find("preview: tf_mode=3,"), std::string::npos) << preview.err;
}

// Every command that takes a frame index refuses one the clip does not have, in one line,
// before anything is written.
TEST(PreviewCli, RefusesAFrameOutsideTheClipInOneLine) {
  const std::string dir = testsupport::make_temp_dir("preview_cli_range");
  const std::string clip = make_clip(dir);
  const std::string out = dir + "/refused.mov";
  const struct {
    std::vector<std::string> arguments;
    std::string message;
  } kCases[] = {
      {{"preview", clip, "16", out}, "preview: FRAME 16 is not a frame of " + clip + " (0 to 15)\n"},
      {{"preview", clip, "400", out}, "preview: FRAME 400 is not a frame of " + clip + " (0 to 15)\n"},
      {{"preview", clip, "-1", out}, "preview: FRAME -1 is not a frame (frames count from 0)\n"},
      {{"noise", clip, "--frame", "16"}, "noise: --frame 16 is not a frame of " + clip + " (0 to 15)\n"},
      {{"noise", clip, "--frame", "-2"}, "noise: --frame -2 is not a frame (frames count from 0)\n"},
      {{"frame", clip, "16", dir + "/refused.pgm"}, "frame: INDEX 16 is not a frame of " + clip + " (0 to 15)\n"},
  };
  for (const auto& c : kCases) {
    const auto result = testsupport::run_cli(c.arguments);
    EXPECT_EQ(result.exit_code, 1) << c.message;
    EXPECT_EQ(result.err, c.message);
    EXPECT_EQ(result.out, "") << c.message;
  }
  EXPECT_EQ(base::path_kind(out), base::PathKind::missing);
  EXPECT_EQ(base::path_kind(dir + "/refused.pgm"), base::PathKind::missing);
  const auto last = testsupport::run_cli({"preview", clip, "15", out, "--window", "3"});
  EXPECT_EQ(last.exit_code, 0) << last.err;
}

}  // namespace
