// quenra-cli on damaged clips and contested outputs: a frame that cannot be read is named and
// fails the command, an output another job holds is refused at once, and a failed job leaves
// nothing under the output name.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/files.h"
#include "engine/output.h"
#include "synthetic/synthetic_clip.h"
#include "tests/support/cli_run.h"
#include "tests/support/mov_fixture.h"
#include "tests/support/peers.h"

namespace {

using testsupport::lines_of;
using testsupport::run_cli;
using testsupport::sorted_names;

constexpr int kFrames = 6;

std::string frame_name(int i) {
  char name[32];
  std::snprintf(name, sizeof name, "frame_%06d.dng", i);
  return name;
}

// A fresh noisy DNG sequence (and its movie) whose frames `truncated` are cut short.
std::string damaged_sequence(const std::vector<int>& truncated) {
  const std::string dir = testsupport::make_temp_dir("cli_damaged");
  SyntheticClipSettings settings;
  settings.width = 128;
  settings.height = 64;
  settings.frames = kFrames;
  EXPECT_EQ(write_synthetic_clip((dir + "/clip").c_str(), settings), 0);
  const std::string noisy = dir + "/clip/noisy";
  for (const int i : truncated) {
    const std::string file = noisy + "/" + frame_name(i);
    std::filesystem::resize_file(file, std::filesystem::file_size(file) / 2);  // tags whole, samples cut
  }
  return noisy;
}

TEST(DamagedClip, AnUnreadableFrameIsNamedAndFailsTheJob) {
  const struct {
    const char* what;
    std::vector<std::string> extra;
    std::vector<int> written;
    const char* line;
  } cases[] = {
      {"stops before it", {}, {0, 1, 2}, "frame 3 cannot be read; the output holds the 3 frames before it"},
      {"skips it",
       {"--skip-bad-frames"},
       {0, 1, 2, 4, 5},
       "frame 3 cannot be read and is not in the output; 5 "
       "frames written"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string clip = damaged_sequence({3});
    const std::string out = testsupport::make_temp_dir("cli_damaged_out") + "/out";
    std::vector<std::string> arguments = {"denoise", clip, out, "--window", "3", "--mode", "bl"};
    arguments.insert(arguments.end(), c.extra.begin(), c.extra.end());
    const auto r = run_cli(arguments);
    EXPECT_EQ(r.exit_code, 2) << r.err;
    const auto lines = lines_of(r.err);  // progress lines, then the error
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), std::string("denoise_core: ") + c.line) << r.err;
    EXPECT_EQ(r.out, "");
    std::vector<std::string> names;
    for (const int i : c.written) names.push_back(frame_name(i));
    EXPECT_EQ(sorted_names(out), names);
  }
}

// Commands that read a clip whose frames cannot be read, or whose geometry is missing, fail
// with one line instead of reporting numbers made of nothing.
TEST(DamagedClip, MeasuringOrProbingNothingFails) {
  const std::string unreadable = damaged_sequence({0, 1, 2, 3, 4, 5});
  testsupport::MovFixture no_geometry;
  no_geometry.width = 0;
  no_geometry.height = 0;
  const std::string movie = testsupport::make_temp_dir("cli_nogeometry") + "/clip.mov";
  ASSERT_TRUE(testsupport::write_bytes(movie, testsupport::make_mov(no_geometry)));
  const struct {
    std::vector<std::string> arguments;
    const char* line;
  } cases[] = {
      {{"motion", unreadable}, "motion: cannot measure "},
      {{"probe", movie}, "probe: cannot open "},
      {{"probe", "--json", movie}, "probe: cannot open "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments[0] + " " + c.arguments.back());
    const auto r = run_cli(c.arguments);
    EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    const auto lines = lines_of(r.err);
    ASSERT_EQ(lines.size(), 1u) << r.err;
    EXPECT_EQ(lines[0].rfind(c.line, 0), 0u) << lines[0];
  }
}

// Another job holds the output (the test holds its lock, as a running job does): refused at
// once, and nothing is written.
TEST(DamagedClip, AnOutputInUseIsRefusedAtOnce) {
  const std::string clip = damaged_sequence({});
  for (const char* name : {"out", "out.mov"}) {
    SCOPED_TRACE(name);
    const std::string dir = testsupport::make_temp_dir("cli_inuse");
    const std::string out = dir + "/" + name;
    const std::string lock_path = output_lock_path(out);
    base::ExclusiveLock lock;
    ASSERT_EQ(lock.acquire(lock_path), base::ExclusiveLock::Status::held);
    const auto r = run_cli({"denoise", clip, out, "-y", "--window", "3", "--mode", "bl"});
    EXPECT_EQ(r.exit_code, 3) << r.err;
    EXPECT_EQ(lines_of(r.err), std::vector<std::string>{"output: '" + out + "' is in use by another job (it holds '" +
                                                        lock_path + "')"});
    EXPECT_EQ(sorted_names(dir), std::vector<std::string>{std::string(name) + ".lock"});
  }
}

// A job that fails before its first frame leaves no file under the output name, no temporary
// file and no lock file.
TEST(DamagedClip, AJobWithoutAFrameLeavesNothing) {
  // The first file opens the clip; every frame of the range after it is damaged.
  const std::string clip = damaged_sequence({1, 2, 3, 4, 5});
  for (const char* name : {"out", "out.mov"}) {
    SCOPED_TRACE(name);
    const std::string dir = testsupport::make_temp_dir("cli_noframe");
    const auto r = run_cli({"denoise", clip, dir + "/" + name, "--window", "3", "--mode", "bl", "--start", "1"});
    EXPECT_EQ(r.exit_code, 2) << r.err;
    const auto lines = lines_of(r.err);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "denoise_core: failed to read any frames — aborting") << r.err;
    EXPECT_EQ(sorted_names(dir), std::vector<std::string>{});
  }
}

}  // namespace
