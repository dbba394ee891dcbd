// The quick-look PNGs of compare and preview: real, compressed PNGs that libpng decodes at half
// the mosaic's size.
#include <gtest/gtest.h>
#include <png.h>

#include <string>
#include <vector>

#include "base/files.h"
#include "synthetic/synthetic_clip.h"
#include "tests/support/cli_run.h"
#include "tests/support/peers.h"

namespace {

// Makes a 256x128 synthetic clip, runs compare and preview on it as child commands, and decodes
// the three PNGs they leave behind. decode() carries a path through libpng's simplified API into a
// Decoded of packed RGB bytes. A file it can't read comes back with zero width and height, so the
// 128x64 expectations report the failure.
struct Decoded {
  int width = 0, height = 0;
  std::vector<uint8_t> rgb;
};

Decoded decode(const std::string& path) {
  png_image image{};
  // libpng refuses the struct unless its version is set, and the rest has to be zero before the
  // first call.
  image.version = PNG_IMAGE_VERSION;
  Decoded d;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return d;
  // Set between begin and finish: PNG_IMAGE_SIZE depends on it, giving 128 * 64 * 3 = 24576 bytes
  // here.
  image.format = PNG_FORMAT_RGB;
  d.rgb.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, d.rgb.data(), 0, nullptr)) return {};
  d.width = int(image.width);
  d.height = int(image.height);
  return d;
}

TEST(PngPreview, CompareAndPreviewWriteCompressedHalfSizePngs) {
  const std::string dir = testsupport::make_temp_dir("png_preview");
  SyntheticClipSettings settings;
  settings.width = 256;
  settings.height = 128;
  settings.frames = 3;
  ASSERT_EQ(write_synthetic_clip((dir + "/clip").c_str(), settings), 0);
  const std::string clean = dir + "/clip/clean", noisy = dir + "/clip/noisy";
  const auto compared = testsupport::run_cli({"compare", clean, noisy, "--png", dir + "/look.png", "--png-frame", "1"});
  ASSERT_EQ(compared.exit_code, 0) << compared.err;
  const auto previewed =
      testsupport::run_cli({"preview", noisy, "1", dir + "/one.mov", "--window", "3", "--png", dir + "/one"});
  ASSERT_EQ(previewed.exit_code, 0) << previewed.err;
  for (const std::string name : {"look.png", "one_before.png", "one_after.png"}) {
    SCOPED_TRACE(name);
    const Decoded png = decode(dir + "/" + name);
    EXPECT_EQ(png.width, 128);
    EXPECT_EQ(png.height, 64);
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(base::read_file(dir + "/" + name, bytes));
    EXPECT_LT(bytes.size(), png.rgb.size()) << "compressed";
    size_t lit = 0;
    // Counts channel bytes strictly between black and full scale; more than 12288 of the 24576
    // must qualify.
    for (const uint8_t v : png.rgb) lit += v > 0 && v < 255;
    EXPECT_GT(lit, png.rgb.size() / 2) << "a picture, not a blank or clipped frame";
  }
}

}  // namespace
