// Lossless JPEG decoding of one 4096 x 2160 mosaic stored as a two-component JPEG of 2048
// columns (the usual DNG packing): ours against LibRaw's decoder on the same stream.
#include <benchmark/benchmark.h>
#include <libraw/libraw.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "codecs/ljpeg.h"
#include "tests/support/ljpeg_encode.h"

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
    return testsupport::ljpeg_encode(samples.data(), kWidth / 2, kHeight, 2, 16, 1);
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

// The smallest DNG LibRaw accepts around one compression-7 strip.
std::vector<uint8_t> wrap_in_dng(const std::vector<uint8_t>& jpeg) {
  struct Entry {
    uint16_t tag, type;
    uint32_t count, value;
  };
  const std::string model = "Quenra bench";  // 12 characters + NUL: stored after the IFD
  const uint32_t ifd = 8, entries = 14, model_at = ifd + 2 + entries * 12 + 4,
                 strip_at = model_at + uint32_t(model.size() + 1);
  const Entry table[entries] = {
      {254, 4, 1, 0},         {256, 4, 1, kWidth},       {257, 4, 1, kHeight},
      {258, 3, 1, 16},        {259, 3, 1, 7},            {262, 3, 1, 32803},
      {273, 4, 1, strip_at},  {277, 3, 1, 1},            {278, 4, 1, kHeight},
      {279, 4, 1, uint32_t(jpeg.size())},                {33421, 3, 2, 2 | (2u << 16)},
      {33422, 1, 4, 0x02010100},                         {50706, 1, 4, 0x00000401},
      {50708, 2, uint32_t(model.size() + 1), model_at},
  };
  std::vector<uint8_t> out = {'I', 'I', 42, 0, 8, 0, 0, 0};
  const auto put = [&out](uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(uint8_t(v >> (8 * i)));
  };
  put(entries, 2);
  for (const Entry& e : table) {
    put(e.tag, 2);
    put(e.type, 2);
    put(e.count, 4);
    put(e.type == 3 && e.count == 1 ? e.value & 0xFFFF : e.value, 4);
  }
  put(0, 4);
  out.insert(out.end(), model.begin(), model.end());
  out.push_back(0);
  out.insert(out.end(), jpeg.begin(), jpeg.end());
  return out;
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
