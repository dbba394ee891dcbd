/*
 * Exercises the file helpers on a fresh temporary directory: a file is written, read back and
 * listed, and then each call is given a path it must refuse. The name comparisons need no files
 * and run on fixed tables and strings.
 */
#include "base/files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/peers.h"

namespace {

// Reduces a comparison to -1, 0 or 1, so the table depends on the sign of the result and not on
// its size.
int sign(int v) { return (v > 0) - (v < 0); }

TEST(NaturalCompare, OrdersDigitRunsAsNumbers) {
  struct Case {
    const char* a;
    const char* b;
    int expected;
  };
  // Leading zeros don't count, so A_007 equals A_7. In x100y2 against x100y10 the first numbers
  // tie and the second pair decides, 2 before 10.
  const Case cases[] = {
      {"A_2.dng", "A_10.dng", -1}, {"A_10.dng", "A_2.dng", 1}, {"A_007.dng", "A_7.dng", 0}, {"A_1.dng", "A_1.dng", 0},
      {"A_1.dng", "B_1.dng", -1},  {"a_1.dng", "A_1.dng", 1},  {"A_1", "A_1.dng", -1},      {"A_0.dng", "A_.dng", 1},
      {"clip9", "clip10", -1},     {"x100y2", "x100y10", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(sign(base::natural_compare(c.a, c.b)), c.expected) << c.a << " vs " << c.b;
}

TEST(Files, ReadsWritesAndListsFiles) {
  const std::string dir = testsupport::make_temp_dir("files");
  std::vector<uint8_t> big(5u << 20);  // above the parallel-read chunk size
  // i * 31 alone repeats every 256 bytes. Adding i >> 13 raises the values by one every 8 KiB, so
  // neighbouring blocks differ and a misplaced one shows.
  for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i * 31 + (i >> 13));
  const std::string path = base::path_join(dir, "data.bin");
  ASSERT_TRUE(base::write_file_atomic(path, big));
  std::vector<uint8_t> back;
  ASSERT_TRUE(base::read_file(path, back));
  EXPECT_EQ(back, big);
  EXPECT_FALSE(base::read_file(path, back, 1024));  // above the cap
  EXPECT_FALSE(base::read_file(dir, back));         // a directory
  EXPECT_FALSE(base::read_file(dir + "/missing", back));

  std::vector<std::string> names;
  ASSERT_TRUE(base::list_directory(dir, names));
  EXPECT_EQ(names, std::vector<std::string>{"data.bin"});  // no temporary left behind
  EXPECT_FALSE(base::list_directory(dir + "/missing", names));
  EXPECT_EQ(base::path_kind(dir), base::PathKind::directory);
  EXPECT_EQ(base::path_kind(path), base::PathKind::file);
  EXPECT_TRUE(base::make_directory(dir));  // existing directory accepted
  EXPECT_FALSE(base::make_directory(path));
}

TEST(Files, EndsWithIgnoresAsciiCase) {
  EXPECT_TRUE(base::ends_with_nocase("clip.MOV", ".mov"));
  EXPECT_TRUE(base::ends_with_nocase("A.Dng", ".dng"));
  // The name is shorter than the suffix, so the match has to fail on length.
  EXPECT_FALSE(base::ends_with_nocase("dng", ".dng"));
  EXPECT_EQ(base::path_join("a/", "b"), "a/b");
  EXPECT_EQ(base::path_join("a", "b"), "a/b");
}

}  // namespace
