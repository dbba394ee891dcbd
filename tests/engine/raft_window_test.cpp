// RAFT through the engine's window flow at a real plane size: the window's pairs run in
// parallel on the pool while each pair nests further parallel loops (input preparation,
// resampling), so a lock held across pool work deadlocks here.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/parallel.h"
#include "engine/window_flow.h"
#include "filters/flow.h"
#include "tests/filters/test_models.h"
#include "tests/support/peers.h"
#include "tests/support/scoped_env.h"

namespace {

using engine_internal::FlowSet;

constexpr int kPw = 960, kPh = 540;  // the green plane of a 1920 x 1080 mosaic
// The default window of the HQ filter, which asks flow for every neighbour.
constexpr int kFrames = 15;
constexpr int kClips = 6;
// Far beyond a working run (seconds; half a minute under ASan): only a deadlock gets there.
constexpr auto kDeadlockGuard = std::chrono::seconds(600);

std::vector<uint16_t> textured_plane(double shift) {
  std::vector<uint16_t> plane(size_t(kPw) * kPh);
  for (int v = 0; v < kPh; ++v)
    for (int u = 0; u < kPw; ++u) {
      const double x = u - shift;
      plane[size_t(v) * kPw + size_t(u)] =
          uint16_t(8000 + 4000 * std::sin(0.23 * x + 0.11 * v) + 3000 * std::cos(0.07 * x - 0.19 * v));
    }
  return plane;
}

// Runs body on its own thread; a call that does not return in time ends the process with a
// failure, since a deadlocked thread cannot be joined.
template <class Body>
auto bounded(Body body) {
  auto result = std::async(std::launch::async, body);
  if (result.wait_for(kDeadlockGuard) != std::future_status::ready) {
    // Standard output: the test captures standard error.
    std::printf("window flow did not return within %lld s: deadlock\n", static_cast<long long>(kDeadlockGuard.count()));
    std::fflush(stdout);
    std::_Exit(1);
  }
  return result.get();
}

TEST(RaftWindowFlow, ParallelPairsFinishAndMatchOneAtATime) {
  REQUIRE_PEER(!testsupport::test_model_dir().empty(), "python3-onnx (writes the test models)");
  const std::string models = testsupport::make_temp_dir("raft-window");
  std::vector<uint8_t> model;
  ASSERT_TRUE(base::read_file(testsupport::test_model_dir() + "/raft_convolutional.onnx", model));
  ASSERT_TRUE(testsupport::write_bytes(models + "/raft_small.onnx", model));
  const testsupport::ScopedEnv model_dir("QUENRA_MODEL_DIR", models.c_str());
  const testsupport::ScopedEnv no_server("QUENRA_NO_ONNX_RAFT", nullptr);

  std::vector<std::vector<uint16_t>> planes;
  std::vector<const uint16_t*> pointers;
  for (int f = 0; f < kFrames; ++f) planes.push_back(textured_plane(0.5 * f));
  for (const auto& p : planes) pointers.push_back(p.data());

  FlowSet set;
  set.allocate(size_t(kPw) * kPh);
  testing::internal::CaptureStderr();
  // As in the pipeline, the filter keeps the pool busy on another thread while the windows'
  // flow runs, so idle workers do not take every pair before a pair's own nested loop waits.
  std::atomic<bool> flow_done{false};
  std::thread filter([&] {
    while (!flow_done) {
      base::parallel_for(256, [&](size_t) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(200);
        while (!flow_done && std::chrono::steady_clock::now() < until) {
        }
      });
    }
  });
  FlowScratch scratch;
  const int rc = bounded([&] {
    int result = 0;
    // Every centre of the window, as the loop meets them from the clip's start to its end;
    // a few clips' worth, since a deadlock needs a steal at the wrong moment.
    for (int step = 0; step < kClips * kFrames && result == 0; ++step) {
      const int centre = step % kFrames;
      result = engine_internal::compute_window_flow(scratch, pointers.data(), kFrames, centre, kPw, kPh,
                                                    engine_internal::kMaxWindow, set);
    }
    return result;
  });
  flow_done = true;
  filter.join();
  const std::string printed = testing::internal::GetCapturedStderr();
  ASSERT_EQ(rc, 0);
  ASSERT_NE(printed.find("OF: RAFT ONNX C API 960x540\n"), std::string::npos) << printed;

  // The last window's pairs again one at a time: the parallel run shared nothing between pairs.
  constexpr int last = kFrames - 1;
  std::vector<float> fx(size_t(kPw) * kPh), fy(fx.size());
  for (int p = 0; p < kFrames; ++p) {
    if (p == last) continue;
    SCOPED_TRACE(p);
    ASSERT_NE(set.fx[size_t(p)], nullptr);
    ASSERT_EQ(raft_onnx_flow(pointers[last], pointers[size_t(p)], kPw, kPh, fx.data(), fy.data()), 0);
    EXPECT_EQ(std::vector<float>(set.fx[size_t(p)], set.fx[size_t(p)] + fx.size()), fx);
    EXPECT_EQ(std::vector<float>(set.fy[size_t(p)], set.fy[size_t(p)] + fy.size()), fy);
  }
}

}  // namespace
