/*
 * Gives each neighbour in a window a motion field towards the centre frame, either computed or
 * extrapolated. compute_window_flow batches the near neighbours into one compute_flow call,
 * publishes their planes in the FlowSet, then fills the farther positions by scaling those planes.
 * The FlowSet owns the memory, so allocate has to run first, with planes of at least pw * ph
 * samples.
 */
#include "engine/window_flow.h"

#include <algorithm>
#include <cstdlib>

#include "filters/flow.h"

namespace engine_internal {

// Each position owns two consecutive planes, x then y, so position 3 uses planes 6 and 7.
// Reassigning the storage may move it, hence the cleared pointers.
void FlowSet::allocate(size_t plane_samples, int positions) {
  plane_ = plane_samples;
  storage_.assign(size_t(2 * positions) * plane_samples, 0.0f);
  clear();
}

void FlowSet::clear() {
  fx.fill(nullptr);
  fy.fill(nullptr);
}

int compute_window_flow(FlowScratch& scratch, const uint16_t* const* planes, int count, int centre, int pw, int ph,
                        int computed_radius, FlowSet& set) {
  set.clear();
  const size_t plane = size_t(pw) * size_t(ph);
  std::array<const uint16_t*, kMaxWindow> neighbours{};
  std::array<float*, kMaxWindow> xs{}, ys{};
  int n = 0;
  for (int p = 0; p < count; ++p) {
    if (p == centre || std::abs(p - centre) > computed_radius) continue;
    neighbours[size_t(n)] = planes[p];
    xs[size_t(n)] = set.x_storage(p);
    ys[size_t(n)] = set.y_storage(p);
    ++n;
  }
  // A failure does not stop the passes below, so non-null pointers in set are no proof of success;
  // the caller has to check rc.
  const int rc = n > 0 ? compute_flow(scratch, planes[centre], neighbours.data(), n, pw, ph, xs.data(), ys.data()) : 0;
  for (int p = 0; p < count; ++p) {
    const int distance = std::abs(p - centre);
    if (p == centre || distance > kMaxWindow) continue;
    if (distance <= computed_radius) {
      set.fx[size_t(p)] = set.x_storage(p);
      set.fy[size_t(p)] = set.y_storage(p);
    }
  }
  // Needs the pass above to be complete, since the search for a source looks for non-null fx
  // entries.
  for (int p = 0; p < count; ++p) {
    const int distance = std::abs(p - centre);
    if (p == centre || distance <= computed_radius || distance > kMaxWindow) continue;
    // The computed position nearest the centre on p's side.
    const int side = p < centre ? -1 : 1;
    int q = -1;
    for (int d = 1; d <= computed_radius; ++d) {
      const int candidate = centre + side * d;
      if (candidate >= 0 && candidate < count && set.fx[size_t(candidate)]) {
        q = candidate;
        break;
      }
    }
    float* x = set.x_storage(p);
    float* y = set.y_storage(p);
    // Happens only when computed_radius is below 1; otherwise the position next to the centre on
    // this side has computed flow.
    if (q < 0) {
      std::fill(x, x + plane, 0.0f);
      std::fill(y, y + plane, 0.0f);
    } else {
      // With centre 4 and radius 2, position 7 borrows from position 5 and scales by 3 / 1 = 3.
      const float scale = float(distance) / float(std::abs(q - centre));
      const float* qx = set.fx[size_t(q)];
      const float* qy = set.fy[size_t(q)];
      for (size_t i = 0; i < plane; ++i) {
        x[i] = qx[i] * scale;
        y[i] = qy[i] * scale;
      }
    }
    set.fx[size_t(p)] = x;
    set.fy[size_t(p)] = y;
  }
  return rc;
}

}  // namespace engine_internal
