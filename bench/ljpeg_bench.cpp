// Lossless JPEG decoding of one 4096 x 2160 mosaic stored as a two-component JPEG of 2048
// columns (the usual DNG packing): ours against LibRaw's decoder on the same stream.
#include <benchmark/benchmark.h>
#include <libraw/libraw.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "codecs/ljpeg.h"
#include "tests/support/dng_fixture.h"

namespace {

constexpr int kWidth = 4096, kHeight = 2160;

// A ramp with sensor-like noise, so categories sit around 8-10 bits as in real footage.
const std::vector<uint8_t>& noisy_stream() {
  static const std::vector<uint8_t> stream = [] {
    std::mt19937 rng(1);
    std::normal_distribution<double> noise(0.0, 300.0);
    std::vector<uint16_t> samples(size_t(kWidth) * kHeight);
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x) {
        const double v = 2048.0 + 12.0 * x + 4.0 * y + noise(rng);
        samples[size_t(y) * kWidth + size_t(x)] = uint16_t(v < 0 ? 0 : v > 65535 ? 65535 : v);
      }
    return ljpeg::ljpeg_encode(samples.data(), kWidth / 2, kHeight, 2, 16, 1);
  }();
  return stream;
}

void BM_QuenraDecode(benchmark::State& state) {
  const auto& stream = noisy_stream();
  std::vector<uint16_t> out(size_t(kWidth) * kHeight);
  for (auto _ : state) {
    if (ljpeg::ljpeg_decode(stream.data(), stream.size(), out.data(), kWidth, kHeight) != 0)
      state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * int64_t(kWidth) * kHeight);
}
BENCHMARK(BM_QuenraDecode)->Unit(benchmark::kMillisecond);

// The stream as the one strip of a compression-7 DNG, the form LibRaw takes it in.
std::vector<uint8_t> wrap_in_dng(const std::vector<uint8_t>& jpeg) {
  testsupport::DngFixture f;
  f.width = kWidth;
  f.height = kHeight;
  f.bits = 16;
  f.compression = 7;
  f.ljpeg_components = 2;
  return testsupport::make_dng_from_segments(f, {jpeg});
}

void BM_LibRawDecode(benchmark::State& state) {
  std::vector<uint8_t> dng = wrap_in_dng(noisy_stream());
  auto processor = std::make_unique<LibRaw>();
  for (auto _ : state) {
    if (processor->open_buffer(dng.data(), dng.size()) != LIBRAW_SUCCESS || processor->unpack() != LIBRAW_SUCCESS ||
        !processor->imgdata.rawdata.raw_image) {
      state.SkipWithError("LibRaw could not unpack the DNG");
      break;
    }
    benchmark::DoNotOptimize(processor->imgdata.rawdata.raw_image);
  }
  // Both must have decoded the same mosaic, or the comparison means nothing.
  std::vector<uint16_t> ours(size_t(kWidth) * kHeight);
  const auto& stream = noisy_stream();
  const auto& sizes = processor->imgdata.sizes;
  const uint16_t* theirs = processor->imgdata.rawdata.raw_image;
  bool same = theirs && sizes.raw_width == kWidth && sizes.raw_height == kHeight &&
              ljpeg::ljpeg_decode(stream.data(), stream.size(), ours.data(), kWidth, kHeight) == 0;
  for (int y = 0; same && y < kHeight; ++y)
    same = std::memcmp(theirs + size_t(y) * (sizes.raw_pitch / 2), ours.data() + size_t(y) * kWidth,
                       kWidth * sizeof(uint16_t)) == 0;
  if (!same) state.SkipWithError("LibRaw and Quenra disagree on the stream");
  state.SetItemsProcessed(state.iterations() * int64_t(kWidth) * kHeight);
}
BENCHMARK(BM_LibRawDecode)->Unit(benchmark::kMillisecond);

}  // namespace
