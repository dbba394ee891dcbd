#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "base/files.h"
#include "filters/flow_internal.h"
#include "tests/support/peers.h"

namespace {

// The first folder holding the file wins: QUENRA_MODEL_DIR, then the executable's folder.
TEST(FindModel, PrefersTheConfiguredFolderThenTheExecutableFolder) {
  const std::string name = "quenra-test-model-" + std::to_string(::getpid()) + ".onnx";
  const std::string configured = testsupport::make_temp_dir("model-dir");
  const std::string beside = base::path_join(base::executable_directory(), name);
  ASSERT_TRUE(testsupport::write_bytes(beside, {1}));
  ::setenv("QUENRA_MODEL_DIR", configured.c_str(), 1);
  EXPECT_EQ(flow_internal::find_model(name.c_str()), beside);  // configured folder lacks it
  ASSERT_TRUE(testsupport::write_bytes(base::path_join(configured, name), {1}));
  EXPECT_EQ(flow_internal::find_model(name.c_str()), base::path_join(configured, name));
  ::unlink(beside.c_str());
  ::unsetenv("QUENRA_MODEL_DIR");
  EXPECT_EQ(flow_internal::find_model(name.c_str()), "");
  // A folder of that name is not a model.
  ASSERT_TRUE(base::make_directory(beside));
  EXPECT_EQ(flow_internal::find_model(name.c_str()), "");
  ::rmdir(beside.c_str());
}

}  // namespace
