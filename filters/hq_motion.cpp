// Velocity fit of hq_filter: one velocity per pixel from all the window's flows.
#include <cmath>
#include <cstddef>

#include "base/parallel.h"
#include "filters/hq_internal.h"

namespace hq_internal {

void fit_velocity(const Neighbour* neighbours, int count, int pw, int ph, float* velocity_x, float* velocity_y) {
  const size_t columns = size_t(pw);
  base::parallel_for_ranges(size_t(ph), 0, [&](size_t begin, size_t end) {
    for (size_t i = begin * columns; i < end * columns; ++i) {
      float sum_x = 0.0f, sum_y = 0.0f, sum_tt = 0.0f;
      for (int k = 0; k < count; ++k) {
        const Neighbour& n = neighbours[k];
        const float fx = n.flow_x[i], fy = n.flow_y[i];
        // The test taps_for applies, so a flow the fusion cannot use does not steer the fit.
        if (!(std::fabs(fx) < float(pw) && std::fabs(fy) < float(ph))) continue;
        sum_x += n.time * fx;
        sum_y += n.time * fy;
        sum_tt += n.time * n.time;
      }
      const float inv = sum_tt > 0.0f ? 1.0f / sum_tt : 0.0f;
      velocity_x[i] = sum_x * inv;
      velocity_y[i] = sum_y * inv;
    }
  });
}

}  // namespace hq_internal
