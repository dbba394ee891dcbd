#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "base/files.h"
#include "filters/flow.h"
#include "filters/flow_internal.h"
#include "tests/filters/test_models.h"
#include "tests/support/peers.h"
#include "tests/support/scoped_env.h"

// Labelled peer: the runtime's CreateEnv leaks a few bytes that LeakSanitizer reports, so the
// sanitizer pass leaves these out.
namespace {

std::string model(const char* name) { return testsupport::test_model_dir() + "/" + name; }

#define REQUIRE_TEST_MODELS() \
  REQUIRE_PEER(!testsupport::test_model_dir().empty(), "python3-onnx (writes the test models)")

// Initialises the process-wide session and returns what it printed.
std::string init_capturing(const std::string& path, int pw, int ph, int& rc) {
  testing::internal::CaptureStderr();
  rc = raft_onnx_init(path.c_str(), pw, ph);
  return testing::internal::GetCapturedStderr();
}

int inference_extent(int plane_extent) { return (plane_extent / 2 + 7) / 8 * 8; }

struct Flow {
  std::vector<float> x, y;
};

Flow run_flow(const std::vector<uint16_t>& centre, const std::vector<uint16_t>& neighbour, int pw, int ph, int& rc) {
  Flow flow{std::vector<float>(size_t(pw) * size_t(ph), -99.0f), std::vector<float>(size_t(pw) * size_t(ph), -99.0f)};
  rc = raft_onnx_flow(centre.data(), neighbour.data(), pw, ph, flow.x.data(), flow.y.data());
  return flow;
}

// Declared first: ctest runs every test in its own process, but a plain run of the binary
// shares one process-wide session between tests.
TEST(RaftOnnx, FlowWithoutASessionFails) {
  std::vector<uint16_t> plane(64, 100);
  int rc = 0;
  run_flow(plane, plane, 8, 8, rc);
  EXPECT_EQ(rc, -1);
}

TEST(RaftOnnx, InitReportsTheFailedStepAndFallsBackFromCuda) {
  int rc = 0;
  const std::string err = init_capturing("/nonexistent/raft_small.onnx", 64, 48, rc);
  EXPECT_EQ(rc, -1);
  EXPECT_NE(err.find("ONNX error (CreateSession): "), std::string::npos) << err;
  // This runtime build knows the CUDA provider but ships without its libraries.
  const bool cuda_enabled = err.find("RAFT ONNX: CUDA EP enabled (TRT unavailable)\n") != std::string::npos;
  const bool cuda_refused = err.find("ONNX error (AppendCUDA): ") != std::string::npos &&
                            err.find("RAFT ONNX: CUDA append failed, using CPU\n") != std::string::npos;
  const bool cuda_missing = err.find("ONNX error (CreateCUDAOptions): ") != std::string::npos &&
                            err.find("RAFT ONNX: CUDA provider not available, using CPU\n") != std::string::npos;
  EXPECT_TRUE(cuda_enabled || cuda_refused || cuda_missing) << err;
  EXPECT_EQ(err.find("RAFT ONNX: initialized"), std::string::npos) << err;
}

TEST(RaftOnnx, PlanesTooSmallForInferenceAreRefused) {
  REQUIRE_TEST_MODELS();
  int rc = 0;
  const std::string err = init_capturing(model("raft_constant.onnx"), 1, 40, rc);
  EXPECT_EQ(rc, -1);
  EXPECT_NE(err.find("RAFT ONNX: plane 1x40 too small for inference\n"), std::string::npos) << err;
}

// Inference runs at half the plane rounded up to a multiple of 8; a constant inference flow
// comes back scaled to plane pixels everywhere.
TEST(RaftOnnx, InferenceSizeAndScalingToPlanePixels) {
  REQUIRE_TEST_MODELS();
  struct Case {
    int pw, ph, iw, ih;
  };
  const Case cases[] = {
      {1000, 540, 504, 272}, {2, 3, 8, 8}, {16, 17, 8, 8}, {18, 14, 16, 8}, {34, 30, 24, 16}, {47, 65, 24, 32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.pw) + "x" + std::to_string(c.ph));
    ASSERT_EQ(inference_extent(c.pw), c.iw);  // the helper the reference test relies on
    ASSERT_EQ(inference_extent(c.ph), c.ih);
    int rc = 0;
    const std::string err = init_capturing(model("raft_constant.onnx"), c.pw, c.ph, rc);
    ASSERT_EQ(rc, 0) << err;
    const std::string line = "RAFT ONNX: initialized " + std::to_string(c.pw) + "x" + std::to_string(c.ph) +
                             " (inference at " + std::to_string(c.iw) + "x" + std::to_string(c.ih) + ")\n";
    EXPECT_NE(err.find(line), std::string::npos) << err;
    const std::vector<uint16_t> plane(size_t(c.pw) * size_t(c.ph), 1234);
    const Flow flow = run_flow(plane, plane, c.pw, c.ph, rc);
    ASSERT_EQ(rc, 0);
    const float expected_x = 1.5f * float(c.pw) / float(c.iw);
    const float expected_y = -0.75f * float(c.ph) / float(c.ih);
    size_t wrong = 0;
    for (size_t i = 0; i < flow.x.size(); ++i) {
      wrong += std::abs(flow.x[i] - expected_x) > 1e-5f || std::abs(flow.y[i] - expected_y) > 1e-5f;
    }
    EXPECT_EQ(wrong, 0u) << "first: " << flow.x[0] << ", " << flow.y[0];
  }
}

// Independent double-precision model of what raft_inputs.onnx must see and return.
struct Reference {
  int iw, ih;
  std::vector<double> image1, image2;  // one channel each: all three must be equal

  Reference(const std::vector<uint16_t>& centre, const std::vector<uint16_t>& neighbour, int pw, int ph, int iw_,
            int ih_)
      : iw(iw_), ih(ih_), image1(prepare(centre, pw, ph)), image2(prepare(neighbour, pw, ph)) {}

  std::vector<double> prepare(const std::vector<uint16_t>& plane, int pw, int ph) const {
    const double scale = double(1.0f / 16383.0f);
    std::vector<double> out(size_t(iw) * size_t(ih));
    for (int j = 0; j < ih; ++j) {
      for (int k = 0; k < iw; ++k) {
        // Rows and columns past the plane repeat its last row and column.
        const int r0 = std::min(2 * j, ph - 1), r1 = std::min(2 * j + 1, ph - 1);
        const int q0 = std::min(2 * k, pw - 1), q1 = std::min(2 * k + 1, pw - 1);
        const auto at = [&](int r, int q) { return double(plane[size_t(r) * size_t(pw) + size_t(q)]); };
        out[size_t(j) * size_t(iw) + size_t(k)] = (at(r0, q0) + at(r0, q1) + at(r1, q0) + at(r1, q1)) / 4 * scale;
      }
    }
    return out;
  }

  // The model's flow at inference position (j, k).
  double inference_x(int j, int k) const { return image2[index(j, k)] - image1[index(j, k)]; }
  double inference_y(int j, int k) const { return 2 * image1[index(j, k)]; }
  size_t index(int j, int k) const { return size_t(j) * size_t(iw) + size_t(k); }

  // Bilinear sample at plane position (u, v) of a plane pw x ph, in plane pixels.
  void flow_at(int u, int v, int pw, int ph, double& fx, double& fy) const {
    const double a = double(v) * ih / ph, b = double(u) * iw / pw;
    const int j0 = std::min(int(a), ih - 1), j1 = std::min(j0 + 1, ih - 1);
    const int k0 = std::min(int(b), iw - 1), k1 = std::min(k0 + 1, iw - 1);
    const double ta = a - std::floor(a), tb = b - std::floor(b);
    const auto blend = [&](auto sample) {
      return (1 - ta) * (1 - tb) * sample(j0, k0) + (1 - ta) * tb * sample(j0, k1) + ta * (1 - tb) * sample(j1, k0) +
             ta * tb * sample(j1, k1);
    };
    fx = double(pw) / iw * blend([&](int j, int k) { return inference_x(j, k); });
    fy = double(ph) / ih * blend([&](int j, int k) { return inference_y(j, k); });
  }
};

std::vector<uint16_t> random_plane(int pw, int ph, std::mt19937& rng) {
  std::uniform_int_distribution<int> value(0, 16383);
  std::vector<uint16_t> plane(size_t(pw) * size_t(ph));
  for (auto& p : plane) p = uint16_t(value(rng));
  plane.front() = 65535;  // above 14 bits: still mapped linearly
  plane.back() = 0;
  return plane;
}

TEST(RaftOnnx, UniformPlanesGiveHandComputedFlow) {
  REQUIRE_TEST_MODELS();
  constexpr int pw = 13, ph = 9;  // inference 8 x 8
  int rc = 0;
  const std::string err = init_capturing(model("raft_inputs.onnx"), pw, ph, rc);
  ASSERT_EQ(rc, 0) << err;
  const std::vector<uint16_t> centre(size_t(pw) * size_t(ph), 8190), neighbour(centre.size(), 12000);
  const Flow flow = run_flow(centre, neighbour, pw, ph, rc);
  ASSERT_EQ(rc, 0);
  // x: (neighbour - centre) / 16383 at inference scale, times 13/8; y: 2 * centre / 16383 times 9/8.
  const double expected_x = 13.0 / 8.0 * (12000.0 - 8190.0) / 16383.0;
  const double expected_y = 9.0 / 8.0 * 2.0 * 8190.0 / 16383.0;
  for (size_t i = 0; i < flow.x.size(); ++i) {
    ASSERT_NEAR(flow.x[i], expected_x, 1e-5) << i;
    ASSERT_NEAR(flow.y[i], expected_y, 1e-5) << i;
  }
}

TEST(RaftOnnx, InputPreparationAndResamplingMatchTheReference) {
  REQUIRE_TEST_MODELS();
  struct Case {
    int init_pw, init_ph;  // fixes the inference size
    int pw, ph;            // plane size of the flow call
  };
  const Case cases[] = {
      {13, 9, 13, 9},    // inference 8 x 8 exceeds half the plane: last row and column repeat
      {37, 21, 37, 21},  // 24 x 16
      {32, 16, 32, 16},  // exactly half: every 2 x 2 block inside the plane
      {13, 9, 21, 11},   // a later call with another plane size keeps the first inference size
  };
  std::mt19937 rng(20240611);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.pw) + "x" + std::to_string(c.ph) + " after init at " + std::to_string(c.init_pw) +
                 "x" + std::to_string(c.init_ph));
    int rc = 0;
    const std::string err = init_capturing(model("raft_inputs.onnx"), c.init_pw, c.init_ph, rc);
    ASSERT_EQ(rc, 0) << err;
    const std::vector<uint16_t> centre = random_plane(c.pw, c.ph, rng), neighbour = random_plane(c.pw, c.ph, rng);
    const Flow flow = run_flow(centre, neighbour, c.pw, c.ph, rc);
    ASSERT_EQ(rc, 0);
    const Reference reference(centre, neighbour, c.pw, c.ph, inference_extent(c.init_pw), inference_extent(c.init_ph));
    for (int v = 0; v < c.ph; ++v) {
      for (int u = 0; u < c.pw; ++u) {
        double fx = 0, fy = 0;
        reference.flow_at(u, v, c.pw, c.ph, fx, fy);
        const size_t at = size_t(v) * size_t(c.pw) + size_t(u);
        ASSERT_NEAR(flow.x[at], fx, 2e-5) << "u " << u << " v " << v;
        ASSERT_NEAR(flow.y[at], fy, 2e-5) << "u " << u << " v " << v;
      }
    }
  }
}

}  // namespace

namespace {

constexpr const char* kRefusal =
    "RAFT ONNX: the model's flow is not finite (NaN or infinity): model refused, using the built-in flow\n";

// A model whose flow is NaN or infinite is refused on its first output, said once; every later
// call fails at once instead of handing the filters that flow.
TEST(RaftOnnx, NonFiniteFlowRefusesTheModel) {
  REQUIRE_TEST_MODELS();
  constexpr int pw = 20, ph = 12;
  const std::vector<uint16_t> plane(size_t(pw) * size_t(ph), 5000);
  for (const char* name : {"raft_nan.onnx", "raft_inf.onnx"}) {
    SCOPED_TRACE(name);
    int rc = 0;
    const std::string err = init_capturing(model(name), pw, ph, rc);
    ASSERT_EQ(rc, 0) << err;
    EXPECT_FALSE(raft_onnx_refused());
    testing::internal::CaptureStderr();
    run_flow(plane, plane, pw, ph, rc);
    EXPECT_EQ(rc, -1);
    run_flow(plane, plane, pw, ph, rc);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), kRefusal);
    EXPECT_TRUE(raft_onnx_refused());
  }
}

std::vector<uint16_t> shifted_texture(int pw, int ph, double shift) {
  std::vector<uint16_t> plane(size_t(pw) * size_t(ph));
  for (int v = 0; v < ph; ++v)
    for (int u = 0; u < pw; ++u)
      plane[size_t(v) * size_t(pw) + size_t(u)] =
          uint16_t(8000 + 4000 * std::sin(0.3 * (u - shift) + 0.2 * v) + 2000 * std::cos(0.1 * (u - shift) - 0.3 * v));
  return plane;
}

// The engine's entry: after the refusal this window and the later ones get the built-in flow.
TEST(RaftOnnx, ComputeFlowTakesTheBuiltInFlowOnceTheModelIsRefused) {
  REQUIRE_TEST_MODELS();
  const std::string dir = testsupport::make_temp_dir("raft-refused");
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(base::read_file(model("raft_nan.onnx"), bytes));
  ASSERT_TRUE(testsupport::write_bytes(dir + "/raft_small.onnx", bytes));
  const testsupport::ScopedEnv model_dir("QUENRA_MODEL_DIR", dir.c_str());
  const testsupport::ScopedEnv no_server("QUENRA_NO_ONNX_RAFT", nullptr);
  constexpr int pw = 96, ph = 64, n = 3;
  const std::vector<uint16_t> centre = shifted_texture(pw, ph, 0);
  std::vector<std::vector<uint16_t>> neighbours;
  for (int i = 0; i < n; ++i) neighbours.push_back(shifted_texture(pw, ph, 1.0 + i));
  const std::vector<const uint16_t*> neighbour_ptrs{neighbours[0].data(), neighbours[1].data(), neighbours[2].data()};
  std::vector<std::vector<float>> fx(n, std::vector<float>(size_t(pw) * ph)), fy = fx;
  const std::vector<float*> fx_ptrs{fx[0].data(), fx[1].data(), fx[2].data()};
  const std::vector<float*> fy_ptrs{fy[0].data(), fy[1].data(), fy[2].data()};
  testing::internal::CaptureStderr();
  for (int call = 0; call < 2; ++call) {
    ASSERT_EQ(compute_flow(centre.data(), neighbour_ptrs.data(), n, pw, ph, fx_ptrs.data(), fy_ptrs.data()), 0);
  }
  const std::string printed = testing::internal::GetCapturedStderr();
  EXPECT_NE(printed.find("OF: RAFT ONNX C API 96x64\n"), std::string::npos) << printed;
  const size_t refusal = printed.find(kRefusal);
  EXPECT_NE(refusal, std::string::npos) << printed;
  EXPECT_EQ(printed.find(kRefusal, refusal + 1), std::string::npos) << printed;
  for (int i = 0; i < n; ++i) {
    std::vector<float> x(size_t(pw) * ph), y(x.size());
    ASSERT_EQ(flow_internal::builtin_flow(centre.data(), neighbours[size_t(i)].data(), pw, ph, x.data(), y.data()), 0);
    ASSERT_NE(x, std::vector<float>(x.size(), 0.0f));  // told apart from the zeros of a failed pair
    EXPECT_EQ(fx[size_t(i)], x) << i;
    EXPECT_EQ(fy[size_t(i)], y) << i;
  }
}

}  // namespace
