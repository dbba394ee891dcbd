// A noisy copy of a clean synthetic frame, for tests that measure noise.
#pragma once

#include <cstdint>
#include <vector>

#include "synthetic/synthetic_clip.h"

namespace testsupport {

// Frame 0's noise of the given settings on `clean`.
inline std::vector<uint16_t> noisy_frame(const SyntheticClipSettings& settings, const std::vector<uint16_t>& clean) {
  std::vector<uint16_t> noisy(clean.size());
  add_synthetic_noise(settings, 0, clean.data(), noisy.data());
  return noisy;
}

}  // namespace testsupport
