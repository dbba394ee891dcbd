#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "base/parallel.h"
#include "filters/spatial.h"

namespace {

constexpr size_t kRowGrain = 16;

// One output row from the three same-colour source rows two apart; columns 0, 1, width - 2 and
// width - 1 are not written.
void sharpen_row(const uint16_t* above, const uint16_t* centre, const uint16_t* below, uint16_t* out, int width,
                 float amount, float coring) {
  for (int x = 2; x < width - 2; ++x) {
    const int sum =
        above[x - 2] + above[x] + above[x + 2] + centre[x - 2] + centre[x + 2] + below[x - 2] + below[x] + below[x + 2];
    const int p = centre[x];
    const int detail = p - (sum >> 3);
    const float magnitude = float(std::abs(detail));
    // Small differences are mostly noise: their gain ramps up with their size.
    const float gain = magnitude < coring ? magnitude / coring * amount : amount;
    // Beyond +-65536 the sum saturates either way; within, the int conversion truncates.
    const int change = int(std::clamp(float(detail) * gain, -65536.0f, 65536.0f));
    out[x] = uint16_t(std::clamp(p + change, 0, 65535));
  }
}

}  // namespace

void sharpen(uint16_t* mosaic, int width, int height, float amount, float sigma) {
  if (mosaic == nullptr || !(amount > 0.0f) || !std::isfinite(amount) || width < 5 || height < 5) return;
  const float coring = std::min(std::max(sigma * 0.25f, 8.0f), 1000.0f);
  const size_t samples = size_t(width) * size_t(height);
  const std::unique_ptr<uint16_t[]> copy(new (std::nothrow) uint16_t[samples]);
  if (!copy) return;
  std::memcpy(copy.get(), mosaic, samples * sizeof(uint16_t));

  const size_t stride = size_t(width);
  base::parallel_for_ranges(size_t(height - 4), kRowGrain, [&](size_t begin, size_t end) {
    for (size_t y = begin + 2; y < end + 2; ++y) {
      const uint16_t* centre = copy.get() + y * stride;
      sharpen_row(centre - 2 * stride, centre, centre + 2 * stride, mosaic + y * stride, width, amount, coring);
    }
  });
}
