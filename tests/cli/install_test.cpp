/*
 * Installs the build into a temporary prefix and inspects the result: the program is run from
 * there, the ONNX Runtime copy is measured against the bundled one, and the data files are read
 * back. bytes_of serves both whole-file comparisons and the searches done by contains. The last
 * step looks for build machine paths in a stripped copy of the program. Everything depends on the
 * prefix from install_build, so an empty one ends the test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/process.h"
#include "tests/cli/install_tree.h"

namespace {

std::vector<uint8_t> bytes_of(const std::string& path) {
  std::vector<uint8_t> bytes;
  EXPECT_TRUE(base::read_file(path, bytes)) << path;
  return bytes;
}

bool contains(const std::vector<uint8_t>& haystack, const std::string& needle) {
  // Searches raw bytes, so zero bytes in a binary don't end the search as they would with C
  // strings.
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

TEST(InstallTree, HoldsTheProgramItsLibraryModelFolderManPageAndCompletion) {
  const std::string prefix = testsupport::install_build("install");
  ASSERT_FALSE(prefix.empty());
  const std::string program = prefix + "/bin/quenra-cli";

  const base::ProcessResult version = base::run_process({program, "--version"}, 60000);
  EXPECT_EQ(version.exit_code, 0) << version.err;
  EXPECT_EQ(version.out, "quenra-cli " QUENRA_VERSION "\n");

  const std::string bundled = QUENRA_ORT_BUNDLED_DIR "/libonnxruntime.so.1";
  ASSERT_EQ(base::path_kind(bundled), base::PathKind::file) << "install script did not bundle ONNX Runtime";
  const std::string library = prefix + "/lib/quenra/libonnxruntime.so.1";
  EXPECT_EQ(base::path_kind(library), base::PathKind::file);
  EXPECT_FALSE(std::filesystem::is_symlink(library)) << "a copy, not a link into the build";
  // Only the sizes are compared, not the contents.
  EXPECT_EQ(base::file_size(library), base::file_size(bundled));

  EXPECT_EQ(base::path_kind(prefix + "/share/quenra/README"), base::PathKind::file);
  EXPECT_EQ(bytes_of(prefix + "/share/bash-completion/completions/quenra-cli"), bytes_of(QUENRA_COMPLETION_SCRIPT));
#ifdef QUENRA_MAN_PAGE
  const std::vector<uint8_t> man = bytes_of(prefix + "/share/man/man1/quenra-cli.1");
  EXPECT_TRUE(contains(man, ".TH QUENRA-CLI \"1\""));
  EXPECT_TRUE(contains(man, "quenra-cli " QUENRA_VERSION));
  EXPECT_TRUE(contains(man, "denoise"));
#else
  std::printf("man page not checked: help2man was missing when the build was configured\n");
#endif

  // Debug information names the sources; the program's own bytes must name neither the source
  // nor the build tree, or the installed program would depend on them.
#ifdef QUENRA_SANITIZE
  std::printf("source and build paths not checked: sanitizer builds record them in the program\n");
#else
  ASSERT_TRUE(base::program_on_path("strip"));
  // Stripping into a separate file leaves the installed program as it was.
  const std::string stripped = prefix + "/quenra-cli.stripped";
  const base::ProcessResult strip = base::run_process({"strip", "-o", stripped, program}, 60000);
  ASSERT_EQ(strip.exit_code, 0) << strip.err;
  const std::vector<uint8_t> code = bytes_of(stripped);
  // An empty or truncated file would pass both absence checks below without proving anything.
  ASSERT_GT(code.size(), 100000u);
  EXPECT_FALSE(contains(code, QUENRA_SOURCE_DIR));
  EXPECT_FALSE(contains(code, QUENRA_BUILD_DIR));
#endif
}

}  // namespace
