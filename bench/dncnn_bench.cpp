// The DnCNN post-filter on one 4096 x 2160 mosaic (four 2048 x 1080 planes): our CPU back-end on
// all cores against ONNX Runtime's CPU provider on the same network, with the 8 threads the
// filter gives it and with all cores, for 17 layers x 64 features and 8 layers x 32. The ONNX
// form of each network is written at start with /usr/bin/python3 + onnx; without them, or
// without the runtime, only our back-end runs. Ends with a markdown table.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/parallel.h"
#include "base/process.h"
#include "filters/dncnn.h"
#include "run_medians.h"

namespace {

// The mosaic size goes to extract_plane and blend_plane, while the back-ends see the plane size.
constexpr int kWidth = 4096, kHeight = 2160;
constexpr int kPlaneWidth = kWidth / 2, kPlaneHeight = kHeight / 2;
constexpr int kFilterThreads = 8;  // what dncnn_load gives ONNX Runtime

// The name serves as the stem of the temporary files, the prefix of the benchmark names and the
// table row, so it must be unique among the configs.
struct Config {
  const char* name;
  int layers, features;
};
const Config configs[] = {{"17x64", 17, 64}, {"8x32", 8, 32}};

// He-scaled uniform weights keep activations in range through the stack.
dncnn::Network random_network(const Config& config) {
  // The seed comes from the shape, 1764 for 17x64 and 832 for 8x32, so each run of the program
  // measures the same weights.
  std::mt19937 rng(uint32_t(config.layers * 100 + config.features));
  dncnn::Network net;
  net.in_channels = 1;
  net.features = config.features;
  for (int j = 0; j < config.layers; ++j) {
    dncnn::Layer layer;
    // Only the ends of the stack have one channel: 17x64 goes 1 to 64, then fifteen times 64 to
    // 64, then 64 to 1.
    layer.in_channels = j == 0 ? 1 : config.features;
    layer.out_channels = j == config.layers - 1 ? 1 : config.features;
    // A uniform draw on [-a, a] has variance a * a / 3, here 2 / (9 * inputs), where 9 is the 3x3
    // kernel. With 64 input channels a is about 0.10, and with one it is about 0.82.
    const float a = std::sqrt(6.0f / float(9 * layer.in_channels));
    std::uniform_real_distribution<float> weight(-a, a), bias(-0.01f, 0.01f);
    layer.weights.resize(size_t(layer.out_channels) * size_t(layer.in_channels) * 9);
    for (float& w : layer.weights) w = weight(rng);
    for (int c = 0; c < layer.out_channels; ++c) layer.bias.push_back(bias(rng));
    net.layers.push_back(std::move(layer));
  }
  return net;
}

std::vector<uint16_t> camera_like_mosaic() {
  std::mt19937 rng(1);
  std::normal_distribution<float> noise(0.0f, 600.0f);
  std::vector<uint16_t> mosaic(size_t(kWidth) * kHeight);
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      // The sine and cosine product lies in [-1, 1], so the level runs from 6000 to 26000 before
      // noise. The clamp comes before the cast because converting an out-of-range float to
      // uint16_t is undefined.
      const float level = 6000.0f + 20000.0f * (0.5f + 0.5f * std::sin(float(x) * 0.01f) * std::cos(float(y) * 0.013f));
      mosaic[size_t(y) * kWidth + size_t(x)] = uint16_t(std::clamp(level + noise(rng), 0.0f, 65535.0f));
    }
  }
  return mosaic;
}

// One back-end's network on the four planes of a mosaic, as dncnn_apply runs it.
class Runner {
 public:
  // Subject deletes the back-ends through this base, so the destructor has to be virtual.
  virtual ~Runner() = default;
  // Both buffers hold kPlaneWidth * kPlaneHeight floats. Zero means success; filter_mosaic stops
  // at any other value.
  virtual int forward(float* plane, float* residual) = 0;
};

class CpuRunner : public Runner {
 public:
  explicit CpuRunner(const dncnn::Network& net) : cpu_(net) {}
  int forward(float* plane, float* residual) override {
    // Height comes before width here, the reverse of extract_plane and blend_plane.
    return cpu_.forward(plane, residual, kPlaneHeight, kPlaneWidth);
  }

 private:
  dncnn::CpuNetwork cpu_;
};

class OnnxRunner : public Runner {
 public:
  explicit OnnxRunner(std::unique_ptr<dncnn::OnnxNetwork> onnx) : onnx_(std::move(onnx)) {}
  int forward(float* plane, float* residual) override {
    return onnx_->forward(plane, residual, kPlaneHeight, kPlaneWidth);
  }

 private:
  std::unique_ptr<dncnn::OnnxNetwork> onnx_;
};

// The name is also the key by which main looks up the result for the table.
struct Subject {
  std::string name;
  std::unique_ptr<Runner> runner;
};

// The mosaic is built on the first call and shared from then on. Callers filter a copy, because
// filter_mosaic overwrites its argument.
std::vector<uint16_t>& source_mosaic() {
  static std::vector<uint16_t> mosaic = camera_like_mosaic();
  return mosaic;
}

// Returns 0 when every plane ran.
int filter_mosaic(Runner& runner, std::vector<uint16_t>& mosaic) {
  // These buffers are allocated on every call, so their cost is part of the timed pass for both
  // back-ends alike.
  std::vector<float> plane(size_t(kPlaneWidth) * kPlaneHeight), residual(plane.size());
  for (const dncnn::PlaneSite site : dncnn::kPlaneSites) {
    dncnn::extract_plane(mosaic.data(), kWidth, kHeight, site, plane.data());
    // A failure leaves the planes handled so far already blended into the mosaic.
    if (runner.forward(plane.data(), residual.data()) != 0) return -1;
    dncnn::blend_plane(mosaic.data(), kWidth, kHeight, site, plane.data(), residual.data(), 0.4f);
  }
  return 0;
}

void mosaic_time(benchmark::State& state, Runner* runner) {
  std::vector<uint16_t> mosaic = source_mosaic();
  for (auto _ : state) {
    // Without this reset the second iteration would filter the output of the first. The copy is
    // timed, but the vector already has its full size, so it does not allocate.
    mosaic = source_mosaic();
    if (filter_mosaic(*runner, mosaic) != 0) {
      state.SkipWithError("forward pass failed");
      return;
    }
    benchmark::DoNotOptimize(mosaic.data());
  }
  state.SetItemsProcessed(state.iterations());
}

// "" when python3-onnx cannot write the model.
std::string write_onnx(const dncnn::Network& net, const std::string& dir, const Config& config) {
  const std::string weights = base::path_join(dir, std::string(config.name) + ".bin");
  const std::string model = base::path_join(dir, std::string(config.name) + ".onnx");
  if (!base::write_file_atomic(weights, dncnn::serialize_weights(net))) return "";
  const auto r = base::run_process({"/usr/bin/python3", QUENRA_DNCNN_MODEL_SCRIPT, weights, model}, 300000);
  // The weights go whether or not the script succeeded; the model is left for the caller to
  // delete.
  std::remove(weights.c_str());
  return r.exit_code == 0 ? model : std::string();
}

std::string cell(double ms) {
  if (ms <= 0) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.0f", ms);
  return text;
}

// Both arguments are times, so a value below 1 means ours is faster: 50 ms against 100 ms gives
// 0.50.
std::string ratio(double ours, double theirs) {
  if (ours <= 0 || theirs <= 0) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", ours / theirs);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  const int cores = base::parallel_concurrency();
  char dir_template[] = "/tmp/dncnn_bench_XXXXXX";
  // mkdtemp fills in dir_template and returns a pointer to it, so dir lives as long as the array.
  // When it is null, only our back-end is measured.
  const char* dir = mkdtemp(dir_template);
  std::vector<Subject> subjects;
  for (const Config& config : configs) {
    const dncnn::Network net = random_network(config);
    const std::string prefix = config.name;
    subjects.push_back({prefix + "/ours", std::make_unique<CpuRunner>(net)});
    const std::string model = dir ? write_onnx(net, dir, config) : std::string();
    if (model.empty()) {
      std::printf("%s: python3-onnx unavailable, ONNX Runtime not measured\n", config.name);
      continue;
    }
    std::vector<int> thread_counts{kFilterThreads};
    // On a machine with 8 cores a second entry would register the same name twice; both ORT
    // columns then show the one run.
    if (cores != kFilterThreads) thread_counts.push_back(cores);
    for (const int threads : thread_counts) {
      std::unique_ptr<dncnn::OnnxNetwork> onnx = dncnn::OnnxNetwork::open(model, threads, false);
      if (!onnx) {
        std::printf("%s: ONNX Runtime unavailable, not measured\n", config.name);
        // Leaving the loop, not the config, still reaches the removal of the model file below.
        break;
      }
      subjects.push_back(
          {prefix + "/ort/threads:" + std::to_string(threads), std::make_unique<OnnxRunner>(std::move(onnx))});
    }
    std::remove(model.c_str());
  }
  // rmdir removes only an empty directory, so the weights and models have to be deleted first.
  if (dir) rmdir(dir);
  for (Subject& subject : subjects) {
    // The first pass grows buffers and lets ONNX Runtime plan its memory; it is not timed.
    std::vector<uint16_t> warm = source_mosaic();
    (void)filter_mosaic(*subject.runner, warm);
    // The benchmark keeps a bare pointer, so subjects must own the runners until the run is over.
    // Real time is used because the work is spread over several threads.
    benchmark::RegisterBenchmark(subject.name.c_str(), mosaic_time, subject.runner.get())
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(2);
  }
  bench::RunMediansReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  std::printf(
      "\n| network | ours, %d threads (ms) | ORT %d threads (ms) | ORT %d threads (ms) | ours / ORT %d | ours / ORT %d "
      "|\n",
      cores, kFilterThreads, cores, kFilterThreads, cores);
  std::printf("|---|---|---|---|---|---|\n");
  for (const Config& config : configs) {
    const std::string prefix = config.name;
    const double ours = reporter.real_ms(prefix + "/ours");
    // These names must match the ones given to the subjects above. A figure that is not positive
    // is printed as "-" by cell and ratio.
    const double ort8 = reporter.real_ms(prefix + "/ort/threads:" + std::to_string(kFilterThreads));
    const double ort_all = reporter.real_ms(prefix + "/ort/threads:" + std::to_string(cores));
    std::printf("| %s | %s | %s | %s | %s | %s |\n", config.name, cell(ours).c_str(), cell(ort8).c_str(),
                cell(ort_all).c_str(), ratio(ours, ort8).c_str(), ratio(ours, ort_all).c_str());
  }
  benchmark::Shutdown();
  return 0;
}
