// The 8 x 8 integer inverse transform of ProRes RAW, shared by the decoder and by the encoder's
// local reconstruction, so both see exactly the same samples.
#pragma once

#include "codecs/prores_raw_entropy.h"

namespace prores_raw {

// In place: dequantised coefficients in, 12-bit-scale samples out (a zero block gives 2048),
// not clamped. Intermediate arithmetic wraps modulo 2^32 like 32-bit hardware integers.
void inverse_transform(Block& block);

}  // namespace prores_raw
