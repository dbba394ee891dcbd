#include "base/parallel.h"

#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

namespace base {

void parallel_for_ranges(size_t count, size_t grain, const std::function<void(size_t, size_t)>& body) {
  if (count == 0) return;
  if (grain == 0) grain = 1;
  if (count <= grain) {
    body(0, count);
    return;
  }
  tbb::parallel_for(tbb::blocked_range<size_t>(0, count, grain),
                    [&](const tbb::blocked_range<size_t>& r) { body(r.begin(), r.end()); },
                    tbb::simple_partitioner());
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
