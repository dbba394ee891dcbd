// The sensor noise model of a clip fitted from one of its frames, for the HQ temporal filter,
// which needs variance(level) = gain * (level - black) + read^2 to hold across the whole range.
#pragma once

#include <cstdint>

#include "engine/job_settings.h"

// Fits gain and read noise of an RGGB mosaic (width x height, 16-bit code values) at the given
// black level of each site (subtracted from that colour's blocks): per 8 x 8 block of each
// colour plane a noise variance from a same-colour second-difference high-pass, per
// brightness bin a low quantile of those (the flat blocks), then a weighted line through the
// bins with the outlying ones dropped. Clipped blocks are left out. Returns false, model
// untouched, when too few bins survive or the slope is not positive; otherwise sets model to
// {mean of the site blacks, gain, read}.
[[nodiscard]] bool fit_noise_model(const uint16_t* mosaic, int width, int height, const SiteBlack& black,
                                   NoiseModel* model);
