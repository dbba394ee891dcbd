// One ProRes RAW frame into a mosaic. The first four bytes give the container's width and
// height (kept small), the rest is the frame.
#include <vector>

#include "base/byte_reader.h"
#include "codecs/prores_raw.h"
#include "tests/fuzz/targets.h"

namespace {

constexpr size_t kGeometryBytes = 4;

}  // namespace

int fuzz_prores_raw_dec(const uint8_t* data, size_t size) {
  if (size < kGeometryBytes) return 0;
  base::ByteReader geometry(std::span<const uint8_t>(data, kGeometryBytes), base::ByteOrder::big);
  const int width = 1 + geometry.u16() % 1024;
  const int height = 1 + geometry.u16() % 128;
  std::vector<uint16_t> mosaic(size_t(width) * size_t(height));
  static_cast<void>(prores_raw_dec(data + kGeometryBytes, size - kGeometryBytes, mosaic.data(), width, height));
  return 0;
}

QUENRA_FUZZ_ENTRY(fuzz_prores_raw_dec)
