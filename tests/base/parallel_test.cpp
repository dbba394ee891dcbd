#include "base/parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

namespace {

TEST(ParallelFor, CoversEveryIndexOnceWithinTheGrain) {
  for (const size_t count : {size_t(0), size_t(1), size_t(7), size_t(1000)}) {
    std::vector<std::atomic<int>> hits(count);
    std::atomic<bool> oversized{false};
    base::parallel_for_ranges(count, 16, [&](size_t begin, size_t end) {
      if (end - begin > 16) oversized = true;
      for (size_t i = begin; i < end; ++i) ++hits[i];
    });
    EXPECT_FALSE(oversized);
    for (size_t i = 0; i < count; ++i) EXPECT_EQ(hits[i].load(), 1) << i;
  }
}

TEST(ParallelFor, ThreadLimitApplies) {
  const base::ThreadLimit one(1);
  EXPECT_EQ(base::parallel_concurrency(), 1);
  int sum = 0;  // safe only because a single thread runs the loop
  base::parallel_for(100, [&](size_t i) { sum += int(i); });
  EXPECT_EQ(sum, 4950);
}

}  // namespace
