// denoise with ONNX models in place, as a user runs it.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/files.h"
#include "tests/filters/test_models.h"
#include "tests/support/cli_run.h"
#include "tests/support/peers.h"
#include "tests/support/scoped_env.h"

namespace {

// The files of a DNG output folder, by name.
std::vector<std::pair<std::string, std::vector<uint8_t>>> read_output(const std::string& folder) {
  std::vector<std::string> names;
  EXPECT_TRUE(base::list_directory(folder, names)) << folder;
  std::sort(names.begin(), names.end());
  std::vector<std::pair<std::string, std::vector<uint8_t>>> files;
  for (const std::string& name : names) {
    files.emplace_back(name, std::vector<uint8_t>());
    EXPECT_TRUE(base::read_file(folder + "/" + name, files.back().second)) << name;
  }
  return files;
}

// The default window asks RAFT for many pairs at once, which once hung the job at its first
// frame (the window flow test shows it more surely).
TEST(DenoiseWithRaft, FinishesAndARefusedModelGivesTheBuiltInFlowResult) {
  const std::string& models = testsupport::test_model_dir();
  REQUIRE_PEER(!models.empty(), "python3-onnx (writes the test models)");
  const std::string work = testsupport::make_temp_dir("raft-denoise");
  const base::ProcessResult clip =
      testsupport::run_cli({"make-test-clip", work + "/clip", "--frames", "8", "--width", "960", "--height", "540"});
  ASSERT_EQ(clip.exit_code, 0) << clip.err;
  const testsupport::ScopedEnv no_server("QUENRA_NO_ONNX_RAFT", nullptr);

  const struct {
    const char* model;  // copied to raft_small.onnx; null: no model at all
    const char* expected;
  } cases[] = {
      {nullptr, "OF: built-in DIS flow 480x270 (no RAFT model)\n"},
      {"raft_convolutional.onnx", "OF: RAFT ONNX C API 480x270\n"},
      {"raft_nan.onnx",
       "RAFT ONNX: the model's flow is not finite (NaN or infinity): model refused, using the "
       "built-in flow\n"},
  };
  std::vector<std::vector<std::pair<std::string, std::vector<uint8_t>>>> outputs;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model ? c.model : "no model");
    const std::string model_dir = testsupport::make_temp_dir("raft-denoise-model");
    if (c.model) {
      std::vector<uint8_t> bytes;
      ASSERT_TRUE(base::read_file(models + "/" + c.model, bytes));
      ASSERT_TRUE(testsupport::write_bytes(model_dir + "/raft_small.onnx", bytes));
    }
    const testsupport::ScopedEnv model_location("QUENRA_MODEL_DIR", model_dir.c_str());
    const std::string out = work + "/out-" + std::to_string(outputs.size());
    const base::ProcessResult r = testsupport::run_cli({"-v", "denoise", work + "/clip/noisy", out});
    ASSERT_FALSE(r.timed_out) << r.err;
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const size_t at = r.err.find(c.expected);
    EXPECT_NE(at, std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(c.expected, at + 1), std::string::npos) << "said more than once:\n" << r.err;
    outputs.push_back(read_output(out));
    ASSERT_FALSE(outputs.back().empty());
  }
  // The refused model changed nothing: its windows got exactly the built-in flow.
  EXPECT_TRUE(outputs[2] == outputs[0]);
}

// --cnn with a DnCNN model whose residual is NaN: the model is refused with one line and the
// job the user asked a CNN of stops (exit 2) before writing a frame without it, instead of
// writing zeros; without --cnn the model is never run.
TEST(DenoiseWithCnn, ANanModelIsRefusedAndStopsTheJobThatAskedForIt) {
  const std::string& models = testsupport::test_model_dir();
  REQUIRE_PEER(!models.empty(), "python3-onnx (writes the test models)");
  const std::string work = testsupport::make_temp_dir("cnn-denoise");
  const base::ProcessResult clip =
      testsupport::run_cli({"make-test-clip", work + "/clip", "--frames", "4", "--width", "256", "--height", "128"});
  ASSERT_EQ(clip.exit_code, 0) << clip.err;
  const std::string model_dir = work + "/models";
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(base::read_file(models + "/dncnn_nan.onnx", bytes));
  ASSERT_TRUE(base::make_directory(model_dir));
  ASSERT_TRUE(testsupport::write_bytes(model_dir + "/dncnn.onnx", bytes));
  // The weights file only marks where the model lies: the ONNX model beside it wins.
  ASSERT_TRUE(testsupport::write_bytes(model_dir + "/postfilter_1ch_weights.bin", {'x'}));
  const testsupport::ScopedEnv model_location("QUENRA_MODEL_DIR", model_dir.c_str());

  const base::ProcessResult plain = testsupport::run_cli({"denoise", work + "/clip/noisy", work + "/plain"});
  ASSERT_EQ(plain.exit_code, 0) << plain.err;
  const std::string refusal =
      "DnCNN ORT: " + model_dir + "/dncnn.onnx returned a NaN or an infinity: model refused, CNN post-filter off\n";
  for (const char* output : {"/cnn", "/cnn.mov"}) {
    SCOPED_TRACE(output);
    const base::ProcessResult cnn =
        testsupport::run_cli({"-v", "denoise", work + "/clip/noisy", work + output, "--cnn"});
    EXPECT_EQ(cnn.exit_code, 2) << cnn.err;
    const size_t at = cnn.err.find(refusal);
    EXPECT_NE(at, std::string::npos) << cnn.err;
    EXPECT_EQ(cnn.err.find(refusal, at + 1), std::string::npos) << cnn.err;
    EXPECT_EQ(cnn.err.find("CNN post-filter failed"), std::string::npos) << cnn.err;
    EXPECT_EQ(base::path_kind(work + output), base::PathKind::missing) << "no frame was written without the CNN";
  }
}

// QUENRA_ONNXRUNTIME_LIB naming something that is not ONNX Runtime: said once, and the job
// runs without ONNX Runtime rather than with another copy found elsewhere.
TEST(DenoiseWithRaft, ANamedRuntimeThatIsNotOneTurnsOnnxOff) {
  const std::string& models = testsupport::test_model_dir();
  REQUIRE_PEER(!models.empty(), "python3-onnx (writes the test models)");
  const std::string work = testsupport::make_temp_dir("named-runtime");
  const base::ProcessResult clip =
      testsupport::run_cli({"make-test-clip", work + "/clip", "--frames", "3", "--width", "128", "--height", "64"});
  ASSERT_EQ(clip.exit_code, 0) << clip.err;
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(base::read_file(models + "/raft_constant.onnx", bytes));
  ASSERT_TRUE(testsupport::write_bytes(work + "/raft_small.onnx", bytes));
  ASSERT_TRUE(testsupport::write_bytes(work + "/not-a-library.so", {'n', 'o'}));
  const testsupport::ScopedEnv model_location("QUENRA_MODEL_DIR", work.c_str());
  const testsupport::ScopedEnv no_server("QUENRA_NO_ONNX_RAFT", nullptr);
  const struct {
    std::string named;
    std::string said;
  } cases[] = {
      {work + "/missing.so", "onnxruntime: QUENRA_ONNXRUNTIME_LIB names a library that does not load (" + work +
                                 "/missing.so: cannot open shared object file"},
      {work + "/not-a-library.so",
       "onnxruntime: QUENRA_ONNXRUNTIME_LIB names a library that does not load (" + work + "/not-a-library.so: "},
      {"libm.so.6", "onnxruntime: libm.so.6 offers no OrtApi version 24\n"},
  };
  int run = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.named);
    const testsupport::ScopedEnv named("QUENRA_ONNXRUNTIME_LIB", c.named.c_str());
    const base::ProcessResult r = testsupport::run_cli(
        {"-v", "denoise", work + "/clip/noisy", work + "/out-" + std::to_string(run++), "--window", "3"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const size_t at = r.err.find(c.said);
    EXPECT_NE(at, std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(c.said, at + 1), std::string::npos) << r.err;
    // The model is there; the log must not blame it.
    EXPECT_NE(r.err.find("OF: built-in DIS flow 64x32 (RAFT model not usable)\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("OF: RAFT ONNX C API"), std::string::npos) << r.err;
  }
}

}  // namespace
