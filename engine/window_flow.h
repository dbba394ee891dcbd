// Motion fields for one window: the two nearest neighbours on each side get computed flow,
// farther ones borrow the nearest computed flow on their side scaled by distance (constant
// velocity), which keeps flow cost at one batched call per frame.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace engine_internal {

constexpr int kMaxWindow = 16;

// Per window position a pair of flow planes; a null pointer pair means no flow there.
class FlowSet {
 public:
  void allocate(size_t plane_samples);
  void clear();
  float* x_storage(int position) { return storage_.data() + size_t(2 * position) * plane_; }
  float* y_storage(int position) { return storage_.data() + size_t(2 * position + 1) * plane_; }

  std::array<float*, kMaxWindow> fx{};
  std::array<float*, kMaxWindow> fy{};

 private:
  std::vector<float> storage_;
  size_t plane_ = 0;
};

// Fills set for the window whose planes are planes[0..count-1] around centre. Returns 0, or
// -1 when the flow computation failed.
[[nodiscard]] int compute_window_flow(const uint16_t* const* planes, int count, int centre, int pw, int ph,
                                      FlowSet& set);

}  // namespace engine_internal
