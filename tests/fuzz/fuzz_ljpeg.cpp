// A lossless JPEG stream laid out onto a target rectangle. The first four bytes choose the
// target (columns, rows, layout width, shift and zeroing), the rest is the stream.
#include <vector>

#include "base/byte_reader.h"
#include "codecs/ljpeg.h"
#include "tests/fuzz/targets.h"

namespace {

constexpr size_t kTargetBytes = 4;
constexpr uint16_t kUntouched = 0xA5A5;

}  // namespace

int fuzz_ljpeg(const uint8_t* data, size_t size) {
  if (size < kTargetBytes) return 0;
  base::ByteReader choice(std::span<const uint8_t>(data, kTargetBytes));
  const int columns = 1 + choice.u8() % 64;
  const int rows = 1 + choice.u8() % 64;
  const int layout_width = 1 + choice.u8();
  const uint8_t flags = choice.u8();
  // A margin column on the right: the decoder must never write into it.
  const size_t stride = size_t(columns) + 1;
  std::vector<uint16_t> samples(stride * size_t(rows), kUntouched);
  const ljpeg::LjpegTarget target{.samples = samples.data(),
                                  .stride = stride,
                                  .layout_width = layout_width,
                                  .columns = columns,
                                  .rows = rows,
                                  .shift = flags & 15,
                                  .zero_uncovered = (flags & 16) != 0};
  static_cast<void>(ljpeg::ljpeg_decode_into(data + kTargetBytes, size - kTargetBytes, target));
  for (int r = 0; r < rows; ++r) {
    fuzz::require(samples[size_t(r) * stride + size_t(columns)] == kUntouched, "nothing is written past the columns");
  }
  return 0;
}

QUENRA_FUZZ_ENTRY(fuzz_ljpeg)
