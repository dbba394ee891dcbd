// TIFF IFD parsing internals shared by the DNG parser's files.
#pragma once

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
