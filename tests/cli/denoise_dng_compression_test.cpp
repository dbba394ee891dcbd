// quenra-cli denoise --dng-compression: the storage of DNG output, and values it refuses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/files.h"
#include "formats/dng/dng.h"
#include "tests/support/cli_run.h"
#include "tests/support/peers.h"

namespace {

// Denoises a small two-frame clip once per case and parses the written DNG files to see which
// compression they declare. Without the option the result must equal that of "none", and an
// unknown value must fail before an output folder appears.
TEST(CliDenoise, DngCompressionOptionChoosesTheStorage) {
  const std::string dir = testsupport::make_temp_dir("cli_dng_compression");
  const auto made =
      testsupport::run_cli({"make-test-clip", dir + "/clip", "--frames", "2", "--width", "64", "--height", "48"});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  struct Case {
    const char* name;
    std::vector<std::string> options;
    int compression;  // of the written frames; 0: the command fails
  };
  // 1 and 7 are the values of the TIFF Compression tag for uncompressed and JPEG data.
  const std::vector<Case> cases = {
      {"default", {}, 1},
      {"none", {"--dng-compression", "none"}, 1},
      {"ljpeg", {"--dng-compression", "ljpeg"}, 7},
      {"unknown", {"--dng-compression", "zip"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = dir + "/out_" + c.name;
    std::vector<std::string> args = {"denoise", dir + "/clip/noisy", out, "--window", "1"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const auto r = testsupport::run_cli(args);
    // The refused case ends here, since the checks below need an output folder to list.
    if (c.compression == 0) {
      EXPECT_NE(r.exit_code, 0);
      EXPECT_NE(r.err.find("--dng-compression"), std::string::npos) << r.err;
      EXPECT_EQ(base::path_kind(out), base::PathKind::missing);
      continue;
    }
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::vector<std::string> names;
    ASSERT_TRUE(base::list_directory(out, names));
    // The clip has two frames, so the folder must hold exactly their two files and no leftovers.
    ASSERT_EQ(names.size(), 2u);
    for (const std::string& name : names) {
      DngImageInfo info;
      ASSERT_EQ(dng_parse((out + "/" + name).c_str(), &info), 0) << name;
      EXPECT_EQ(info.compression, c.compression) << name;
    }
  }
}

}  // namespace
