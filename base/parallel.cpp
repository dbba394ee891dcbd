#include "base/parallel.h"

#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <mutex>

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* address);
extern "C" void __tsan_release(void* address);
#endif

namespace base {
namespace {

// Debian's TBB is not built with ThreadSanitizer, which therefore cannot see the order its
// scheduler gives: the caller's work before each task, each task before the loop returns. It is
// told here, one object per direction, so tasks stay unordered among themselves.
struct LoopOrder {
#if defined(__SANITIZE_THREAD__)
  char start = 0, done = 0;
  void before_tasks() { __tsan_release(&start); }
  void task_begins() { __tsan_acquire(&start); }
  void task_ends() { __tsan_release(&done); }
  void after_tasks() { __tsan_acquire(&done); }
#else
  void before_tasks() {}
  void task_begins() {}
  void task_ends() {}
  void after_tasks() {}
#endif
};

}  // namespace

void parallel_for_ranges(size_t count, size_t grain, const std::function<void(size_t, size_t)>& body) {
  if (count == 0) return;
  if (grain == 0) grain = 1;
  if (count <= grain) {
    body(0, count);
    return;
  }
  LoopOrder order;
  order.before_tasks();
  tbb::parallel_for(
      tbb::blocked_range<size_t>(0, count, grain),
      [&](const tbb::blocked_range<size_t>& r) {
        order.task_begins();
        body(r.begin(), r.end());
        order.task_ends();
      },
      tbb::simple_partitioner());
  order.after_tasks();
}

void parallel_for(size_t count, const std::function<void(size_t)>& body) {
  parallel_for_ranges(count, 1, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) body(i);
  });
}

void parallel_for_capped(size_t count, int max_threads, const std::function<void(size_t)>& body) {
  if (max_threads < 1) max_threads = 1;
  if (max_threads >= parallel_concurrency()) {
    parallel_for(count, body);
    return;
  }
  // An arena of that many slots shares the pool's workers instead of starting threads.
  tbb::task_arena arena(max_threads);
  arena.execute([&] { parallel_for(count, body); });
}

int parallel_run(size_t count, const std::function<int(int threads)>& init,
                 const std::function<int(size_t task, int thread)>& body) {
  // Thread indices are the slots of the arena this call runs in, the calling thread's included.
  const int threads = std::max(tbb::this_task_arena::max_concurrency(), 1);
  if (const int rc = init(threads); rc != 0) return rc;
  if (count == 0) return 0;
  if (count == 1) return body(0, 0);
  constexpr size_t kNone = std::numeric_limits<size_t>::max();
  // The lowest failing task so far: later tasks are skipped, earlier ones still run.
  std::atomic<size_t> failed{kNone};
  std::mutex mutex;  // taken only on failure
  int code = 0;
  tbb::parallel_for(
      tbb::blocked_range<size_t>(0, count, 1),
      [&](const tbb::blocked_range<size_t>& r) {
        const int thread = tbb::this_task_arena::current_thread_index();
        // Isolated: while a body waits on a nested loop this thread takes no other task of
        // this call, which would share its scratch.
        tbb::this_task_arena::isolate([&] {
          for (size_t task = r.begin(); task < r.end(); ++task) {
            if (task > failed.load(std::memory_order_relaxed)) return;
            const int rc = body(task, thread);
            if (rc == 0) continue;
            const std::lock_guard<std::mutex> lock(mutex);
            if (task < failed.load()) {
              failed.store(task);
              code = rc;
            }
          }
        });
      },
      tbb::simple_partitioner());
  return code;
}

int parallel_run_capped(size_t count, int max_threads, const std::function<int(int threads)>& init,
                        const std::function<int(size_t task, int thread)>& body) {
  max_threads = std::max(max_threads, 1);
  if (max_threads >= tbb::this_task_arena::max_concurrency()) return parallel_run(count, init, body);
  if (max_threads == 1) {
    // In order on the calling thread; loops inside a body still get the whole pool.
    if (const int rc = init(1); rc != 0) return rc;
    for (size_t task = 0; task < count; ++task)
      if (const int rc = body(task, 0); rc != 0) return rc;
    return 0;
  }
  // Loops inside a body share the arena's threads.
  tbb::task_arena arena(max_threads);
  int rc = 0;
  arena.execute([&] { rc = parallel_run(count, init, body); });
  return rc;
}

ThreadLimit::ThreadLimit(int max_threads)
    : control_(new tbb::global_control(tbb::global_control::max_allowed_parallelism,
                                       size_t(max_threads < 1 ? 1 : max_threads))) {}

ThreadLimit::~ThreadLimit() { delete static_cast<tbb::global_control*>(control_); }

int parallel_concurrency() {
  return int(tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism));
}

}  // namespace base
