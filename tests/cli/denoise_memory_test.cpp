// quenra-cli denoise sizes its buffers by what the clip holds and by the memory left: a file
// whose header claims a huge frame is refused as unreadable, and a real job too large for the
// memory available is refused with the figures, both before anything of that size is taken.
// Each run is capped with prlimit, so a regression fails here instead of eating the machine;
// two threads keep the address space a run starts with the same on any number of cores.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <string>
#include <vector>

#include "formats/tiff/tiff_tags.h"
#include "tests/support/cli_run.h"
#include "tests/support/dng_fixture.h"
#include "tests/support/peers.h"

namespace {

using testsupport::DngFixture;

constexpr long kAddressLimitBytes = 1200L << 20;
constexpr long kPeakLimitKb = 200L << 10;

// A clip of `frames` copies of one flat frame; claim > 0 rewrites the declared size to claim x claim.
std::string write_clip(const std::string& name, const DngFixture& f, int frames, uint32_t claim) {
  const std::vector<uint16_t> flat(size_t(f.width) * size_t(f.height), 1000);
  int raw_ifd = 0;
  auto builder = testsupport::dng_fixture_builder(f, flat, &raw_ifd);
  if (claim > 0) {
    for (const uint16_t tag : {tiff::image_width, tiff::image_length, tiff::rows_per_strip})
      builder.set(raw_ifd, tag, tiff::TiffType::long_, {claim});
  }
  const std::vector<uint8_t> bytes = builder.finish();
  const std::string dir = testsupport::make_temp_dir("cli_memory_" + name);
  for (int i = 0; i < frames; ++i) {
    EXPECT_TRUE(testsupport::write_bytes(dir + "/F_000" + std::to_string(i) + ".dng", bytes));
  }
  return dir;
}

TEST(CliDenoiseMemory, BuffersFollowWhatTheClipHoldsAndWhatMemoryIsLeft) {
#ifdef QUENRA_SANITIZE
  GTEST_SKIP() << "the sanitizer reserves more address space than the cap allows";
#endif
  DngFixture uncompressed;
  DngFixture ljpeg;
  ljpeg.compression = 7;
  DngFixture large = ljpeg;  // 32 MB a frame, a 2 MB file: a window of 8 needs near two gigabytes
  large.width = 4096;
  large.height = 4096;
  struct Case {
    const char* name;
    DngFixture fixture;
    uint32_t claim;
    int exit_code;
    std::vector<std::string> said;  // in standard error
  };
  const Case cases[] = {
      {"uncompressed claiming 16384x16384", uncompressed, 16384, 2, {"dng_reader: strip 0 lies outside"}},
      {"lossless JPEG claiming 16384x16384", ljpeg, 16384, 2, {"dng_reader: ", "cannot hold the 16384x16384 frame"}},
      {"a real job too large for the memory left",
       large,
       0,
       4,
       {"denoise_core: the job needs ", " MB with a window of 8 frames, ", " MB are available; "}},
      {"a small job under the same cap", ljpeg, 0, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string clip = write_clip(c.name[0] == 'a' ? "real" : "claim", c.fixture, 8, c.claim);
    const auto r = base::run_process(
        {"prlimit", "--as=" + std::to_string(kAddressLimitBytes), QUENRA_CLI_PATH, "--threads", "2", "denoise",
         "--mode", "bl", "--window", "8", clip, testsupport::make_temp_dir("cli_memory_out") + "/out"},
        120000);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    for (const std::string& words : c.said) EXPECT_NE(r.err.find(words), std::string::npos) << r.err;
    rusage usage{};
    ASSERT_EQ(::getrusage(RUSAGE_CHILDREN, &usage), 0);
    EXPECT_LT(usage.ru_maxrss, kPeakLimitKb) << "peak resident set of the largest run so far, kB";
  }
}

}  // namespace
