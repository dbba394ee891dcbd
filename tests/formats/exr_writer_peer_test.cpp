// OpenEXR's own tools and FFmpeg's exr decoder read our files: exrheader and exrinfo without
// complaint, showing the channels and attributes of the plain file, and FFmpeg to the halves
// we wrote.
#include <Imath/half.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/process.h"
#include "formats/exr_writer.h"
#include "tests/support/peers.h"

namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Each sample takes bits 16 to 31 of its index times the constant, which scatters neighbouring
// indexes over the whole range: index 3 gives 55974. The first three are then overwritten with 0,
// 65535 and 1 so the ends of the range are present, which needs an image of at least one pixel.
std::vector<uint16_t> ramp_frame(int w, int h) {
  std::vector<uint16_t> planes(size_t(3 * w * h));
  for (size_t i = 0; i < planes.size(); ++i) planes[i] = uint16_t((i * 2654435761u) >> 16);
  planes[0] = 0;
  planes[1] = 65535;
  planes[2] = 1;
  return planes;
}

TEST(ExrWriterPeer, OpenExrToolsShowTheChannelsAndAttributes) {
  REQUIRE_PEER(base::program_on_path("exrheader") && base::program_on_path("exrinfo"),
               "exrheader and exrinfo (package openexr)");
  const std::string dir = testsupport::make_temp_dir("exr_tools");
  const int w = 37, h = 21;
  const std::vector<uint16_t> planes = ramp_frame(w, h);
  // Pairs the number handed to exr_writer with the words exrheader prints for it.
  struct Case {
    int compression;
    const char* header_name;  // exrheader's name of it
  };
  // At 21 rows the zip file needs two blocks, 16 lines and then 5, so the tools also meet a short
  // last block.
  for (const Case c : {Case{exr_no_compression, "none"}, Case{exr_zip, "zip, multi-scanline blocks"},
                       Case{exr_piz, "piz"}, Case{exr_dwaa, "dwa, small scanline blocks"}}) {
    const std::string path = dir + "/f" + std::to_string(c.compression) + ".exr";
    ASSERT_EQ(exr_writer(path.c_str(), planes.data(), w, h, c.compression), 0);
    const base::ProcessResult header = base::run_process({"exrheader", path});
    ASSERT_EQ(header.exit_code, 0) << header.err;
    // A tool can exit with 0 and still print a warning, so stderr has to be empty as well.
    EXPECT_EQ(header.err, "");
    // The windows name their last pixel, not their size, so 37 x 21 ends at (36 20). The newline
    // added to each line before the search makes the match run to the end of the line; without it
    // a ratio of "1" would also match "1.5".
    for (const std::string line :
         {"file format version: 2, flags 0x0", "    B, 16-bit floating-point, sampling 1 1",
          "    G, 16-bit floating-point, sampling 1 1", "    R, 16-bit floating-point, sampling 1 1",
          "dataWindow (type box2i): (0 0) - (36 20)", "displayWindow (type box2i): (0 0) - (36 20)",
          "lineOrder (type lineOrder): increasing y", "pixelAspectRatio (type float): 1",
          "screenWindowCenter (type v2f): (0 0)", "screenWindowWidth (type float): 1"})
      EXPECT_TRUE(contains(header.out, line + "\n")) << line << "\n" << header.out;
    EXPECT_TRUE(contains(header.out, std::string("compression (type compression): ") + c.header_name + "\n"))
        << header.out;
    const base::ProcessResult info = base::run_process({"exrinfo", "-v", path});
    ASSERT_EQ(info.exit_code, 0) << info.err;
    EXPECT_EQ(info.err, "");
    EXPECT_TRUE(contains(info.out, "3 channels")) << info.out;
    for (const char* channel : {"'B': half samp 1 1", "'G': half samp 1 1", "'R': half samp 1 1"})
      EXPECT_TRUE(contains(info.out, channel)) << info.out;
  }
}

// DWAA is left out here because it is lossy and this test compares for equality.
TEST(ExrWriterPeer, FfmpegDecodesTheHalvesWeWrote) {
  REQUIRE_PEER(base::program_on_path("ffmpeg"), "ffmpeg (package ffmpeg)");
  const std::string dir = testsupport::make_temp_dir("exr_ffmpeg");
  const int w = 64, h = 24;
  const std::vector<uint16_t> planes = ramp_frame(w, h);
  for (const int compression : {exr_no_compression, exr_zip, exr_piz}) {
    const std::string path = dir + "/f" + std::to_string(compression) + ".exr";
    ASSERT_EQ(exr_writer(path.c_str(), planes.data(), w, h, compression), 0);
    // gbrpf32le: FFmpeg's planar float output, planes G, B, R; no transfer applied by default.
    const base::ProcessResult r =
        base::run_process({"ffmpeg", "-v", "error", "-i", path, "-f", "rawvideo", "-pix_fmt", "gbrpf32le", "pipe:1"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // One frame is 64 * 24 = 1536 samples a plane, so three planes of 4-byte floats come to 18432
    // bytes.
    const size_t plane = size_t(w * h);
    // This must stop the test on a mismatch: the copy below takes its length from r.out, and a
    // longer output would run past the end of decoded.
    ASSERT_EQ(r.out.size(), 3 * plane * sizeof(float));
    std::vector<float> decoded(3 * plane);
    std::memcpy(decoded.data(), r.out.data(), r.out.size());
    // The index is FFmpeg's plane and the value is ours: its plane 0, G, is compared with our
    // plane 1.
    const size_t ours_of_theirs[3] = {1, 2, 0};  // their G, B, R planes in our R, G, B order
    size_t differing = 0;
    for (size_t c = 0; c < 3; ++c)
      for (size_t p = 0; p < plane; ++p) {
        // The expected value goes through the same exr_half_of as the writer, then widens to
        // float. A float holds every finite half exactly, so the comparison needs no tolerance.
        Imath::half expected;
        expected.setBits(exr_half_of(planes[ours_of_theirs[c] * plane + p]));
        // Adds 1 for each sample that differs, so a bad file gives one failure with a count
        // instead of thousands of lines.
        differing += decoded[c * plane + p] != float(expected);
      }
    EXPECT_EQ(differing, 0u) << "compression " << compression;
  }
}

}  // namespace
