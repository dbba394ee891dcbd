// Uncompressed DNG sample rows: 16-bit in the file's byte order, 8-bit bytes, other depths
// bit-packed most significant bit first with each row starting on a byte boundary.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dng_internal {

// Depths outside 1..16 are read as 16-bit values as stored (little-endian).
[[nodiscard]] bool is_usual_depth(int bits);

// Bytes one row of n samples occupies.
[[nodiscard]] size_t packed_row_bytes(size_t n, int bits);

// Unpacks n samples from src (at least packed_row_bytes(n, bits) bytes) and stores each
// as value << shift.
void unpack_row(const uint8_t* src, int bits, bool big_endian, int shift, uint16_t* dst, size_t n);

}  // namespace dng_internal
