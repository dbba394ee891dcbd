// Clips the probe tests read: the real Canon sample and a fixture with levels per colour.
#pragma once

#include <string>

#include "formats/tiff/tiff_tags.h"
#include "tests/support/dng_fixture.h"
#include "tests/support/peers.h"

namespace testsupport {

inline std::string canon_sample() {
  const std::string samples = testsupport::samples_dir();
  return samples.empty() ? "" : samples + "/dng/colorchart_550d";
}

// A one-file 12-bit GRBG clip with a black level per colour and a camera name that needs
// escaping in JSON: a quote, a backslash, a control character, UTF-8 and a Latin-1 byte.
inline const std::string kAwkwardMake = "Q\"uo\\te\x01 \xc3\xa9 \xff";
inline std::string per_colour_clip() {
  testsupport::DngFixture f;
  f.bits = 12;
  f.cfa = 1;  // GRBG
  f.white_level = 4000;
  int raw = 0;
  tiff::TiffBuilder b =
      testsupport::dng_fixture_builder(f, testsupport::textured_mosaic(f.width, f.height, f.bits, 2), &raw);
  b.set(raw, tiff::black_level_repeat_dim, tiff::TiffType::short_, {2, 2});
  b.set(raw, tiff::black_level, tiff::TiffType::short_, {100, 200, 300, 400});
  b.set_ascii(0, tiff::make, kAwkwardMake);
  b.set_ascii(0, tiff::model, "M 1");
  b.set(0, tiff::iso_speed_ratings, tiff::TiffType::short_, {1600});
  const std::string dir = testsupport::make_temp_dir("probe_cli");
  EXPECT_TRUE(testsupport::write_bytes(dir + "/P_0001.dng", b.finish()));
  return dir;
}

}  // namespace testsupport
