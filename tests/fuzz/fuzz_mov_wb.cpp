// The white-balance walk over a 'moov' held in memory: the input's first top-level 'moov'
// (or the whole input, for inputs that are not a walkable atom list).
#include "formats/quicktime/quicktime.h"
#include "tests/fuzz/targets.h"

int fuzz_mov_wb(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  MovAtom root;
  if (find_atom(bytes, 0, size, mov_fourcc("moov"), &root) < 0) {
    if (size < 8) return 0;
    root = MovAtom{.offset = 0, .size = size, .header_size = 8, .type = mov_fourcc("moov")};
  }
  float r_over_g = 0.0f, b_over_g = 0.0f;
  if (mov_parse_wb(bytes, root, &r_over_g, &b_over_g) != 0) {
    fuzz::require(r_over_g == 1.0f && b_over_g == 1.0f, "a failed walk leaves unit gains");
  }
  return 0;
}

QUENRA_FUZZ_ENTRY(fuzz_mov_wb)
