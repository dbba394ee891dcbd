// quenra-cli probe on real and fixture DNGs: levels at both scales, per colour in the
// delivered phase, the camera from the file's tags.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/process.h"
#include "tests/cli/probe_clips.h"
#include "tests/support/cli_run.h"
#include "tests/support/peers.h"

namespace {

// Runs the probe command on each clip and looks for whole lines in its text output, then checks
// that an unrecognised path fails alike with and without --json. has_line() puts a newline before
// the text so that its first line can match too; a last line without a newline would not. Matching
// whole lines means extra text after a level or a camera name fails the test.
bool has_line(const std::string& text, const std::string& line) {
  return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

TEST(ProbeCli, ShowsLevelsAtBothScalesAndTheCameraFromTags) {
  struct Case {
    std::string clip;
    std::vector<std::string> lines;
  };
  // Four differing blacks are printed per colour, while the Canon sample's equal ones collapse to
  // a single number.
  std::vector<Case> cases = {
      {testsupport::per_colour_clip(),
       {"black level:   R 3200 Gr 1600 Gb 6400 B 4800 (16-bit), R 200 Gr 100 Gb 400 B 300 in the file's 12 bits",
        "white level:   64000 (16-bit), 4000 in the file's 12 bits",
        "camera:        " + testsupport::kAwkwardMake + " M 1", "ISO:           1600"}},
  };
  if (!testsupport::canon_sample().empty()) {
    cases.push_back({testsupport::canon_sample(),
                     {"black level:   8224 (16-bit), 2056 in the file's 14 bits",
                      "white level:   60000 (16-bit), 15000 in the file's 14 bits", "camera:        Canon EOS Kiss X4",
                      "ISO:           (unknown)"}});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.clip);
    const base::ProcessResult r = testsupport::run_cli({"probe", c.clip});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    for (const std::string& line : c.lines) EXPECT_TRUE(has_line(r.out, line)) << line << "\nin:\n" << r.out;
  }
}

TEST(ProbeCli, UnrecognisedClipIsAnInputError) {
  for (const bool json : {false, true}) {
    // Only the folder is created, so clip.txt does not exist.
    std::vector<std::string> args = {"probe", testsupport::make_temp_dir("probe_cli") + "/clip.txt"};
    if (json) args.push_back("--json");
    const base::ProcessResult r = testsupport::run_cli(args);
    EXPECT_EQ(r.exit_code, 2) << json;
    // Standard output stays empty in JSON mode too, so a caller never gets half an object.
    EXPECT_EQ(r.out, "") << json;
    EXPECT_NE(r.err.find("probe: not a recognised clip: "), std::string::npos) << r.err;
  }
}

}  // namespace
