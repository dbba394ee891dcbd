// The camera-style frames of synthetic clips, checked with LibRaw (pixels) and exiftool (tags).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/process.h"
#include "formats/tiff_writer.h"
#include "tests/support/dng_fixture.h"
#include "tests/support/peers.h"

namespace {

TEST(DngFramePeer, LibRawReadsTheSamplesOfEveryDepthOrderAndPhase) {
  const std::string dir = testsupport::make_temp_dir("frame-peer");
  for (const int bits : {10, 12, 14, 16}) {
    for (const bool big_endian : {false, true}) {
      for (const int cfa : {0, 1, 2, 3}) {
        tiff::DngFrameDescription d;
        // At 14 bits a row takes 980 bits, or 122.5 bytes, stored as 123. The 10-bit rows also end
        // inside a byte (87.5), while the 12-bit rows fill exactly 105.
        d.width = 70;  // 14-bit rows of 70 samples end inside a byte: rows are byte-padded
        d.height = 22;
        d.bits = bits;
        d.cfa = cfa;
        d.big_endian = big_endian;
        // Five does not divide 22, so the strips hold 5, 5, 5, 5 and 2 rows and the short last one
        // is covered too.
        d.rows_per_strip = cfa == 1 ? 5 : 0;
        // The seed leaves out the byte order, so the II and MM files of one depth and phase carry
        // the same samples.
        const auto samples = testsupport::random_mosaic(d.width, d.height, bits, uint32_t(bits * 8 + cfa));
        const std::string path =
            dir + "/f_" + std::to_string(bits) + (big_endian ? "MM" : "II") + std::to_string(cfa) + ".dng";
        ASSERT_TRUE(testsupport::write_bytes(path, tiff::build_dng_frame(d, samples.data())));
        const auto raw = testsupport::libraw_read_raw(path);
        SCOPED_TRACE(path);
        ASSERT_TRUE(raw.error.empty()) << raw.error;
        ASSERT_EQ(raw.width, d.width);
        ASSERT_EQ(raw.height, d.height);
        // LibRaw must return the samples as stored, with no scaling to 16 bits and no shift to
        // another phase.
        EXPECT_TRUE(raw.samples == samples);
      }
    }
  }
}

TEST(DngFramePeer, ExiftoolSeesTheCameraTags) {
  REQUIRE_PEER(base::program_on_path("exiftool"), "exiftool (libimage-exiftool-perl)");
  tiff::DngFrameDescription d;
  d.width = 32;
  d.height = 16;
  d.bits = 12;
  d.black_level = 377;
  const std::vector<uint16_t> samples(size_t(d.width * d.height), 1000);
  const std::string path = testsupport::make_temp_dir("exif") + "/frame.dng";
  ASSERT_TRUE(testsupport::write_bytes(path, tiff::build_dng_frame(d, samples.data())));
  // Three -s options print bare values and -f prints "-" for an absent tag, so each requested tag
  // keeps its own line in the order asked.
  const auto r = base::run_process({"exiftool", "-s", "-s", "-s", "-f", "-Make", "-Model", "-DNGVersion",
                                    "-CFAPattern2", "-BlackLevel", "-WhiteLevel", "-AsShotNeutral", "-Warning", path},
                                   60000);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The white level 4095 is 2^12 - 1, following from the 12 bits set above, and 377 is the black
  // level passed in. The closing "-" means exiftool had no warning to report.
  EXPECT_EQ(r.out, "Quenra\nSynthetic\n1.4.0.0\n0 1 1 2\n377\n4095\n0.5 1 0.6\n-\n");
}

}  // namespace
