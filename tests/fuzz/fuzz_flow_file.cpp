// A flow file as the external flow server leaves it, read for a small plane and consumed the
// way the temporal filters take their vectors. The first two bytes give the plane size, the
// rest is the file (its x and y flow both).
#include <vector>

#include "filters/flow_internal.h"
#include "filters/hq_math.h"
#include "filters/temporal_cpu.h"
#include "tests/fuzz/targets.h"

namespace {

constexpr size_t kSizeBytes = 2;

}  // namespace

int fuzz_flow_file(const uint8_t* data, size_t size) {
  if (size < kSizeBytes) return 0;
  const int pw = 1 + data[0] % 32, ph = 1 + data[1] % 32;
  const size_t count = size_t(pw) * size_t(ph);
  const char* path = fuzz::scratch_file("qn_fx0.raw", {data + kSizeBytes, size - kSizeBytes});
  std::vector<float> fx(count, -1.0f), fy(count, -1.0f);
  flow_internal::read_flow_file(path, fx.data(), count);
  flow_internal::read_flow_file(path, fy.data(), count);
  const int width = 2 * pw, height = 2 * ph;
  std::vector<uint16_t> frame(size_t(width) * size_t(height), 4096);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const size_t quad = size_t(y / 2) * size_t(pw) + size_t(x / 2);
      float sample = 0.0f;
      static_cast<void>(cpu_tf::warp_sample(frame.data(), width, height, x, y, fx[quad], fy[quad], &sample));
      hq::Taps taps{};
      static_cast<void>(hq::taps_for(x / 2, fx[quad], pw, &taps));
      static_cast<void>(hq::taps_for(y / 2, fy[quad], ph, &taps));
    }
  }
  return 0;
}

QUENRA_FUZZ_ENTRY(fuzz_flow_file)
