/*
 * Loads real shared libraries through a list of candidates and checks which one was taken, what is
 * reported about the rest, and how the handle moves between objects. The later tests cover finding
 * files relative to the running program, whose directory is the base for every relative path. They
 * rely on the C library's usual Linux names, libm.so.6 and libc.so.6.
 */
#include "base/dynlib.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/files.h"

namespace {

TEST(DynamicLibrary, OpensTheFirstCandidateThatLoadsAndListsTheOthers) {
  const std::vector<std::string> candidates{"", "/nonexistent/libquenra-none.so", "libm.so.6", "libc.so.6"};
  const auto library = base::DynamicLibrary::open_first(candidates);
  ASSERT_TRUE(library.loaded());
  // The index counts from the start of the caller's list, failed entries included. libc.so.6 would
  // load too, so 2 also shows that the search stops at the first success.
  EXPECT_EQ(library.candidate(), 2u);
  EXPECT_EQ(library.path(), "libm.so.6");
  EXPECT_NE(library.failures().find("/nonexistent/libquenra-none.so: "), std::string::npos);
  using Cosine = double (*)(double);
  const auto cosine = reinterpret_cast<Cosine>(library.symbol("cos"));
  ASSERT_NE(cosine, nullptr);
  EXPECT_EQ(cosine(0.0), 1.0);
  EXPECT_EQ(library.symbol("quenra_no_such_symbol"), nullptr);
}

TEST(DynamicLibrary, NothingLoadsFromMissingOrEmptyCandidates) {
  const std::vector<std::string> none;
  EXPECT_FALSE(base::DynamicLibrary::open_first(none).loaded());
  const std::vector<std::string> missing{"", "/nonexistent/a.so", "libquenra-none.so.9"};
  const auto library = base::DynamicLibrary::open_first(missing);
  EXPECT_FALSE(library.loaded());
  EXPECT_EQ(library.candidate(), base::DynamicLibrary::npos);
  EXPECT_EQ(library.symbol("cos"), nullptr);
}

TEST(DynamicLibrary, MovingTransfersTheHandle) {
  const std::vector<std::string> candidates{"libm.so.6"};
  auto first = base::DynamicLibrary::open_first(candidates);
  base::DynamicLibrary second = std::move(first);
  EXPECT_FALSE(first.loaded());  // NOLINT(bugprone-use-after-move): the moved-from state is the point
  ASSERT_TRUE(second.loaded());
  EXPECT_NE(second.symbol("sin"), nullptr);
  // Assigning an empty library over a loaded one must leave the target unloaded.
  second = base::DynamicLibrary();
  EXPECT_FALSE(second.loaded());
}

TEST(ExecutableDirectory, HoldsTheRunningTestProgram) {
  const std::string dir = base::executable_directory();
  ASSERT_FALSE(dir.empty());
  EXPECT_EQ(dir.front(), '/');
  EXPECT_NE(dir.back(), '/');
  // Ties the test to its program's file name: renaming the dynlib_test binary breaks this check.
  EXPECT_EQ(base::path_kind(base::path_join(dir, "dynlib_test")), base::PathKind::file);
}

// Paths are worked out as text: "sub/../libx.so" resolves although the test never creates sub, and
// "../lib/./quenra/" loses both its dot and its trailing slash.
TEST(ExecutableDirectory, ResolvesRelativePathsLexically) {
  const std::string dir = base::executable_directory();
  const std::string parent = dir.substr(0, dir.rfind('/'));
  const struct {
    const char* relative;
    std::string expected;
  } cases[] = {
      {".", dir},
      {"", dir},
      {"..", parent},
      {"../share/quenra", parent + "/share/quenra"},
      {"../lib/./quenra/", parent + "/lib/quenra"},
      {"sub/../libx.so", dir + "/libx.so"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::beside_executable(c.relative), c.expected) << c.relative;
}

}  // namespace
