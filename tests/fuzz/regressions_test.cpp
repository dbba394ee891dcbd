// Every saved fuzzer input (the seeds of corpus/<target>/ and the crashes of regressions/<target>/)
// through its fuzz body, in the ordinary build: the faults the fuzzers found stay fixed.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "base/files.h"
#include "tests/fuzz/targets.h"

namespace {

// A missing folder gives an empty list, which lets a target have no saved crashes. Dot files are
// skipped, and the sort is needed because directory iteration has no fixed order.
std::vector<std::filesystem::path> inputs_of(const std::string& folder) {
  std::vector<std::filesystem::path> files;
  const std::filesystem::path root = std::filesystem::path(QUENRA_FUZZ_DIR) / folder;
  if (!std::filesystem::is_directory(root)) return files;
  for (const auto& entry : std::filesystem::directory_iterator(root)) {
    if (entry.is_regular_file() && entry.path().filename().string().front() != '.') files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

class FuzzReplay : public ::testing::TestWithParam<fuzz::Target> {};

// The seed corpus must exist, or a misspelt target name would pass by replaying nothing. A
// contract broken inside a body aborts the whole test program instead of failing one expectation.
TEST_P(FuzzReplay, SavedInputsRunCleanly) {
  const fuzz::Target& target = GetParam();
  const auto seeds = inputs_of(std::string("corpus/") + target.name);
  EXPECT_FALSE(seeds.empty()) << "no seed corpus for " << target.name;
  auto inputs = seeds;
  const auto crashes = inputs_of(std::string("regressions/") + target.name);
  inputs.insert(inputs.end(), crashes.begin(), crashes.end());
  for (const auto& path : inputs) {
    // Names the input in any expectation that fails below.
    SCOPED_TRACE(path.string());
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(base::read_file(path.string(), bytes));
    EXPECT_EQ(target.body(bytes.data(), bytes.size()), 0);
  }
}

// The target's name becomes part of the test name, so it must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Targets, FuzzReplay, ::testing::ValuesIn(fuzz::kTargets),
                         [](const ::testing::TestParamInfo<fuzz::Target>& param) {
                           return std::string(param.param.name);
                         });

}  // namespace
