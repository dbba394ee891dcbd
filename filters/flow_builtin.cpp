// The built-in flow: OpenCV's DIS on 8-bit renderings of the planes. It needs no model file
// and no GPU, so it works on every machine.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <opencv2/core.hpp>
#include <opencv2/video/tracking.hpp>
#include <string>
#include <vector>

#include "base/diag.h"
#include "base/parallel.h"
#include "filters/flow_internal.h"

namespace flow_internal {

// OpenCV's ULTRAFAST layout (patch 8, stride 5, no variational refinement, stopping at a
// quarter of the plane) with 8 descent iterations instead of 16. Only this family keeps 4
// pairs at 2048 x 1080 under 100 ms; stopping one level coarser doubles the error on a warp,
// and 8 iterations drift less than 16 in flat noisy areas (bench/flow_bench).
const DisSettings builtin_dis_settings = {1, 8, 5, 8, 0};

// Everything one pair needs, kept between calls so the 8-bit images are allocated once per
// plane size; the DIS object is made anew for every pair.
struct FlowWorkspace {
  cv::Ptr<cv::DISOpticalFlow> dis;
  cv::Mat centre8, neighbour8, flow;  // the flow is at half size, interleaved x, y
  std::vector<uint8_t> curve;
};

}  // namespace flow_internal

struct FlowScratch::Slots {
  base::PerThread<flow_internal::FlowWorkspace> workspaces;
};

namespace flow_internal {

namespace {

// DIS splits every level into getNumThreads() stripes that do not share propagation, so the
// flow depends on that count. One stripe makes it the same on every machine and under any
// thread limit; the parallelism comes from running the pairs of a frame side by side.
void fix_opencv_threading() {
  static std::once_flag once;
  std::call_once(once, [] { cv::setNumThreads(1); });
}

// A new DIS object for every pair: OpenCV 4.6 keeps per-level buffers sized for the first
// image's pyramid and overruns them when a later image needs more levels, and a reused object
// carries state from its last pair into the next, so the flow would depend on which pairs a
// workspace served before (and with that on the thread count).
void configure(FlowWorkspace& w, const DisSettings& s) {
  w.dis = cv::DISOpticalFlow::create(cv::DISOpticalFlow::PRESET_FAST);
  w.dis->setFinestScale(s.finest_scale);
  w.dis->setPatchSize(s.patch_size);
  w.dis->setPatchStride(s.patch_stride);
  w.dis->setGradientDescentIterations(s.descent_iterations);
  w.dis->setVariationalRefinementIterations(s.refinement_iterations);
}

// The 0.1 % and 99.9 % points of the plane, from every second sample of every second row:
// the range the curve spreads over 0..255, safe from hot pixels and clipped highlights.
void robust_range(const uint16_t* plane, int pw, int ph, int& low, int& high) {
  std::vector<uint32_t> histogram(65536, 0);
  const int step = pw >= 64 && ph >= 64 ? 2 : 1;
  size_t samples = 0;
  for (int v = 0; v < ph; v += step) {
    const uint16_t* row = plane + size_t(v) * size_t(pw);
    for (int u = 0; u < pw; u += step) ++histogram[row[u]];
    samples += size_t((pw + step - 1) / step);
  }
  const size_t low_rank = samples / 1000, high_rank = samples - 1 - samples / 1000;
  size_t seen = 0;
  low = -1;
  for (int value = 0; value < 65536; ++value) {
    seen += histogram[size_t(value)];
    if (low < 0 && seen > low_rank) low = value;
    if (seen > high_rank) {
      high = value;
      return;
    }
  }
  high = 65535;
}

// Square root of the level above the robust floor. Poisson-Gaussian noise has variance
// gain * (x - black) + read^2, which a square root makes level-independent when taken from
// black - read^2 / gain; the 0.1 % point of a camera plane sits close to that (a few read
// sigmas below black), so shadows keep their texture instead of collapsing into a few codes.
void build_curve(int low, int high, std::vector<uint8_t>& curve) {
  curve.resize(size_t(high - low) + 1);
  const double span = std::max(high - low, 1);
  for (int i = 0; i <= high - low; ++i) curve[size_t(i)] = uint8_t(std::lround(255.0 * std::sqrt(i / span)));
}

// DIS runs on the plane halved in each direction: a 2 x 2 mean halves the noise, and DIS's
// own finest levels are coarser than that anyway, so a quarter of the pixels costs nothing in
// accuracy. Odd sizes repeat the last row or column.
int half(int n) { return (n + 1) / 2; }

void render_half(const uint16_t* plane, int pw, int ph, int low, const std::vector<uint8_t>& curve, cv::Mat& out) {
  const int hw = half(pw), hh = half(ph);
  out.create(hh, hw, CV_8UC1);
  const int top = int(curve.size()) - 1;
  for (int j = 0; j < hh; ++j) {
    const uint16_t* r0 = plane + size_t(2 * j) * size_t(pw);
    const uint16_t* r1 = plane + size_t(std::min(2 * j + 1, ph - 1)) * size_t(pw);
    uint8_t* o = out.ptr<uint8_t>(j);
    for (int k = 0; k < hw; ++k) {
      const int c0 = 2 * k, c1 = std::min(2 * k + 1, pw - 1);
      const int mean = (r0[c0] + r0[c1] + r1[c0] + r1[c1] + 2) >> 2;
      o[k] = curve[size_t(std::clamp(mean - low, 0, top))];
    }
  }
}

// Bilinear from the half plane, whose sample j is centred on plane position 2j + 1, so plane
// sample u (centre u + 0.5) reads half position u / 2 - 0.25; vectors double in length.
void expand_flow(const cv::Mat& flow, int pw, int ph, float* fx, float* fy) {
  const int hw = flow.cols, hh = flow.rows;
  const size_t columns = size_t(pw);
  std::vector<int> k0(columns), k1(columns);
  std::vector<float> tk(columns);
  for (int u = 0; u < pw; ++u) {
    const float x = std::clamp(0.5f * float(u) - 0.25f, 0.0f, float(hw - 1));
    k0[size_t(u)] = int(x);
    k1[size_t(u)] = std::min(k0[size_t(u)] + 1, hw - 1);
    tk[size_t(u)] = x - float(k0[size_t(u)]);
  }
  for (int v = 0; v < ph; ++v) {
    const float y = std::clamp(0.5f * float(v) - 0.25f, 0.0f, float(hh - 1));
    const int j0 = int(y), j1 = std::min(j0 + 1, hh - 1);
    const float tj = y - float(j0);
    const float* a = flow.ptr<float>(j0);
    const float* b = flow.ptr<float>(j1);
    float* x_out = fx + size_t(v) * size_t(pw);
    float* y_out = fy + size_t(v) * size_t(pw);
    for (int u = 0; u < pw; ++u) {
      const size_t i0 = size_t(2 * k0[size_t(u)]), i1 = size_t(2 * k1[size_t(u)]);
      const float t = tk[size_t(u)];
      for (int c = 0; c < 2; ++c) {
        const float top_row = a[i0 + size_t(c)] + t * (a[i1 + size_t(c)] - a[i0 + size_t(c)]);
        const float bottom_row = b[i0 + size_t(c)] + t * (b[i1 + size_t(c)] - b[i0 + size_t(c)]);
        (c == 0 ? x_out : y_out)[u] = 2.0f * (top_row + tj * (bottom_row - top_row));
      }
    }
  }
}

void report_failure(const char* what) {
  // OpenCV's messages end in a newline; the diagnostic is one line.
  const std::string text(what, strcspn(what, "\n"));
  base::diag("OF: built-in flow failed: %s\n", text.c_str());
}

}  // namespace

int builtin_flow_in(FlowWorkspace& w, const DisSettings& settings, const uint16_t* centre, const uint16_t* neighbour,
                    int pw, int ph, float* fx, float* fy) {
  if (!centre || !neighbour || !fx || !fy || pw <= 0 || ph <= 0) {
    report_failure("no planes");
    return -1;
  }
  try {
    fix_opencv_threading();
    configure(w, settings);
    int low = 0, high = 0;
    robust_range(centre, pw, ph, low, high);
    build_curve(low, high, w.curve);
    render_half(centre, pw, ph, low, w.curve, w.centre8);
    render_half(neighbour, pw, ph, low, w.curve, w.neighbour8);
    // DIS takes a flow of the right size as its starting guess: the last pair's must not leak
    // into this one.
    w.flow.release();
    // DIS: centre8(p) matches neighbour8(p + flow), the direction the flow planes use.
    w.dis->calc(w.centre8, w.neighbour8, w.flow);
    expand_flow(w.flow, pw, ph, fx, fy);
    return 0;
  } catch (const std::exception& e) {
    report_failure(e.what());
  } catch (...) {
    report_failure("unknown exception");
  }
  return -1;
}

int for_each_pair(FlowScratch& scratch, int n, const std::function<void(size_t, FlowWorkspace&)>& body) {
  base::PerThread<FlowWorkspace>& workspaces = scratch.slots().workspaces;
  // One workspace per pair in flight at most, as many as the call has pairs.
  return base::parallel_run_capped(
      size_t(std::max(n, 0)), n,
      [&](int threads) {
        try {
          workspaces.resize(threads);
          return 0;
        } catch (const std::bad_alloc&) {
          report_failure("out of memory");
          return -1;
        }
      },
      [&](size_t pair, int thread) {
        body(pair, workspaces[thread]);
        return 0;
      });
}

int builtin_flow_with(const DisSettings& settings, const uint16_t* centre, const uint16_t* neighbour, int pw, int ph,
                      float* fx, float* fy) {
  static std::mutex mutex;
  static FlowWorkspace workspace;
  const std::lock_guard<std::mutex> lock(mutex);
  return builtin_flow_in(workspace, settings, centre, neighbour, pw, ph, fx, fy);
}

int builtin_flow(const uint16_t* centre, const uint16_t* neighbour, int pw, int ph, float* fx, float* fy) {
  return builtin_flow_with(builtin_dis_settings, centre, neighbour, pw, ph, fx, fy);
}

}  // namespace flow_internal

FlowScratch::FlowScratch() : slots_(std::make_unique<Slots>()) {}
FlowScratch::~FlowScratch() = default;
FlowScratch::FlowScratch(FlowScratch&&) noexcept = default;
FlowScratch& FlowScratch::operator=(FlowScratch&&) noexcept = default;
