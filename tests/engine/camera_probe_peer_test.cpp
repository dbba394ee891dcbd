// ffprobe as the source of camera tags: a movie written by ffmpeg with QuickTime camera keys
// must come back as the camera and ISO the keys name.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/process.h"
#include "engine/engine.h"
#include "formats/quicktime/quicktime.h"
#include "tests/support/peers.h"

namespace {

// A 64x64 grey movie of five frames, with the given extra ffmpeg arguments before the output.
bool make_movie(const std::string& path, const std::vector<std::string>& metadata) {
  std::vector<std::string> argv = {"ffmpeg", "-v",   "error", "-y", "-f", "lavfi", "-i", "color=c=gray:s=64x64:d=0.2",
                                   "-c:v",   "mjpeg"};
  argv.insert(argv.end(), metadata.begin(), metadata.end());
  argv.push_back(path);
  const auto result = base::run_process(argv, 60000);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  return result.exit_code == 0;
}

struct Probe {
  int result = -1;
  std::string camera;
  int iso = -1;
};

Probe probe(const std::string& path) {
  char camera[256] = "stale";
  Probe p;
  p.result = probe_camera_metadata(path.c_str(), camera, sizeof camera, &p.iso);
  p.camera = camera;
  return p;
}

TEST(CameraProbePeer, ReadsQuickTimeCameraTagsThatFfmpegWrote) {
  REQUIRE_PEER(base::program_on_path("ffmpeg") && base::program_on_path("ffprobe"), "ffmpeg and ffprobe");
  const std::string dir = testsupport::make_temp_dir("camera");
  const std::string tagged = dir + "/clip with \"quotes\" and blanks.mov";
  ASSERT_TRUE(
      make_movie(tagged, {"-movflags", "use_metadata_tags", "-metadata", "com.apple.quicktime.make=ACME", "-metadata",
                          "com.apple.quicktime.model=Cam 1", "-metadata", "com.apple.quicktime.camera.iso=1600"}));
  const Probe found = probe(tagged);
  EXPECT_EQ(found.result, 0);
  EXPECT_EQ(found.camera, "ACME Cam 1");
  EXPECT_EQ(found.iso, 1600);

  const std::string plain = dir + "/plain.mov";
  ASSERT_TRUE(make_movie(plain, {}));
  const std::string missing = dir + "/missing.mov";
  for (const std::string& path : {plain, missing}) {
    const Probe none = probe(path);
    EXPECT_EQ(none.result, 0) << path;
    EXPECT_EQ(none.camera, "") << path;
    EXPECT_EQ(none.iso, 0) << path;
  }
}

// A clip named relative to the working directory and beginning with '-': ffprobe must take it
// for the file, not an option, or the tags are silently unknown; the geometry probe as well.
TEST(CameraProbePeer, ARelativeNameBeginningWithADashIsAPath) {
  REQUIRE_PEER(base::program_on_path("ffmpeg") && base::program_on_path("ffprobe"), "ffmpeg and ffprobe");
  const std::string dir = testsupport::make_temp_dir("camera-dash");
  ASSERT_TRUE(
      make_movie(dir + "/-v.mov", {"-movflags", "use_metadata_tags", "-metadata", "com.apple.quicktime.make=ACME",
                                   "-metadata", "com.apple.quicktime.camera.iso=800"}));
  char previous[4096];
  ASSERT_NE(::getcwd(previous, sizeof previous), nullptr);
  ASSERT_EQ(::chdir(dir.c_str()), 0);
  const Probe found = probe("-v.mov");
  int width = 0, height = 0;
  const int geometry = mov_probe_dimensions("-v.mov", &width, &height);
  ASSERT_EQ(::chdir(previous), 0);
  EXPECT_EQ(found.result, 0);
  EXPECT_EQ(found.camera, "ACME");
  EXPECT_EQ(found.iso, 800);
  EXPECT_EQ(geometry, 0);
  EXPECT_EQ(width, 64);
  EXPECT_EQ(height, 64);
}

}  // namespace
