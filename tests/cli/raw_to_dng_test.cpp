// quenra-cli raw-to-dng: raw 16-bit frames become a DNG sequence our reader delivers sample for
// sample, with the black level and white balance asked for; unusable inputs fail with their code.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/files.h"
#include "formats/clip.h"
#include "tests/support/cli_run.h"
#include "tests/support/peers.h"

namespace {

// Converts three small raw frames to DNGs and reads them back through the project's own clip
// reader, then runs inputs and outputs that must fail. raw_samples() supplies the reference values
// and write_raw() stores them, with optional surplus bytes to spoil the length. The failures
// separate exit code 1 for bad arguments, 2 for unusable input and 3 for an output that can't be
// made.
constexpr int kWidth = 16, kHeight = 8, kFrames = 3;

// Frames back to back, little-endian; every sample differs from its neighbours and its frame.
std::vector<uint16_t> raw_samples() {
  std::vector<uint16_t> samples(size_t(kWidth) * kHeight * kFrames);
  // The product wraps modulo 65536. As 977 is odd, no two of the 384 samples get the same value,
  // so a shifted or swapped frame can't pass.
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = uint16_t(i * 977 + 5);
  return samples;
}

std::string write_raw(const std::string& dir, const std::vector<uint16_t>& samples, size_t extra_bytes = 0) {
  std::vector<uint8_t> bytes;
  for (const uint16_t v : samples) {
    bytes.push_back(uint8_t(v));
    bytes.push_back(uint8_t(v >> 8));
  }
  // One extra byte makes 769 bytes, which is no whole number of 16-bit samples.
  bytes.insert(bytes.end(), extra_bytes, 0);
  const std::string path = dir + "/frames.raw";
  EXPECT_TRUE(testsupport::write_bytes(path, bytes));
  return path;
}

TEST(RawToDngCli, FramesReadBackAsWrittenWithTheirLevelsAndWhiteBalance) {
  const std::string dir = testsupport::make_temp_dir("raw_to_dng");
  const std::vector<uint16_t> samples = raw_samples();
  const std::string out = dir + "/dng";
  const base::ProcessResult r =
      testsupport::run_cli({"raw-to-dng", write_raw(dir, samples), out, "--width", std::to_string(kWidth), "--height",
                            std::to_string(kHeight), "--black", "512", "--neutral", "0.4,1,0.8"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "raw-to-dng: 3 frames 16x8 written to " + out + "\n");
  EXPECT_EQ(base::path_kind(out + "/frame_000002.dng"), base::PathKind::file);

  ClipReader reader{};
  ASSERT_EQ(clip_open(&reader, out.c_str()), 0);
  EXPECT_EQ(reader.width, kWidth);
  EXPECT_EQ(reader.height, kHeight);
  ASSERT_EQ(reader.frame_count, kFrames);
  std::vector<uint16_t> frame(size_t(kWidth) * kHeight);
  for (int f = 0; f < kFrames; ++f) {
    // The reader takes no index and moves on by one frame per call, so the loop has to run in file
    // order.
    ASSERT_EQ(clip_read_frame(&reader, frame.data()), 0) << f;
    EXPECT_TRUE(std::equal(frame.begin(), frame.end(), samples.begin() + std::ptrdiff_t(size_t(f) * frame.size())))
        << f;
  }
  ClipBlackWhite levels{};
  ASSERT_EQ(clip_levels(&reader, &levels), 0);
  EXPECT_EQ(levels.black[0], 512.0f);
  clip_close(&reader);
  // The ratios are the gains that turn the neutral grey: 1 / 0.4 = 2.5 for red and 1 / 0.8 = 1.25
  // for blue.
  float r_over_g = 0, b_over_g = 0;
  ASSERT_EQ(clip_probe_wb(out.c_str(), &r_over_g, &b_over_g), 0);
  EXPECT_FLOAT_EQ(r_over_g, 2.5f);
  EXPECT_FLOAT_EQ(b_over_g, 1.25f);
}

TEST(RawToDngCli, UnusableInputsAndOutputsFailWithTheirCode) {
  const std::string dir = testsupport::make_temp_dir("raw_to_dng_bad");
  const std::vector<uint16_t> samples = raw_samples();
  const std::string raw = write_raw(dir, samples);
  // write_raw() uses a fixed file name, so the odd-length file needs its own folder or it would
  // overwrite the good one.
  const std::string odd = testsupport::make_temp_dir("raw_to_dng_odd");
  const std::string odd_raw = write_raw(odd, samples, 1);
  // The 7-row case would not divide into whole frames either (384 / 112), so its code 1 shows that
  // the geometry is judged before the file length. At 10 rows the geometry is fine and 384 / 160 =
  // 2.4 frames gives code 2.
  const struct {
    std::vector<std::string> args;
    int exit_code;
  } cases[] = {
      {{raw, dir + "/a", "--width", "16", "--height", "7"}, 1},  // odd geometry
      {{dir + "/missing.raw", dir + "/b", "--width", "16", "--height", "8"}, 2},
      {{raw, dir + "/c", "--width", "16", "--height", "10"}, 2},     // not whole frames
      {{odd_raw, dir + "/d", "--width", "16", "--height", "8"}, 2},  // half a sample left over
      {{raw, dir + "/no/such/folder", "--width", "16", "--height", "8"}, 3},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"raw-to-dng"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const base::ProcessResult r = testsupport::run_cli(args);
    // args[1] is the output path, which differs in each case and so names the one that failed.
    EXPECT_EQ(r.exit_code, c.exit_code) << c.args[1] << ": " << r.err;
    EXPECT_EQ(r.out, "") << c.args[1];
    EXPECT_NE(r.err, "") << c.args[1];
  }
}

}  // namespace
