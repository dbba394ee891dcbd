// The CPU spatial stages on one 4096 x 2160 mosaic, on one thread and on the whole pool.
// Every iteration restores the noisy frame first (outside the timing), since both work in place.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "base/parallel.h"
#include "filters/spatial.h"

namespace {

constexpr int kWidth = 4096, kHeight = 2160;
constexpr float kNoiseSigma = 350.0f;

// A mid-grey ramp with Gaussian noise: thresholds land as they would on real footage.
const std::vector<uint16_t>& noisy_frame() {
  static const std::vector<uint16_t> frame = [] {
    std::vector<uint16_t> m(size_t(kWidth) * size_t(kHeight));
    std::mt19937 rng(5);
    std::normal_distribution<float> noise(0.0f, kNoiseSigma);
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        const float v = 6000.0f + 20000.0f * float(x + y) / float(kWidth + kHeight) + noise(rng);
        m[size_t(y) * kWidth + size_t(x)] = uint16_t(v < 0.0f ? 0.0f : v);
      }
    }
    return m;
  }();
  return frame;
}

template <typename Stage>
void run(benchmark::State& state, const Stage& stage) {
  const base::ThreadLimit limit(state.range(0) == 0 ? base::parallel_concurrency() : int(state.range(0)));
  std::vector<uint16_t> frame;
  for (auto _ : state) {
    state.PauseTiming();
    frame = noisy_frame();
    state.ResumeTiming();
    stage(frame.data());
    benchmark::DoNotOptimize(frame.data());
  }
}

void wavelet(benchmark::State& state) {
  run(state, [](uint16_t* m) { wavelet_denoise(m, kWidth, kHeight, kNoiseSigma, 1.0f); });
}
void unsharp(benchmark::State& state) {
  run(state, [](uint16_t* m) { sharpen(m, kWidth, kHeight, 0.45f, kNoiseSigma); });
}

// Argument: threads (0 = the whole pool).
BENCHMARK(wavelet)->Arg(1)->Arg(0)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(unsharp)->Arg(1)->Arg(0)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
