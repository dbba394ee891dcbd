// quenra-cli noise on DNG clips of known noise: measured from the clip's black level, and a
// line of its own with exit code 7 when no noise model fits the patch.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "synthetic/synthetic_clip.h"
#include "tests/support/cli_run.h"
#include "tests/support/dng_fixture.h"
#include "tests/support/peers.h"

namespace {

constexpr int kSize = 256;
constexpr int kBits = 12;
constexpr float kBlack = 2048;  // 128 in the file's 12 bits

// A one-file 12-bit clip: black + above(x, y) with the synthetic sensor's noise (gain 180,
// read noise 616), BlackLevel 128.
std::string noisy_clip(const std::function<double(int, int)>& above) {
  SyntheticClipSettings s;
  s.width = s.height = kSize;
  s.black_level = kBlack;
  std::vector<uint16_t> clean(size_t(kSize) * kSize), noisy(clean.size());
  for (int y = 0; y < kSize; ++y)
    for (int x = 0; x < kSize; ++x) clean[size_t(y) * kSize + size_t(x)] = uint16_t(kBlack + above(x, y));
  add_synthetic_noise(s, 0, clean.data(), noisy.data());
  for (uint16_t& v : noisy) v = uint16_t(v >> (16 - kBits));
  testsupport::DngFixture f;
  f.width = f.height = kSize;
  f.bits = kBits;
  f.black_level = uint32_t(kBlack) >> (16 - kBits);
  const std::string dir = testsupport::make_temp_dir("noise_cli");
  EXPECT_TRUE(testsupport::write_bytes(dir + "/N_0001.dng", testsupport::make_dng_fixture(f, noisy)));
  return dir;
}

// Flat 16 x 16 blocks at levels from 1000 to 11000 above black, every tenth at black.
double flat_blocks(int x, int y) {
  const int block = (y / 16) * (kSize / 16) + x / 16;
  return block % 10 == 0 ? 0.0 : 1000.0 + 10000.0 * double((block * 7919) % 4096) / 4096.0;
}

double texture(int x, int y) { return 8000 + 6000 * std::sin(2 * M_PI * x / 32) * std::sin(2 * M_PI * y / 32); }

double value_after(const std::string& text, const std::string& label) {
  const size_t at = text.find(label);
  return at == std::string::npos ? NAN : std::stod(text.substr(at + label.size()));
}

TEST(NoiseCli, MeasuresFromTheClipsBlackAndSaysWhenNoModelFits) {
  struct Case {
    const char* what;
    std::string clip;
    std::vector<std::string> patch;
    int exit_code;
    const char* out;  // expected start of standard output
  };
  const Case cases[] = {
      {"flat blocks", noisy_clip(flat_blocks), {}, 0, "sigma"},
      {"texture", noisy_clip(texture), {}, 7, "no noise model: patch 85x85 at 85,85 is textured"},
      {"one grey",
       noisy_clip([](int, int) { return 9000.0; }),
       {"--patch", "64,64,64,64"},
       7,
       "no noise model: patch 64x64 at 64,64 spans too few levels above black 2048.0"},
      {"patch too small", noisy_clip(flat_blocks), {"--patch", "0,0,31,64"}, 2, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = {"noise", c.clip};
    args.insert(args.end(), c.patch.begin(), c.patch.end());
    if (c.patch.empty() && c.exit_code == 0) args.insert(args.end(), {"--patch", "0,0,256,256"});
    const base::ProcessResult r = testsupport::run_cli(args);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
    EXPECT_EQ(r.out.rfind(c.out, 0), 0u) << r.out;
    EXPECT_EQ(r.err.find("noise: ") != std::string::npos, c.exit_code == 2) << r.err;
    if (c.exit_code != 0) continue;
    // The clip's black, not the darkest blocks' (which sit a noise deviation below it); the
    // block variance is a population variance of 64 samples: 63/64 of the model.
    EXPECT_EQ(value_after(r.out, "black level  "), 2048.0) << r.out;
    EXPECT_NEAR(value_after(r.out, "shot gain    "), 180 * 63.0 / 64, 0.1 * 180) << r.out;
    EXPECT_NEAR(value_after(r.out, "read noise   "), 616 * std::sqrt(63.0 / 64), 0.1 * 616) << r.out;
  }
}

}  // namespace
