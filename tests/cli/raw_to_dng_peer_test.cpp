// quenra-cli raw-to-dng: the frames the quality suite renders, as DNGs LibRaw reads with the
// samples and the black and white levels given.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/process.h"
#include "tests/support/cli_run.h"
#include "tests/support/peers.h"

namespace {

// Writes two raw frames, converts them with raw-to-dng and compares what LibRaw and the probe
// command read back, then checks that impossible white levels are refused. write_raw() both fills
// the caller's samples and writes them to frames.raw, so the vector is the reference for the
// decoded DNG. Each case's white level is also the upper limit of its samples.
constexpr int kWidth = 64, kHeight = 48;  // LibRaw refuses much smaller frames

// Two frames of samples up to `top`, so a white level under 16 bits holds clipped values.
std::string write_raw(const std::string& dir, uint16_t top, std::vector<uint16_t>& samples) {
  samples.resize(2 * kWidth * kHeight);
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i < samples.size(); ++i) {
    // The unsigned 1u keeps the modulus at 65536 when top is 65535, where 16-bit arithmetic would
    // give zero. For top 60000 the modulus is 60001, so sample 49, 49 * 1237 = 60613, becomes 612.
    samples[i] = uint16_t(i * 1237 % (top + 1u));
    // Low byte first, on a host of any byte order.
    bytes.push_back(uint8_t(samples[i] & 0xff));
    bytes.push_back(uint8_t(samples[i] >> 8));
  }
  const std::string path = dir + "/frames.raw";
  EXPECT_TRUE(testsupport::write_bytes(path, bytes));
  return path;
}

TEST(RawToDngPeer, LibRawReadsTheSamplesAndTheLevelsGiven) {
  struct Case {
    std::vector<std::string> levels;
    unsigned white;
    std::string probe_line;
  };
  // Without --white the level is the full 16-bit 65535. The file already has 16 bits, so both
  // scales print the same number.
  const std::vector<Case> cases = {
      {{"--black", "6032"}, 65535, "white level:   65535 (16-bit), 65535 in the file's 16 bits"},
      {{"--black", "6032", "--white", "60000"}, 60000, "white level:   60000 (16-bit), 60000 in the file's 16 bits"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.white);
    const std::string dir = testsupport::make_temp_dir("raw_to_dng");
    std::vector<uint16_t> samples;
    const std::string raw = write_raw(dir, uint16_t(c.white), samples);
    std::vector<std::string> args = {"raw-to-dng",           raw,        dir + "/dng",           "--width",
                                     std::to_string(kWidth), "--height", std::to_string(kHeight)};
    args.insert(args.end(), c.levels.begin(), c.levels.end());
    const base::ProcessResult r = testsupport::run_cli(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;

    const base::ProcessResult probe = testsupport::run_cli({"probe", dir + "/dng"});
    ASSERT_EQ(probe.exit_code, 0) << probe.err;
    EXPECT_NE(("\n" + probe.out).find("\n" + c.probe_line + "\n"), std::string::npos) << probe.out;

    // Numbering starts at 0, so this is the second frame; reading it shows that the converter
    // moves on through the raw file.
    const testsupport::LibRawImage second = testsupport::libraw_read_raw(dir + "/dng/frame_000001.dng");
    ASSERT_EQ(second.error, "");
    EXPECT_EQ(second.white, c.white);
    EXPECT_EQ(testsupport::libraw_site_black(dir + "/dng/frame_000001.dng").site[0], 6032.0);
    ASSERT_EQ(second.samples.size(), size_t(kWidth * kHeight));
    // The second frame's samples start at index 64 * 48 = 3072.
    EXPECT_EQ(second.samples, std::vector<uint16_t>(samples.begin() + kWidth * kHeight, samples.end()));
  }
}

TEST(RawToDngPeer, RefusesAWhiteLevelNotAboveBlackOrBeyond16Bits) {
  const std::string dir = testsupport::make_temp_dir("raw_to_dng_bad");
  std::vector<uint16_t> samples;
  const std::string raw = write_raw(dir, 4000, samples);
  // White equal to black leaves no range, 65536 is one past what 16 bits hold, and 0 can't be
  // above any black level.
  for (const std::vector<std::string>& levels : std::vector<std::vector<std::string>>{
           {"--black", "4096", "--white", "4096"}, {"--white", "65536"}, {"--white", "0"}}) {
    std::vector<std::string> args = {"raw-to-dng",           raw,        dir + "/dng",           "--width",
                                     std::to_string(kWidth), "--height", std::to_string(kHeight)};
    args.insert(args.end(), levels.begin(), levels.end());
    const base::ProcessResult r = testsupport::run_cli(args);
    SCOPED_TRACE(r.err);
    EXPECT_NE(r.exit_code, 0);
    EXPECT_EQ(testsupport::lines_of(r.err).size(), 1u);
    EXPECT_NE(r.err.find("white"), std::string::npos);
    // The refusal has to come before the first frame is written.
    EXPECT_TRUE(testsupport::sorted_names(dir + "/dng").empty());
  }
}

}  // namespace
