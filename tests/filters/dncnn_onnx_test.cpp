#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/process.h"
#include "filters/dncnn.h"
#include "tests/filters/dncnn_reference.h"
#include "tests/filters/test_models.h"
#include "tests/support/peers.h"

// Labelled peer: needs ONNX Runtime and python3-onnx, and the runtime's CreateEnv leaks a few
// bytes that LeakSanitizer reports.
namespace {

// A folder holding the network's weights file and, converted by make_dncnn_model.py, its
// "dncnn.onnx"; "" when the model cannot be written.
std::string export_network(const dncnn::Network& net) {
  const std::string dir = testsupport::make_temp_dir("dncnn-onnx");
  const std::string weights = dir + "/" + dncnn::kWeightsFileName;
  if (!testsupport::write_bytes(weights, dncnn::serialize_weights(net))) return "";
  const auto r =
      base::run_process({"/usr/bin/python3", QUENRA_DNCNN_MODEL_SCRIPT, weights, dir + "/dncnn.onnx"}, 120000);
  return r.exit_code == 0 ? dir : std::string();
}

#define REQUIRE_ONNX_RUNTIME(session) REQUIRE_PEER((session) != nullptr, "ONNX Runtime (libonnxruntime.so.1)")

// ONNX Runtime sums in its own order: both it and our CPU back-end lie within the reference's
// float rounding bound, so they lie within twice that of each other.
TEST(DncnnOnnx, AgreesWithTheCpuBackendOnTheSameNetwork) {
  const dncnn::Network net = testsupport::random_network(3, 4, 0.5f, 21);
  const std::string dir = export_network(net);
  REQUIRE_PEER(!dir.empty(), "python3-onnx (writes dncnn.onnx)");
  const auto onnx = dncnn::OnnxNetwork::open(dir + "/dncnn.onnx", 2, false);
  REQUIRE_ONNX_RUNTIME(onnx);
  dncnn::CpuNetwork cpu(net);
  struct Size {
    int ph, pw;
  };
  for (const Size size : {Size{1, 1}, Size{7, 23}, Size{10, 49}}) {
    SCOPED_TRACE(testing::Message() << size.pw << "x" << size.ph);
    std::vector<float> input = testsupport::random_plane(size.ph, size.pw, uint32_t(size.pw));
    std::vector<float> from_onnx(input.size(), -99.0f), from_cpu(input.size(), 99.0f);
    ASSERT_EQ(onnx->forward(input.data(), from_onnx.data(), size.ph, size.pw), 0);
    ASSERT_EQ(cpu.forward(input.data(), from_cpu.data(), size.ph, size.pw), 0);
    const testsupport::ReferenceResidual expected = testsupport::reference_forward(net, input, size.ph, size.pw);
    for (size_t i = 0; i < input.size(); ++i) ASSERT_NEAR(from_onnx[i], from_cpu[i], 2 * expected.bound[i]) << i;
  }
}

// With "dncnn.onnx" beside the weights path the weights file need not exist; the session is
// the one dncnn_apply then uses.
TEST(DncnnOnnx, LoadPrefersTheModelBesideTheWeights) {
  dncnn::Network net = testsupport::random_network(2, 3, 0.5f, 4);
  std::fill(net.layers[1].weights.begin(), net.layers[1].weights.end(), 0.0f);
  net.layers[1].bias[0] = 0.25f;
  const std::string dir = export_network(net);
  REQUIRE_PEER(!dir.empty(), "python3-onnx (writes dncnn.onnx)");
  REQUIRE_ONNX_RUNTIME(dncnn::OnnxNetwork::open(dir + "/dncnn.onnx", 1, false));
  ASSERT_EQ(std::remove((dir + "/" + dncnn::kWeightsFileName).c_str()), 0);
  testing::internal::CaptureStderr();
  ASSERT_EQ(dncnn_load((dir + "/" + dncnn::kWeightsFileName).c_str()), 0);
  const std::string printed = testing::internal::GetCapturedStderr();
  EXPECT_EQ(printed, "DnCNN ORT: loaded " + dir + "/dncnn.onnx (CPU 8 threads)\n");
  std::vector<uint16_t> mosaic(6 * 4, 30000);
  ASSERT_EQ(dncnn_apply(mosaic.data(), 6, 4, 1.0f), 0);
  EXPECT_EQ(mosaic, std::vector<uint16_t>(6 * 4, 13616));  // 30000 - 0.25 * 65535, rounded
}

// A model without a "residual" output fails every run: the planes stay as they were and the
// call still succeeds.
TEST(DncnnOnnx, AFailedRunLeavesThePlaneUnfiltered) {
  REQUIRE_PEER(!testsupport::test_model_dir().empty(), "python3-onnx (writes the test models)");
  const std::string dir = testsupport::make_temp_dir("dncnn-affine");
  const auto copied =
      base::run_process({"/bin/cp", testsupport::test_model_dir() + "/affine.onnx", dir + "/dncnn.onnx"}, 10000);
  ASSERT_EQ(copied.exit_code, 0);
  REQUIRE_ONNX_RUNTIME(dncnn::OnnxNetwork::open(dir + "/dncnn.onnx", 1, false));
  testing::internal::CaptureStderr();
  ASSERT_EQ(dncnn_load((dir + "/weights.bin").c_str()), 0);
  std::vector<uint16_t> mosaic(4 * 4, 1234);
  EXPECT_EQ(dncnn_apply(mosaic.data(), 4, 4, 0.4f), 0);
  const std::string printed = testing::internal::GetCapturedStderr();
  EXPECT_EQ(mosaic, std::vector<uint16_t>(16, 1234));
  size_t errors = 0;
  for (size_t at = printed.find("DnCNN ORT CPU Run error: "); at != std::string::npos;
       at = printed.find("DnCNN ORT CPU Run error: ", at + 1)) {
    ++errors;
  }
  EXPECT_EQ(errors, 4u) << printed;
}

}  // namespace

namespace {

// A model whose residual is NaN or infinite is refused at its first plane, said once: the
// mosaic stays as it was instead of every sample turning to 0, and later calls fail at once.
TEST(DncnnOnnx, NonFiniteResidualRefusesTheModel) {
  REQUIRE_PEER(!testsupport::test_model_dir().empty(), "python3-onnx (writes the test models)");
  for (const char* name : {"dncnn_nan.onnx", "dncnn_inf.onnx"}) {
    SCOPED_TRACE(name);
    const std::string dir = testsupport::make_temp_dir("dncnn-non-finite");
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(base::read_file(testsupport::test_model_dir() + "/" + name, bytes));
    ASSERT_TRUE(testsupport::write_bytes(dir + "/dncnn.onnx", bytes));
    const auto onnx = dncnn::OnnxNetwork::open(dir + "/dncnn.onnx", 1, false);
    REQUIRE_ONNX_RUNTIME(onnx);
    std::vector<float> input(12, 0.5f), residual(12, 7.0f);
    EXPECT_EQ(onnx->forward(input.data(), residual.data(), 3, 4), dncnn::OnnxNetwork::kNonFinite);
    EXPECT_EQ(residual, std::vector<float>(12, 7.0f));

    testing::internal::CaptureStderr();
    ASSERT_EQ(dncnn_load((dir + "/weights.bin").c_str()), 0);
    EXPECT_FALSE(dncnn_refused());
    std::vector<uint16_t> mosaic(8 * 6, 1234);
    EXPECT_EQ(dncnn_apply(mosaic.data(), 8, 6, 0.4f), -1);
    EXPECT_EQ(dncnn_apply(mosaic.data(), 8, 6, 0.4f), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "DnCNN ORT: loaded " + dir + "/dncnn.onnx (CPU 8 threads)\nDnCNN ORT: " + dir +
                  "/dncnn.onnx returned a NaN or an infinity: model refused, CNN post-filter off\n");
    EXPECT_EQ(mosaic, std::vector<uint16_t>(8 * 6, 1234));
    EXPECT_TRUE(dncnn_refused());
  }
}

}  // namespace
