// The one TIFF IFD reader, for the DNG parser and the DNG template writer, with the structural
// limits both apply.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/byte_reader.h"
#include "formats/dng/dng.h"

namespace dng_internal {

// Structural limits, each with its reason.
constexpr int kMaxIfdEntries = 500;                       // real DNG IFDs hold well under 100 entries
constexpr int kMaxDimension = 65535;                      // TIFF SHORT range; no camera exceeds it
constexpr uint64_t kMaxFrameSamples = uint64_t(1) << 28;  // 16K x 16K, far above any sensor
constexpr int kMaxSubIfds = 16;                           // converters write a handful of previews
constexpr int kMaxBlackRepeat = 16;                       // BlackLevelRepeatDim: the CFA repeat, 2 x 2 in practice
constexpr size_t kMaxCameraName = 255;                    // Make and Model beyond this are cut

}  // namespace dng_internal

namespace tiff {

// One 12-byte directory entry as stored, its value not yet interpreted.
struct IfdEntry {
  uint16_t tag = 0;
  uint16_t type = 0;
  uint32_t count = 0;
  std::array<uint8_t, 4> field{};  // the value field: the value itself when it fits, else its offset
  size_t field_offset = 0;         // where the value field lies in the file
  uint64_t value_offset = 0;       // the field read as an offset, where a longer value lies
};

// The entries of the IFD at offset of file, whose byte order is the file's: empty when the
// offset is past the end, the count is outside 1..kMaxIfdEntries or the table runs past the end.
[[nodiscard]] std::vector<IfdEntry> read_ifd(const base::ByteReader& file, uint64_t offset);

// One entry as written. A value of up to 4 bytes goes in the value field (zero-padded); a
// longer one out of line, after the IFD's entry table, padded to an even length.
struct IfdRecord {
  uint16_t tag = 0;
  uint16_t type = 0;
  uint32_t count = 0;
  std::span<const uint8_t> value;  // in the file's byte order
};

// Bytes an IFD of these records takes: count, entries, next-IFD offset, out-of-line values.
[[nodiscard]] size_t ifd_size(std::span<const IfdRecord> records);
// Writes the IFD at `offset` of out, which holds at least offset + ifd_size(records) bytes; the
// records are written in the order given, the next-IFD offset is 0 (IFDs after IFD0 are
// reached through pointer tags only).
void write_ifd(std::span<const IfdRecord> records, size_t offset, bool big_endian, std::span<uint8_t> out);
// The 8-byte file header: byte-order mark, 42, the offset of IFD0.
void write_header(bool big_endian, uint32_t ifd0_offset, std::span<uint8_t> out);

// Stores v at `at` in the file's byte order.
inline void put16(uint8_t* at, uint16_t v, bool big_endian) {
  at[big_endian ? 0 : 1] = uint8_t(v >> 8);
  at[big_endian ? 1 : 0] = uint8_t(v);
}
inline void put32(uint8_t* at, uint32_t v, bool big_endian) {
  for (int i = 0; i < 4; ++i) at[big_endian ? 3 - i : i] = uint8_t(v >> (8 * i));
}

}  // namespace tiff

namespace dng_internal {

// One IFD's tags of interest, before the image IFD is chosen.
struct IfdFields {
  bool parsed = false;
  DngImageInfo image;
  std::vector<uint64_t> sub_ifds;
  uint64_t exif_ifd = 0;  // 0: none
};

// Parses the IFD at offset of the file in reader (the reader's byte order is the file's).
IfdFields parse_ifd(const base::ByteReader& file, uint64_t offset);

}  // namespace dng_internal
