/*
 * Checks how the PRORES_THREADS environment variable steers the encoder's thread count, that the
 * count leaves the encoded bytes unchanged, and that the capped parallel loop keeps to its limit.
 * The variable is process-wide state, so a ThreadsVariable object sets it and must stay alive
 * across the call that reads it. The loop test works on base::parallel_for_capped directly and
 * sets no variable.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/parallel.h"
#include "codecs/prores_raw.h"

namespace {

constexpr int kWidth = 1024, kHeight = 160;  // 40 tiles, more than any test's thread count

// Sets PRORES_THREADS (or unsets it for nullopt) for the lifetime of the object.
class ThreadsVariable {
 public:
  explicit ThreadsVariable(const std::optional<std::string>& value) {
    if (value) {
      setenv("PRORES_THREADS", value->c_str(), 1);
    } else {
      unsetenv("PRORES_THREADS");
    }
  }
  // Leaves the variable unset whatever it held before, so no value carries over into the next
  // case.
  ~ThreadsVariable() { unsetenv("PRORES_THREADS"); }
  ThreadsVariable(const ThreadsVariable&) = delete;
  ThreadsVariable& operator=(const ThreadsVariable&) = delete;
};

// hardware_concurrency may return 0 when the count is unknown; 4 stands in then, and 32 is the
// ceiling, so 64 processors give 32.
int processor_threads() {
  const unsigned processors = std::thread::hardware_concurrency();
  return std::min(processors > 0 ? int(processors) : 4, 32);
}

std::vector<uint8_t> encode_with(const std::optional<std::string>& threads, const std::vector<uint16_t>& mosaic) {
  const ThreadsVariable variable(threads);
  std::vector<uint8_t> frame(1 << 22);
  const int64_t size = prores_raw_enc(mosaic.data(), kWidth, kHeight, frame.data(), frame.size());
  EXPECT_GT(size, 0);
  // A negative size becomes 0, since cast to size_t it would ask for an enormous buffer; the
  // caller then gets an empty frame.
  frame.resize(size_t(std::max<int64_t>(size, 0)));
  return frame;
}

TEST(ProresRawThreads, VariableSetsTheCountAndBadValuesFallBackToTheProcessors) {
  struct Case {
    std::optional<std::string> value;
    int threads;
  };
  const int processors = processor_threads();
  const Case cases[] = {
      {std::nullopt, processors},   {"1", 1},          {"3", 3},         {"32", 32},           {"1000", 32},
      {"99999999999999999999", 32}, {"0", processors}, {"", processors}, {"many", processors}, {"-3", processors},
  };
  for (const Case& c : cases) {
    const ThreadsVariable variable(c.value);
    EXPECT_EQ(prores_raw_encode_threads(), c.threads) << c.value.value_or("(unset)");
  }
}

TEST(ProresRawThreads, FramesAreByteIdenticalWhateverTheVariableSays) {
  std::mt19937 rng(9);
  std::normal_distribution<double> noise(0.0, 40.0);
  std::vector<uint16_t> mosaic(size_t(kWidth) * kHeight);
  for (size_t i = 0; i < mosaic.size(); ++i) {
    const double level = 1800.0 + 600.0 * std::sin(double(i % kWidth) * 0.05) + noise(rng);
    // Clamping to 12 bits before the shift keeps the largest sample at 4095 << 4 = 65520, inside
    // 16 bits.
    mosaic[i] = uint16_t(uint16_t(std::clamp(level, 0.0, 4095.0)) << 4);
  }
  const std::vector<uint8_t> reference = encode_with(std::nullopt, mosaic);
  ASSERT_FALSE(reference.empty());
  for (const char* value : {"1", "3", "abc", "0"})
    EXPECT_EQ(encode_with(value, mosaic), reference) << "PRORES_THREADS=" << value;
}

TEST(ProresRawThreads, CappedLoopNeverRunsMoreBodiesAtOnceThanAllowed) {
  for (const int cap : {1, 3}) {
    std::atomic<int> running{0}, most{0};
    std::vector<std::atomic<int>> visits(64);
    base::parallel_for_capped(visits.size(), cap, [&](size_t i) {
      const int now = running.fetch_add(1) + 1;
      // Raises the recorded peak to now; a failed exchange reloads seen, so the loop ends once
      // another body has stored an equal or higher peak.
      int seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));  // lets the bodies overlap
      visits[i].fetch_add(1);
      running.fetch_sub(1);
    });
    EXPECT_LE(most.load(), cap);
    EXPECT_TRUE(std::all_of(visits.begin(), visits.end(), [](const std::atomic<int>& v) { return v.load() == 1; }));
  }
}

}  // namespace
