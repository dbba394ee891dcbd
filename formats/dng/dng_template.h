// The DNG writer's template: the source file's IFDs as loaded by dng_writer_open.
#pragma once

#include <cstdint>
#include <vector>

#include "formats/dng_writer.h"

// One loaded IFD entry. `value` is the 4-byte value field as stored (the template's byte
// order); `data` holds the value's bytes when they do not fit in it. Entries whose values are
// offsets into the template are carried only when they can be relocated: a pointer to the
// Exif, GPS or Interoperability IFD names the loaded IFD in `child`, and the strip, tile or
// JPEG offsets of an image other than the raw one keep that image's bytes in `segments`.
struct DngEntry {
  uint16_t tag = 0;
  uint16_t type = 0;
  uint32_t count = 0;
  uint8_t value[4] = {0, 0, 0, 0};
  std::vector<uint8_t> data;
  int child = -1;  // index into DngTemplate::linked
  std::vector<std::vector<uint8_t>> segments;
};

struct DngTemplate {
  bool big_endian = false;
  std::vector<DngEntry> ifd0;
  std::vector<DngEntry> sub_ifd;
  bool has_sub_ifd = false;
  bool raw_in_sub_ifd = false;                // the SubIFD holds strips or tiles: it is the raw IFD
  std::vector<std::vector<DngEntry>> linked;  // the Exif, GPS and Interoperability IFDs
};

// Bytes per element of a TIFF field type as the template carries it: tiff::type_size, and 1 for
// types TIFF does not define, whose values are kept as bytes.
[[nodiscard]] uint32_t dng_type_size(uint16_t type);
