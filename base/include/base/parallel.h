// The process-wide data-parallel loop. Every tile, row or pair loop goes through here so the
// job thread and the pipeline workers share one pool without oversubscription. Callers must
// make results independent of how the range is split.
#pragma once

#include <cstddef>
#include <functional>

namespace base {

// Calls body(begin, end) on disjoint sub-ranges covering [0, count), each at most grain long
// (grain 0 picks one). Returns after every call has finished.
void parallel_for_ranges(size_t count, size_t grain, const std::function<void(size_t, size_t)>& body);

// Calls body(i) for every i in [0, count).
void parallel_for(size_t count, const std::function<void(size_t)>& body);

// As parallel_for, with at most max_threads (at least 1) of the pool working on it, the
// calling thread included; a ThreadLimit still lowers that.
void parallel_for_capped(size_t count, int max_threads, const std::function<void(size_t)>& body);

// Limits the pool for the lifetime of the object (tests compare 1 thread with many).
class ThreadLimit {
 public:
  explicit ThreadLimit(int max_threads);
  ~ThreadLimit();
  ThreadLimit(const ThreadLimit&) = delete;
  ThreadLimit& operator=(const ThreadLimit&) = delete;

 private:
  void* control_;
};

// Threads the pool may use now.
int parallel_concurrency();

}  // namespace base
