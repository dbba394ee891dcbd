// quenra-cli denoise of the real Canon DNG sample at a strength near zero, rendered by
// dcraw_emu against its source: the whole path from the reader through the engine to the DNG
// writer keeps levels, white balance and colour, uncompressed and as lossless JPEG.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/process.h"
#include "tests/support/cli_run.h"
#include "tests/support/peers.h"

namespace {

TEST(CliDenoisePeer, NearlyUnchangedDngOutputRendersLikeTheSource) {
  REQUIRE_PEER(base::program_on_path("dcraw_emu"), "dcraw_emu (libraw-bin)");
  REQUIRE_PEER(!testsupport::python_with_tifffile().empty(), "/usr/bin/python3 with numpy and tifffile");
  const std::string samples = testsupport::samples_dir();
  const std::string name = "tinydng_colorchart_canon_kissx4.dng";
  if (samples.empty()) GTEST_SKIP() << "no shared DNG samples";
  const std::string dir = testsupport::make_temp_dir("cli_dng_render");
  ASSERT_TRUE(base::make_directory(dir + "/source"));
  std::filesystem::copy_file(samples + "/dng/colorchart_550d/" + name, dir + "/source/" + name);
  const std::vector<double> want = testsupport::dcraw_emu_means(dir + "/source/" + name);
  ASSERT_EQ(want.size(), 3u);
  const auto source_size = std::filesystem::file_size(dir + "/source/" + name);
  for (const std::string compression : {"none", "ljpeg"}) {
    SCOPED_TRACE(compression);
    const std::string out = dir + "/out_" + compression;
    const auto r = testsupport::run_cli(
        {"denoise", dir + "/source", out, "--strength", "0.001", "--window", "1", "--dng-compression", compression});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::vector<double> got = testsupport::dcraw_emu_means(out + "/" + name);
    ASSERT_EQ(got.size(), 3u);
    for (size_t c = 0; c < 3; ++c) {
      EXPECT_NEAR(got[c] / want[c], 1.0, 0.01) << "channel " << c << ": " << got[c] << " against " << want[c];
    }
    if (compression == "ljpeg") {
      EXPECT_LT(std::filesystem::file_size(out + "/" + name), source_size) << "larger than the 14-bit source";
    }
  }
}

}  // namespace
