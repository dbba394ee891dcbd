// One TIFF/DNG file's bytes through the in-memory parser.
#include "formats/dng/dng.h"
#include "tests/fuzz/targets.h"

int fuzz_dng_parse(const uint8_t* data, size_t size) {
  DngImageInfo info;
  // A rejected input is a normal outcome and ends the run with 0. The checks below bind only what
  // the parser accepted, and a breach aborts through require.
  if (dng_parse_bytes(data, size, &info) != 0) return 0;
  fuzz::require(info.width > 0 && info.width <= 65535 && info.height > 0 && info.height <= 65535,
                "a parsed image has usable dimensions");
  fuzz::require(!info.strips.empty() || !info.tiles.empty(), "a parsed image has image data");
  return 0;
}

QUENRA_FUZZ_ENTRY(fuzz_dng_parse)
