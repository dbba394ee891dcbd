#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "base/files.h"
#include "filters/flow_internal.h"
#include "tests/support/peers.h"

namespace {

// The first folder holding the file wins: QUENRA_MODEL_DIR, the executable's folder, then
// ../share/quenra from it (where an installed tree keeps them).
TEST(FindModel, PrefersTheConfiguredFolderThenTheExecutableFolderThenTheShareFolder) {
  const std::string name = "quenra-test-model-" + std::to_string(::getpid()) + ".onnx";
  const std::string configured = testsupport::make_temp_dir("model-dir");
  const std::string beside = base::path_join(base::executable_directory(), name);
  const std::string share = base::beside_executable("../share"), share_quenra = share + "/quenra";
  const std::string shared = base::path_join(share_quenra, name);
  ASSERT_TRUE(base::make_directory(share) && base::make_directory(share_quenra));
  ASSERT_TRUE(testsupport::write_bytes(shared, {1}));
  EXPECT_EQ(flow_internal::find_model(name.c_str()), shared);
  ASSERT_TRUE(testsupport::write_bytes(beside, {1}));
  ::setenv("QUENRA_MODEL_DIR", configured.c_str(), 1);
  EXPECT_EQ(flow_internal::find_model(name.c_str()), beside);  // configured folder lacks it
  ASSERT_TRUE(testsupport::write_bytes(base::path_join(configured, name), {1}));
  EXPECT_EQ(flow_internal::find_model(name.c_str()), base::path_join(configured, name));
  ::unlink(beside.c_str());
  ::unsetenv("QUENRA_MODEL_DIR");
  EXPECT_EQ(flow_internal::find_model(name.c_str()), shared);
  ::unlink(shared.c_str());
  ::rmdir(share_quenra.c_str());
  ::rmdir(share.c_str());
  EXPECT_EQ(flow_internal::find_model(name.c_str()), "");
  // A folder of that name is not a model.
  ASSERT_TRUE(base::make_directory(beside));
  EXPECT_EQ(flow_internal::find_model(name.c_str()), "");
  ::rmdir(beside.c_str());
}

}  // namespace
