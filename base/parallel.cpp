#include "base/parallel.h"

#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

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
  tbb::parallel_for(tbb::blocked_range<size_t>(0, count, grain),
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

ThreadLimit::ThreadLimit(int max_threads)
    : control_(new tbb::global_control(tbb::global_control::max_allowed_parallelism,
                                       size_t(max_threads < 1 ? 1 : max_threads))) {}

ThreadLimit::~ThreadLimit() { delete static_cast<tbb::global_control*>(control_); }

int parallel_concurrency() {
  return int(tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism));
}

}  // namespace base
