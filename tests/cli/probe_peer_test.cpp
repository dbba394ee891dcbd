// quenra-cli probe --json read back by Python's json module.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/process.h"
#include "tests/cli/probe_clips.h"
#include "tests/support/cli_run.h"
#include "tests/support/peers.h"

namespace {

// Python's json module reads the object back; its fields, re-encoded with ASCII escapes one
// per line, are compared.
TEST(ProbeCliPeer, JsonIsReadByPythonsJsonModule) {
  REQUIRE_PEER(base::program_on_path("python3"), "python3");
  // json.dumps escapes everything outside ASCII, so the output compares the same in any locale,
  // and sort_keys fixes the colour order as B, Gb, Gr, R whatever order the command wrote.
  const std::string script =
      "import json, sys\n"
      "o = json.load(open(sys.argv[1], encoding='utf-8'))\n"
      "for k in ['format', 'format_code', 'width', 'height', 'frames', 'fps', 'bits', 'cfa', 'black', 'white',\n"
      "          'black_file', 'white_file', 'make', 'model', 'iso']:\n"
      "    print(k + '=' + json.dumps(o[k], sort_keys=True))\n"
      "print('wb=' + ('null' if o['white_balance'] is None else '%.3f %.3f' % (o['white_balance']['r_over_g'],\n"
      "                                                                        o['white_balance']['b_over_g'])))\n";
  struct Case {
    std::string clip;
    std::string expected;
  };
  // The fixture's 2x2 black levels 100, 200, 300, 400 fall on Gr, R, B, Gb in a GRBG mosaic. Going
  // from 12 to 16 bits multiplies by 16, so Gr 100 becomes 1600 and white 4000 becomes 64000. The
  // lone 0xff byte in the make has to arrive as U+00FF, since the file is opened as strict UTF-8.
  std::vector<Case> cases = {
      {testsupport::per_colour_clip(),
       "format=\"DNG sequence\"\nformat_code=1\nwidth=64\nheight=48\nframes=1\nfps=null\nbits=12\ncfa=\"GRBG\"\n"
       "black={\"B\": 4800, \"Gb\": 6400, \"Gr\": 1600, \"R\": 3200}\nwhite=64000\n"
       "black_file={\"B\": 300, \"Gb\": 400, \"Gr\": 100, \"R\": 200}\nwhite_file=4000\n"
       "make=\"Q\\\"uo\\\\te\\u0001 \\u00e9 \\u00ff\"\nmodel=\"M 1\"\niso=1600\nwb=2.000 1.600\n"},
  };
  // The real sample joins only where the samples folder is configured. Its 14-bit levels scale by
  // 4: 2056 becomes 8224 and 15000 becomes 60000.
  if (!testsupport::canon_sample().empty()) {
    cases.push_back({testsupport::canon_sample(),
                     "format=\"DNG sequence\"\nformat_code=1\nwidth=1888\nheight=1182\nframes=1\nfps=null\nbits=14\n"
                     "cfa=\"RGGB\"\nblack={\"B\": 8224, \"Gb\": 8224, \"Gr\": 8224, \"R\": 8224}\nwhite=60000\n"
                     "black_file={\"B\": 2056, \"Gb\": 2056, \"Gr\": 2056, \"R\": 2056}\nwhite_file=15000\n"
                     "make=\"Canon\"\nmodel=\"Canon EOS Kiss X4\"\niso=null\nwb=2.477 1.694\n"});
  }
  const std::string dir = testsupport::make_temp_dir("probe_json");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.clip);
    const base::ProcessResult r = testsupport::run_cli({"probe", "--json", c.clip});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string file = dir + "/probe.json";
    // The output is stored byte for byte, so a wrong encoding reaches Python unchanged.
    ASSERT_TRUE(testsupport::write_bytes(file, std::vector<uint8_t>(r.out.begin(), r.out.end())));
    // With -c, sys.argv[0] is "-c" itself, so the file is argv[1].
    const base::ProcessResult parsed = base::run_process({"python3", "-c", script, file}, 60000);
    ASSERT_EQ(parsed.exit_code, 0) << parsed.err << "\n" << r.out;
    EXPECT_EQ(parsed.out, c.expected) << r.out;
  }
}

}  // namespace
