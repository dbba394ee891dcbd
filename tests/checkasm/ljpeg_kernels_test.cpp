// The lossless JPEG row decoder's fast copy against its reference: streams of every component
// count, precision and predictor, on random, flat and full-swing samples, and the same streams
// damaged (bytes changed anywhere, cut short), must decode to the same samples with the same
// result. Integer code: the same bits or a failure.
#include "codecs/ljpeg_kernels.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "codecs/ljpeg.h"
#include "tests/checkasm/kernel_levels.h"

namespace {

// The flat kinds hold one value throughout, at either end of the range; alternating makes
// consecutive samples differ by the whole range.
enum class Content { random, flat_low, flat_high, alternating };

// The largest sample follows from the precision: 12 bits give 4095, and 16 bits give 65535, which
// just fits uint16_t. Only random content uses the drawn values, so the other kinds do not advance
// rng.
std::vector<uint16_t> samples_of(Content content, size_t count, int precision, std::mt19937& rng) {
  const uint32_t top = (1u << precision) - 1;
  std::uniform_int_distribution<uint32_t> value(0, top);
  std::vector<uint16_t> samples(count);
  for (size_t k = 0; k < count; ++k) {
    switch (content) {
      case Content::random:
        samples[k] = uint16_t(value(rng));
        break;
      case Content::flat_low:
        samples[k] = 0;
        break;
      case Content::flat_high:
        samples[k] = uint16_t(top);
        break;
      case Content::alternating:
        samples[k] = uint16_t(k % 2 ? top : 0);
        break;
    }
  }
  return samples;
}

// Keeps the samples next to the result so that a failed decode can be compared on what it wrote as
// well.
struct Decoded {
  int result;
  std::vector<uint16_t> samples;
};

// Two mosaic columns per JPEG column (as DNG tiles pack them), scaled up, uncovered rows zeroed.
Decoded decode(const ljpeg::Kernels& kernels, const std::vector<uint8_t>& stream, int columns, int rows) {
  // The 0xA5A5 fill makes a sample that only one decoder wrote stand out. The buffer has one row
  // more than the caller's count, which gives zero_uncovered a row to act on.
  Decoded out{0, std::vector<uint16_t>(size_t(2 * columns) * size_t(rows + 1), 0xA5A5)};
  const ljpeg::LjpegTarget target{.samples = out.samples.data(),
                                  .stride = size_t(2 * columns),
                                  .layout_width = 2 * columns,
                                  .columns = 2 * columns,
                                  .rows = rows + 1,
                                  .shift = 1,
                                  .zero_uncovered = true};
  out.result = ljpeg::ljpeg_decode_with(kernels, stream.data(), stream.size(), target);
  return out;
}

TEST(LjpegKernels, FastRowDecoderGivesTheReferenceSamplesOnWholeAndDamagedStreams) {
  if (testsupport::fast_kernel_levels().empty()) GTEST_SKIP() << "QUENRA_CPUMASK allows no fast copy";
  // No flags select the reference, the baseline flag the fast copy.
  const ljpeg::Kernels ref = ljpeg::kernels_for(0), fast = ljpeg::kernels_for(base::kCpuBaseline);
  std::mt19937 rng(16);
  int streams = 0;
  for (int components = 1; components <= 4; ++components)
    for (const int precision : {2, 8, 12, 14, 16})
      for (int predictor = 1; predictor <= 7; ++predictor)
        for (const Content content : {Content::random, Content::flat_low, Content::flat_high, Content::alternating}) {
          // Odd predictors get a point transform of 1 unless the precision is 2: predictor 3 at 12
          // bits uses 1, predictor 4 uses 0.
          const int columns = 19, rows = 7, point_transform = predictor % 2 && precision > 2 ? 1 : 0;
          const std::vector<uint16_t> samples =
              samples_of(content, size_t(columns * components * rows), precision, rng);
          const std::vector<uint8_t> stream = ljpeg::ljpeg_encode(samples.data(), columns, rows, components, precision,
                                                                  predictor, point_transform, components == 3);
          // An empty stream would make size() - 1 wrap round in the position range below.
          ASSERT_FALSE(stream.empty());
          std::vector<std::vector<uint8_t>> variants = {stream};
          std::uniform_int_distribution<size_t> position(0, stream.size() - 1);
          std::uniform_int_distribution<int> byte(0, 255);
          // Variant n + 1 has n + 1 random overwrites, from one to six. Positions can repeat and a
          // new byte can equal the old one, so fewer bytes may really differ.
          for (int n = 0; n < 6; ++n) {
            std::vector<uint8_t> damaged = stream;
            for (int k = 0; k <= n; ++k) damaged[position(rng)] = uint8_t(byte(rng));
            variants.push_back(damaged);
          }
          // The last variant keeps the first two thirds of the bytes, so the data ends early.
          variants.emplace_back(stream.begin(), stream.begin() + std::ptrdiff_t(stream.size() * 2 / 3));
          for (size_t v = 0; v < variants.size(); ++v) {
            // The width is rounded up past the stream's row: 3 components give 19 * 3 / 2 + 1 =
            // 29, doubled to 58 samples in decode, against 57 encoded per row.
            const Decoded expected = decode(ref, variants[v], columns * components / 2 + 1, rows);
            const Decoded got = decode(fast, variants[v], columns * components / 2 + 1, rows);
            ASSERT_EQ(got.result, expected.result) << components << " components, precision " << precision
                                                   << ", predictor " << predictor << ", variant " << v;
            // Compared even when both decodes failed, so the fast copy must also leave the same
            // partial output.
            ASSERT_EQ(got.samples, expected.samples) << components << " components, precision " << precision
                                                     << ", predictor " << predictor << ", variant " << v;
            ++streams;
          }
        }
  // 4 component counts * 5 precisions * 7 predictors * 4 contents make 560 streams, each in 8
  // variants, so 4480 comparisons. The check catches loops that were cut down by mistake.
  EXPECT_GT(streams, 4000);
}

}  // namespace
