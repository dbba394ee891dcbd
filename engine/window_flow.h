// Motion fields for one window: the nearest neighbours on each side get computed flow, farther
// ones borrow the nearest computed flow on their side scaled by distance (constant velocity),
// which keeps flow cost at one batched call of a few pairs per frame.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "filters/flow.h"

namespace engine_internal {

constexpr int kMaxWindow = 16;
// Neighbours within this distance of the centre get computed flow unless the caller asks for
// more; the HQ filter asks for the whole window, since a scaled flow misses any change of speed.
constexpr int kComputedFlowRadius = 2;

// Per window position a pair of flow planes; a null pointer pair means no flow there.
class FlowSet {
 public:
  // Storage for window positions 0 .. positions - 1.
  void allocate(size_t plane_samples, int positions = kMaxWindow);
  void clear();
  float* x_storage(int position) { return storage_.data() + size_t(2 * position) * plane_; }
  float* y_storage(int position) { return storage_.data() + size_t(2 * position + 1) * plane_; }

  std::array<float*, kMaxWindow> fx{};
  std::array<float*, kMaxWindow> fy{};

 private:
  std::vector<float> storage_;
  size_t plane_ = 0;
};

// Fills set for the window whose planes are planes[0..count-1] around centre, with computed
// flow for the positions within computed_radius of it. Returns 0, or -1 when the flow
// computation failed.
[[nodiscard]] int compute_window_flow(FlowScratch& scratch, const uint16_t* const* planes, int count, int centre,
                                      int pw, int ph, int computed_radius, FlowSet& set);

}  // namespace engine_internal
