// The one TIFF IFD reader, for the DNG parser and the DNG template writer, with the structural
// limits both apply.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/byte_reader.h"
#include "formats/dng/dng.h"

namespace dng_internal {

// Structural limits, each with its reason.
constexpr int kMaxIfdEntries = 500;          // real DNG IFDs hold well under 100 entries
constexpr int kMaxDimension = 65535;         // TIFF SHORT range; no camera exceeds it
constexpr uint64_t kMaxFrameSamples = uint64_t(1) << 28;  // 16K x 16K, far above any sensor
constexpr int kMaxSubIfds = 16;              // converters write a handful of previews
constexpr int kMaxBlackRepeat = 16;          // BlackLevelRepeatDim: the CFA repeat, 2 x 2 in practice
constexpr size_t kMaxCameraName = 255;       // Make and Model beyond this are cut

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
