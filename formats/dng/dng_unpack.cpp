/*
 * Turns one row of packed samples into 16-bit values, each shifted left by the caller's amount.
 * unpack_row chooses a loop by depth: 12 and 14 bits work on groups that end on a byte boundary,
 * and other packed depths go through a bit cache. No state passes between rows. packed_row_bytes
 * must agree with that choice, as it tells how many bytes a loop reads.
 */
#include "formats/dng/dng_unpack.h"

#include <bit>
#include <cstring>

namespace dng_internal {

namespace {

// Generic MSB-first unpacking for any depth 1..15.
void unpack_bits(const uint8_t* src, int bits, int shift, uint16_t* dst, size_t n) {
  uint64_t cache = 0;
  int fill = 0;
  const uint32_t mask = (1u << bits) - 1u;
  for (size_t i = 0; i < n; ++i) {
    // Bytes are fetched only when needed, so reading stops at the row's last byte. At 10 bits,
    // 0xAB 0xCD gives 0x2AF and leaves 6 bits for the next sample.
    while (fill < bits) {
      cache = (cache << 8) | *src++;
      fill += 8;
    }
    fill -= bits;
    dst[i] = uint16_t(((cache >> fill) & mask) << shift);
  }
}

void unpack12(const uint8_t* src, int shift, uint16_t* dst, size_t n) {
  size_t i = 0;
  for (; i + 2 <= n; i += 2, src += 3) {
    // Bytes 0x12 0x34 0x56 give 0x123 and 0x456.
    dst[i] = uint16_t(((src[0] << 4) | (src[1] >> 4)) << shift);
    dst[i + 1] = uint16_t((((src[1] & 15) << 8) | src[2]) << shift);
  }
  // An odd last sample reads two bytes, not three.
  if (i < n) dst[i] = uint16_t(((src[0] << 4) | (src[1] >> 4)) << shift);
}

void unpack14(const uint8_t* src, int shift, uint16_t* dst, size_t n) {
  size_t i = 0;
  for (; i + 4 <= n; i += 4, src += 7) {
    uint64_t v = 0;
    // Seven bytes make 56 bits, four samples with the first on top.
    for (int b = 0; b < 7; ++b) v = (v << 8) | src[b];
    dst[i] = uint16_t(((v >> 42) & 0x3fff) << shift);
    dst[i + 1] = uint16_t(((v >> 28) & 0x3fff) << shift);
    dst[i + 2] = uint16_t(((v >> 14) & 0x3fff) << shift);
    dst[i + 3] = uint16_t((v & 0x3fff) << shift);
  }
  // One to three samples remain, starting on a byte boundary, so an empty cache fits.
  if (i < n) unpack_bits(src, 14, shift, dst + i, n - i);
}

// Whole 16-bit loads, byte-swapped when the file's order is not the machine's: the loop
// vectorises, unlike one assembled from single bytes.
void unpack16(const uint8_t* src, bool big_endian, int shift, uint16_t* dst, size_t n) {
  const bool swap = big_endian != (std::endian::native == std::endian::big);
  if (swap) {
    for (size_t i = 0; i < n; ++i) {
      uint16_t v;
      std::memcpy(&v, src + 2 * i, 2);
      dst[i] = uint16_t(__builtin_bswap16(v) << shift);
    }
  } else {
    for (size_t i = 0; i < n; ++i) {
      uint16_t v;
      std::memcpy(&v, src + 2 * i, 2);
      dst[i] = uint16_t(v << shift);
    }
  }
}

}  // namespace

bool is_usual_depth(int bits) { return bits >= 1 && bits <= 16; }

size_t packed_row_bytes(size_t n, int bits) {
  if (!is_usual_depth(bits) || bits == 16) return 2 * n;
  // Rounds up: five 12-bit samples take 60 bits, hence 8 bytes.
  return (n * size_t(bits) + 7) / 8;
}

void unpack_row(const uint8_t* src, int bits, bool big_endian, int shift, uint16_t* dst, size_t n) {
  switch (bits) {
    case 16:
      unpack16(src, big_endian, shift, dst, n);
      return;
    case 14:
      unpack14(src, shift, dst, n);
      return;
    case 12:
      unpack12(src, shift, dst, n);
      return;
    case 8:
      for (size_t i = 0; i < n; ++i) dst[i] = uint16_t(src[i] << shift);
      return;
    default:
      if (is_usual_depth(bits))
        unpack_bits(src, bits, shift, dst, n);
      else
        unpack16(src, false, shift, dst, n);
  }
}

}  // namespace dng_internal
