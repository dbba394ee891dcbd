/*
 * Checks the table that maps a mode number to a temporal filter, first its descriptive fields and
 * then its run functions. A small synthetic window is filtered twice per mode: directly with
 * literal arguments, then through the selected row with a TemporalJob, and the outputs must be
 * equal. The frame ring has to be initialised and filled before the bilateral case, since that
 * filter gets slot numbers instead of frame pointers.
 */
#include "engine/temporal_filters.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/job_settings.h"
#include "engine/temporal_dispatch.h"
#include "engine/window_flow.h"
#include "filters/hq_filter.h"
#include "filters/nlm_filter.h"
#include "filters/temporal_cpu.h"

namespace {

using engine_internal::temporal_filter_for;
using engine_internal::TemporalFilter;

// What the pipeline's branches on the mode chose before the table: 2 the VST bilateral filter,
// 3 HQ, every other code guided NLM.
struct Expected {
  // The three constants below fill these fields by position, so the order here must match their
  // initialisers; adjacent bools would swap without a compile error.
  const char* name;
  const char* tag;
  int flow_radius;
  bool reads_denoised, flow_before_filter, guided_pass, fits_noise_model;
  int scratch_frames, scratch_planes;
};
constexpr Expected kBilateral{
    "VST+Bilateral", "BL", engine_internal::kComputedFlowRadius, true, true, false, false, 0, 0};
constexpr Expected kHq{"HQ", "HQ", engine_internal::kMaxWindow, false, false, false, true, 0, 48};
constexpr Expected kNlm{"guided-NLM", "NLM", engine_internal::kComputedFlowRadius, true, false, true, false, 4, 0};

TEST(TemporalFilters, EveryModeSelectsTheRowTheModeBranchesChose) {
  // Codes other than 2 and 3, including a negative one and both int limits, must land on the NLM
  // row.
  const struct {
    int tf_mode;
    Expected expected;
  } cases[] = {{2, kBilateral}, {3, kHq},   {0, kNlm},       {1, kNlm},      {4, kNlm},
               {-1, kNlm},      {99, kNlm}, {INT_MIN, kNlm}, {INT_MAX, kNlm}};
  for (const auto& c : cases) {
    const TemporalFilter& f = temporal_filter_for(c.tf_mode);
    const Expected& e = c.expected;
    SCOPED_TRACE("tfMode " + std::to_string(c.tf_mode));
    EXPECT_STREQ(f.name, e.name);
    EXPECT_STREQ(f.tag, e.tag);
    EXPECT_EQ(f.flow_radius, e.flow_radius);
    EXPECT_EQ(f.reads_denoised, e.reads_denoised);
    EXPECT_EQ(f.flow_before_filter, e.flow_before_filter);
    EXPECT_EQ(f.guided_pass, e.guided_pass);
    EXPECT_EQ(f.fits_noise_model, e.fits_noise_model);
    EXPECT_EQ(f.scratch_frames, e.scratch_frames);
    EXPECT_EQ(f.scratch_planes, e.scratch_planes);
    EXPECT_NE(f.run, nullptr);
  }
  // One row per mode: a second row of a mode would never be chosen.
  const auto rows = engine_internal::temporal_filters();
  // j starts after i, so each pair is compared once and a row never meets itself.
  for (size_t i = 0; i < rows.size(); ++i)
    for (size_t j = i + 1; j < rows.size(); ++j) EXPECT_NE(rows[i].tf_mode, rows[j].tf_mode);
}

// A small noisy window with a still scene and zero flow everywhere.
struct Window {
  static constexpr int kWidth = 32, kHeight = 24, kCount = 3, kCentre = 1;
  std::vector<std::vector<uint16_t>> frames;
  // One value per 2 x 2 block of the frame, 16 x 12 = 192; the same zeros serve as x and y flow of
  // both neighbours.
  std::vector<float> zero_flow = std::vector<float>(size_t(kWidth / 2) * size_t(kHeight / 2), 0.0f);
  std::vector<const uint16_t*> frame_of;
  std::vector<const float*> fx, fy;

  Window() {
    std::mt19937 rng(5);
    std::normal_distribution<float> noise(0.0f, 300.0f);
    for (int i = 0; i < kCount; ++i) {
      std::vector<uint16_t> f(size_t(kWidth) * size_t(kHeight));
      // A ramp along the row, from 12000 at column 0 to 13240 at column 31, plus noise. Clamping
      // comes before the cast because converting an out-of-range float to uint16_t is undefined.
      for (size_t k = 0; k < f.size(); ++k)
        f[k] = uint16_t(std::clamp(12000.0f + 40.0f * float(k % kWidth) + noise(rng), 0.0f, 65535.0f));
      frames.push_back(std::move(f));
    }
    // These pointers lead into this object's own vectors, so a copied Window would still refer to
    // the original's frames. The centre gets null flow.
    for (int i = 0; i < kCount; ++i) {
      frame_of.push_back(frames[size_t(i)].data());
      const bool flow = i != kCentre;
      fx.push_back(flow ? zero_flow.data() : nullptr);
      fy.push_back(flow ? zero_flow.data() : nullptr);
    }
  }
  TemporalWindow window() const { return {frame_of.data(), fx.data(), fy.data(), kCount, kCentre, kWidth, kHeight}; }
};

// Each row's run hands the job's numbers to its filter in the filter's own order.
TEST(TemporalFilters, EachRunCallsItsFilterWithTheJobsNumbers) {
  const Window w;
  const size_t samples = size_t(Window::kWidth) * size_t(Window::kHeight);
  // Window position i sits in ring slot i, and no position is marked denoised.
  int slot_of[Window::kCount] = {0, 1, 2}, use_denoised[Window::kCount] = {0, 0, 0};
  ASSERT_EQ(tf_ring_init(Window::kCount, Window::kWidth, Window::kHeight), 0);
  for (int i = 0; i < Window::kCount; ++i)
    std::memcpy(tf_frame_slot(i), w.frames[size_t(i)].data(), samples * sizeof(uint16_t));
  const NlmShape shape{1.2f, 2.0f, 1.5f};
  const SensorNoise noise{6000.0f, 150.0f, 500.0f};
  engine_internal::TemporalScratch scratch;
  const engine_internal::TemporalJob job{noise, 60000.0f, 2.0f, 250.0f, shape, 1, slot_of, use_denoised, &scratch};

  std::vector<uint16_t> expected(samples), actual(samples);
  const struct {
    int tf_mode;
    // Lambdas without captures convert to this plain function pointer, which is why they repeat
    // the job's numbers as literals.
    void (*direct)(uint16_t*, const Window&, int*, int*, const NlmShape&);
  } cases[] = {
      {2,
       [](uint16_t* out, const Window& win, int* slots, int* denoised, const NlmShape&) {
         cpu_tf_filter(out, slots, denoised, win.fx.data(), win.fy.data(), Window::kCount, Window::kCentre,
                       Window::kWidth, Window::kHeight, 250.0f, 6000.0f, 150.0f, 500.0f, 1);
       }},
      {3,
       [](uint16_t* out, const Window& win, int*, int*, const NlmShape&) {
         // The job's strength of 2.0 is divided by the default before HQ gets it; the slot
         // arguments go unused because this filter reads frames by pointer.
         hq_filter(out, win.frame_of.data(), win.fx.data(), win.fy.data(), Window::kCount, Window::kCentre,
                   Window::kWidth, Window::kHeight, HqNoiseModel{6000.0f, 150.0f, 500.0f, 60000.0f},
                   2.0f / kDefaultStrength);
       }},
      {0,
       [](uint16_t* out, const Window& win, int*, int*, const NlmShape& s) {
         nlm_filter(out, win.frame_of.data(), win.fx.data(), win.fy.data(), Window::kCount, Window::kCentre,
                    Window::kWidth, Window::kHeight, 2.0f, 250.0f, &s);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("tfMode " + std::to_string(c.tf_mode));
    c.direct(expected.data(), w, slot_of, use_denoised, shape);
    temporal_filter_for(c.tf_mode).run(actual.data(), w.window(), job);
    EXPECT_EQ(actual, expected);
    // Rules out a match in which both calls merely copied the centre frame.
    EXPECT_NE(actual, w.frames[size_t(Window::kCentre)]) << "the filter left the frame as it was";
  }
}

}  // namespace
