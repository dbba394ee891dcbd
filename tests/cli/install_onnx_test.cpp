#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/dynlib.h"
#include "base/files.h"
#include "base/process.h"
#include "tests/cli/install_tree.h"
#include "tests/filters/test_models.h"

namespace {

// The installed program loads ONNX Runtime from its own tree (lib/quenra, else lib) and the
// RAFT model from share/quenra; with the library taken away it finds none at all, so nothing
// of the build tree is reachable from it.
TEST(InstallTree, LoadsOnnxRuntimeAndTheModelFromTheInstalledTreeOnly) {
  const std::string& models = testsupport::test_model_dir();
  REQUIRE_PEER(!models.empty(), "python3-onnx (writes the tiny ONNX models)");
  const std::string prefix = testsupport::install_build("install-onnx");
  ASSERT_FALSE(prefix.empty());
  const std::string program = prefix + "/bin/quenra-cli";
  std::vector<uint8_t> model;
  ASSERT_TRUE(base::read_file(models + "/raft_constant.onnx", model));
  ASSERT_TRUE(testsupport::write_bytes(prefix + "/share/quenra/raft_small.onnx", model));
  for (const char* name : {"QUENRA_ONNXRUNTIME_LIB", "QUENRA_MODEL_DIR", "QUENRA_NO_ONNX_RAFT"}) ::unsetenv(name);

  const std::string work = testsupport::make_temp_dir("install-onnx-clip");
  const base::ProcessResult clip =
      base::run_process({program, "make-test-clip", work, "--frames", "3", "--width", "128", "--height", "64"}, 60000);
  ASSERT_EQ(clip.exit_code, 0) << clip.err;

  const bool system_has_one =
      base::DynamicLibrary::open_first(std::vector<std::string>{"libonnxruntime.so.1"}).loaded();
  const std::string installed = prefix + "/lib/quenra/libonnxruntime.so.1";
  const struct {
    const char* place;  // where the library is moved to; null: out of the tree
    const char* expected;
  } cases[] = {
      {"/lib/quenra/libonnxruntime.so.1", "OF: RAFT ONNX C API 64x32"},
      {"/lib/libonnxruntime.so.1", "OF: RAFT ONNX C API 64x32"},
      {nullptr, "RAFT ONNX: ONNX Runtime library not found"},
  };
  std::string current = installed;
  int run = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.place ? c.place : "no library");
    const std::string next = c.place ? prefix + c.place : work + "/libonnxruntime.so.1";
    ASSERT_EQ(std::rename(current.c_str(), next.c_str()), 0);
    current = next;
    if (!c.place && system_has_one) {
      std::printf("not checked without the installed library: the system has its own\n");
      continue;
    }
    const std::string out = work + "/denoised-" + std::to_string(run++);
    const base::ProcessResult r =
        base::run_process({program, "-v", "denoise", work + "/noisy", out, "--window", "3"}, 120000);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find(c.expected), std::string::npos) << r.err;
  }
}

}  // namespace
