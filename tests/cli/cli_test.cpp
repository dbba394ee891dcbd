// quenra-cli as a user meets it: what a bad command line gets, which stream carries what, and
// what happens to an output that already exists.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "base/files.h"
#include "engine/job_settings.h"
#include "synthetic/synthetic_clip.h"
#include "tests/support/cli_run.h"
#include "tests/support/peers.h"

namespace {

using testsupport::lines_of;
using testsupport::run_cli;
using testsupport::sorted_names;

// Runs quenra-cli with prepared argument lists and checks its exit code, its two output streams
// and the files it leaves. Tests that need ordinary footage share one clip, built on first use and
// passed only as input, while outputs go to temporary directories. Expectations also spell the
// frame count out as a literal, as in --start 4, --end 5, frame index 4 and the summary's "4
// frames", so kFrames cannot change alone.
constexpr int kFrames = 4;

// A small noisy clip (DNG sequence and movie) with its clean frames, made once.
struct Clip {
  std::string dir, noisy, clean, movie;
};
// The static runs the lambda on the first call only, so later tests in the process reuse the same
// directory. The lambda returns a Clip, which rules out ASSERT; if writing the clip fails, the
// EXPECT marks whichever test called first and the paths are returned all the same.
const Clip& clip() {
  static const Clip made = [] {
    Clip c;
    c.dir = testsupport::make_temp_dir("cli_clip");
    SyntheticClipSettings settings;
    settings.width = 128;
    settings.height = 64;
    settings.frames = kFrames;
    settings.movie = true;
    EXPECT_EQ(write_synthetic_clip((c.dir + "/clip").c_str(), settings), 0);
    c.noisy = c.dir + "/clip/noisy";
    c.clean = c.dir + "/clip/clean";
    c.movie = c.dir + "/clip/noisy.mov";
    return c;
  }();
  return made;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Every refused command line: exit 1, one line on standard error naming what is wrong, nothing
// on standard output and no output written.
TEST(CommandLine, BadOptionsAreRefusedWithOneLine) {
  const Clip& c = clip();
  // Only the parent directory is made, so anything found at this path later was written by a
  // command.
  const std::string out = testsupport::make_temp_dir("cli_bad") + "/out";
  // Nothing is written at this path. The row that passes it without --iso must be refused for the
  // missing option, not for the missing file.
  const std::string profile = c.dir + "/profile.hpxl";
  // The range rows sit at the limits of a 4-frame clip: indices run from 0 to 3, so --start 4 is
  // refused, while --end is exclusive and may be 4, so 5 is refused. In 2 to 2 and 3 to 1 each
  // number is valid alone and only the pair is wrong, hence "empty range".
  const struct {
    std::vector<std::string> arguments;
    const char* named;  // in the error line
  } cases[] = {
      {{"denoise", c.noisy, out, "--window", "0"}, "--window"},
      {{"denoise", c.noisy, out, "--window", "17"}, "--window"},
      {{"denoise", c.noisy, out, "--strength", "0"}, "--strength"},
      {{"denoise", c.noisy, out, "--strength", "-1.5"}, "--strength"},
      {{"denoise", c.noisy, out, "--start", "4"}, "--start"},
      {{"denoise", c.noisy, out, "--start", "-1"}, "--start"},
      {{"denoise", c.noisy, out, "--end", "5"}, "--end"},
      {{"denoise", c.noisy, out, "--end", "0"}, "--end"},
      {{"denoise", c.noisy, out, "--start", "2", "--end", "2"}, "empty range"},
      {{"denoise", c.noisy, out, "--start", "3", "--end", "1"}, "empty range"},
      {{"denoise", c.noisy, out, "--mode", "fast"}, "--mode"},
      {{"denoise", c.noisy, out, "--format", "tiff"}, "--format"},
      {{"denoise", c.noisy, out, "--hot-pixels", profile}, "--iso"},
      {{"denoise", c.noisy, out, "--iso", "800"}, "--hot-pixels"},
      {{"denoise", c.noisy, out, "--hot-pixels", profile, "--iso", "0"}, "--iso"},
      {{"denoise", c.noisy, out, "-y", "-n"}, "overwrite"},
      {{"denoise", c.noisy, out, "--threads", "0"}, "--threads"},
      {{"preview", c.noisy, "1", out + ".mov", "--window", "17"}, "--window"},
      {{"frame", c.noisy, "4", out + ".pgm"}, "INDEX"},
      {{"compare", c.clean, c.noisy, "--png", out + ".png", "--png-frame", "4"}, "--png-frame"},
      {{"compare", c.clean, c.noisy, "--png-frame", "1"}, "--png"},
      {{"densoise", c.noisy, out}, "densoise"},
      {{"help", "densoise"}, "densoise"},
      {{}, "subcommand"},
  };
  for (const auto& k : cases) {
    // The last row has no arguments, and arguments[0] or back() on an empty vector is undefined.
    const std::string command = k.arguments.empty() ? "(none)" : k.arguments[0] + " ... " + k.arguments.back();
    SCOPED_TRACE(command);
    const auto r = run_cli(k.arguments);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    const auto lines = lines_of(r.err);
    // ASSERT keeps lines[0] from being read when nothing was printed. It also leaves the whole
    // test, so the rows after a failing one are not run.
    ASSERT_EQ(lines.size(), 1u) << r.err;
    EXPECT_TRUE(contains(lines[0], k.named)) << lines[0];
    // The suffixes cover the output names of denoise, preview, frame and compare. All rows share
    // the same base name, so a file written by one row makes the later rows fail too.
    for (const char* suffix : {"", ".mov", ".pgm", ".png"}) {
      EXPECT_EQ(base::path_kind(out + suffix), base::PathKind::missing) << suffix;
    }
  }
}

// What the user named but cannot be used: the input's code (2) or the output's (3), one line.
TEST(CommandLine, UnusableInputsAndOutputsFailWithTheirCode) {
  const Clip& c = clip();
  const std::string dir = testsupport::make_temp_dir("cli_unusable");
  const std::string bad = dir + "/bad.hpxl";
  // This file exists but holds four arbitrary bytes, so its rows test refused content, whereas the
  // no-dark row tests a path that does not exist.
  ASSERT_TRUE(base::write_file_atomic(bad, std::vector<uint8_t>{'N', 'O', 'P', 'E'}));
  const std::string shorter = dir + "/shorter";
  // Keeps frames 0 and 1, so comparing it with the 4-frame clean clip must fail on the frame
  // counts, 4 against 2.
  ASSERT_EQ(run_cli({"denoise", c.noisy, shorter, "--end", "2"}).exit_code, 0);
  struct Case {
    std::vector<std::string> arguments;
    int exit_code;
    const char* named;
  };
  std::vector<Case> cases = {
      {{"denoise", dir + "/missing", dir + "/o1"}, 2, "missing"},
      {{"denoise", c.noisy, dir + "/o2", "--dark-frame", dir + "/no-dark"}, 2, "no-dark"},
      {{"denoise", c.noisy, dir + "/o3", "--dark-frame", bad}, 2, "bad.hpxl"},
      {{"denoise", c.noisy, dir + "/o4", "--hot-pixels", bad, "--iso", "800"}, 2, "bad.hpxl"},
      {{"compare", c.clean, shorter}, 2, "frame counts"},
      {{"compare", c.clean, c.noisy, "--png", dir + "/no/such/folder.png"}, 3, "folder.png"},
      {{"make-test-clip", dir + "/no/such/clip"}, 3, "/no/such/clip"},  // said by the engine alone
  };
  // This row expects a complaint about weights, so it is added only when cnn_available() returns
  // false. Otherwise nothing names /o5 and the check for it below holds trivially.
  if (!cnn_available()) cases.push_back({{"denoise", c.noisy, dir + "/o5", "--cnn"}, 2, "weights"});
  for (const Case& k : cases) {
    SCOPED_TRACE(k.arguments[0] + " ... " + k.arguments.back());
    const auto r = run_cli(k.arguments);
    EXPECT_EQ(r.exit_code, k.exit_code);
    const auto lines = lines_of(r.err);
    ASSERT_EQ(lines.size(), 1u) << r.err;
    EXPECT_TRUE(contains(lines[0], k.named)) << lines[0];
  }
  // The denoise rows fail on something they read, and must do so without leaving an output behind.
  for (const char* name : {"/o1", "/o2", "/o3", "/o4", "/o5"}) {
    EXPECT_EQ(base::path_kind(dir + name), base::PathKind::missing) << name;
  }
}

// Both spellings are run and their whole text compared. The check for the usage line keeps two
// equally empty outputs from passing.
TEST(CommandLine, HelpSubcommandPrintsWhatHelpOptionPrints) {
  const struct {
    std::vector<std::string> help, option;
  } cases[] = {
      {{"help"}, {"--help"}},
      {{"help", "denoise"}, {"denoise", "--help"}},
      {{"help", "compare"}, {"compare", "--help"}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.help.back());
    const auto a = run_cli(k.help), b = run_cli(k.option);
    EXPECT_EQ(a.exit_code, 0);
    EXPECT_EQ(b.exit_code, 0);
    EXPECT_EQ(a.out, b.out);
    EXPECT_TRUE(contains(a.out, "Usage: quenra-cli")) << a.out;
    EXPECT_EQ(a.err, "");
  }
}

// Quiet by default: exactly one summary line on standard output and none of the engine's lines
// anywhere; -v adds the engine's lines on standard error and leaves standard output alone.
TEST(CommandLine, QuietRunPrintsOneSummaryLineAndVerboseAddsTheEngineLog) {
  const Clip& c = clip();
  const std::string dir = testsupport::make_temp_dir("cli_streams");
  for (const bool verbose : {false, true}) {
    SCOPED_TRACE(verbose ? "verbose" : "quiet");
    // Each run gets its own folder because neither passes -y, and a second run into the same
    // folder would be refused.
    const std::string out = dir + (verbose ? "/verbose" : "/quiet");
    std::vector<std::string> arguments = {"denoise", c.noisy, out, "--mode", "bl", "--window", "3"};
    if (verbose) arguments.push_back("-v");
    const auto r = run_cli(arguments);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto out_lines = lines_of(r.out);
    ASSERT_EQ(out_lines.size(), 1u) << r.out;
    const std::string& summary = out_lines[0];
    // rfind with position 0 can match only at the start, so this is a prefix test. The time and
    // the frame rate that follow differ from run to run and are not compared.
    EXPECT_EQ(summary.rfind("denoise: 4 frames in ", 0), 0u) << summary;
    for (const std::string& part : {std::string(" fps), mode bl, window 3, noise model "), "output " + out}) {
      EXPECT_TRUE(contains(summary, part)) << summary;
    }
    // Comparing with verbose checks both directions: the text must be present with -v and absent
    // without it.
    EXPECT_EQ(contains(r.err, "TIMING SUMMARY"), verbose) << r.err;
    EXPECT_EQ(contains(r.err, "denoise_core: "), verbose) << r.err;
    // Progress is still allowed on standard error in a quiet run, so each line there must begin
    // with "frame ".
    if (!verbose) {
      for (const std::string& line : lines_of(r.err))
        EXPECT_EQ(line.rfind("frame ", 0), 0u) << "not progress: " << line;
    }
  }
  const auto probe = run_cli({"probe", c.movie});
  EXPECT_EQ(probe.exit_code, 0);
  EXPECT_EQ(probe.err, "") << "the reader's lines are the engine's, shown with -v";
  EXPECT_TRUE(contains(probe.out, "frames:        4")) << probe.out;
}

// Off a terminal the progress is a log: a line per tenth of the job, not one per frame.
TEST(CommandLine, ProgressOffATerminalIsALinePerTenth) {
  const std::string dir = testsupport::make_temp_dir("cli_progress");
  SyntheticClipSettings settings;
  settings.width = 64;
  settings.height = 32;
  // A tenth of 40 is 4 whole frames, which gives the expected list below: 0 at the start, then
  // every fourth frame up to 40, eleven lines in all.
  settings.frames = 40;
  ASSERT_EQ(write_synthetic_clip((dir + "/clip").c_str(), settings), 0);
  const auto r = run_cli({"denoise", dir + "/clip/noisy", dir + "/out", "--mode", "bl", "--window", "3"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::vector<int> done;
  for (const std::string& line : lines_of(r.err)) {
    int frame = -1, total = -1;
    // sscanf returns 2 only when both numbers were read, so any other line on standard error fails
    // the test.
    ASSERT_EQ(std::sscanf(line.c_str(), "frame %d/%d", &frame, &total), 2) << line;
    EXPECT_EQ(total, 40);
    done.push_back(frame);
  }
  EXPECT_EQ(done, (std::vector<int>{0, 4, 8, 12, 16, 20, 24, 28, 32, 36, 40}));
}

// An existing output is never mixed with: refused (exit 3, one line naming it) without -y, and
// with -y a DNG folder ends up holding exactly the new clip.
TEST(CommandLine, ExistingOutputsAreRefusedOrReplacedWhole) {
  const Clip& c = clip();
  const std::vector<std::string> all = {"frame_000000.dng", "frame_000001.dng", "frame_000002.dng", "frame_000003.dng",
                                        "notes.txt"};
  const struct {
    const char* what;
    std::vector<std::string> flags;
    int exit_code;
    std::vector<std::string> left;
  } cases[] = {
      {"refused by default", {}, 3, all},
      {"refused with -n", {"-n"}, 3, all},
      {"replaced with -y", {"-y"}, 0, {"frame_000001.dng", "frame_000002.dng", "notes.txt"}},
      {"replaced with --overwrite", {"--overwrite"}, 0, {"frame_000001.dng", "frame_000002.dng", "notes.txt"}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    // A new directory for each row, so that no row sees what an earlier one replaced.
    const std::string out = testsupport::make_temp_dir("cli_existing") + "/out";
    ASSERT_EQ(run_cli({"denoise", c.noisy, out, "--mode", "bl", "--window", "3"}).exit_code, 0);
    // A file that is not part of the clip. It must survive in every row, also when the DNG files
    // around it are replaced.
    ASSERT_TRUE(base::write_file_atomic(out + "/notes.txt", std::vector<uint8_t>{'k'}));
    // The second run writes frames 1 and 2 under their source numbers. Frames 0 and 3 of the first
    // run would stay behind if files were merely overwritten by name, and the -y rows would then
    // list them.
    std::vector<std::string> arguments = {"denoise", c.noisy, out, "--mode", "bl", "--start", "1", "--end", "3"};
    arguments.insert(arguments.end(), k.flags.begin(), k.flags.end());
    const auto r = run_cli(arguments);
    EXPECT_EQ(r.exit_code, k.exit_code) << r.err;
    EXPECT_EQ(sorted_names(out), k.left);
    if (k.exit_code != 0) {
      const auto lines = lines_of(r.err);
      ASSERT_EQ(lines.size(), 1u) << r.err;
      EXPECT_TRUE(contains(lines[0], out)) << lines[0];
    }
  }
  EXPECT_EQ(sorted_names(c.noisy).size(), size_t(kFrames)) << "the input is never touched";

  const std::string dir = testsupport::make_temp_dir("cli_movie");
  const std::string movie = dir + "/out.mov";
  // The old file is three bytes long, so a size of 3 after the refusal shows it was left alone,
  // and a larger size after -y shows it was replaced.
  ASSERT_TRUE(base::write_file_atomic(movie, std::vector<uint8_t>{'o', 'l', 'd'}));
  const auto refused = run_cli({"denoise", c.movie, movie, "--mode", "bl"});
  EXPECT_EQ(refused.exit_code, 3);
  EXPECT_EQ(lines_of(refused.err),
            std::vector<std::string>{"output: '" + movie + "' already exists; not overwriting it"});
  EXPECT_EQ(base::file_size(movie), 3);
  ASSERT_EQ(run_cli({"denoise", c.movie, movie, "--mode", "bl", "-y"}).exit_code, 0);
  EXPECT_GT(base::file_size(movie), 3);
  // A folder without DNG files is no clip to protect.
  ASSERT_TRUE(base::make_directory(dir + "/empty"));
  EXPECT_EQ(run_cli({"denoise", c.noisy, dir + "/empty", "--mode", "bl"}).exit_code, 0);
}

// The thread count changes the speed, never the bytes. The narrow 3-frame clip once gave other
// flow at other thread counts: a flow object reused from an earlier pair carried its state.
TEST(CommandLine, OutputBytesDoNotDependOnThreads) {
  const Clip& c = clip();
  const std::string dir = testsupport::make_temp_dir("cli_threads");
  SyntheticClipSettings narrow;
  narrow.width = 160;
  narrow.height = 64;
  narrow.frames = 3;
  ASSERT_EQ(write_synthetic_clip((dir + "/narrow").c_str(), narrow), 0);
  const struct {
    std::string clip;
    int frames;
    std::vector<std::string> options;
  } cases[] = {
      {c.noisy, kFrames, {}},
      {dir + "/narrow/noisy", 3, {"--window", "3", "--noise", "6032,180,616"}},
  };
  // Numbers the output pairs over both loops, 0 to 5 for two clips and three modes, so no run
  // meets an existing output.
  int run = 0;
  for (const auto& k : cases) {
    for (const char* mode : {"bl", "nlm", "hq"}) {
      SCOPED_TRACE(k.clip + " " + mode);
      const std::string one = dir + "/one_" + std::to_string(run), all = dir + "/all_" + std::to_string(run);
      ++run;
      std::vector<std::string> single = {"--threads", "1", "denoise", k.clip, one, "--mode", mode};
      // Without --threads the program picks its own thread count, which is compared with the
      // single-threaded run.
      std::vector<std::string> every = {"denoise", k.clip, all, "--mode", mode};
      single.insert(single.end(), k.options.begin(), k.options.end());
      every.insert(every.end(), k.options.begin(), k.options.end());
      ASSERT_EQ(run_cli(single).exit_code, 0);
      ASSERT_EQ(run_cli(every).exit_code, 0);
      const auto names = sorted_names(one);
      // Without this count, two empty folders would compare as equal.
      ASSERT_EQ(names.size(), size_t(k.frames));
      ASSERT_EQ(sorted_names(all), names);
      for (const std::string& name : names) {
        std::vector<uint8_t> a, b;
        ASSERT_TRUE(base::read_file(one + "/" + name, a));
        ASSERT_TRUE(base::read_file(all + "/" + name, b));
        // A plain bool makes a failure report the file name instead of dumping both byte vectors.
        EXPECT_TRUE(a == b) << name;
      }
    }
  }
}

}  // namespace
