// The ProRes 4444 transcode against FFmpeg itself: ffprobe must read prores 4444 with alpha,
// and no failure may lose or change the movie being converted.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/files.h"
#include "base/process.h"
#include "engine/engine.h"
#include "tests/support/peers.h"

namespace {

// A small three-frame movie FFmpeg can read.
void make_movie(const std::string& path) {
  const auto r = base::run_process(
      {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=s=64x48:r=10:d=0.3", "-c:v", "mjpeg", path}, 60000);
  ASSERT_EQ(r.exit_code, 0) << r.err;
}

// The first video stream's codec and profile (the decoder reports 4444 with alpha at 12 bits).
std::string probe_video(const std::string& path) {
  return base::run_process({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                            "stream=codec_name,profile", "-of", "csv=p=0", path},
                           60000)
      .out;
}

std::vector<uint8_t> bytes_of(const std::string& path) {
  std::vector<uint8_t> bytes;
  EXPECT_TRUE(base::read_file(path, bytes)) << path;
  return bytes;
}

class TranscodePeer : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PEER(base::program_on_path("ffmpeg") && base::program_on_path("ffprobe"), "ffmpeg and ffprobe");
    dir_ = testsupport::make_temp_dir("transcode");
  }
  std::string dir_;
};

TEST_F(TranscodePeer, InPlaceLeavesOnlyTheConvertedMovie) {
  const std::string movie = dir_ + "/clip.MOV";
  make_movie(movie);
  ASSERT_EQ(transcode_prores4444(movie.c_str(), movie.c_str(), 600000), 0);
  EXPECT_EQ(probe_video(movie), "prores,4444\n");
  EXPECT_EQ(testsupport::sorted_names(dir_), std::vector<std::string>{"clip.MOV"});
}

TEST_F(TranscodePeer, AnotherOutputKeepsTheInput) {
  const std::string input = dir_ + "/a.mov", output = dir_ + "/b.mov";
  make_movie(input);
  const std::vector<uint8_t> before = bytes_of(input);
  ASSERT_EQ(transcode_prores4444(input.c_str(), output.c_str(), 600000), 0);
  EXPECT_EQ(bytes_of(input), before);
  EXPECT_EQ(probe_video(output), "prores,4444\n");
  EXPECT_EQ(testsupport::sorted_names(dir_), (std::vector<std::string>{"a.mov", "b.mov"}));
}

TEST_F(TranscodePeer, FailuresLeaveTheInputAsItWas) {
  // FFmpeg cannot read it; a temporary name that is the input itself; an output folder that is
  // missing.
  const std::string junk = dir_ + "/junk.mov", named = dir_ + "/x_4444.mov";
  ASSERT_TRUE(testsupport::write_bytes(junk, std::vector<uint8_t>(4096, 0x5a)));
  make_movie(named);
  const struct {
    std::string input, output;
  } cases[] = {{junk, junk}, {named, dir_ + "/x.mov"}, {named, dir_ + "/missing/x.mov"}};
  for (const auto& c : cases) {
    const std::vector<uint8_t> before = bytes_of(c.input);
    EXPECT_EQ(transcode_prores4444(c.input.c_str(), c.output.c_str(), 600000), -1) << c.input << " " << c.output;
    EXPECT_EQ(bytes_of(c.input), before);
  }
  EXPECT_EQ(testsupport::sorted_names(dir_), (std::vector<std::string>{"junk.mov", "x_4444.mov"}));
}

}  // namespace
