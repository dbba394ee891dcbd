#include "base/process.h"

#include <gtest/gtest.h>

namespace {

TEST(RunProcess, PassesArgumentsVerbatimWithoutAShell) {
  const auto r = base::run_process({"printf", "%s|", "a b", "it's", "$(echo no)", "; rm -rf x"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "a b|it's|$(echo no)|; rm -rf x|");
}

TEST(RunProcess, ReportsExitCodesStderrMissingProgramsAndTimeouts) {
  const auto failing = base::run_process({"sh", "-c", "echo oops >&2; exit 3"});
  EXPECT_EQ(failing.exit_code, 3);
  EXPECT_EQ(failing.err, "oops\n");
  EXPECT_EQ(base::run_process({"/nonexistent/tool"}).exit_code, -1);
  const auto slow = base::run_process({"sleep", "10"}, 200);
  EXPECT_TRUE(slow.timed_out);
  EXPECT_EQ(slow.exit_code, -1);
  EXPECT_TRUE(base::program_on_path("sh"));
  EXPECT_FALSE(base::program_on_path("no-such-program-quenra"));
}

}  // namespace

namespace {

// What a tool would take for an option ("-x") or, in FFmpeg, a protocol ("pipe:0") stays a path.
TEST(PathArgument, RelativePathsStartWithDotSlash) {
  const struct {
    const char* path;
    const char* argument;
  } cases[] = {
      {"-x.mov", "./-x.mov"},
      {"--help", "./--help"},
      {"pipe:0", "./pipe:0"},
      {"clips/a.mov", "./clips/a.mov"},
      {"./-x.mov", "././-x.mov"},
      {"/abs/-x.mov", "/abs/-x.mov"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(base::path_argument(c.path), c.argument) << c.path;
  // The shell's own reading of the result: a file operand, not an option.
  const auto r = base::run_process({"ls", "-d", base::path_argument("-no-such-file")});
  EXPECT_NE(r.err.find("./-no-such-file"), std::string::npos) << r.err;
}

TEST(RunCommand, MergesOutputAndErrorAndNeverUsesAShell) {
  std::string line;
  ASSERT_TRUE(base::run_command_first_line({"printf", "%s|%s|%s\\n", "a b", "it's \"q\"", "$(echo no); x"}, line));
  EXPECT_EQ(line, "a b|it's \"q\"|$(echo no); x");
  ASSERT_TRUE(base::run_command_first_line({"sh", "-c", "echo to-stderr >&2"}, line));
  EXPECT_EQ(line, "to-stderr");
  ASSERT_TRUE(base::run_command_first_line({"printf", "%0300d\\n", "7"}, line));
  EXPECT_EQ(line.size(), 255u);  // long lines are cut
  EXPECT_FALSE(base::run_command_first_line({"true"}, line));
  EXPECT_FALSE(base::run_command_first_line({"/nonexistent/tool"}, line));
  EXPECT_FALSE(base::run_command_first_line({}, line));
  // A child still writing when the reader stops is ended and reaped, not waited for.
  base::PipedProcess endless;
  ASSERT_TRUE(endless.start({"yes"}));
  char buffer[8];
  EXPECT_NE(std::fgets(buffer, sizeof buffer, endless.stream()), nullptr);
  endless.close();
  EXPECT_EQ(endless.stream(), nullptr);
  base::PipedProcess sleeper;
  ASSERT_TRUE(sleeper.start({"sleep", "600"}));
  base::PipedProcess moved = std::move(sleeper);
  EXPECT_EQ(sleeper.stream(), nullptr);
  EXPECT_NE(moved.stream(), nullptr);
}  // the destructor ends the sleeper

}  // namespace
