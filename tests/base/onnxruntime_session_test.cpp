/*
 * Runs the ONNX Runtime wrapper against real model files, good and bad. Each test goes through the
 * same chain: the shared runtime makes an environment and options, these make a session, and the
 * session turns an input tensor into an output tensor. Every step reports through a status, and
 * the failure tests also require a message and an output handle that stays null.
 */
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "base/onnxruntime.h"
#include "tests/filters/test_models.h"
#include "tests/support/peers.h"

// Sessions of the bundled runtime. Labelled peer: the runtime's CreateEnv leaks a few bytes
// that LeakSanitizer reports, so the sanitizer pass leaves these out.
namespace {

namespace ort = base::ort;

TEST(OnnxRuntimeSession, ReportsABadModelPathAsAnError) {
  const ort::Runtime* runtime = ort::runtime();
  ASSERT_NE(runtime, nullptr);
  ort::Env env;
  ort::SessionOptions options;
  ASSERT_TRUE(runtime->create_env(ort::LoggingLevel::error, "quenra-test", env).ok());
  ASSERT_TRUE(runtime->create_session_options(options).ok());
  const std::string garbage = testsupport::make_temp_dir("ort-garbage") + "/garbage.onnx";
  ASSERT_TRUE(testsupport::write_bytes(garbage, {0xde, 0xad, 0xbe, 0xef, 0x00, 0x01}));
  // One path doesn't exist and the other holds six bytes that are no model, so both a failed open
  // and a failed parse have to come back as a status.
  for (const std::string& path : {std::string("/nonexistent/model.onnx"), garbage}) {
    SCOPED_TRACE(path);
    ort::Session session;
    const ort::Status status = runtime->create_session(env.get(), path, options.get(), session);
    EXPECT_TRUE(status.failed);
    EXPECT_NE(status.code, 0);
    EXPECT_FALSE(status.message.empty());
    EXPECT_EQ(session, nullptr);
  }
}

// Builds a new session on the affine model for each test. The members are destroyed in reverse
// order of declaration, so the session goes before the options and the environment it was made
// from; keep env_ declared ahead of session_.
class AffineModel : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_PEER(!testsupport::test_model_dir().empty(), "python3-onnx (writes the test models)");
    runtime_ = ort::runtime();
    ASSERT_NE(runtime_, nullptr);
    ASSERT_TRUE(runtime_->create_env(ort::LoggingLevel::warning, "quenra-test", env_).ok());
    ASSERT_TRUE(runtime_->create_session_options(options_).ok());
    const std::string model = testsupport::test_model_dir() + "/affine.onnx";
    const ort::Status status = runtime_->create_session(env_.get(), model, options_.get(), session_);
    ASSERT_TRUE(status.ok()) << status.message;
    ASSERT_TRUE(runtime_->create_cpu_memory_info(ort::AllocatorType::arena, ort::MemoryType::standard, memory_).ok());
  }

  // Wraps data in a tensor and runs the model once, returning the first status that fails. If the
  // tensor can't be made, output is left as the caller passed it. The input tensor is local, so
  // data is needed only until the call returns.
  ort::Status run(const char* input_name, const char* output_name, std::vector<float>& data,
                  const std::vector<int64_t>& shape, ort::Value& output) {
    ort::Value input;
    const ort::Status made = runtime_->create_float_tensor(memory_.get(), data, shape, input);
    if (!made.ok()) return made;
    const std::array<const char*, 1> input_names{input_name};
    const std::array<const char*, 1> output_names{output_name};
    const std::array<const ort::OrtValue*, 1> inputs{input.get()};
    std::array<ort::Value, 1> outputs;
    const ort::Status ran = runtime_->run(session_.get(), nullptr, input_names, inputs, output_names, outputs);
    // Handed over even when the run failed, which lets the tests check that a failed run leaves no
    // output behind.
    output = std::move(outputs[0]);
    return ran;
  }

  const ort::Runtime* runtime_ = nullptr;
  ort::Env env_;
  ort::SessionOptions options_;
  ort::Session session_;
  ort::MemoryInfo memory_;
};

TEST_F(AffineModel, RunsOverCallerBuffersAndReturnsShapeAndData) {
  std::vector<float> data(15);
  // The inputs go from -3.0 to 4.0 in steps of 0.5. They and their results, -5.0 to 9.0, are exact
  // in binary floating point, so the check below can compare for equality.
  for (size_t i = 0; i < data.size(); ++i) data[i] = float(i) * 0.5f - 3.0f;
  ort::Value output;
  const ort::Status status = run("input", "output", data, {1, 1, 3, 5}, output);
  ASSERT_TRUE(status.ok()) << status.message;
  std::vector<int64_t> shape;
  ASSERT_TRUE(runtime_->tensor_shape(output.get(), shape).ok());
  EXPECT_EQ(shape, (std::vector<int64_t>{1, 1, 3, 5}));
  // The pointer leads into the output tensor's own memory, so output has to stay alive while the
  // values are read.
  float* values = nullptr;
  ASSERT_TRUE(runtime_->float_data(output.get(), values).ok());
  ASSERT_NE(values, nullptr);
  for (size_t i = 0; i < data.size(); ++i) EXPECT_EQ(values[i], data[i] * 2.0f + 1.0f) << i;
}

TEST_F(AffineModel, RejectsWrongNamesAndShapesWithAMessage) {
  std::vector<float> data(6, 1.0f);
  struct Case {
    const char* input;
    const char* output;
    std::vector<int64_t> shape;
  };
  // The buffer holds 6 floats. Shape 1x1x4x3 needs 12, whereas 1x2x1x3 needs exactly 6, so that
  // last case fits the buffer and has to be refused for its channel count.
  const Case cases[] = {
      {"image", "output", {1, 1, 2, 3}},  // unknown input
      {"input", "flow", {1, 1, 2, 3}},    // unknown output
      {"input", "output", {1, 1, 4, 3}},  // shape larger than the buffer
      {"input", "output", {1, 2, 1, 3}},  // channel count the model does not take
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.input) + " -> " + c.output);
    ort::Value output;
    const ort::Status status = run(c.input, c.output, data, c.shape, output);
    EXPECT_TRUE(status.failed);
    EXPECT_FALSE(status.message.empty());
    EXPECT_EQ(output, nullptr);
  }
}

}  // namespace
