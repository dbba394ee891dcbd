// A quick look at a mosaic: each RGGB quad becomes one RGB pixel (half size), black level
// removed, white-balanced and gamma-encoded, written as a compressed 8-bit PNG (libpng).
#pragma once

#include <cstdint>
#include <string>

namespace cli {

struct PreviewLook {
  float black_level = 6032;
  float white_level = 65535;
  float r_gain = 1, b_gain = 1;  // multipliers of red and blue relative to green
};

[[nodiscard]] bool write_png_preview(const std::string& path, const uint16_t* mosaic, int width, int height,
                                     const PreviewLook& look);

}  // namespace cli
