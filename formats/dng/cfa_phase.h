// The one re-phasing rule between a DNG file's CFA phase and the RGGB phase frames travel in,
// for the reader and the writer alike.
#pragma once

#include <cstddef>

#include "formats/dng/dng.h"

namespace dng_internal {

// Delivered sample (x, y) is the file's sample (x + dx, y + dy). The reader takes the file's
// samples back by (dx, dy), leaving the delivered frame's last column or row 0; the writer
// puts delivered samples forward by (dx, dy), leaving the file's first column or row 0.
struct CfaPhase {
  size_t dx = 0, dy = 0;
  explicit CfaPhase(int cfa) : dx(cfa == cfa_grbg || cfa == cfa_bggr), dy(cfa == cfa_gbrg || cfa == cfa_bggr) {}
};

}  // namespace dng_internal
