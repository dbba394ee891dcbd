// ffprobe as the peer of our movie parsing: it must read our fixtures' geometry and frame count
// as our sample tables do, and the metadata-only sample must be handled without a crash.
#include <gtest/gtest.h>

#include "base/process.h"
#include "formats/quicktime/quicktime.h"
#include "tests/support/mov_fixture.h"
#include "tests/support/peers.h"

namespace {

TEST(MovPeer, FfprobeAgreesWithOurSampleTables) {
  REQUIRE_PEER(base::program_on_path("ffprobe"), "ffprobe");
  testsupport::MovFixture co64, timecode, large;
  co64.co64 = true;
  co64.frame_sizes = {300, 200, 100, 50, 25};
  timecode.timecode_first = true;
  timecode.width = 4096;
  timecode.height = 2160;
  large.large_mdat = true;
  large.common_size = true;
  large.large_moov = true;
  large.frame_sizes = {64, 64};
  const std::string dir = testsupport::make_temp_dir("movpeer");
  int n = 0;
  for (const auto& fixture : {testsupport::MovFixture{}, co64, timecode, large}) {
    const std::string path = dir + "/clip " + std::to_string(n++) + " it's \"quoted\".mov";
    ASSERT_TRUE(testsupport::write_bytes(path, testsupport::make_mov(fixture)));
    int w = 0, h = 0;
    ASSERT_EQ(mov_probe_dimensions(path.c_str(), &w, &h), 0) << path;
    EXPECT_EQ(w, fixture.width) << path;
    EXPECT_EQ(h, fixture.height) << path;
    EXPECT_EQ(mov_probe_frame_count(path.c_str()), int(fixture.frame_sizes.size())) << path;
    if (fixture.timecode_first) continue;  // our parser takes the first track only
    MovReaderState state;
    testing::internal::CaptureStderr();
    ASSERT_EQ(mov_reader_open(&state, path.c_str()), 0) << testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(state.width, w);
    EXPECT_EQ(state.height, h);
    EXPECT_EQ(state.frame_count, int(fixture.frame_sizes.size()));
    mov_reader_close(&state);
  }
}

TEST(MovPeer, MetadataOnlySampleIsHandledCleanly) {
  REQUIRE_PEER(base::program_on_path("ffprobe"), "ffprobe");
  const std::string samples = testsupport::samples_dir();
  REQUIRE_PEER(!samples.empty(), "shared samples");
  const std::string path = samples + "/mov/exiftool_QuickTime_stub.mov";
  // No media data: the native parse finds tables pointing nowhere and ffmpeg has no frames.
  MovReaderState state;
  testing::internal::CaptureStderr();
  const int opened = mov_reader_open(&state, path.c_str());
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(opened, -1) << err;
  EXPECT_NE(err.find("mov_reader: native open failed, falling back to FFmpeg\n"), std::string::npos) << err;
  EXPECT_EQ(state.file, nullptr);
  EXPECT_EQ(state.pipe.stream(), nullptr);
  float r = 0, b = 0;
  EXPECT_EQ(mov_probe_wb(path.c_str(), &r, &b), -1);  // no ProRes RAW white-balance key
  EXPECT_EQ(r, 1.0f);
  EXPECT_EQ(b, 1.0f);
}

}  // namespace
