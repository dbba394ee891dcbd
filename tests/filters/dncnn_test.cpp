#include "filters/dncnn.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/job_settings.h"
#include "tests/filters/dncnn_reference.h"
#include "tests/support/peers.h"

namespace {

using testsupport::reference_forward;

std::vector<uint8_t> serialized(const dncnn::Network& net) { return dncnn::serialize_weights(net); }

std::string write_weights(const std::string& dir, const std::vector<uint8_t>& bytes) {
  const std::string path = dir + "/" + dncnn::kWeightsFileName;
  EXPECT_TRUE(testsupport::write_bytes(path, bytes));
  return path;
}

// Loads a weights file from a fresh folder (no "dncnn.onnx" beside it, so not ONNX Runtime)
// and returns what the loader printed.
std::string load_capturing(const std::vector<uint8_t>& bytes, int& rc) {
  const std::string path = write_weights(testsupport::make_temp_dir("dncnn"), bytes);
  testing::internal::CaptureStderr();
  rc = dncnn_load(path.c_str());
  return testing::internal::GetCapturedStderr();
}

// The bytes with the little-endian int32 at offset replaced.
std::vector<uint8_t> with_int(std::vector<uint8_t> bytes, size_t offset, int32_t value) {
  std::vector<uint8_t> out(bytes.begin(), bytes.begin() + std::ptrdiff_t(offset));
  for (int i = 0; i < 4; ++i) out.push_back(uint8_t(uint32_t(value) >> (8 * i)));
  out.insert(out.end(), bytes.begin() + std::ptrdiff_t(offset + 4), bytes.end());
  return out;
}

// Declared first: ctest runs every test in its own process, but a plain run of the binary
// shares the loaded back-end between tests, and this one needs none loaded.
// Hostile or inconsistent files are refused before anything the size of their counts is
// allocated. Offsets into the serialised 2-layer x 2-feature network below: header 0..19,
// layer 0 weight count 20, its 18 weights 24.., bias count 96, biases 100..107, layer 1 weight
// count 108.
TEST(DncnnWeights, BadFilesAreRefusedWithTheReason) {
  const std::vector<uint8_t> good = serialized(testsupport::random_network(2, 2, 0.5f, 1));
  ASSERT_EQ(good.size(), 20u + 4 + 18 * 4 + 4 + 2 * 4 + 4 + 18 * 4 + 4 + 4);
  std::vector<uint8_t> wrong_magic = good;
  wrong_magic[3] = 'X';
  std::vector<uint8_t> trailing = good;
  trailing.push_back(0);
  std::vector<uint8_t> nan_weight = good;
  const uint32_t nan_bits = std::bit_cast<uint32_t>(std::nanf(""));
  nan_weight = with_int(nan_weight, 28, int32_t(nan_bits));
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* message;
  };
  const Case cases[] = {
      {"empty", {}, "DnCNN: bad magic or version\n"},
      {"wrong magic", wrong_magic, "DnCNN: bad magic or version\n"},
      {"version 2", with_int(good, 4, 2), "DnCNN: bad magic or version\n"},
      {"header cut short", std::vector<uint8_t>(good.begin(), good.begin() + 14), "header shorter than 20 bytes"},
      {"two input channels", with_int(good, 8, 2), "2 input channels, not 1"},
      {"no features", with_int(good, 12, 0), "0 features"},
      {"one layer", with_int(good, 16, 1), "1 layers, at least 2 are needed"},
      {"absurd layer count", with_int(good, 16, 0x7fffffff), "2147483647 layers cannot fit in 192 bytes"},
      {"weight count off", with_int(good, 20, 17), "layer 0 has 17 weights, not 2 x 1 x 9"},
      {"absurd features", with_int(good, 12, 0x40000000), "layer 0 has 18 weights, not 1073741824 x 1 x 9"},
      {"absurd weight count", with_int(with_int(good, 12, 100000000), 20, 900000000), "layer 0 is cut short"},
      {"bias count off", with_int(good, 96, 3), "layer 0 has 3 biases, not 2"},
      {"last layer with two outputs", with_int(good, 108, 36), "layer 1 has 36 weights, not 1 x 2 x 9"},
      {"cut inside a layer", std::vector<uint8_t>(good.begin(), good.end() - 6), "layer 1 is cut short"},
      {"cut after a count", std::vector<uint8_t>(good.begin(), good.begin() + 98), "layer 0 is cut short"},
      {"bytes after the last layer", trailing, "1 bytes follow the last layer"},
      {"NaN weight", nan_weight, "layer 0 has a weight that is not finite"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int rc = 0;
    const std::string printed = load_capturing(c.bytes, rc);
    EXPECT_EQ(rc, -1);
    EXPECT_NE(printed.find(c.message), std::string::npos) << printed;
  }
  testing::internal::CaptureStderr();
  EXPECT_EQ(dncnn_load("/nonexistent/postfilter_1ch_weights.bin"), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "DnCNN: cannot open /nonexistent/postfilter_1ch_weights.bin\n");
  std::vector<uint16_t> mosaic(16, 1000);
  EXPECT_EQ(dncnn_apply(mosaic.data(), 4, 4, 0.4f), -1) << "no refused file may leave a back-end behind";
  EXPECT_EQ(mosaic, std::vector<uint16_t>(16, 1000));
}

// The CPU back-end sums the same taps as the reference in float: it must stay inside the
// reference's rounding bound, at edge pixels and for widths around its 24-pixel blocks alike.
TEST(DncnnCpu, MatchesThePlainReferenceWithinFloatRounding) {
  const dncnn::Network net = testsupport::random_network(3, 4, 0.5f, 7);
  struct Size {
    int ph, pw;
  };
  for (const Size size : {Size{1, 1}, Size{3, 5}, Size{7, 23}, Size{9, 25}, Size{2, 49}, Size{11, 71}}) {
    SCOPED_TRACE(testing::Message() << size.pw << "x" << size.ph);
    const std::vector<float> input = testsupport::random_plane(size.ph, size.pw, uint32_t(size.pw * 131 + size.ph));
    dncnn::CpuNetwork cpu(net);
    std::vector<float> residual(input.size(), -99.0f);
    ASSERT_EQ(cpu.forward(input.data(), residual.data(), size.ph, size.pw), 0);
    const testsupport::ReferenceResidual expected = reference_forward(net, input, size.ph, size.pw);
    for (size_t i = 0; i < residual.size(); ++i) {
      ASSERT_NEAR(residual[i], expected.value[i], expected.bound[i]) << "at " << i;
    }
  }
}

// Buffers are reused across plane sizes: a small plane after a large one still sees only its
// own edges.
TEST(DncnnCpu, ReusedBuffersKeepEachPlaneItsOwnEdges) {
  const dncnn::Network net = testsupport::random_network(4, 5, 0.4f, 11);
  dncnn::CpuNetwork cpu(net);
  const std::vector<float> large = testsupport::random_plane(13, 61, 1), small = testsupport::random_plane(5, 9, 2);
  std::vector<float> residual(large.size());
  ASSERT_EQ(cpu.forward(large.data(), residual.data(), 13, 61), 0);
  ASSERT_EQ(cpu.forward(small.data(), residual.data(), 5, 9), 0);
  const testsupport::ReferenceResidual expected = reference_forward(net, small, 5, 9);
  for (size_t i = 0; i < small.size(); ++i) ASSERT_NEAR(residual[i], expected.value[i], expected.bound[i]) << i;
}

// A last layer with zero weights predicts its bias everywhere: each site becomes
// v - strength * bias * 65535, clamped and rounded, by hand.
TEST(DncnnApply, ConstantResidualIsSubtractedClampedAndRounded) {
  dncnn::Network net = testsupport::random_network(2, 3, 0.5f, 3);
  std::fill(net.layers[1].weights.begin(), net.layers[1].weights.end(), 0.0f);
  struct Case {
    float residual, strength;
    uint16_t in, out;
  };
  const Case cases[] = {
      {0.25f, 1.0f, 30000, 13616},   // 30000 - 16383.75
      {0.25f, 0.0f, 30001, 30001},   // strength 0 gives every value back
      {0.25f, 1.0f, 1000, 0},        // pushed below 0
      {-0.25f, 1.0f, 60000, 65535},  // pushed above 1
      {0.25f, 0.5f, 65535, 57343},   // 65535 - 8191.875
  };
  int rc = -1;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.in << " residual " << c.residual << " strength " << c.strength);
    net.layers[1].bias[0] = c.residual;
    (void)load_capturing(serialized(net), rc);
    ASSERT_EQ(rc, 0);
    // 5 x 3: the last column and row are outside the four half-resolution planes.
    constexpr int width = 5, height = 3;
    const auto filtered = [](size_t at) { return at % width < 4 && at / width < 2; };
    std::vector<uint16_t> mosaic(size_t(width) * height);
    for (size_t at = 0; at < mosaic.size(); ++at) mosaic[at] = filtered(at) ? c.in : 4321;
    ASSERT_EQ(dncnn_apply(mosaic.data(), width, height, c.strength), 0);
    for (size_t at = 0; at < mosaic.size(); ++at) EXPECT_EQ(mosaic[at], filtered(at) ? c.out : 4321) << at;
  }
}

// The whole apply on a random network and mosaic against the reference: four planes, each
// through the network, blended back. A site may take any code between those of the residual
// plus and minus its bound (widened by 0.02 code for the float blend itself); most sit far
// from a rounding edge and must match the reference exactly.
TEST(DncnnApply, MatchesTheReferenceOnEveryColourPlane) {
  const dncnn::Network net = testsupport::random_network(3, 4, 0.3f, 5);
  int rc = -1;
  const std::string printed = load_capturing(serialized(net), rc);
  ASSERT_EQ(rc, 0);
  EXPECT_NE(printed.find("DnCNN CPU: loaded 3 layers (1->4ch) from "), std::string::npos) << printed;
  const int width = 37, height = 22, pw = width / 2, ph = height / 2;
  const float strength = 0.4f;
  std::vector<uint16_t> mosaic(size_t(width) * height);
  std::mt19937 rng(9);
  for (uint16_t& v : mosaic) v = uint16_t(rng() % 65536);
  const std::vector<uint16_t> original = mosaic;
  ASSERT_EQ(dncnn_apply(mosaic.data(), width, height, strength), 0);
  int differing = 0, exact = 0;
  for (const auto [ox, oy] : dncnn::kPlaneSites) {
    std::vector<float> plane(size_t(pw) * ph);
    for (int y = 0; y < ph; ++y) {
      for (int x = 0; x < pw; ++x) {
        plane[size_t(y * pw + x)] = float(original[size_t((2 * y + oy) * width + 2 * x + ox)]) * (1.0f / 65535.0f);
      }
    }
    const testsupport::ReferenceResidual residual = reference_forward(net, plane, ph, pw);
    for (int y = 0; y < ph; ++y) {
      for (int x = 0; x < pw; ++x) {
        const size_t at = size_t(y * pw + x);
        const auto code = [&](double r, double slack) {
          return long(std::clamp(double(plane[at]) - strength * r, 0.0, 1.0) * 65535 + 0.5 + slack);
        };
        const long expected = code(residual.value[at], 0);
        const long lowest = code(residual.value[at] + residual.bound[at], -0.02);
        const long highest = code(residual.value[at] - residual.bound[at], 0.02);
        const long actual = mosaic[size_t((2 * y + oy) * width + 2 * x + ox)];
        ASSERT_GE(actual, lowest) << ox << oy << " at " << x << "," << y;
        ASSERT_LE(actual, highest) << ox << oy << " at " << x << "," << y;
        exact += actual == expected;
        differing += actual != original[size_t((2 * y + oy) * width + 2 * x + ox)];
      }
    }
  }
  EXPECT_GT(exact, 4 * pw * ph * 95 / 100);
  EXPECT_GT(differing, 4 * pw * ph / 2) << "the network should change most sites";
  for (int y = 0; y < height; ++y)
    EXPECT_EQ(mosaic[size_t(y * width + width - 1)], original[size_t(y * width + width - 1)]);
}

TEST(DncnnWeights, OnnxModelPathIsBesideTheWeights) {
  EXPECT_EQ(dncnn::onnx_model_path("postfilter_1ch_weights.bin"), "dncnn.onnx");
  EXPECT_EQ(dncnn::onnx_model_path("../postfilter_1ch_weights.bin"), "../dncnn.onnx");
  EXPECT_EQ(dncnn::onnx_model_path("/opt/q/postfilter_1ch_weights.bin"), "/opt/q/dncnn.onnx");
}

// The engine looks in the working directory, its parent, then QUENRA_MODEL_DIR (and the
// installed folders); a failed search is retried, a success is kept.
TEST(CnnAvailable, RetriesUntilFoundThenKeepsTheWeights) {
  const std::string root = testsupport::make_temp_dir("cnn_available");
  const std::string work = root + "/work/inner", models = root + "/models";
  ASSERT_EQ(std::system(("mkdir -p " + work + " " + models).c_str()), 0);
  ASSERT_EQ(chdir(work.c_str()), 0);
  ASSERT_EQ(setenv("QUENRA_MODEL_DIR", models.c_str(), 1), 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(cnn_available(), 0);
  const std::string printed = testing::internal::GetCapturedStderr();
  EXPECT_NE(printed.find("DnCNN: cannot open postfilter_1ch_weights.bin\n"), std::string::npos) << printed;
  EXPECT_NE(printed.find("DnCNN: cannot open ../postfilter_1ch_weights.bin\n"), std::string::npos) << printed;
  const std::vector<uint8_t> bytes = serialized(testsupport::random_network(2, 2, 0.5f, 1));
  const std::string path = write_weights(root + "/work", bytes);
  EXPECT_EQ(cnn_available(), 1);
  ASSERT_EQ(std::remove(path.c_str()), 0);
  EXPECT_EQ(cnn_available(), 1);
}

}  // namespace
