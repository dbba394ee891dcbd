// ffprobe as the peer of our movie writer: it must find the geometry, the ProRes RAW sample
// entry, the packet count and the 29.97 fps rate in what we write.
#include <gtest/gtest.h>

#include "base/process.h"
#include "formats/quicktime/quicktime.h"
#include "tests/support/mov_fixture.h"
#include "tests/support/peers.h"

namespace {

// The movie must be closed before ffprobe sees it, because the close is what finishes the movie
// and gives it its final name. The probe helpers cover geometry and frame count, and a direct
// ffprobe call then covers the codec tag and frame rate.
TEST(MovWriterPeer, FfprobeReadsWhatWeWrite) {
  REQUIRE_PEER(base::program_on_path("ffprobe"), "ffprobe");
  const std::string dir = testsupport::make_temp_dir("movwriterpeer");
  const struct {
    int width, height;
    // One size per frame. The three movies vary the list: sizes that differ by one byte, a single
    // 7-byte frame, and forty equal frames of 300 bytes.
    std::vector<uint32_t> sizes;
  } kMovies[] = {{5760, 3040, {1000, 1001, 1002}}, {64, 32, {7}}, {4096, 2160, std::vector<uint32_t>(40, 300)}};
  int n = 0;
  for (const auto& m : kMovies) {
    // The space and the apostrophe in the name would break any step that put the path unquoted
    // into a shell command.
    const std::string path = dir + "/out " + std::to_string(n++) + " it's.mov";
    MovWriter writer;
    ASSERT_EQ(mov_writer_open(&writer, path.c_str(), m.width, m.height), 0);
    for (size_t i = 0; i < m.sizes.size(); ++i) {
      const testsupport::Bytes frame(m.sizes[i], testsupport::frame_byte(i));
      ASSERT_EQ(mov_writer_write_frame(&writer, frame.data(), int(frame.size())), 0);
    }
    testing::internal::CaptureStderr();
    ASSERT_EQ(mov_writer_close(&writer), 0);
    testing::internal::GetCapturedStderr();

    int w = 0, h = 0;
    ASSERT_EQ(mov_probe_dimensions(path.c_str(), &w, &h), 0) << path;
    EXPECT_EQ(w, m.width) << path;
    EXPECT_EQ(h, m.height) << path;
    EXPECT_EQ(mov_probe_frame_count(path.c_str()), int(m.sizes.size())) << path;
    const base::ProcessResult probe =
        base::run_process({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                           "stream=codec_tag_string,r_frame_rate", "-of", "csv=p=0", path});
    ASSERT_EQ(probe.exit_code, 0) << probe.err;
    // The csv=p=0 option drops the section name, leaving just the tag and the rate; 30000/1001 is
    // the exact form of 29.97.
    EXPECT_EQ(probe.out, "aprh,30000/1001\n") << path;
  }
}

}  // namespace
