/*
 * Checks the parallel loops by giving each task its own atomic counter and reading the counters
 * once the call has returned, so a lost task shows as 0 and a repeated one as 2. The bodies assert
 * nothing themselves: they set flags or counters that the test examines afterwards. In the
 * parallel_run tests an init callback first learns the thread count, then bodies receive a task
 * and a thread index below that count, and a nonzero code from either comes back as the result.
 * Several tests repeat their cases under a ThreadLimit of 1 and with no limit.
 */
#include "base/parallel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace {

TEST(ParallelFor, CoversEveryIndexOnceWithinTheGrain) {
  // With a grain of 16, the counts cover no work, less than one range (1 and 7), and 1000 = 62 *
  // 16 + 8, which does not divide evenly.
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

// Runs parallel_run over count tasks and records what it saw.
struct RunRecord {
  // Plain ints, because init alone writes them and has to finish before any body reads them.
  int init_calls = 0;
  int threads = 0;
  std::vector<std::atomic<int>> hits;
  // Atomic because bodies on several threads may set them; they only go from false to true, so no
  // later task can hide a failure.
  std::atomic<bool> body_before_init{false}, thread_out_of_range{false};
  int result = 0;
};

// An empty code_of makes every task succeed. A given one may be called from several threads at
// once, so it must not change shared state.
void record_run(size_t count, RunRecord& r, const std::function<int(size_t)>& code_of = {}) {
  r.hits = std::vector<std::atomic<int>>(count);
  r.result = base::parallel_run(
      count,
      [&](int threads) {
        ++r.init_calls;
        r.threads = threads;
        return 0;
      },
      [&](size_t task, int thread) {
        if (r.init_calls != 1) r.body_before_init = true;
        if (thread < 0 || thread >= r.threads) r.thread_out_of_range = true;
        ++r.hits[task];
        return code_of ? code_of(task) : 0;
      });
}

TEST(ParallelRun, RunsEveryTaskOnceAfterOneInitWithThreadIndicesInBounds) {
  // Limit 0 leaves cap null, so no ThreadLimit exists for that pass; limit 1 holds one until the
  // pass ends.
  for (const int limit : {1, 0}) {
    std::unique_ptr<base::ThreadLimit> cap;
    if (limit) cap = std::make_unique<base::ThreadLimit>(limit);
    for (const size_t count : {size_t(0), size_t(1), size_t(7), size_t(1000)}) {
      RunRecord r;
      record_run(count, r);
      EXPECT_EQ(r.result, 0);
      // One init is expected even for zero tasks.
      EXPECT_EQ(r.init_calls, 1) << count;
      EXPECT_GE(r.threads, 1);
      EXPECT_FALSE(r.body_before_init);
      EXPECT_FALSE(r.thread_out_of_range) << count;
      for (size_t i = 0; i < count; ++i) EXPECT_EQ(r.hits[i].load(), 1) << "task " << i << " of " << count;
    }
  }
}

// The code of the lowest failing task, whatever the thread count and whichever failure a
// thread met first; the tasks before it all ran.
TEST(ParallelRun, ReturnsTheLowestFailingTasksCode) {
  // In the fourth case task 3 decides though it is listed second, and its -3 is neither the
  // smallest nor the largest code, so picking by value would fail. The 5 shows that positive codes
  // are failures too.
  const struct {
    size_t count;
    std::vector<std::pair<size_t, int>> failures;
    int expected;
  } cases[] = {
      {1, {{0, -4}}, -4},
      {2, {{1, 5}}, 5},
      {1000, {{999, -1}}, -1},
      {1000, {{500, -7}, {3, -3}, {700, -2}}, -3},
      {1000, {{0, -5}, {1, -6}}, -5},
  };
  for (const int limit : {1, 0}) {
    std::unique_ptr<base::ThreadLimit> cap;
    if (limit) cap = std::make_unique<base::ThreadLimit>(limit);
    for (const auto& c : cases) {
      RunRecord r;
      record_run(c.count, r, [&](size_t task) {
        for (const auto& [t, code] : c.failures)
          if (t == task) return code;
        return 0;
      });
      EXPECT_EQ(r.result, c.expected) << c.count << " tasks, limit " << limit;
      size_t lowest = c.count;
      for (const auto& f : c.failures) lowest = std::min(lowest, f.first);
      for (size_t i = 0; i <= lowest; ++i) EXPECT_EQ(r.hits[i].load(), 1) << i;
      // Tasks past the lowest failure may be skipped or already have run, but not twice.
      for (size_t i = lowest + 1; i < c.count; ++i) EXPECT_LE(r.hits[i].load(), 1) << i;
    }
  }
}

TEST(ParallelRun, ACappedRunSeesNoMoreThreadIndicesThanItsCap) {
  for (const int cap : {1, 2, 3}) {
    int threads = 0;
    std::vector<std::atomic<int>> hits(200);
    std::atomic<bool> outside{false};
    const int rc = base::parallel_run_capped(
        hits.size(), cap,
        [&](int t) {
          threads = t;
          return 0;
        },
        [&](size_t task, int thread) {
          if (thread < 0 || thread >= threads) outside = true;
          ++hits[task];
          // The failure at task 150 still obliges tasks 0 to 150 to run; nothing is asked of 151
          // to 199.
          return task == 150 ? -2 : 0;
        });
    EXPECT_EQ(rc, -2);
    EXPECT_GE(threads, 1);
    EXPECT_LE(threads, cap);
    EXPECT_FALSE(outside) << cap;
    for (size_t i = 0; i <= 150; ++i) EXPECT_EQ(hits[i].load(), 1) << i;
  }
}

TEST(ParallelRun, AFailingInitRunsNoBody) {
  std::atomic<int> bodies{0};
  const int rc = base::parallel_run(
      100, [](int) { return -3; },
      [&](size_t, int) {
        ++bodies;
        return 0;
      });
  EXPECT_EQ(rc, -3);
  EXPECT_EQ(bodies.load(), 0);
}

// A body that waits on a nested loop must not take another task of its own loop on the same
// thread: the two would share one scratch slot.
TEST(ParallelRun, NoTwoBodiesShareAThreadSlotEvenWithNestedLoops) {
  base::PerThread<int> busy;
  std::atomic<bool> shared{false};
  std::atomic<int> inner_total{0};
  const int rc = base::parallel_run(
      256,
      [&](int threads) {
        busy.resize(threads);
        return 0;
      },
      [&](size_t, int thread) {
        // fetch_add returns the count before the add, so anything but 0 means another body is
        // still inside this slot.
        if (std::atomic_ref<int>(busy[thread]).fetch_add(1) != 0) shared = true;
        base::parallel_for(64, [&](size_t) {
          // The volatile writes cannot be optimised away, so inner tasks take time and the outer
          // body may have to wait for them.
          volatile int spin = 0;
          for (int i = 0; i < 2000; ++i) spin = spin + i;
          ++inner_total;
        });
        std::atomic_ref<int>(busy[thread]).fetch_sub(1);
        return 0;
      });
  EXPECT_EQ(rc, 0);
  EXPECT_FALSE(shared);
  EXPECT_EQ(inner_total.load(), 256 * 64);
}

TEST(PerThread, GrowsButNeverShrinksAndKeepsItsSlots) {
  base::PerThread<std::vector<int>> scratch;
  scratch.resize(3);
  scratch[2].assign(5, 7);
  scratch.resize(2);
  EXPECT_EQ(scratch.size(), 3);
  scratch.resize(6);
  EXPECT_EQ(scratch.size(), 6);
  EXPECT_EQ(scratch[2], std::vector<int>(5, 7));
}

}  // namespace
