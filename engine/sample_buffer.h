// Heap blocks of samples released with std::free, the way the fixed-pattern records hand
// their dark frames and pixel lists to the pipelines.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <memory>

namespace engine_internal {

struct FreeDeleter {
  void operator()(void* block) const { std::free(block); }
};
template <class T>
using SampleBuffer = std::unique_ptr<T[], FreeDeleter>;

// Zero-filled; null when memory runs out (calloc also rejects an overflowing size).
template <class T>
SampleBuffer<T> allocate_samples(size_t count) {
  return SampleBuffer<T>(static_cast<T*>(std::calloc(count == 0 ? 1 : count, sizeof(T))));
}

}  // namespace engine_internal
