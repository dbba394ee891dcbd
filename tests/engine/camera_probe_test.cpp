// The camera probe's reading of ffprobe's flat tag listing, and its handling of the child:
// the clip path as one argument, a missing or unstartable ffprobe.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/camera_tags.h"
#include "engine/engine.h"
#include "formats/tiff/tiff_tags.h"
#include "tests/support/dng_fixture.h"
#include "tests/support/peers.h"

namespace {

// One listing and what the scan should make of it; an empty make or model and an ISO of 0 mean
// that no usable tag was found.
struct ScanCase {
  const char* what;
  std::string text;
  std::string make;
  std::string model;
  int iso;
};

using namespace std::string_literals;

// The QuickTime make and ISO win over the plain ones in either order, while the model stays with
// the first line that gives one. RDD 18 sensitivity does not replace an ISO already found: plain
// 400 followed by its 800 stays 400. A line holding both model="M" and make="X" yields the make
// alone. Exposure indexes are rounded and limited to int, so 799.6 gives 800 and 1e300 gives
// 2147483647. The s suffix on the last text keeps the characters after its embedded zero byte,
// where a plain literal converted to std::string would end.
std::vector<ScanCase> scan_cases() {
  const std::string long_value(300, 'x');
  return {
      {"QuickTime make after plain make", "format.tags.make=\"Other\"\nformat.tags.com.apple.quicktime.make=\"ACME\"\n",
       "ACME", "", 0},
      {"QuickTime make before plain make",
       "format.tags.com.apple.quicktime.make=\"ACME\"\nformat.tags.make=\"Other\"\n", "ACME", "", 0},
      {"QuickTime make as ffprobe spells it",
       "format.tags.make=\"Other\"\nformat.tags.com_apple_quicktime_make=\"ACME\"\n", "ACME", "", 0},
      {"first model kept", "format.tags.model=\"A\"\nformat.tags.com.apple.quicktime.model=\"B\"\n", "", "A", 0},
      {"ProApps names fill gaps only",
       "format.tags.proapps_manufacturer=\"P\"\nformat.tags.proapps_modelname=\"Q\"\nformat.tags.model=\"M\"\n", "P",
       "Q", 0},
      {"exposure index rounded", "format.tags.ExposureIndex=\"799.6\"\n", "", "", 800},
      {"QuickTime ISO after plain iso",
       "format.tags.iso=\"800\"\nformat.tags.com.apple.quicktime.camera.iso=\"1600\"\n", "", "", 1600},
      {"QuickTime ISO before plain iso",
       "format.tags.com.apple.quicktime.camera.iso=\"1600\"\nformat.tags.iso=\"800\"\n", "", "", 1600},
      {"RDD 18 sensitivity only while unset",
       "format.tags.iso=\"400\"\nformat.tags.org.smpte.rdd18.camera.isosensitivity=\"800\"\n", "", "", 400},
      {"RDD 18 sensitivity as ffprobe spells it",
       "format.tags.org_smpte_rdd18_camera_isosensitivity=\"800\"\nformat.tags.ExposureIndex=\"100\"\n", "", "", 800},
      {"ISO read from leading digits", "format.tags.iso=\" 640 ASA\"\n", "", "", 640},
      {"ISO without digits", "format.tags.iso=\"auto\"\nformat.tags.ExposureIndex=\"320\"\n", "", "", 320},
      {"absurd ISO clamped", "format.tags.ExposureIndex=\"1e300\"\n", "", "", 2147483647},
      {"not-a-number exposure index", "format.tags.ExposureIndex=\"nan\"\n", "", "", 0},
      {"unterminated value ignored", "format.tags.make=\"ACME\nformat.tags.model=\"Cam 1\"\n", "", "Cam 1", 0},
      {"first key of a line decides", "format.tags.model=\"M\" make=\"X\"\n", "X", "", 0},
      {"value cut to 255 characters", "format.tags.model=\"" + long_value + "\"\n", "", long_value.substr(0, 255), 0},
      {"no newline at end", "format.tags.make=\"ACME\"", "ACME", "", 0},
      {"nothing known", "format.tags.major_brand=\"qt  \"\nformat.tags.encoder=\"Lavf59\"\n", "", "", 0},
      {"empty listing", "", "", "", 0},
      {"stray quotes and bytes", "\"\"\"=\n\0make=\"\n=\"\"\n"s, "", "", 0},
  };
}

TEST(CameraTagScan, ReadsKeysInTheirOrderOfPreference) {
  for (const ScanCase& c : scan_cases()) {
    const CameraTags tags = scan_camera_tags(c.text);
    EXPECT_EQ(tags.make, c.make) << c.what;
    EXPECT_EQ(tags.model, c.model) << c.what;
    EXPECT_EQ(tags.iso, c.iso) << c.what;
  }
}

TEST(CameraTagScan, LongLinesAreReadInPiecesOfTheLineBuffer) {
  // A key past the first 1023 characters of a line is found in the next piece; one whose
  // value runs over a piece boundary has no closing quote in its piece.
  const CameraTags later = scan_camera_tags(std::string(1500, '.') + "make=\"ACME\"\n");
  // The first piece takes 1023 of the 1500 dots; the second begins with the other 477 and holds
  // the key and its value whole.
  EXPECT_EQ(later.make, "ACME");
  // Counting from 0, make=" fills characters 1015 to 1020 and the first piece ends after AC at
  // 1022, so the value is not closed there; the next piece starts with ME" and has no key.
  const CameraTags split = scan_camera_tags(std::string(1015, '.') + "make=\"ACME\"\n");
  EXPECT_EQ(split.make, "");
}

TEST(CameraName, JoinsMakeAndModelAndCutsToTheBuffer) {
  // The size counts the terminating zero: 6 leaves room for the five characters of "ACME " and 1
  // for none. The make is dropped when the model begins with it as a whole word, ignoring case, so
  // canon and CANON give CANON while Canonet still gets Canon in front.
  struct {
    CameraTags tags;
    int size;
    const char* expected;
  } const cases[] = {
      {{"ACME", "Cam 1", 0}, 256, "ACME Cam 1"},
      {{"", "Cam 1", 0}, 256, "Cam 1"},
      {{"ACME", "", 0}, 256, "ACME"},
      {{"Canon", "Canon EOS R5", 0}, 256, "Canon EOS R5"},  // the model already names the make
      {{"canon", "CANON", 0}, 256, "CANON"},
      {{"Canon", "Canonet QL17", 0}, 256, "Canon Canonet QL17"},
      {{"", "", 0}, 256, ""},
      {{"ACME", "Cam 1", 0}, 6, "ACME "},
      {{"ACME", "Cam 1", 0}, 1, ""},
  };
  for (const auto& c : cases) {
    // Longer than the largest size in the table, 256, so buffer[c.size] is still inside the array
    // and must keep its filler.
    char buffer[300];
    std::memset(buffer, '#', sizeof buffer);
    write_camera_name(c.tags, buffer, c.size);
    EXPECT_STREQ(buffer, c.expected) << c.size;
    EXPECT_EQ(buffer[c.size], '#') << "wrote past the buffer of " << c.size;
  }
  // With a size of 0 there is no room even for the terminator, so the one byte must stay as it
  // was.
  char untouched = '#';
  write_camera_name({"ACME", "", 0}, &untouched, 0);
  EXPECT_EQ(untouched, '#');
}

// Replaces PATH by a folder holding only the given ffprobe script (none when body is empty).
std::string use_ffprobe_script(const std::string& body) {
  // PATH changes for the whole process and stays changed after the return. The folder is handed
  // back so that a test can look for files the script leaves beside itself.
  const std::string bin = testsupport::make_temp_dir("bin");
  if (!body.empty()) {
    const std::string path = bin + "/ffprobe";
    // The temporary stream is flushed and closed at the end of this statement, so the script is
    // complete before it is made executable and run.
    std::ofstream(path) << body;
    EXPECT_EQ(::chmod(path.c_str(), 0755), 0);
  }
  EXPECT_EQ(::setenv("PATH", bin.c_str(), 1), 0);
  return bin;
}

TEST(CameraProbe, PassesThePathAsOneArgumentAndReadsTheListing) {
  const std::string bin = use_ffprobe_script(
      "#!/bin/sh\n"
      "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"${0%/*}/args\"\n"
      "printf 'format.tags.com_apple_quicktime_make=\"ACME\"\\n'\n"
      "printf 'format.tags.com_apple_quicktime_model=\"Cam 1\"\\n'\n"
      "printf 'format.tags.com_apple_quicktime_camera_iso=\"1600\"\\n' >&2\n");
  // Blanks, both kinds of quote, $(x) and a semicolon would be split or expanded if the path went
  // through a shell unquoted. The file need not exist, as the script only echoes its name.
  const std::string clip = "/no where/it's a \"clip\" $(x) ;.mov";
  char camera[256];
  std::memset(camera, '#', sizeof camera);
  int iso = -1;
  ASSERT_EQ(probe_camera_metadata(clip.c_str(), camera, sizeof camera, &iso), 0);
  EXPECT_STREQ(camera, "ACME Cam 1");
  EXPECT_EQ(iso, 1600) << "standard error feeds the same stream";
  std::stringstream args;
  args << std::ifstream(bin + "/args").rdbuf();
  // The clip must be the last line and in one piece; a path split at its blanks would spread over
  // several lines.
  EXPECT_EQ(args.str(), "-v\nquiet\n-print_format\nflat\n-show_entries\nformat_tags\n" + clip + "\n");
}

TEST(CameraProbe, MissingFfprobeIsNoAnswerAndAnUnstartableOneAFailure) {
  // The stale values show that both outputs are overwritten even when the probe learns nothing.
  char camera[256] = "stale";
  int iso = 5;
  use_ffprobe_script("");
  EXPECT_EQ(probe_camera_metadata("clip.mov", camera, sizeof camera, &iso), 0);
  EXPECT_STREQ(camera, "");
  EXPECT_EQ(iso, 0);
  // Executable but not a program: found on PATH, yet the child cannot be created.
  use_ffprobe_script("not a program\n");
  // The first probe has cleared both outputs, so they are made stale again; otherwise the checks
  // below would pass without the failing call writing anything.
  std::strcpy(camera, "stale");
  iso = 5;
  EXPECT_EQ(probe_camera_metadata("clip.mov", camera, sizeof camera, &iso), -1);
  EXPECT_STREQ(camera, "");
  EXPECT_EQ(iso, 0);
}

// A DNG sequence names its camera in its first file's tags: read there, ffprobe never runs.
// The real samples: a camera add-on's frame (Exif ISO 0: unknown) and a converter's file with
// the ISO in the Exif IFD.
TEST(CameraProbe, DngSequencesAreReadFromTheirOwnTags) {
  const std::string bin = use_ffprobe_script(
      "#!/bin/sh\n"
      "touch \"${0%/*}/called\"\n"
      "printf 'format.tags.make=\"Wrong\"\\n'\n");
  const std::string fixture_dir = testsupport::make_temp_dir("camera_dng");
  {
    testsupport::DngFixture f;
    tiff::TiffBuilder builder =
        testsupport::dng_fixture_builder(f, testsupport::textured_mosaic(f.width, f.height, f.bits, 1));
    // The quotes inside the make must come back unchanged, both in the separate make and in the
    // joined camera name.
    builder.set_ascii(0, tiff::make, "Acme \"Pro\"");
    builder.set_ascii(0, tiff::model, "X-1");
    builder.set(0, tiff::iso_speed_ratings, tiff::TiffType::short_, {800});
    ASSERT_TRUE(testsupport::write_bytes(fixture_dir + "/C_0001.dng", builder.finish()));
  }
  struct Case {
    std::string path;
    const char *make, *model, *camera;
    int iso;
  };
  // The path here is the folder, not the file in it, so the probe has to find the first frame by
  // itself.
  std::vector<Case> cases = {{fixture_dir, "Acme \"Pro\"", "X-1", "Acme \"Pro\" X-1", 800}};
  const std::string samples = testsupport::samples_dir();
  // The sample files are optional: without their folder only the fixture written above is checked.
  if (!samples.empty()) {
    // The model already starts with the make, so the joined name is the model alone.
    cases.push_back({samples + "/dng/colorchart_550d/tinydng_colorchart_canon_kissx4.dng", "Canon", "Canon EOS Kiss X4",
                     "Canon EOS Kiss X4", 0});
    cases.push_back({samples + "/dng/exiftool_stub", "Canon", "Canon EOS 350D DIGITAL", "Canon EOS 350D DIGITAL", 400});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    char make[256] = "stale", model[256] = "stale", camera[256] = "stale";
    int iso = -1, combined_iso = -1;
    // Both entry points read the same clip, one giving make and model apart and the other joined,
    // and they must agree on the ISO.
    ASSERT_EQ(probe_camera_make_model(c.path.c_str(), make, sizeof make, model, sizeof model, &iso), 0);
    ASSERT_EQ(probe_camera_metadata(c.path.c_str(), camera, sizeof camera, &combined_iso), 0);
    EXPECT_STREQ(make, c.make);
    EXPECT_STREQ(model, c.model);
    EXPECT_STREQ(camera, c.camera);
    EXPECT_EQ(iso, c.iso);
    EXPECT_EQ(combined_iso, c.iso);
  }
  EXPECT_FALSE(std::ifstream(bin + "/called").good()) << "ffprobe ran for a DNG sequence";
  // Four bytes hold three characters and the terminator: the make is cut to Acm, while X-1 just
  // fits.
  char make[4] = "", model[4] = "";
  int iso = -1;
  ASSERT_EQ(probe_camera_make_model(fixture_dir.c_str(), make, sizeof make, model, sizeof model, &iso), 0);
  EXPECT_STREQ(make, "Acm") << "cut to the buffer";
  EXPECT_STREQ(model, "X-1");
}

}  // namespace
