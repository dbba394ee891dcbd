// The process-wide data-parallel loop. Every tile, row or pair loop goes through here so the
// job thread and the pipeline workers share one pool without oversubscription. Callers must
// make results independent of how the range is split.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

namespace base {

// Calls body(begin, end) on disjoint sub-ranges covering [0, count), each at most grain long
// (grain 0 picks one). Returns after every call has finished.
void parallel_for_ranges(size_t count, size_t grain, const std::function<void(size_t, size_t)>& body);

// Calls body(i) for every i in [0, count).
void parallel_for(size_t count, const std::function<void(size_t)>& body);

// As parallel_for, with at most max_threads (at least 1) of the pool working on it, the
// calling thread included; a ThreadLimit still lowers that.
void parallel_for_capped(size_t count, int max_threads, const std::function<void(size_t)>& body);

// The loop for work that needs per-thread scratch or can fail. init(threads) runs once on the
// calling thread, before any body, with the number of thread indices the bodies will see; then
// body(task, thread) runs for tasks in [0, count), thread in [0, threads), never two bodies with
// the same thread index at once (a body waiting on a nested loop takes no other task of this
// one). Returns 0, or the code of the lowest-numbered task whose body returned non-zero; tasks
// after a known failure may be left out, so the result does not depend on the thread count.
// init returning non-zero ends the call with that code before any body.
[[nodiscard]] int parallel_run(size_t count, const std::function<int(int threads)>& init,
                               const std::function<int(size_t task, int thread)>& body);

// As parallel_run, with at most max_threads (at least 1) thread indices, so scratch sized in
// init stays within that many slots however large the pool is. Loops inside a body share those
// threads, except with max_threads 1, where the tasks run in order on the calling thread.
[[nodiscard]] int parallel_run_capped(size_t count, int max_threads, const std::function<int(int threads)>& init,
                                      const std::function<int(size_t task, int thread)>& body);

// Per-thread scratch for parallel_run: resize from init, index with the body's thread. Slots
// keep their buffers between calls, so a job that owns one allocates once per size.
template <class T>
class PerThread {
 public:
  // Grows to at least threads slots (never shrinks); may throw std::bad_alloc.
  void resize(int threads) {
    if (threads > int(slots_.size())) slots_.resize(size_t(threads));
  }
  T& operator[](int thread) { return slots_[size_t(thread)]; }
  int size() const { return int(slots_.size()); }
  // Every slot, for merging partial results after the loop.
  std::vector<T>& slots() { return slots_; }

 private:
  std::vector<T> slots_;
};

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
