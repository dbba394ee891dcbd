// Access to independent peers (LibRaw, command-line tools, Python readers) and scratch space
// for tests. A missing peer fails the test under CI=true and skips it, saying so, elsewhere.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

bool in_ci();

// Skips (or, in CI, fails) the current test when `available` is false.
#define REQUIRE_PEER(available, what)                                         \
  do {                                                                        \
    if (!(available)) {                                                       \
      if (::testsupport::in_ci()) FAIL() << "peer missing in CI: " << (what); \
      GTEST_SKIP() << "peer missing: " << (what);                             \
    }                                                                         \
  } while (0)

// The shared samples folder, or "" when absent.
std::string samples_dir();

// Every ".dng" file of the shared samples (one folder per clip), sorted; empty when absent.
std::vector<std::string> sample_dng_files();

// A fresh, empty directory for this test, removed when the test process ends.
std::string make_temp_dir(const std::string& tag);

// The non-empty lines of a text (a child's output), without their newlines.
std::vector<std::string> lines_of(const std::string& text);

// The names in a folder, sorted; empty when it cannot be listed.
std::vector<std::string> sorted_names(const std::string& dir);

// Writes bytes to a file; false on failure.
bool write_bytes(const std::string& path, const std::vector<uint8_t>& bytes);

// The raw mosaic LibRaw unpacks (raw_image of raw_width x raw_height, unscaled values).
struct LibRawImage {
  int width = 0;
  int height = 0;
  std::vector<uint16_t> samples;
  std::string error;   // set when LibRaw failed
  unsigned white = 0;  // LibRaw's white level (color.maximum)
};
LibRawImage libraw_read_raw(const std::string& path);

// LibRaw's black level at each site of the file's 2 x 2 CFA quad (top-left, top-right,
// bottom-left, bottom-right): its black, plus the colour's cblack, plus the value of the
// BlackLevelRepeatDim pattern, as dcraw subtracts them.
struct LibRawBlack {
  double site[4] = {0, 0, 0, 0};
  std::string error;  // set when LibRaw failed
};
LibRawBlack libraw_site_black(const std::string& path);

// Python with numpy and tifffile (Debian's /usr/bin/python3), or "" when unavailable.
std::string python_with_tifffile();

// Per-channel means of dcraw_emu's linear 16-bit rendering of a raw file (black and white
// levels, camera white balance and colour matrix applied; it writes PATH.tiff beside it), or
// empty when dcraw_emu or python_with_tifffile() fails, which the test is told of.
std::vector<double> dcraw_emu_means(const std::string& path);

}  // namespace testsupport
