// Quality and speed of the HQ temporal filter against the other two CPU filters.
//
//   hq_eval CLIP [--centres 6,7,8,9] [--window 15] [--strength 1]
//     CLIP is a make-test-clip directory. For each centre frame, the window's flow is computed
//     as the pipeline computes it (green planes, bilateral prefilter, compute_window_flow) and
//     also taken exactly from the clip's pan; every filter runs with both. Prints raw PSNR
//     (16-bit peak, 16-pixel border left out, mean of per-frame values) for the whole frame and
//     the moving disc, with the gain over the noisy input.
//   hq_eval --time WxH [--window 15] [--runs 5] [--only hq|nlm|bl] [--pan X,Y]
//     Median time per frame of each filter (or one) on a synthetic window of that size, all cores;
//     the scene pans by X,Y mosaic pixels a frame (default make-test-clip's; 0,0: still footage).
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "base/parallel.h"
#include "engine/window_flow.h"
#include "filters/flow.h"
#include "filters/hq_filter.h"
#include "filters/nlm_filter.h"
#include "filters/temporal_cpu.h"
#include "formats/clip.h"
#include "synthetic/synthetic_clip.h"

namespace {

using Frame = std::vector<uint16_t>;
// psnr skips this many pixels along each side. A frame no more than 32 pixels wide or high
// therefore has nothing to count, and psnr then returns its ceiling of about 216 dB.
constexpr int kBorder = 16;
constexpr int kMaxWindow = engine_internal::kMaxWindow;

// Everything build_window needs of a clip. Both sequences are mosaics of width x height samples
// stored row by row without padding, and settings holds the pan and noise figures they were made
// with.
struct Clip {
  int width = 0, height = 0;
  std::vector<Frame> noisy, clean;
  SyntheticClipSettings settings;
};

// Reads every frame of one sequence into memory. The first failed read stops the others through
// the short circuit, but the reader is still closed. On failure frames may hold buffers that were
// never filled, so callers must drop the result.
bool read_sequence(const std::string& path, std::vector<Frame>& frames, int& width, int& height) {
  ClipReader reader{};
  if (clip_open(&reader, path.c_str()) != 0) return false;
  width = reader.width;
  height = reader.height;
  frames.assign(size_t(reader.frame_count), Frame(size_t(width) * size_t(height)));
  bool ok = true;
  for (Frame& f : frames) ok = ok && clip_read_frame(&reader, f.data()) == 0;
  clip_close(&reader);
  return ok;
}

// clip.txt is read as pairs of a word and a number until the first pair that does not parse. A key
// that is absent reads as 0, because operator[] inserts it.
bool read_clip(const std::string& dir, Clip& clip) {
  std::ifstream text(dir + "/clip.txt");
  std::map<std::string, double> kv;
  std::string key;
  double value;
  while (text >> key >> value) kv[key] = value;
  SyntheticClipSettings& s = clip.settings;
  s.width = int(kv["width"]);
  s.height = int(kv["height"]);
  s.frames = int(kv["frames"]);
  s.black_level = float(kv["black_level"]);
  s.shot_gain = float(kv["shot_gain"]);
  s.read_noise = float(kv["read_noise"]);
  s.pan_x = float(kv["pan_x"]);
  s.pan_y = float(kv["pan_y"]);
  // The frame size comes from the noisy sequence, not from clip.txt. The clean one must match it,
  // since psnr indexes both with the same offset.
  int w2 = 0, h2 = 0;
  return read_sequence(dir + "/noisy", clip.noisy, clip.width, clip.height) &&
         read_sequence(dir + "/clean", clip.clean, w2, h2) && w2 == clip.width && h2 == clip.height;
}

// Per-frame PSNR inside the border, optionally restricted to the moving disc.
double psnr(const Frame& clean, const Frame& test, int width, int height, const SyntheticObject* disc) {
  double sum = 0.0;
  size_t n = 0;
  for (int y = kBorder; y < height - kBorder; ++y)
    for (int x = kBorder; x < width - kBorder; ++x) {
      // Adding 0.5 measures from the pixel's centre. Without a disc every pixel inside the border
      // counts.
      if (disc && std::hypot(x + 0.5 - disc->center_x, y + 0.5 - disc->center_y) > disc->radius) continue;
      const size_t i = size_t(y) * size_t(width) + size_t(x);
      const double d = double(clean[i]) - double(test[i]);
      sum += d * d;
      ++n;
    }
  // A mean squared error of 10000 gives 96.33 - 40 = 56.33 dB. The floor of 1e-12 keeps identical
  // frames finite, at about 216 dB, and the floor of 1 on n avoids dividing by zero when no pixel
  // qualified.
  return 10.0 * std::log10(65535.0 * 65535.0 / std::max(sum / double(std::max<size_t>(n, 1)), 1e-12));
}

// One centre's window: frames, and flows (null where none).
struct Window {
  // count is the number of frames really present and centre the index of the centre frame among
  // them, not in the clip. frames points into the Clip's noisy frames and exact_x and exact_y into
  // exact_storage, so the Clip has to outlive the Window and exact_storage must not be resized
  // afterwards.
  int count = 0, centre = 0;
  std::vector<const uint16_t*> frames;
  engine_internal::FlowSet builtin;     // as the pipeline computes it for bl and nlm
  engine_internal::FlowSet builtin_hq;  // and for hq: every neighbour computed
  std::vector<std::vector<float>> exact_storage;
  std::vector<const float*> exact_x, exact_y;
};

// Cuts the window at the ends of the clip instead of repeating frames. Centre 6 with a window of
// 15 in a 20-frame clip has half 7, so it takes frames 0 to 13: count is 14 and centre 6.
void build_window(const Clip& clip, int centre_frame, int window, Window& w) {
  const int half = window / 2;
  const int first = std::max(centre_frame - half, 0);
  const int last = std::min(centre_frame + half, int(clip.noisy.size()) - 1);
  w.count = last - first + 1;
  w.centre = centre_frame - first;
  const int pw = clip.width / 2, ph = clip.height / 2;
  const size_t plane = size_t(pw) * size_t(ph);
  w.frames.clear();
  std::vector<std::vector<uint16_t>> planes(size_t(w.count), std::vector<uint16_t>(plane));
  std::vector<const uint16_t*> plane_ptrs;
  // One noise estimate, from the unfiltered centre frame, serves the prefilter of all planes.
  const float sigma = nlm_estimate_sigma(clip.noisy[size_t(centre_frame)].data(), clip.width, clip.height);
  for (int i = 0; i < w.count; ++i) {
    const Frame& f = clip.noisy[size_t(first + i)];
    w.frames.push_back(f.data());
    green_plane(f.data(), clip.width, clip.height, planes[size_t(i)].data());
    // Only the planes are smoothed, in place. The filters later get the untouched mosaics through
    // w.frames. The pointer kept below stays valid because planes was given its full size before
    // the loop.
    bilateral_prefilter(planes[size_t(i)].data(), pw, ph, sigma);
    plane_ptrs.push_back(planes[size_t(i)].data());
  }
  w.builtin.allocate(plane);
  w.builtin_hq.allocate(plane);
  FlowScratch scratch;
  // The two calls differ in their radius alone. No neighbour is as far off as kMaxWindow, since
  // main limits the whole window to that, so the second call covers all of them for hq.
  if (engine_internal::compute_window_flow(scratch, plane_ptrs.data(), w.count, w.centre, pw, ph,
                                           engine_internal::kComputedFlowRadius, w.builtin) != 0 ||
      engine_internal::compute_window_flow(scratch, plane_ptrs.data(), w.count, w.centre, pw, ph, kMaxWindow,
                                           w.builtin_hq) != 0)
    std::fprintf(stderr, "hq_eval: flow failed\n");
  // Frame i owns entries 2i (x) and 2i + 1 (y). The outer vector gets its final size first, so the
  // pointers taken below stay good. The centre frame keeps null pointers for both.
  w.exact_storage.assign(size_t(2 * w.count), {});
  w.exact_x.assign(size_t(w.count), nullptr);
  w.exact_y.assign(size_t(w.count), nullptr);
  for (int i = 0; i < w.count; ++i) {
    if (i == w.centre) continue;
    const float k = float(i - w.centre);
    // The pan is in mosaic pixels per frame and the flow in plane pixels, hence the half. With
    // pan_x 4, the neighbour two frames earlier gets -2 * 4 * 0.5 = -4 everywhere. One value fills
    // the plane, so it is exact for the background, while the moving disc has a motion of its own.
    w.exact_storage[size_t(2 * i)].assign(plane, k * clip.settings.pan_x * 0.5f);
    w.exact_storage[size_t(2 * i + 1)].assign(plane, k * clip.settings.pan_y * 0.5f);
    w.exact_x[size_t(i)] = w.exact_storage[size_t(2 * i)].data();
    w.exact_y[size_t(i)] = w.exact_storage[size_t(2 * i + 1)].data();
  }
}

// User plus system time of the whole process so far, milliseconds: on a shared machine the
// wall time says little, the CPU time spent says what a frame costs.
double process_cpu_ms() {
  // RUSAGE_SELF adds up all threads, so a parallel filter can show more CPU time than wall time.
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto ms = [](const timeval& t) { return double(t.tv_sec) * 1e3 + double(t.tv_usec) * 1e-3; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

enum class Method { hq, nlm, tf };
// These names are both the row labels and the values --only is compared with, so tf is selected as
// bl.
const char* method_name(Method m) { return m == Method::hq ? "hq" : (m == Method::nlm ? "nlm" : "bl"); }
const engine_internal::FlowSet& builtin_flow(const Window& w, Method m) {
  return m == Method::hq ? w.builtin_hq : w.builtin;
}

// Runs one filter on a prepared window and writes the full frame to out. strength reaches hq
// alone, and the noise model reaches hq and bl. The sigma estimate comes before the choice of
// method, so it is part of every measured time.
void run_method(Method m, const std::vector<const uint16_t*>& frames, const float* const* fx, const float* const* fy,
                int count, int centre, int width, int height, const HqNoiseModel& noise, float strength,
                uint16_t* out) {
  const float sigma = nlm_estimate_sigma(frames[size_t(centre)], width, height);
  if (m == Method::hq) {
    hq_filter(out, frames.data(), fx, fy, count, centre, width, height, noise, strength);
  } else if (m == Method::nlm) {
    // As the engine shapes it for a clip whose red gain exceeds green's.
    const NlmShape shape{1.2f, 2.0f, 1.5f};
    nlm_filter(out, frames.data(), fx, fy, count, centre, width, height, 1.5f, sigma, &shape);
  } else {
    // Frame i goes into slot i and none is marked as denoised, so bl sees noisy input only, like
    // the other two. cpu_tf_init must have run before with this frame size and at least count
    // slots. The copying is part of the measured time.
    std::vector<int> slot_of(static_cast<size_t>(count)), use_denoised(static_cast<size_t>(count), 0);
    const size_t pixels = size_t(width) * size_t(height);
    for (int i = 0; i < count; ++i) {
      slot_of[size_t(i)] = i;
      std::memcpy(cpu_tf_frame_slot(i), frames[size_t(i)], pixels * sizeof(uint16_t));
    }
    cpu_tf_filter(out, slot_of.data(), use_denoised.data(), fx, fy, count, centre, width, height, sigma,
                  noise.black_level, noise.shot_gain, noise.read_noise, 14);
  }
}

// Reads integers separated by commas.
std::vector<int> parse_list(const char* text) {
  std::vector<int> values;
  for (const char* p = text; *p;) {
    char* end = nullptr;
    values.push_back(int(std::strtol(p, &end, 10)));
    p = *end == ',' ? end + 1 : end;
    // Anything but a comma after a number ends the list, so "6,7x8" gives 6 and 7. Without this
    // stop strtol would stay on the x for ever.
    if (end == p && *p) break;
  }
  return values;
}

// centres is taken by value because an empty list is filled in here.
int evaluate(const std::string& dir, std::vector<int> centres, int window, float strength) {
  Clip clip;
  if (!read_clip(dir, clip)) {
    std::fprintf(stderr, "hq_eval: cannot read clip %s\n", dir.c_str());
    return 1;
  }
  // The default takes the centres whose window fits entirely: 20 frames and a window of 15 give 7
  // to 12. Centres named on the command line may lie nearer the ends and then get a shortened
  // window.
  if (centres.empty())
    for (int f = window / 2; f + window / 2 < int(clip.noisy.size()); ++f) centres.push_back(f);
  const HqNoiseModel noise{clip.settings.black_level, clip.settings.shot_gain, clip.settings.read_noise};
  // Done once for the largest window, so the slots suffice for each centre.
  if (!cpu_tf_init(kMaxWindow, clip.width, clip.height)) return 1;
  const Method methods[] = {Method::hq, Method::nlm, Method::tf};
  // [method][exact][0 all, 1 object]
  double gains[3][2][2] = {}, noisy_sum[2] = {};
  Frame out(size_t(clip.width) * size_t(clip.height));
  for (const int f : centres) {
    Window w;
    build_window(clip, f, window, w);
    const SyntheticObject disc = synthetic_object(clip.settings, f);
    const Frame& clean = clip.clean[size_t(f)];
    // The noisy input's own PSNR is the reference for all six runs on this centre.
    const double base_all = psnr(clean, clip.noisy[size_t(f)], clip.width, clip.height, nullptr);
    const double base_obj = psnr(clean, clip.noisy[size_t(f)], clip.width, clip.height, &disc);
    noisy_sum[0] += base_all;
    noisy_sum[1] += base_obj;
    // Each method runs with both flows on the same frames, so the difference between its two rows
    // comes from the flow alone.
    for (int mi = 0; mi < 3; ++mi)
      for (int exact = 0; exact < 2; ++exact) {
        const float* const* fx = exact ? w.exact_x.data() : builtin_flow(w, methods[mi]).fx.data();
        const float* const* fy = exact ? w.exact_y.data() : builtin_flow(w, methods[mi]).fy.data();
        run_method(methods[mi], w.frames, fx, fy, w.count, w.centre, clip.width, clip.height, noise, strength,
                   out.data());
        // Gains are differences in dB summed per centre and divided by n at the end, which makes
        // them a mean of per-frame values and not the gain of pooled errors.
        gains[mi][exact][0] += psnr(clean, out, clip.width, clip.height, nullptr) - base_all;
        gains[mi][exact][1] += psnr(clean, out, clip.width, clip.height, &disc) - base_obj;
      }
  }
  const double n = double(centres.size());
  std::printf("clip %s: %dx%d pan (%g,%g) gain %g read %g; noisy PSNR %.2f dB (object %.2f); %zu centres\n",
              dir.c_str(), clip.width, clip.height, double(clip.settings.pan_x), double(clip.settings.pan_y),
              double(clip.settings.shot_gain), double(clip.settings.read_noise), noisy_sum[0] / n, noisy_sum[1] / n,
              centres.size());
  for (int mi = 0; mi < 3; ++mi)
    for (int exact = 0; exact < 2; ++exact)
      std::printf("RESULT %-4s %-7s gain %+6.2f dB  object %+6.2f dB\n", method_name(methods[mi]),
                  exact ? "exact" : "builtin", gains[mi][exact][0] / n, gains[mi][exact][1] / n);
  return 0;
}

// Times the filters with the computed flows only. Rendering, prefilter and flow happen before the
// clock starts.
int time_filters(int width, int height, int window, int runs, const std::string& only, const float* pan) {
  SyntheticClipSettings s;
  s.width = width;
  s.height = height;
  // A null pan leaves the pan of the default settings in place.
  if (pan != nullptr) {
    s.pan_x = pan[0];
    s.pan_y = pan[1];
  }
  s.frames = window;
  std::vector<Frame> frames(size_t(window), Frame(size_t(width) * size_t(height)));
  Frame clean(frames[0].size());
  for (int i = 0; i < window; ++i) {
    render_synthetic_clean_frame(s, i, clean.data());
    add_synthetic_noise(s, i, clean.data(), frames[size_t(i)].data());
  }
  Clip clip;
  clip.width = width;
  clip.height = height;
  // The clean frames stay empty, as build_window reads just the noisy frames, the size and the
  // settings.
  clip.noisy = frames;
  clip.settings = s;
  Window w;
  build_window(clip, window / 2, window, w);
  if (!cpu_tf_init(kMaxWindow, width, height)) return 1;
  const HqNoiseModel noise{s.black_level, s.shot_gain, s.read_noise};
  Frame out(clean.size());
  std::printf("%dx%d, window %d, %d threads\n", width, height, w.count, base::parallel_concurrency());
  for (const Method m : {Method::hq, Method::nlm, Method::tf}) {
    if (!only.empty() && only != method_name(m)) continue;
    std::vector<double> wall, cpu;
    // One run more than asked for, because the first is thrown away.
    for (int r = 0; r < runs + 1; ++r) {
      const double cpu_start = process_cpu_ms();
      const auto start = std::chrono::steady_clock::now();
      run_method(m, w.frames, builtin_flow(w, m).fx.data(), builtin_flow(w, m).fy.data(), w.count, w.centre, width,
                 height, noise, 1.0f, out.data());
      const double t = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      if (r == 0) continue;  // the first run builds tables and buffers
      wall.push_back(t);
      cpu.push_back(process_cpu_ms() - cpu_start);
    }
    // The middle element after sorting: index 2 of 5 runs. With an even number it is the upper of
    // the two middle values. main keeps runs at 1 or more, so the lists are never empty here.
    std::sort(wall.begin(), wall.end());
    std::sort(cpu.begin(), cpu.end());
    std::printf("TIME %-4s wall %8.1f ms, cpu %8.1f ms per frame (medians of %d)\n", method_name(m),
                wall[wall.size() / 2], cpu[cpu.size() / 2], runs);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string clip, size, only, pan;
  std::vector<int> centres;
  int window = 15, runs = 5;
  float strength = 1.0f;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // An option at the end of the line gets an empty string. Numbers then read as 0, which the
    // limits below turn into a window of 1 or a single run. A word that is no option is taken as
    // the clip directory, and the last one wins.
    const char* next = i + 1 < argc ? argv[i + 1] : "";
    if (a == "--centres")
      centres = parse_list(next), ++i;
    else if (a == "--window")
      window = std::atoi(next), ++i;
    else if (a == "--strength")
      strength = float(std::atof(next)), ++i;
    else if (a == "--time")
      size = next, ++i;
    else if (a == "--only")
      only = next, ++i;
    else if (a == "--pan")
      pan = next, ++i;
    else if (a == "--runs")
      runs = std::max(std::atoi(next), 1), ++i;
    else
      clip = a;
  }
  window = std::clamp(window, 1, kMaxWindow);
  // --time takes precedence over a clip directory, and --pan and --only matter only here.
  if (!size.empty()) {
    int w = 0, h = 0;
    if (std::sscanf(size.c_str(), "%dx%d", &w, &h) != 2 || w < 16 || h < 16) return 2;
    // Leaving out --pan is not the same as 0,0: the first passes null and keeps the default
    // motion, the second gives still footage.
    float motion[2] = {};
    if (!pan.empty() && std::sscanf(pan.c_str(), "%f,%f", &motion[0], &motion[1]) != 2) return 2;
    return time_filters(w, h, window, runs, only, pan.empty() ? nullptr : motion);
  }
  if (clip.empty()) {
    std::fprintf(stderr, "usage: hq_eval CLIP [--centres a,b] [--window N] [--strength S] | --time WxH\n");
    return 2;
  }
  return evaluate(clip, centres, window, strength);
}
