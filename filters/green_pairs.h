// The noise of a mosaic from its green pairs: the two green samples of an RGGB quad see
// nearly the same scene, so their difference carries the noise of two samples.
#pragma once

#include <cstdint>

// sigma = sqrt(population variance of (g(2r, 2q+1) - g(2r+1, 2q)) / 2) over all quads, sums in
// double precision; 0 below two quads.
[[nodiscard]] float estimate_noise_sigma(const uint16_t* mosaic, int width, int height);
