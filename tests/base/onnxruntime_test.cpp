#include "base/onnxruntime.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/files.h"
#include "tests/support/scoped_env.h"

namespace {

namespace ort = base::ort;

const std::string kBundled = std::string(QUENRA_ORT_BUNDLED_DIR) + "/libonnxruntime.so.1";

using testsupport::ScopedEnv;

TEST(OnnxRuntimeLoader, FindsTheBundledLibraryOnceForTheProcess) {
  ASSERT_EQ(base::path_kind(kBundled), base::PathKind::file) << "install script did not bundle ONNX Runtime";
  const ort::Runtime* runtime = ort::runtime();
  ASSERT_NE(runtime, nullptr);
  EXPECT_STREQ(runtime->version(), "1.30.0");
  if (!std::getenv("QUENRA_ONNXRUNTIME_LIB")) {
    // Through the build tree's link beside the test program.
    EXPECT_EQ(runtime->library_path(), base::path_join(base::executable_directory(), "libonnxruntime.so.1"));
    EXPECT_TRUE(base::same_place(runtime->library_path(), kBundled));
  }
  EXPECT_EQ(ort::runtime(), runtime);
}

// Nothing of the build tree is compiled in: every place but the environment's and the system's
// is relative to the executable, as in an installed tree (bin/, lib/quenra/, lib/).
TEST(OnnxRuntimeLoader, SearchesEnvironmentThenBesideTheExecutableThenItsLibFoldersThenSystem) {
  const ScopedEnv bad("QUENRA_ONNXRUNTIME_LIB", "/nonexistent/libonnxruntime.so.1");
  const std::string folder = base::executable_directory();
  const std::string prefix = folder.substr(0, folder.rfind('/'));
  const std::vector<std::string> candidates = ort::library_candidates();
  const std::vector<std::string> expected{"/nonexistent/libonnxruntime.so.1", folder + "/libonnxruntime.so.1",
                                          prefix + "/" QUENRA_LIBDIR "/quenra/libonnxruntime.so.1",
                                          prefix + "/" QUENRA_LIBDIR "/libonnxruntime.so.1", "libonnxruntime.so.1"};
  EXPECT_EQ(candidates, expected);
  const auto runtime = ort::Runtime::load(candidates);
  ASSERT_NE(runtime, nullptr);
  EXPECT_EQ(runtime->candidate(), 1u);
  EXPECT_TRUE(base::same_place(runtime->library_path(), kBundled));
}

TEST(OnnxRuntimeLoader, SkipsLibrariesWithoutTheApiAndFailsQuietlyWhenNoneLoads) {
  // libm loads but has no OrtGetApiBase: reported and passed over.
  const std::vector<std::string> with_impostor{"libm.so.6", kBundled};
  testing::internal::CaptureStderr();
  const auto runtime = ort::Runtime::load(with_impostor);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "onnxruntime: libm.so.6 offers no OrtApi version 24\n");
  ASSERT_NE(runtime, nullptr);
  EXPECT_EQ(runtime->candidate(), 1u);
  const std::vector<std::string> none{"", "/nonexistent/libonnxruntime.so.1", "libm.so.6"};
  EXPECT_EQ(ort::Runtime::load(none), nullptr);
}

// A library the environment names is the only one tried: one that does not load, or is not ONNX
// Runtime, is said in one line and leaves the runtime off instead of another library in its
// place. Without a name, the search goes on past places that fail.
TEST(OnnxRuntimeLoader, ANamedLibraryIsTheOnlyOneTried) {
  const struct {
    std::string named;
    bool loads;
    std::string printed;
  } cases[] = {
      {"/nonexistent/libonnxruntime.so.1", false,
       "onnxruntime: QUENRA_ONNXRUNTIME_LIB names a library that does not load ("
       "/nonexistent/libonnxruntime.so.1: cannot open shared object file: No such file or directory); ONNX "
       "Runtime is off\n"},
      {"libm.so.6", false, "onnxruntime: libm.so.6 offers no OrtApi version 24\n"},
      {kBundled, true, ""},
      {"", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.named);
    const std::vector<std::string> candidates{c.named, "/nonexistent/other.so", kBundled};
    testing::internal::CaptureStderr();
    const auto runtime = ort::load_chosen(candidates);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.printed);
    ASSERT_EQ(runtime != nullptr, c.loads);
    if (runtime) {
      EXPECT_EQ(runtime->candidate(), c.named.empty() ? 2u : 0u);
    }
  }
}

}  // namespace
