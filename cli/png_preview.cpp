/*
 * Reduces a 16-bit mosaic to a half-size RGB image in memory, encodes it with libpng and saves the
 * bytes. A size below one quad, a libpng error or a failed save gives false.
 */
#include "png_preview.h"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "engine/engine.h"

namespace cli {

bool write_png_preview(const std::string& path, const uint16_t* mosaic, int width, int height,
                       const PreviewLook& look) {
  const int w = width / 2, h = height / 2;
  if (w <= 0 || h <= 0) return false;
  // At least 1, so equal levels cannot cause a division by zero.
  const float range = std::max(look.white_level - look.black_level, 1.0f);
  const auto encode = [&](float v, float gain) {
    // Clamping also keeps negative values out of pow. With the default levels and gain 1, 35783.5
    // is 0.5 linear and encodes as 186.
    const float linear = std::clamp((v - look.black_level) * gain / range, 0.0f, 1.0f);
    return uint8_t(std::lround(255.0f * std::pow(linear, 1.0f / 2.2f)));
  };
  std::vector<uint8_t> rgb;
  rgb.reserve(size_t(h) * 3 * size_t(w));
  for (int y = 0; y < h; ++y) {
    const uint16_t* top = mosaic + size_t(2 * y) * size_t(width);
    const uint16_t* bottom = top + width;
    for (int x = 0; x < w; ++x) {
      rgb.push_back(encode(top[2 * x], look.r_gain));
      rgb.push_back(encode(0.5f * (float(top[2 * x + 1]) + float(bottom[2 * x])), 1.0f));
      rgb.push_back(encode(bottom[2 * x + 1], look.b_gain));
    }
  }
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = png_uint_32(w);
  image.height = png_uint_32(h);
  image.format = PNG_FORMAT_RGB;
  png_alloc_size_t size = 0;
  // With a null buffer libpng only reports the size needed; the second call writes.
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, rgb.data(), 0, nullptr)) return false;
  std::vector<uint8_t> png(size);
  const bool encoded = png_image_write_to_memory(&image, png.data(), &size, 0, rgb.data(), 0, nullptr) != 0;
  png_image_free(&image);
  if (!encoded) return false;
  png.resize(size);
  return save_file(path.c_str(), png.data(), png.size()) == 0;
}

}  // namespace cli
