#include "cli/png_preview.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "base/files.h"

namespace cli {

namespace {

uint32_t crc32(const uint8_t* data, size_t n, uint32_t crc = 0) {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  crc = ~crc;
  for (size_t i = 0; i < n; ++i) crc = table[(crc ^ data[i]) & 0xff] ^ (crc >> 8);
  return ~crc;
}

void put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 3; i >= 0; --i) out.push_back(uint8_t(v >> (8 * i)));
}

void chunk(std::vector<uint8_t>& png, const char* type, const std::vector<uint8_t>& data) {
  put32(png, uint32_t(data.size()));
  const size_t start = png.size();
  png.insert(png.end(), type, type + 4);
  png.insert(png.end(), data.begin(), data.end());
  put32(png, crc32(png.data() + start, png.size() - start));
}

// A zlib stream of stored (uncompressed) deflate blocks: no compression library needed.
std::vector<uint8_t> zlib_stored(const std::vector<uint8_t>& raw) {
  std::vector<uint8_t> z = {0x78, 0x01};
  uint32_t a = 1, b = 0;
  for (const uint8_t byte : raw) {
    a = (a + byte) % 65521;
    b = (b + a) % 65521;
  }
  for (size_t pos = 0; pos < raw.size() || pos == 0;) {
    const size_t n = std::min<size_t>(65535, raw.size() - pos);
    const bool last = pos + n >= raw.size();
    z.push_back(last ? 1 : 0);
    z.push_back(uint8_t(n));
    z.push_back(uint8_t(n >> 8));
    z.push_back(uint8_t(~n));
    z.push_back(uint8_t(~n >> 8));
    z.insert(z.end(), raw.begin() + long(pos), raw.begin() + long(pos + n));
    pos += n;
    if (last) break;
  }
  put32(z, (b << 16) | a);
  return z;
}

}  // namespace

bool write_png_preview(const std::string& path, const uint16_t* mosaic, int width, int height,
                       const PreviewLook& look) {
  const int w = width / 2, h = height / 2;
  if (w <= 0 || h <= 0) return false;
  const float range = std::max(look.white_level - look.black_level, 1.0f);
  const auto encode = [&](float v, float gain) {
    const float linear = std::clamp((v - look.black_level) * gain / range, 0.0f, 1.0f);
    return uint8_t(std::lround(255.0f * std::pow(linear, 1.0f / 2.2f)));
  };
  std::vector<uint8_t> raw;
  raw.reserve(size_t(h) * (1 + 3 * size_t(w)));
  for (int y = 0; y < h; ++y) {
    raw.push_back(0);  // filter: none
    const uint16_t* top = mosaic + size_t(2 * y) * size_t(width);
    const uint16_t* bottom = top + width;
    for (int x = 0; x < w; ++x) {
      raw.push_back(encode(top[2 * x], look.r_gain));
      raw.push_back(encode(0.5f * (float(top[2 * x + 1]) + float(bottom[2 * x])), 1.0f));
      raw.push_back(encode(bottom[2 * x + 1], look.b_gain));
    }
  }
  std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  std::vector<uint8_t> header;
  put32(header, uint32_t(w));
  put32(header, uint32_t(h));
  header.insert(header.end(), {8, 2, 0, 0, 0});  // 8-bit RGB
  chunk(png, "IHDR", header);
  chunk(png, "IDAT", zlib_stored(raw));
  chunk(png, "IEND", {});
  return base::write_file_atomic(path, png);
}

}  // namespace cli
