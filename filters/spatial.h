// Spatial finishing stages on a denoised W x H unsigned 16-bit RGGB mosaic (rows back to back),
// in place. Both only ever combine samples of the same colour. Neither keeps state or reports
// anything: when a working buffer cannot be allocated, or the arguments leave nothing to do,
// the mosaic is left as it was. Results do not depend on the number of threads.
#pragma once

#include <cstdint>

// Residual-noise wavelet shrinkage. Each of the four colour planes (W/2 x H/2, sites
// (2y + oy, 2x + ox)) goes through a three-level averaging Haar transform with BayesShrink soft
// thresholds per detail sub-band, cycle-spun over the four one-sample shifts and averaged.
// sigma is the noise standard deviation in 16-bit code values, strength multiplies every
// threshold; sigma 0 or strength 0 returns the input exactly. Negative or non-finite sigma or
// strength leaves the mosaic unchanged.
// Odd sizes: a trailing odd mosaic column or row belongs to no plane and is left unchanged;
// inside the transform a level's unpaired last sample is carried through unchanged; planes
// (or shifted sub-rectangles) smaller than 4 x 4 are not decomposed, so mosaics narrower or
// lower than 8 come back unchanged.
void wavelet_denoise(uint16_t* mosaic, int width, int height, float sigma, float strength);

// Noise-aware unsharp mask against the mean of the eight same-colour neighbours two samples
// away. Differences below a coring threshold of sigma / 4 (kept within 8..1000) get a gain
// that ramps up from 0 to amount, larger ones the full amount; results are clamped to
// 0..65535. The two outermost rows and columns on each side are left unchanged, so mosaics
// narrower or lower than 5 are not touched, whatever their parity. amount <= 0 or not finite does nothing.
void sharpen(uint16_t* mosaic, int width, int height, float amount, float sigma);
