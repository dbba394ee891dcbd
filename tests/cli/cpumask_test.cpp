// QUENRA_CPUMASK as a user sets it: under any allowed set of fast kernels, the references alone
// included, a ProRes RAW movie and a lossless JPEG DNG sequence read the same; a value that is
// not a number is said once and ignored. (Whole jobs under each mask are the golden manifest's
// business: make test checks it with the references forced.)
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/files.h"
#include "tests/support/cli_run.h"
#include "tests/support/peers.h"
#include "tests/support/scoped_env.h"

namespace {

std::vector<uint8_t> bytes_of(const std::string& path) {
  std::vector<uint8_t> bytes;
  EXPECT_TRUE(base::read_file(path, bytes)) << path;
  return bytes;
}

class CpuMask : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(testsupport::run_cli(
                  {"make-test-clip", dir + "/clip", "--frames", "3", "--width", "160", "--height", "64", "--movie"})
                  .exit_code,
              0);
    ASSERT_EQ(testsupport::run_cli(
                  {"denoise", dir + "/clip/noisy", dir + "/ljpeg", "--window", "3", "--dng-compression", "ljpeg"})
                  .exit_code,
              0);
  }
  // Frame 1 of the ProRes RAW movie and of the lossless JPEG DNG sequence, as read under the
  // current mask.
  std::vector<std::vector<uint8_t>> frames(const std::string& tag) {
    std::vector<std::vector<uint8_t>> out;
    for (const char* clip : {"clip/noisy.mov", "ljpeg"}) {
      const std::string pgm = dir + "/" + tag + "-" + std::to_string(out.size()) + ".pgm";
      EXPECT_EQ(testsupport::run_cli({"frame", dir + "/" + clip, "1", pgm}).exit_code, 0) << clip;
      out.push_back(bytes_of(pgm));
    }
    return out;
  }
  const std::string dir = testsupport::make_temp_dir("cpumask");
};

TEST_F(CpuMask, EveryAllowedSetOfKernelsGivesTheSameFrames) {
  const std::vector<std::vector<uint8_t>> unmasked = frames("unmasked");
  for (const char* value : {"0", "1", "0x3", "7"}) {
    SCOPED_TRACE(value);
    const testsupport::ScopedEnv mask("QUENRA_CPUMASK", value);
    EXPECT_TRUE(frames(std::string("mask") + value) == unmasked) << "the frames differ from those without a mask";
  }
}

TEST_F(CpuMask, AValueThatIsNotANumberIsSaidOnceAndIgnored) {
  for (const char* value : {"", "avx2", "-1", "12abc"}) {
    SCOPED_TRACE(value);
    const testsupport::ScopedEnv mask("QUENRA_CPUMASK", value);
    const base::ProcessResult run = testsupport::run_cli(
        {"denoise", "-v", dir + "/clip/noisy.mov", dir + "/out.mov", "--window", "3", "--overwrite"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const std::string line = std::string("cpu: QUENRA_CPUMASK=\"") + value + "\" is not a number; ignored\n";
    const size_t first = run.err.find(line);
    EXPECT_NE(first, std::string::npos) << run.err;
    EXPECT_EQ(run.err.find(line, first + 1), std::string::npos) << "said more than once";
  }
}

}  // namespace
