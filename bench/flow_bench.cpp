// The built-in flow: time per pair at three plane sizes and per frame (4 neighbours on all
// cores) for each DIS setting considered, and its end-point error on the synthetic clip, whose
// motion is known. Ends with a markdown table.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/parallel.h"
#include "filters/flow.h"
#include "filters/flow_internal.h"
#include "run_medians.h"
#include "synthetic/synthetic_clip.h"

namespace {

using flow_internal::DisSettings;

struct Candidate {
  const char* name;
  DisSettings settings;
};

// DIS sees the plane halved, so OpenCV's presets appear one scale finer than their own
// (ULTRAFAST and FAST stop at a quarter of the plane, MEDIUM at half), then variations.
const Candidate candidates[] = {
    {"ultrafast", {1, 8, 5, 16, 0}},    {"fast", {1, 8, 4, 16, 5}},          {"medium", {0, 12, 3, 25, 5}},
    {"ultrafast-s2", {2, 8, 5, 16, 0}}, {"ultrafast-vr3", {1, 8, 5, 16, 3}}, {"ultrafast-gd8", {1, 8, 5, 8, 0}},
    {"ultrafast-s0", {0, 8, 5, 16, 0}},
};

struct Size {
  int pw, ph;
};
const Size sizes[] = {{960, 540}, {2048, 1080}, {4096, 2160}};
constexpr int frame_size_index = 1;  // 2048 x 1080: one 4K frame's plane

// Frames 0..4 of the clip; the centre is frame 2, the neighbours the other four, as in a
// five-frame temporal window.
constexpr int window = 5, centre_frame = 2;

// The clip panned faster than its default and two stops under exposed: flow of up to 5 plane
// pixels in dark, noisy planes.
SyntheticClipSettings clip_settings(const Size& size) {
  SyntheticClipSettings s;
  s.width = 2 * size.pw;
  s.height = 2 * size.ph;
  s.frames = window;
  s.pan_x = 5.3f;
  s.pan_y = -2.1f;
  return s;
}
constexpr float exposure = 0.25f;

struct Sequence {
  Size size;
  SyntheticClipSettings clip;
  std::vector<std::vector<uint16_t>> planes;  // one per frame
  std::vector<uint8_t> textured;              // of the centre plane
};

// Where a flow can be judged at all: the clean centre plane's 7 x 7 standard deviation is at
// least three times the noise there (flat sky and the dark door match anywhere nearby).
std::vector<uint8_t> texture_mask(const std::vector<uint16_t>& clean, const Size& size,
                                  const SyntheticClipSettings& clip) {
  std::vector<uint8_t> mask(clean.size(), 0);
  constexpr int r = 3;
  for (int v = r; v < size.ph - r; ++v) {
    for (int u = r; u < size.pw - r; ++u) {
      double sum = 0.0, sum2 = 0.0;
      for (int dv = -r; dv <= r; ++dv) {
        for (int du = -r; du <= r; ++du) {
          const double x = clean[size_t(v + dv) * size_t(size.pw) + size_t(u + du)];
          sum += x;
          sum2 += x * x;
        }
      }
      const double count = (2 * r + 1) * (2 * r + 1), mean = sum / count;
      const double variance = std::max(sum2 / count - mean * mean, 0.0);
      // A plane sample averages two mosaic samples, halving the noise variance.
      const double noise =
          0.5 * (clip.shot_gain * std::max(mean - clip.black_level, 0.0) + clip.read_noise * clip.read_noise);
      mask[size_t(v) * size_t(size.pw) + size_t(u)] = variance >= 9.0 * noise;
    }
  }
  return mask;
}

Sequence make_sequence(const Size& size) {
  Sequence seq{size, clip_settings(size), {}, {}};
  const size_t samples = size_t(seq.clip.width) * size_t(seq.clip.height);
  std::vector<uint16_t> clean(samples), noisy(samples), clean_plane(size_t(size.pw) * size_t(size.ph));
  for (int f = 0; f < window; ++f) {
    render_synthetic_clean_frame(seq.clip, f, clean.data());
    const float black = seq.clip.black_level;
    for (uint16_t& v : clean) v = uint16_t(std::lround(black + (float(v) - black) * exposure));
    add_synthetic_noise(seq.clip, f, clean.data(), noisy.data());
    seq.planes.emplace_back(size_t(size.pw) * size_t(size.ph));
    green_plane(noisy.data(), seq.clip.width, seq.clip.height, seq.planes.back().data());
    if (f == centre_frame) {
      green_plane(clean.data(), seq.clip.width, seq.clip.height, clean_plane.data());
      seq.textured = texture_mask(clean_plane, size, seq.clip);
    }
  }
  return seq;
}

std::vector<Sequence>& sequences() {
  static std::vector<Sequence> all;
  return all;
}

void fail(benchmark::State& state) { state.SkipWithError("builtin flow failed"); }

void pair_time(benchmark::State& state, const Candidate* candidate, const Sequence* seq) {
  const size_t n = size_t(seq->size.pw) * size_t(seq->size.ph);
  std::vector<float> fx(n), fy(n);
  for (auto _ : state) {
    if (flow_internal::builtin_flow_with(candidate->settings, seq->planes[centre_frame].data(),
                                         seq->planes[centre_frame + 1].data(), seq->size.pw, seq->size.ph, fx.data(),
                                         fy.data()) != 0) {
      fail(state);
      break;
    }
    benchmark::DoNotOptimize(fx.data());
  }
}

std::vector<int> neighbour_frames() {
  std::vector<int> frames;
  for (int f = 0; f < window; ++f) {
    if (f != centre_frame) frames.push_back(f);
  }
  return frames;
}

// The neighbours of one frame side by side, as compute_flow runs them.
bool frame_flow(const Candidate& candidate, const Sequence& seq, std::vector<std::vector<float>>& fx,
                std::vector<std::vector<float>>& fy) {
  const std::vector<int> frames = neighbour_frames();
  std::vector<int> status(frames.size());
  base::parallel_for(frames.size(), [&](size_t i) {
    status[i] = flow_internal::builtin_flow_with(candidate.settings, seq.planes[centre_frame].data(),
                                                 seq.planes[size_t(frames[i])].data(), seq.size.pw, seq.size.ph,
                                                 fx[i].data(), fy[i].data());
  });
  return std::all_of(status.begin(), status.end(), [](int s) { return s == 0; });
}

void frame_time(benchmark::State& state, const Candidate* candidate, const Sequence* seq) {
  const size_t n = size_t(seq->size.pw) * size_t(seq->size.ph);
  std::vector<std::vector<float>> fx(window - 1, std::vector<float>(n)), fy = fx;
  for (auto _ : state) {
    if (!frame_flow(*candidate, *seq, fx, fy)) {
      fail(state);
      break;
    }
  }
}

struct EndPointError {
  double all = -1.0, textured = -1.0;
};

// Mean end-point error over the four neighbours against the pan, leaving out a border and
// the moving object's disc in both frames (its motion is its own); over all the rest and over
// its textured part.
EndPointError mean_end_point_error(const Candidate& candidate, const Sequence& seq) {
  const size_t n = size_t(seq.size.pw) * size_t(seq.size.ph);
  std::vector<std::vector<float>> fx(window - 1, std::vector<float>(n)), fy = fx;
  if (!frame_flow(candidate, seq, fx, fy)) return {};
  const std::vector<int> frames = neighbour_frames();
  constexpr int border = 16;
  double sum[2] = {0.0, 0.0};
  size_t count[2] = {0, 0};
  for (size_t i = 0; i < frames.size(); ++i) {
    const int d = frames[i] - centre_frame;
    // Frame f shows the scene shifted by f * pan mosaic pixels: half that in plane pixels.
    const double true_x = 0.5 * d * seq.clip.pan_x, true_y = 0.5 * d * seq.clip.pan_y;
    const SyntheticObject objects[2] = {synthetic_object(seq.clip, centre_frame),
                                        synthetic_object(seq.clip, frames[i])};
    for (int v = border; v < seq.size.ph - border; ++v) {
      for (int u = border; u < seq.size.pw - border; ++u) {
        const double x = 2.0 * u + 1.0, y = 2.0 * v + 1.0;
        const bool on_object = std::any_of(std::begin(objects), std::end(objects), [&](const SyntheticObject& o) {
          return std::hypot(x - o.center_x, y - o.center_y) < o.radius + 24.0;
        });
        if (on_object) continue;
        const size_t k = size_t(v) * size_t(seq.size.pw) + size_t(u);
        const double error = std::hypot(fx[i][k] - true_x, fy[i][k] - true_y);
        for (int m = 0; m <= int(seq.textured[k]); ++m) {
          sum[m] += error;
          ++count[m];
        }
      }
    }
  }
  return {sum[0] / double(count[0]), sum[1] / double(count[1])};
}

std::string pair_name(const Candidate& c, const Size& s) {
  return std::string("pair/") + c.name + "/" + std::to_string(s.pw) + "x" + std::to_string(s.ph);
}
std::string frame_name(const Candidate& c) {
  const Size& s = sizes[frame_size_index];
  return std::string("frame/") + c.name + "/" + std::to_string(s.pw) + "x" + std::to_string(s.ph);
}

std::string cell(double value, int decimals) {
  if (value <= 0.0) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

void print_table(const bench::RunMediansReporter& reporter, const std::vector<EndPointError>& errors) {
  std::printf(
      "\nms per pair (one thread each), ms per frame (4 pairs at 2048x1080 on %d cores), mean end-point\n"
      "error in plane px on the synthetic clip (pan %.2f, %.2f plane px per frame, neighbours at +-1, +-2).\n\n",
      base::parallel_concurrency(), 0.5 * double(clip_settings(sizes[0]).pan_x),
      0.5 * double(clip_settings(sizes[0]).pan_y));
  std::printf(
      "| setting | scale | patch | stride | descent | refine | pair 960x540 | pair 2048x1080 | pair 4096x2160 "
      "| frame 2048x1080 | EPE all | EPE textured |\n");
  std::printf("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
  for (size_t c = 0; c < std::size(candidates); ++c) {
    const Candidate& cand = candidates[c];
    const DisSettings& s = cand.settings;
    std::printf("| %s%s | %d | %d | %d | %d | %d", cand.name,
                s == flow_internal::builtin_dis_settings ? " (built-in)" : "", s.finest_scale, s.patch_size,
                s.patch_stride, s.descent_iterations, s.refinement_iterations);
    for (const Size& size : sizes) std::printf(" | %s", cell(reporter.real_ms(pair_name(cand, size)), 1).c_str());
    std::printf(" | %s | %s | %s |\n", cell(reporter.real_ms(frame_name(cand)), 1).c_str(),
                cell(errors[c].all, 3).c_str(), cell(errors[c].textured, 3).c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  std::printf("rendering the synthetic clip at %zu plane sizes\n", std::size(sizes));
  for (const Size& size : sizes) sequences().push_back(make_sequence(size));

  std::vector<EndPointError> errors;
  int status = 0;
  for (const Candidate& c : candidates) {
    errors.push_back(mean_end_point_error(c, sequences()[frame_size_index]));
    if (errors.back().all < 0.0) status = 1;
  }
  for (const Candidate& c : candidates) {
    for (size_t s = 0; s < std::size(sizes); ++s) {
      benchmark::RegisterBenchmark(pair_name(c, sizes[s]).c_str(), pair_time, &c, &sequences()[s])
          ->UseRealTime()
          ->Unit(benchmark::kMillisecond);
    }
    benchmark::RegisterBenchmark(frame_name(c).c_str(), frame_time, &c, &sequences()[frame_size_index])
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
  }
  bench::RunMediansReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  print_table(reporter, errors);
  benchmark::Shutdown();
  return status;
}
