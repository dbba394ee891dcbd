// OpenEXR files of RGB frames, written through the OpenEXR library: one single-part scan-line
// file per frame with half-float channels B, G and R, 16-bit values mapped linearly onto
// 0.0 .. 1.0. Uncompressed unless asked otherwise.
#pragma once

#include <cstdint>

// The compressions a job may ask for: none is the plain file every reader takes; ZIP and PIZ
// are lossless, DWAA is the lossy one VFX pipelines use for plates.
enum ExrCompression : int {
  exr_no_compression = 0,
  exr_zip = 1,
  exr_piz = 2,
  exr_dwaa = 3,
};

// Writes planes (R, G, B, each width * height 16-bit samples, row-major) to path, built under
// a temporary name and renamed when complete, so that no partial file takes the name. 0, or
// -1: a missing argument, a size not above 0 or an unknown compression (no message), or a
// file that cannot be written ("exr_writer: " line). Conversion and compression run over the
// process-wide pool; the bytes do not depend on the thread count.
[[nodiscard]] int exr_writer(const char* path, const uint16_t* planes, int width, int height,
                             int compression = exr_no_compression);

// v / 65535 as an IEEE 754 binary16 bit pattern, rounded to nearest, ties to even.
[[nodiscard]] uint16_t exr_half_of(uint16_t v);
